// The shoot page's send: hashes the files to send, registers the upload
// session with the service, hands the plan to the upload engine, deletes the
// shoot's draft and opens the status screen. Runs at most once at a time: the
// re-entry flag is a ref set before the first wait, so a second click does
// nothing even before the button is disabled. `sending` holds from the click
// until the status screen opens or the send fails, also for the shoot opened
// again after it was left; the page takes no footage and no edits meanwhile,
// since the send has already taken its clips.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { useNavigate } from "react-router-dom";
import { apiPost, RePairRequiredError } from "../lib/api";
import { errorMessage } from "../lib/errors";
import type { Assignment, Clip, CreateSessionResponse, StagedFile, TranscodeJobStatus } from "../lib/records";
import {
  createSessionFile,
  createSessionRequest,
  sendBlocker,
  sendNames,
  sendPlanFor,
  stagedInfoFor,
  stagedPathsFor,
} from "../lib/send";
import { dialog, invoke } from "../shell";
import { useAuth } from "../state/auth";

export interface SendInput {
  assignmentId: string;
  assignment: Assignment | null;
  clips: Clip[];
  jobs: Record<string, TranscodeJobStatus>;
  sessionNotes: string;
  shootDay: number | null;
  /**
   * Stops autosave and drops a pending save; resolves once every save sent has
   * been answered, so the deleted draft never comes back. A started send calls
   * it for every page of the shoot that is open then or opens before it ends.
   */
  stopAutosave: () => Promise<void> | void;
  /** Footage is on its way in (a chooser open, a folder being listed): the send waits as while a clip is read. */
  adding?: boolean;
}

export const UPLOAD_SESSIONS_PATH = "/v2/contractor/upload-sessions";

// The shoots whose send is being prepared. The send outlives its page: a shoot
// left and opened again meanwhile is a new page, which must take nothing in
// and start no second send until this one has ended.
const preparing = new Set<string>();
const watchers = new Set<() => void>();
function setPreparing(assignmentId: string, on: boolean) {
  if (on) preparing.add(assignmentId);
  else preparing.delete(assignmentId);
  for (const w of watchers) w();
}
function watchPreparing(w: () => void) {
  watchers.add(w);
  return () => {
    watchers.delete(w);
  };
}

// The autosaves of the shoot pages alive now, by shoot, and the shoots whose
// send has started (start_send answered) and not yet ended. A started send
// stops every page of its shoot, also one opened again while it was prepared,
// so that none writes the draft again after it was deleted.
const autosaves = new Map<string, Set<SendInput["stopAutosave"]>>();
const started = new Set<string>();
function keepAutosave(assignmentId: string, stop: SendInput["stopAutosave"]) {
  if (started.has(assignmentId)) void stop();
  let pages = autosaves.get(assignmentId);
  if (!pages) autosaves.set(assignmentId, (pages = new Set()));
  pages.add(stop);
  return () => {
    pages.delete(stop);
    if (pages.size === 0) autosaves.delete(assignmentId);
  };
}
function stopAutosaves(assignmentId: string, own: SendInput["stopAutosave"]) {
  started.add(assignmentId);
  const pages = new Set(autosaves.get(assignmentId));
  pages.add(own);
  return Promise.all([...pages].map((stop) => stop()));
}

/** Why the footage cannot go yet; footage on its way in counts as files still being read. */
function blockerOf({ clips, jobs, assignment, shootDay, adding }: SendInput): string | null {
  if (adding && clips.length > 0) return "Reading files…";
  return sendBlocker(clips, jobs, assignment, shootDay);
}

export function useSendFootage(input: SendInput) {
  const { endPairing } = useAuth();
  const navigate = useNavigate();
  const running = useRef(false);
  const sending = useSyncExternalStore(watchPreparing, () => preparing.has(input.assignmentId));
  const [sendError, setSendError] = useState("");
  const latest = useRef(input);
  latest.current = input;

  const blocker = blockerOf(input);
  const { assignmentId: shoot, stopAutosave: stopOwn } = input;
  useEffect(() => keepAutosave(shoot, stopOwn), [shoot, stopOwn]);

  const sendFootage = useCallback(async () => {
    const { assignmentId, assignment, clips, jobs, sessionNotes, shootDay, stopAutosave } = latest.current;
    if (running.current || preparing.has(assignmentId) || blockerOf(latest.current) !== null || !assignment) return;
    running.current = true;
    setPreparing(assignmentId, true);
    setSendError("");
    try {
      const stagedPaths = stagedPathsFor(clips, jobs);
      const answer = await invoke<StagedFile[]>("stage_finalize", { stagedPaths });
      const staged = stagedInfoFor(clips, stagedPaths, answer);
      const request = createSessionRequest({
        assignmentId,
        shootDay,
        location: assignment.location,
        sessionNotes,
        files: clips.map((clip, i) => createSessionFile(clip, staged[i])),
      });
      const response = await apiPost<CreateSessionResponse>(UPLOAD_SESSIONS_PATH, request);
      const plan = sendPlanFor(assignmentId, clips, staged, response);
      await invoke("start_send", { plan });
      await stopAutosaves(assignmentId, stopAutosave);
      await invoke("delete_draft", { assignmentId }).catch(() => undefined);
      navigate(`/shoots/${encodeURIComponent(assignmentId)}/status`, { state: { names: sendNames(clips) } });
    } catch (e) {
      if (e instanceof RePairRequiredError) {
        void endPairing();
      } else {
        const text = errorMessage(e);
        setSendError(text);
        void dialog.message(text, { title: "Could not send footage", kind: "error" }).catch(() => undefined);
      }
    } finally {
      running.current = false;
      started.delete(assignmentId);
      setPreparing(assignmentId, false);
    }
  }, [endPairing, navigate]);

  return { sending, sendError, blocker, sendFootage };
}
