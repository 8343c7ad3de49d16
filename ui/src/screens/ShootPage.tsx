// The shoot page: the footage of one assignment, gathered, read, sorted and
// noted before it is sent. It owns the clip list and keeps it in the
// assignment's draft; the backend reads each new file (probe, fingerprint,
// thumbnail) and transcodes its videos. Everything runs on the page thread;
// the asynchronous intake steps read the list through `clipsRef`, which
// always holds the newest list, and write back only their own fields.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Link, useParams } from "react-router-dom";
import { ClipGrid } from "../components/ClipGrid";
import { MultiAngleSuggestions } from "../components/MultiAngleSuggestions";
import { NotesDialog } from "../components/NotesDialog";
import { SendBar } from "../components/SendBar";
import { ShootHeader } from "../components/ShootHeader";
import { useAssignments } from "../hooks/useAssignments";
import { useMultiAngleGroups } from "../hooks/useMultiAngleGroups";
import { useSendFootage } from "../hooks/useSendFootage";
import {
  assignmentFromPair,
  bucketTable,
  clipCountLine,
  clipIsVideo,
  duplicateOf,
  duplicateQuestion,
  enqueueRequestFor,
  newClip,
  newPaths,
  notAddedLine,
  PROBE_CONCURRENCY,
  thumbnailSeek,
  withBucket,
  withIntakeResult,
} from "../lib/clip";
import { clientLog } from "../lib/clientLog";
import { decodeDraft, encodeDraft } from "../lib/draft";
import { errorMessage, errorText } from "../lib/errors";
import { isVideo } from "../lib/media";
import { acceptGroup, type MultiAngleGroup } from "../lib/multiAngle";
import { runPool } from "../lib/pool";
import type { Assignment, BucketId, Clip, FolderListing, ProbeResult } from "../lib/records";
import { dialog, invoke } from "../shell";
import { useAuth } from "../state/auth";
import { useTranscodeQueue } from "../state/transcodeQueue";

const SAVE_DELAY_MS = 500;
const IDLE_BUCKET_LABEL = "Select clips, then assign to:";
const bucketLabel = (selected: number) => `Assign ${selected} selected to:`;
const LOCKABLE = "disabled:cursor-not-allowed disabled:opacity-50";
const log = (message: string) => clientLog.log("SHOOT", message);

export function ShootPage() {
  const { assignmentId = "" } = useParams();
  // A new assignment is a new page: no clip, selection or pending save carries over.
  return <ShootPageFor key={assignmentId} assignmentId={assignmentId} />;
}

/** The page's assignment: from the list, else from this page life's pairing. */
function usePageAssignment(assignmentId: string) {
  const { assignments, loading, error } = useAssignments();
  const { lastPairedAssignment } = useAuth();
  const assignment = useMemo<Assignment | null>(() => {
    const listed = assignments.find((a) => a.id === assignmentId);
    if (listed) return listed;
    if (lastPairedAssignment?.id === assignmentId) return assignmentFromPair(lastPairedAssignment);
    return null;
  }, [assignments, lastPairedAssignment, assignmentId]);
  return { assignment, loading, error };
}

/**
 * Writes drafts one at a time: while a save is in flight the newest text waits,
 * older waiting texts are dropped. `writeNow` is for a page that goes away and
 * cannot wait for an answer (a reload ends the page's script; a shoot opened
 * again must read the newest text): its text goes out at once, beside a save
 * in flight (the backend applies one draft's commands in the order they arrive).
 */
function useDraftWriter(assignmentId: string) {
  const busy = useRef(false);
  const waiting = useRef<string | null>(null);
  const unanswered = useRef(new Set<Promise<void>>());
  const stopped = useRef(false);

  const post = useCallback(
    (contents: string) => {
      const answered = invoke("save_draft", { assignmentId, contents }).then(
        () => undefined,
        (e: unknown) => log(`save_draft failed: ${errorText(e)}`),
      );
      unanswered.current.add(answered);
      void answered.then(() => unanswered.current.delete(answered));
      return answered;
    },
    [assignmentId],
  );
  const write = useCallback(
    (contents: string) => {
      if (stopped.current) return;
      if (busy.current) {
        waiting.current = contents;
        return;
      }
      busy.current = true;
      void post(contents).then(() => {
        busy.current = false;
        const next = waiting.current;
        waiting.current = null;
        if (next !== null) write(next);
      });
    },
    [post],
  );
  /** Sends `contents`, else the text waiting behind the save in flight, at once. */
  const writeNow = useCallback(
    (contents: string | null) => {
      if (stopped.current) return;
      const text = contents ?? waiting.current;
      waiting.current = null;
      if (text !== null) void post(text);
    },
    [post],
  );
  /** Writes nothing more; resolves once every save sent has been answered. */
  const stop = useCallback(async () => {
    stopped.current = true;
    waiting.current = null;
    await Promise.all([...unanswered.current]);
  }, []);
  // One object for the page's life: the autosave's timer depends on it, and a
  // new one on every render (a transcode event renders the page) would start
  // the pause again each time.
  return useMemo(() => ({ write, writeNow, stop, stopped }), [write, writeNow, stop]);
}

