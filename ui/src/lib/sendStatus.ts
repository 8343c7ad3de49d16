// What the status screen holds and how the engine's events change it. The
// screen keeps one snapshot of the send session; the first get_send_state
// answer and the three send events move it. The answer and the events arrive
// in any order: once a session snapshot has come by event, a late answer
// (computed earlier) of the same session is dropped, so the newest snapshot
// stays. The screen follows one session, the engine's current one as the
// answer names it: until the answer comes, events are shown provisionally and
// an answer of another session replaces them; after it, session events of
// other sessions (a replaced session getting its verdict late) are ignored.
import type { FileSnapshot, SendFileProgress, SendFileState, SessionSnapshot } from "./records";

export function fileStatusLabel(file: Pick<FileSnapshot, "state" | "percent">): { label: string; tone: string } {
  switch (file.state) {
    case "verified":
      return { label: "Verified", tone: "text-green-600" };
    case "uploading":
      return { label: `Uploading ${Math.round(file.percent)}%`, tone: "text-blue-600" };
    case "failed":
      return { label: "Failed", tone: "text-red-600" };
    default:
      return { label: "Pending", tone: "text-gray-400" };
  }
}

export interface StatusState {
  snapshot: SessionSnapshot | null;
  /** The first get_send_state answer has arrived or failed. */
  loaded: boolean;
  /** A session snapshot has arrived by event; a later answer is older than it. */
  sessionEventSeen: boolean;
  /**
   * The screen asked for a pause. The engine reports nothing when its worker
   * holds at a file boundary, so the screen offers "Resume" on its own record
   * until it resumes or the session ends.
   */
  pauseAsked: boolean;
  /** The session followed once the answer has come (null: none yet). */
  followed: string | null;
  /** Before the answer: the newest event snapshot of each session. */
  early: Record<string, SessionSnapshot>;
}

export const initialStatus: StatusState = {
  snapshot: null,
  loaded: false,
  sessionEventSeen: false,
  pauseAsked: false,
  followed: null,
  early: {},
};

export type StatusAction =
  | { type: "answer"; snapshot: SessionSnapshot | null }
  | { type: "answer-failed" }
  | { type: "send-session-state"; payload: SessionSnapshot }
  | { type: "send-file-progress"; payload: SendFileProgress }
  | { type: "send-file-state"; payload: SendFileState }
  | { type: "pause" }
  | { type: "resume" };

// States in which no worker holds any more.
const ENDED = new Set(["paused", "verified", "failed", "expired", "re-pair-required"]);

function withFile(snapshot: SessionSnapshot, clientRef: string, change: (f: FileSnapshot) => FileSnapshot): SessionSnapshot {
  const i = snapshot.files.findIndex((f) => f.client_ref === clientRef);
  if (i < 0) return snapshot;
  const files = [...snapshot.files];
  files[i] = change(files[i]);
  return { ...snapshot, files };
}

export function statusReducer(state: StatusState, action: StatusAction): StatusState {
  switch (action.type) {
    case "answer": {
      const held = state.snapshot;
      const done = { ...state, loaded: true, early: {} };
      if (action.snapshot === null) {
        // No session when the answer was computed: whatever came since is newer.
        return { ...done, followed: state.sessionEventSeen ? (held?.session_id ?? null) : null, snapshot: state.sessionEventSeen ? held : null };
      }
      const id = action.snapshot.session_id;
      if (held !== null && held.session_id === id && state.sessionEventSeen) return { ...done, followed: id };
      const snapshot = state.early[id] ?? action.snapshot;
      return { ...done, snapshot, followed: id, pauseAsked: pauseKept(state, snapshot) };
    }
    case "answer-failed":
      return { ...state, loaded: true, early: {}, followed: state.snapshot?.session_id ?? null };
    case "send-session-state": {
      const p = action.payload;
      if (state.followed !== null && p.session_id !== state.followed) return state;
      const followed = state.loaded ? p.session_id : null;
      const early = state.loaded ? state.early : { ...state.early, [p.session_id]: p };
      return { ...state, snapshot: p, sessionEventSeen: true, followed, early, pauseAsked: pauseKept(state, p) };
    }
    case "pause":
      return { ...state, pauseAsked: true };
    case "resume":
      return { ...state, pauseAsked: false };
    case "send-file-progress": {
      const p = action.payload;
      if (!state.snapshot) return state;
      const snapshot = withFile(state.snapshot, p.client_ref, (f) => ({
        ...f,
        uploaded_bytes: p.uploaded_bytes,
        percent: p.percent,
        file_size: p.total_bytes === 0 ? f.file_size : p.total_bytes,
      }));
      return snapshot === state.snapshot ? state : { ...state, snapshot };
    }
    case "send-file-state": {
      const p = action.payload;
      if (!state.snapshot) return state;
      const snapshot = withFile(state.snapshot, p.client_ref, (f) => ({
        ...f,
        state: p.state,
        failure_reason: p.failure_reason,
      }));
      return snapshot === state.snapshot ? state : { ...state, snapshot };
    }
  }
}

function pauseKept(state: StatusState, snapshot: SessionSnapshot | null): boolean {
  return state.pauseAsked && snapshot !== null && !ENDED.has(snapshot.state);
}

/**
 * Every file has been sent and the session awaits the service's verdict: the
 * engine still reports "uploading", but no file is left to send, so there is
 * nothing to pause.
 */
export function awaitingVerdict(snapshot: Pick<SessionSnapshot, "state" | "safe_to_delete" | "files"> | null): boolean {
  if (!snapshot || snapshot.state !== "uploading" || snapshot.safe_to_delete) return false;
  return snapshot.files.every((f) => f.state === "verified" || f.state === "failed");
}

/** The pause button's label, or null when the session can no longer be paused or resumed. */
export function pauseAction(state: Pick<StatusState, "snapshot" | "pauseAsked">): "Pause" | "Resume" | null {
  const s = state.snapshot;
  if (!s || s.safe_to_delete || s.state === "expired" || awaitingVerdict(s)) return null;
  return s.state === "paused" || state.pauseAsked ? "Resume" : "Pause";
}

/** Width of the overall bar in whole per cent. */
export function overallPercent(snapshot: Pick<SessionSnapshot, "uploaded_bytes" | "total_bytes">): number {
  if (snapshot.total_bytes === 0) return 0;
  return Math.round((snapshot.uploaded_bytes / snapshot.total_bytes) * 100);
}

/** A row's name: from the send's names, else the service's file id, else the client ref. */
export function displayName(file: Pick<FileSnapshot, "client_ref" | "file_id">, names: Record<string, string> | null): string {
  return names?.[file.client_ref] || file.file_id || file.client_ref;
}
