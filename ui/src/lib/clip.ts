// The shoot page's clip records and the small rules around them: the bucket
// table, making a clip for a path, the transcode request of a clip, the
// intake's update of a clip and the intake box's count and not-added lines. Pure.
import type { Assignment, BucketId, Clip, EnqueueRequest, PairAssignment, ProbeResult } from "./records";
import { isVideo } from "./media";

export const PROBE_CONCURRENCY = 5;

export const bucketTable: readonly { id: BucketId; label: string; hint: string }[] = [
  { id: "interview", label: "Interview", hint: "Any clip where we use the audio (interviews, speeches, panels)." },
  { id: "broll", label: "B-roll", hint: "Supporting footage." },
  { id: "assets", label: "Assets", hint: "Photos, graphics, audio, documents." },
];

export function bucketLabel(bucket: string | null | undefined): string | null {
  return bucketTable.find((b) => b.id === bucket)?.label ?? null;
}

/** The part of the path after its last "/", or the whole path when that part is empty. */
export function nameOf(path: string): string {
  const name = path.slice(path.lastIndexOf("/") + 1);
  return name === "" ? path : name;
}

/** A version-4 UUID; crypto.randomUUID needs a secure context, getRandomValues does not. */
export function uuidV4(): string {
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export function newClip(path: string, id: string = uuidV4()): Clip {
  return {
    id,
    path,
    name: nameOf(path),
    size: 0,
    metadata: null,
    probing: true,
    notes: "",
    bucket: null,
    sendOriginal: false,
  };
}

export function clipIsVideo(clip: Clip): boolean {
  return isVideo(clip.metadata, clip.path);
}

/** The paths of a batch that become new clips: not yet in the list, each once, in the given order. */
export function newPaths(clips: readonly Clip[], paths: readonly string[]): string[] {
  const seen = new Set(clips.map((c) => c.path));
  const out: string[] = [];
  for (const p of paths) {
    if (seen.has(p)) continue;
    seen.add(p);
    out.push(p);
  }
  return out;
}

/** The transcode request of a clip, keys in wire order; nulls of the probe are passed on. */
export function enqueueRequestFor(clip: Clip, assignmentId: string): EnqueueRequest {
  const m = clip.metadata;
  return {
    job_id: clip.id,
    draft_id: assignmentId,
    input_path: clip.path,
    audio_codec: m?.audio_codec ?? null,
    audio_channels: m?.audio_channels ?? null,
    width: m?.width ?? null,
    height: m?.height ?? null,
    total_duration_secs: m?.duration ?? 0,
    source_size: m?.file_size ?? clip.size,
    color_primaries: m?.color_primaries ?? null,
    color_trc: m?.color_transfer ?? null,
    colorspace: m?.color_space ?? null,
  };
}

/** Where the thumbnail is taken: half the duration when it is known and not 0, else 1 s. */
export function thumbnailSeek(metadata: ProbeResult | null): number {
  const d = metadata?.duration;
  return d !== null && d !== undefined && d !== 0 ? d / 2 : 1;
}

export interface IntakeResult {
  metadata: ProbeResult | null;
  thumbnailPath?: string;
  partialHash?: string;
}

/** The intake's own fields written into the clip as it stands now; whatever the user changed meanwhile is kept. */
export function withIntakeResult(clip: Clip, r: IntakeResult): Clip {
  const next: Clip = { ...clip, metadata: r.metadata, probing: false, size: r.metadata?.file_size ?? 0 };
  if (r.thumbnailPath !== undefined) next.thumbnailPath = r.thumbnailPath;
  else delete next.thumbnailPath;
  if (r.partialHash !== undefined) next.partialHash = r.partialHash;
  else delete next.partialHash;
  return next;
}

/** Another clip (another id and path) with the same partial hash, if any. */
export function duplicateOf(clips: readonly Clip[], clip: Clip, hash: string): Clip | undefined {
  return clips.find((c) => c.id !== clip.id && c.partialHash === hash && c.path !== clip.path);
}

export function duplicateQuestion(clip: Clip, other: Clip): string {
  return `"${clip.name}" looks like a duplicate of "${other.name}". Add it anyway?`;
}

/** Every selected clip gets the bucket and leaves its interview group. */
export function withBucket(clips: readonly Clip[], selected: ReadonlySet<string>, bucket: BucketId): Clip[] {
  return clips.map((c) => {
    if (!selected.has(c.id)) return c;
    const next: Clip = { ...c, bucket };
    delete next.interviewGroup;
    delete next.cameraAngle;
    return next;
  });
}

/** "3 clips · 1.25 GB" */
export function clipCountLine(clips: readonly Clip[]): string {
  const n = clips.length;
  const bytes = clips.reduce((sum, c) => sum + c.size, 0);
  return `${n} clip${n === 1 ? "" : "s"} · ${(bytes / 1024 ** 3).toFixed(2)} GB`;
}

export function assignmentFromPair(a: PairAssignment): Assignment {
  return {
    id: a.id,
    project_id: a.project_id,
    project_name: a.project_name,
    shoot_start_date: a.shoot_start_date,
    shoot_end_date: a.shoot_end_date,
    expected_days: a.expected_days,
    location: a.location,
    status: "assigned",
    verified_shoot_days: 0,
  };
}

/** "Not added from CARD: 3 files that are not footage or could not be read." */
export function notAddedLine(folder: string, skipped: number): string {
  const name = nameOf(folder.replace(/\/+$/, "") || folder);
  const files = skipped === 1 ? "1 file that is" : `${skipped} files that are`;
  return `Not added from ${name}: ${files} not footage or could not be read.`;
}