function ShootPageFor({ assignmentId }: { assignmentId: string }) {
  const { assignment, loading: listLoading, error: listError } = usePageAssignment(assignmentId);
  const { jobs, markEnqueued, markFailed, clearJob } = useTranscodeQueue();

  const clipsRef = useRef<Clip[]>([]);
  const [clips, setClips] = useState<Clip[]>(() => clipsRef.current);
  const [sessionNotes, setSessionNotes] = useState("");
  const [shootDay, setShootDay] = useState<number | null>(null);
  const [selected, setSelected] = useState<ReadonlySet<string>>(new Set());
  const [notesFor, setNotesFor] = useState<string | null>(null);
  const [hidden, setHidden] = useState<ReadonlySet<string>>(new Set());
  const [draftLoaded, setDraftLoaded] = useState(false);

  const jobsRef = useRef(jobs);
  jobsRef.current = jobs;
  const sessionNotesRef = useRef(sessionNotes);
  sessionNotesRef.current = sessionNotes;
  const shootDayRef = useRef(shootDay);
  shootDayRef.current = shootDay;
  const alive = useRef(true);
  const draft = useDraftWriter(assignmentId);
  const saveTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // A change that the draft does not hold yet: set when the autosave pause
  // starts, cleared when it is written or dropped for a send that started.
  const unsaved = useRef(false);
  // What the page held when the load ended without a draft: nothing to write until it changes.
  const unchangedSinceLoad = useRef<[Clip[], string, number | null] | null>(null);

  const updateClips = useCallback((change: (clips: Clip[]) => Clip[]) => {
    clipsRef.current = change(clipsRef.current);
    setClips(clipsRef.current);
  }, []);
  const replaceClip = useCallback(
    (next: Clip) => updateClips((all) => all.map((c) => (c.id === next.id ? next : c))),
    [updateClips],
  );
  const dropClip = useCallback(
    (id: string) => {
      updateClips((all) => all.filter((c) => c.id !== id));
      setSelected((s) => {
        if (!s.has(id)) return s;
        const next = new Set(s);
        next.delete(id);
        return next;
      });
    },
    [updateClips],
  );

  const enqueueTranscode = useCallback(
    async (clip: Clip) => {
      if (!clipIsVideo(clip)) return;
      // A copy that is being made or is ready (and may be being sent) is never
      // made again, also for a clip read again after a draft load.
      const state = jobsRef.current[clip.id]?.state;
      if (state === "transcoding" || state === "ready") return;
      markEnqueued(clip.id);
      try {
        await invoke("transcode_enqueue", { req: enqueueRequestFor(clip, assignmentId) });
      } catch (e) {
        const message = errorMessage(e);
        log(`transcode_enqueue failed for ${clip.name}: ${message}`);
        markFailed(clip.id, message);
      }
    },
    [assignmentId, markEnqueued, markFailed],
  );

  const intake = useCallback(
    async (clip: Clip) => {
      // Once the page is gone, or the clip was removed before its turn, nothing more is read.
      if (!alive.current || !clipsRef.current.some((c) => c.id === clip.id)) return;
      let metadata: ProbeResult | null = null;
      try {
        metadata = await invoke<ProbeResult>("probe_file", { path: clip.path });
      } catch (e) {
        log(`probe_file failed for ${clip.name}: ${errorText(e)}`);
      }
      let partialHash: string | undefined;
      try {
        partialHash = await invoke<string>("partial_hash_file", { path: clip.path });
      } catch {
        // A missing fingerprint only means no duplicate check.
      }
      if (!alive.current) return;
      if (partialHash !== undefined && clipsRef.current.some((c) => c.id === clip.id)) {
        const other = duplicateOf(clipsRef.current, clip, partialHash);
        if (other) {
          const yes = await dialog
            .ask(duplicateQuestion(clip, other), { title: "Possible duplicate", kind: "warning" })
            .catch(() => false);
          if (yes !== true) {
            if (alive.current) dropClip(clip.id);
            return;
          }
        }
      }
      let thumbnailPath: string | undefined;
      if (isVideo(metadata, clip.path)) {
        try {
          thumbnailPath = await invoke<string>("extract_thumbnail", { path: clip.path, seekSeconds: thumbnailSeek(metadata) });
        } catch {
          // The card shows "No preview".
        }
      }
      if (!alive.current) return;
      const current = clipsRef.current.find((c) => c.id === clip.id);
      if (!current) return;
      const updated = withIntakeResult(current, { metadata, thumbnailPath, partialHash });
      replaceClip(updated);
      if (isVideo(metadata, clip.path)) await enqueueTranscode(updated);
    },
    [dropClip, replaceClip, enqueueTranscode],
  );

  const addPaths = useCallback(
    async (paths: string[]) => {
      const fresh = newPaths(clipsRef.current, paths).map((p) => newClip(p));
      if (fresh.length === 0) return;
      updateClips((all) => [...all, ...fresh]);
      await runPool(fresh, intake, PROBE_CONCURRENCY);
    },
    [updateClips, intake],
  );

  // Draft load, once per visit (also while the assignment is still unknown).
  useEffect(() => {
    alive.current = true;
    let cancelled = false;
    void (async () => {
      let parsed = false;
      try {
        const text = await invoke<string | null>("load_draft", { assignmentId });
        if (cancelled) return;
        if (typeof text === "string") {
          const stored = decodeDraft(text);
          const storedPaths = new Set(stored.clips.map((c) => c.path));
          const unread = new Set(stored.unread);
          const restored = stored.clips.map((c) => (unread.has(c.id) ? { ...c, probing: true } : c));
          // Footage added while the draft was being read stays, after the stored clips.
          updateClips((all) => [...restored, ...all.filter((c) => !storedPaths.has(c.path))]);
          setSessionNotes(stored.sessionNotes);
          setShootDay(stored.shootDay);
          parsed = true;
          for (const clip of restored) {
            if (unread.has(clip.id) || clip.sendOriginal) continue;
            void enqueueTranscode(clip);
          }
          const again = restored.filter((c) => unread.has(c.id));
          if (again.length > 0) void runPool(again, intake, PROBE_CONCURRENCY);
        }
      } catch (e) {
        if (cancelled) return;
        log(`load_draft failed: ${errorText(e)}`);
      }
      if (!parsed) unchangedSinceLoad.current = [clipsRef.current, sessionNotesRef.current, shootDayRef.current];
      setDraftLoaded(true);
    })();
    return () => {
      cancelled = true;
      alive.current = false;
    };
    // Once per visit: the page is keyed by its assignment.
  }, []);

  const stopAutosave = useCallback(() => {
    if (saveTimer.current !== null) clearTimeout(saveTimer.current);
    saveTimer.current = null;
    unsaved.current = false;
    return draft.stop();
  }, [draft]);

  // The page goes away (another route, the status screen of a send, a reload, a restart):
  // what waits for the autosave pause, or behind a save in flight, is written now. Once this shoot's send
  // has started the writer is stopped and this writes nothing.
  useEffect(() => {
    const flush = () => {
      if (!unsaved.current) return draft.writeNow(null);
      unsaved.current = false;
      if (saveTimer.current !== null) clearTimeout(saveTimer.current);
      saveTimer.current = null;
      draft.writeNow(encodeDraft({ clips: clipsRef.current, sessionNotes: sessionNotesRef.current, shootDay: shootDayRef.current }));
    };
    window.addEventListener("pagehide", flush);
    window.addEventListener("beforeunload", flush);
    return () => {
      window.removeEventListener("pagehide", flush);
      window.removeEventListener("beforeunload", flush);
      flush();
    };
  }, [draft]);

  const removeClip = useCallback(
    (id: string) => {
      const clip = clipsRef.current.find((c) => c.id === id);
      if (clip && clipIsVideo(clip)) void invoke("transcode_cancel", { jobId: id }).catch(() => undefined);
      clearJob(id);
      dropClip(id);
    },
    [clearJob, dropClip],
  );

  const toggleSelect = useCallback((id: string) => {
    setSelected((s) => {
      const next = new Set(s);
      if (!next.delete(id)) next.add(id);
      return next;
    });
  }, []);

  const toggleSendOriginal = useCallback(
    (id: string) => {
      const clip = clipsRef.current.find((c) => c.id === id);
      if (!clip) return;
      const next = { ...clip, sendOriginal: !clip.sendOriginal };
      replaceClip(next);
      // Back to the transcoded copy: start one when this visit never did.
      if (clip.sendOriginal && clipIsVideo(next) && jobsRef.current[id] === undefined) void enqueueTranscode(next);
    },
    [replaceClip, enqueueTranscode],
  );

  const assignBucket = (bucket: BucketId) => {
    if (selected.size === 0) return;
    updateClips((all) => withBucket(all, selected, bucket));
    setSelected(new Set());
  };

  const onAccept = (group: MultiAngleGroup) => {
    updateClips((all) => acceptGroup(all, group));
    setHidden((h) => new Set(h).add(group.id));
  };
  const onDismiss = (id: string) => setHidden((h) => new Set(h).add(id));

  // Footage on its way in (a chooser still open, a folder still being listed)
  // holds the send like a clip being read, so it is neither left out of the
  // send nor dropped with the draft.
  const [adding, setAdding] = useState(0);
  const whileAdding = async (choose: () => Promise<string[]>) => {
    setAdding((n) => n + 1);
    let paths: string[];
    try {
      paths = await choose();
    } finally {
      setAdding((n) => n - 1);
    }
    if (paths.length > 0) await addPaths(paths);
  };
  // What the last intake of folders left out, one line per folder; the next intake replaces it.
  const [notAdded, setNotAdded] = useState<string[]>([]);
  const addFiles = () =>
    whileAdding(async () => {
      const chosen = await dialog.open({ multiple: true, title: "Add files" });
      if (chosen === null) return [];
      setNotAdded([]);
      return Array.isArray(chosen) ? chosen : [chosen];
    });
  const addFolders = () =>
    whileAdding(async () => {
      const chosen = await dialog.open({ directory: true, multiple: true, title: "Add folder or SD card" });
      if (chosen === null) return [];
      const paths: string[] = [];
      const lines: string[] = [];
      for (const folder of Array.isArray(chosen) ? chosen : [chosen]) {
        try {
          const listing = await invoke<FolderListing>("list_directory_recursive", { path: folder, withSkipped: true });
          paths.push(...listing.paths);
          if (listing.skipped > 0) lines.push(notAddedLine(folder, listing.skipped));
        } catch (e) {
          log(`list_directory_recursive failed: ${errorText(e)}`);
        }
      }
      setNotAdded(lines);
      return paths;
    });

  const send = useSendFootage({ assignmentId, assignment, clips, jobs, sessionNotes, shootDay, stopAutosave, adding: adding > 0 });
  // While the send is prepared it has taken the clips already: nothing else goes in.
  const locked = send.sending;

  // Autosave: one write per pause of SAVE_DELAY_MS, never before the load has
  // ended, and none while a send is prepared (it may delete the draft any
  // moment). A change made just before the send stays unsaved: written when the
  // send fails, or when the page is left meanwhile (the send deletes the draft
  // only after that save is answered), dropped once the send has started.
  useEffect(() => {
    if (!draftLoaded || locked || draft.stopped.current) return;
    const base = unchangedSinceLoad.current;
    if (base && base[0] === clips && base[1] === sessionNotes && base[2] === shootDay) return;
    unchangedSinceLoad.current = null;
    unsaved.current = true;
    const timer = setTimeout(() => {
      saveTimer.current = null;
      unsaved.current = false;
      draft.write(encodeDraft({ clips, sessionNotes, shootDay }));
    }, SAVE_DELAY_MS);
    saveTimer.current = timer;
    return () => {
      clearTimeout(timer);
      saveTimer.current = null;
    };
  }, [draftLoaded, locked, clips, sessionNotes, shootDay, draft]);

  const reading = clips.some((c) => c.probing);
  const groups = useMultiAngleGroups(clips, clips.length > 0 && !reading).filter((g) => !hidden.has(g.id));
  const notesClip = notesFor === null ? undefined : clips.find((c) => c.id === notesFor);
  useEffect(() => {
    if (notesFor !== null && !notesClip) setNotesFor(null);
  }, [notesFor, notesClip]);

  if (!assignment) {
    const missing = !listLoading;
    return (
      <div className="flex min-h-[50vh] flex-col items-center justify-center gap-3 text-gray-500">
        <p>{missing ? listError || "This shoot is not in your list." : "Loading shoot…"}</p>
        {missing && (
          <Link to="/shoots" className="text-sm text-purple-600 hover:underline">
            ← All shoots
          </Link>
        )}
      </div>
    );
  }

  const days = assignment.expected_days ?? 1;
  return (
    <div className="mx-auto flex min-h-full max-w-6xl flex-col gap-5">
      <ShootHeader assignment={assignment} selectedShootDay={shootDay} showBack />

      <section className="rounded-lg border border-gray-200 bg-white p-4">
        <p className="text-sm text-gray-700">Add footage from files, folders, or an SD card.</p>
        <div className="mt-3 flex flex-wrap items-center gap-2">
          <button type="button" disabled={locked} onClick={() => void addFiles()} className={`btn btn-primary ${LOCKABLE}`}>
            Add files
          </button>
          <button type="button" disabled={locked} onClick={() => void addFolders()} className={`btn btn-secondary ${LOCKABLE}`}>
            Add folder or SD card
          </button>
          {clips.length > 0 && <span className="ml-2 text-xs text-gray-500">{clipCountLine(clips)}</span>}
        </div>
        {notAdded.map((line, i) => (
          <p key={i} className="mt-2 text-sm text-amber-700">
            {line}
          </p>
        ))}
      </section>

      <MultiAngleSuggestions groups={groups} disabled={locked} onAccept={onAccept} onDismiss={onDismiss} />

      {clips.length > 0 && (
        <section className="rounded-lg border border-gray-200 bg-white p-4">
          <div className="flex flex-wrap items-center gap-2">
            {/* The label is as wide as its widest text (drawn unseen in the same cell), so the
                buttons stay where they are whatever it says. */}
            <span
              data-idle={IDLE_BUCKET_LABEL}
              data-most={bucketLabel(clips.length)}
              className="inline-grid text-sm tabular-nums text-gray-700 before:invisible before:col-start-1 before:row-start-1 before:content-[attr(data-idle)] after:invisible after:col-start-1 after:row-start-1 after:content-[attr(data-most)]"
            >
              <span className="col-start-1 row-start-1">
                {selected.size > 0 ? bucketLabel(selected.size) : IDLE_BUCKET_LABEL}
              </span>
            </span>
            {bucketTable.map((b) => (
              <button
                key={b.id}
                type="button"
                title={b.hint}
                disabled={locked || selected.size === 0}
                onClick={() => assignBucket(b.id)}
                className={`btn btn-secondary px-3 py-1.5 ${LOCKABLE}`}
              >
                {b.label}
              </button>
            ))}
          </div>
          <div className="mt-4 flex flex-col gap-4 md:flex-row">
            <label className="flex flex-1 flex-col gap-1 text-sm text-gray-700">
              Session notes
              <textarea
                rows={2}
                value={sessionNotes}
                disabled={locked}
                placeholder="Anything the editors should know about this shoot"
                onChange={(e) => setSessionNotes(e.target.value)}
                className={`rounded-md border border-gray-300 p-2 text-sm focus:border-purple-500 focus:outline-none ${LOCKABLE}`}
              />
            </label>
            {days > 1 && (
              <label className="flex flex-col gap-1 text-sm text-gray-700 md:w-48">
                Shoot day
                <select
                  value={shootDay ?? ""}
                  disabled={locked}
                  onChange={(e) => setShootDay(e.target.value === "" ? null : Number(e.target.value))}
                  className={`rounded-md border border-gray-300 p-2 text-sm ${LOCKABLE}`}
                >
                  <option value="">Select day…</option>
                  {Array.from({ length: days }, (_, i) => (
                    <option key={i + 1} value={i + 1}>
                      Day {i + 1} of {days}
                    </option>
                  ))}
                </select>
              </label>
            )}
          </div>
        </section>
      )}

      {clips.length > 0 && (
        <ClipGrid
          clips={clips}
          jobs={jobs}
          selected={selected}
          locked={locked}
          onToggleSelect={toggleSelect}
          onToggleSendOriginal={toggleSendOriginal}
          onOpenNotes={setNotesFor}
          onRemove={removeClip}
        />
      )}

      <SendBar {...send} />

      {notesClip && (
        <NotesDialog
          name={notesClip.name}
          notes={notesClip.notes}
          disabled={locked}
          onChange={(notes) => updateClips((all) => all.map((c) => (c.id === notesClip.id ? { ...c, notes } : c)))}
          onClose={() => setNotesFor(null)}
        />
      )}
    </div>
  );
}
