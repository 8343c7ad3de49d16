// The records the page exchanges with the backend and the service, as the
// page reads and writes them. Keys keep their wire spelling (snake_case for
// records, lowerCamelCase only for the page's own Clip and Draft).

/** The signed-in contractor, as pairing returns it and session_restore stores it. */
export interface PairContractor {
  id: string;
  name: string;
  email: string;
  is_contractor: boolean;
}

/** The assignment returned by a pairing. */
export interface PairAssignment {
  id: string;
  project_id: string;
  project_name: string;
  team_name: string;
  expected_days: number;
  shoot_start_date: string | null;
  shoot_end_date: string | null;
  location: string | null;
}

/** Answer of `pair`. */
export interface PairOutcome {
  access_token: string;
  session_id: string;
  contractor: PairContractor;
  assignment: PairAssignment;
}

/** Answer of `session_restore`. */
export interface SessionInfo {
  access_token: string | null;
  user_data: string | null;
  paired: boolean;
}

/** One shoot of the service's assignment list. */
export interface Assignment {
  id: string;
  project_id: string;
  project_name: string;
  shoot_start_date: string | null;
  shoot_end_date: string | null;
  expected_days: number | null;
  location: string | null;
  status: string;
  verified_shoot_days: number;
}

export interface AssignmentsResponse {
  assignments?: Assignment[];
}

/** Answer of `ffmpeg_selfcheck`. */
export interface FfmpegSelfCheck {
  ok: boolean;
  ffmpeg_path?: string | null;
  ffprobe_path?: string | null;
  ffmpeg_version?: string | null;
  ffprobe_version?: string | null;
  error?: string | null;
}

/** Answer of `probe_file`: every key present, null when unknown. */
export interface ProbeResult {
  codec: string | null;
  width: number | null;
  height: number | null;
  frame_rate: string | null;
  duration: number | null;
  file_size: number | null;
  bitrate: number | null;
  color_space: string | null;
  color_primaries: string | null;
  color_transfer: string | null;
  audio_codec: string | null;
  audio_channels: number | null;
  audio_sample_rate: number | null;
  camera_make: string | null;
  camera_model: string | null;
  recording_date: string | null;
  timecode: string | null;
}

/** Answer of `list_directory_recursive` with `withSkipped`: the media files, and how many entries below were not taken in. */
export interface FolderListing {
  paths: string[];
  skipped: number;
}

/** Argument `req` of `transcode_enqueue`, keys in wire order. */
export interface EnqueueRequest {
  job_id: string;
  draft_id: string;
  input_path: string;
  audio_codec: string | null;
  audio_channels: number | null;
  width: number | null;
  height: number | null;
  total_duration_secs: number;
  source_size: number;
  color_primaries: string | null;
  color_trc: string | null;
  colorspace: string | null;
}

/** Payload of `transcode-state`. */
export interface TranscodeState {
  job_id: string;
  state: "transcoding" | "ready" | "failed" | "canceled";
  output_path?: string;
  error?: string;
}

/** Payload of `transcode-progress`. */
export interface TranscodeProgress {
  job_id: string;
  fps: number | null;
  speed: number | null;
  total_duration_secs: number | null;
  current_time_secs: number | null;
  percent: number | null;
}

/** The page's view of one transcode job (keyed by the clip's id). */
export interface TranscodeJobStatus {
  state: "transcoding" | "ready" | "failed" | "canceled";
  percent: number;
  fps: number;
  speed: number;
  outputPath?: string;
  error?: string;
}

export type BucketId = "interview" | "broll" | "assets";

/** One footage file of the shoot page; also what the draft stores. */
export interface Clip {
  id: string;
  path: string;
  name: string;
  size: number;
  metadata: ProbeResult | null;
  probing: boolean;
  notes: string;
  bucket: BucketId | null;
  sendOriginal: boolean;
  thumbnailPath?: string;
  partialHash?: string;
  interviewGroup?: number;
  cameraAngle?: number;
}

/** The text `save_draft` stores for one assignment. */
export interface Draft {
  clips: Clip[];
  sessionNotes: string;
  shootDay: number | null;
}

/** One entry of `stage_finalize`'s answer. */
export interface StagedFile {
  staged_path: string;
  file_size: number;
  checksum_sha256: string;
}

export interface SendFileInput {
  client_ref: string;
  file_id: string;
  asset_id: string;
  source_path: string;
  staged_path: string;
  file_size: number;
  checksum_sha256: string;
}

/** Argument `plan` of `start_send`. */
export interface SendPlan {
  session_id: string;
  assignment_id: string;
  files: SendFileInput[];
}

export type FileState = "pending" | "uploading" | "verified" | "failed";
export type SessionState = "uploading" | "paused" | "verified" | "failed" | "expired" | "re-pair-required";

export interface FileSnapshot {
  client_ref: string;
  file_id: string;
  state: FileState;
  uploaded_bytes: number;
  file_size: number;
  percent: number;
  failure_reason: string | null;
}

/** Payload of `send-session-state`; answer of `get_send_state` and `resume_on_launch`. */
export interface SessionSnapshot {
  session_id: string;
  assignment_id: string;
  state: SessionState;
  files: FileSnapshot[];
  safe_to_delete: boolean;
  uploaded_files: number;
  total_files: number;
  uploaded_bytes: number;
  total_bytes: number;
}

/** Payload of `send-file-progress`. */
export interface SendFileProgress {
  client_ref: string;
  uploaded_bytes: number;
  total_bytes: number;
  percent: number;
}

/** Payload of `send-file-state`. */
export interface SendFileState {
  client_ref: string;
  file_id: string;
  state: FileState;
  failure_reason: string | null;
}

/** One file of the upload-session creation body, keys in wire order. */
export interface CreateSessionFile {
  client_ref: string;
  file_name: string;
  file_size: number;
  mime_type: string;
  checksum_sha256: string;
  bucket_type: BucketId;
  interview_group?: number;
  camera_angle?: number;
  clip_notes?: string;
  source_metadata: SourceMetadata;
}

/** What the footage was before any transcode; all five keys always present. */
export interface SourceMetadata {
  original_name: string;
  original_size: number;
  camera_make: string | null;
  camera_model: string | null;
  recorded_at: string | null;
}

/** Body of POST /v2/contractor/upload-sessions, keys in wire order. */
export interface CreateSessionRequest {
  assignment_id: string;
  shoot_day?: number;
  location?: string;
  session_notes?: string;
  files: CreateSessionFile[];
}

/** Answer of the upload-session creation; other keys are ignored. */
export interface CreateSessionResponse {
  session_id: string;
  files: { client_ref: string; file_id: string; asset_id: string }[];
}
