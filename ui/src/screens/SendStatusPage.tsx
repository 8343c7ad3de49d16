// The status screen of a send: shows whatever session the upload engine
// holds, follows it through the engine's events, lets the user pause, resume
// and retry failed files, acknowledges a verified session and tells the
// desktop when the footage is verified or some files failed. Command errors
// never reach the screen: they go to the client log (or are dropped).
import { useEffect, useReducer, useRef } from "react";
import { useLocation, useNavigate, useParams } from "react-router-dom";
import { ShootHeader } from "../components/ShootHeader";
import { useAssignments } from "../hooks/useAssignments";
import { brand } from "../lib/brand";
import { clientLog } from "../lib/clientLog";
import { errorText } from "../lib/errors";
import { formatBytes } from "../lib/media";
import { notifyUser } from "../lib/notify";
import type { SendFileProgress, SendFileState, SessionSnapshot } from "../lib/records";
import { awaitingVerdict, displayName, fileStatusLabel, initialStatus, overallPercent, pauseAction, statusReducer } from "../lib/sendStatus";
import { invoke, listen, type UnlistenFn } from "../shell";
import { useAuth } from "../state/auth";

const logStatus = (message: string) => clientLog.log("STATUS", message);

export function SendStatusPage() {
  // Every showing of the route is a fresh screen with fresh once-only flags.
  const location = useLocation();
  return <SendStatusFor key={location.key} />;
}

function namesFrom(state: unknown): Record<string, string> | null {
  const names = (state as { names?: unknown } | null)?.names;
  return names && typeof names === "object" ? (names as Record<string, string>) : null;
}

function SendStatusFor() {
  const { assignmentId = "" } = useParams();
  const location = useLocation();
  const navigate = useNavigate();
  const { endPairing } = useAuth();
  const { assignments } = useAssignments();
  const assignment = assignments.find((a) => a.id === assignmentId) ?? null;
  const names = namesFrom(location.state);
  const [status, dispatch] = useReducer(statusReducer, initialStatus);
  const acknowledged = useRef(false);
  const verifiedNotice = useRef(false);
  const failureNotice = useRef(false);

  // The three listeners are in place before the state is asked for, so no
  // event between the answer and the registration is missed.
  useEffect(() => {
    let gone = false;
    const stops: UnlistenFn[] = [];
    const keep = (stop: UnlistenFn) => (gone ? stop() : stops.push(stop));
    void (async () => {
      try {
        await Promise.all([
          listen<SendFileProgress>("send-file-progress", (e) => dispatch({ type: "send-file-progress", payload: e.payload })).then(keep),
          listen<SendFileState>("send-file-state", (e) => dispatch({ type: "send-file-state", payload: e.payload })).then(keep),
          listen<SessionSnapshot>("send-session-state", (e) => dispatch({ type: "send-session-state", payload: e.payload })).then(keep),
        ]);
      } catch (e) {
        logStatus(`listen failed: ${errorText(e)}`);
      }
      if (gone) return;
      try {
        const snapshot = await invoke<SessionSnapshot | null>("get_send_state");
        if (!gone) dispatch({ type: "answer", snapshot });
      } catch (e) {
        logStatus(`get_send_state failed: ${errorText(e)}`);
        if (!gone) dispatch({ type: "answer-failed" });
      }
    })();
    return () => {
      gone = true;
      for (const stop of stops.splice(0)) stop();
    };
  }, []);

  // Until the answer names the session the screen follows, what it holds is
  // provisional and may be another session's: nothing is acted on yet.
  const snapshot = status.snapshot;
  const loaded = status.loaded;
  useEffect(() => {
    if (!snapshot || !loaded) return;
    if (snapshot.state === "re-pair-required") {
      void endPairing();
      return;
    }
    if (snapshot.safe_to_delete && !acknowledged.current) {
      acknowledged.current = true;
      invoke("acknowledge_session", { sessionId: snapshot.session_id }).catch((e: unknown) =>
        logStatus(`acknowledge_session failed: ${errorText(e)}`),
      );
    }
    if (snapshot.safe_to_delete && !verifiedNotice.current) {
      verifiedNotice.current = true;
      void notifyUser("Upload verified", "All footage was received and verified. Safe to delete your local copies.");
    }
    if (snapshot.state === "failed" && !failureNotice.current) {
      failureNotice.current = true;
      void notifyUser("Upload failed", `Some files could not be uploaded. Open ${brand.productName} to retry.`);
    }
  }, [snapshot, loaded, endPairing]);

  const backToShoot = () => navigate(`/shoots/${encodeURIComponent(assignmentId)}`);
  const retry = (clientRef: string) =>
    invoke("retry_file", { clientRef }).catch((e: unknown) => logStatus(`retry_file failed: ${errorText(e)}`));

  if (!status.loaded) {
    return <div className="flex min-h-[50vh] items-center justify-center text-gray-500">Loading status…</div>;
  }

  const header = assignment && <ShootHeader assignment={assignment} showBack />;
  const backButton = (
    <button type="button" onClick={backToShoot} className="rounded-md border border-gray-300 bg-white px-3 py-1.5 text-sm font-medium text-gray-800 hover:bg-gray-50">
      Back to shoot
    </button>
  );

  if (!snapshot) {
    return (
      <div className="mx-auto flex max-w-4xl flex-col gap-5">
        {header}
        <div className="flex flex-col items-start gap-3 rounded-lg border border-gray-200 bg-white p-6">
          <p className="text-gray-700">No active upload for this shoot.</p>
          {backButton}
        </div>
      </div>
    );
  }

  const failed = snapshot.files.filter((f) => f.state === "failed");
  const pause = pauseAction(status);
  const percent = overallPercent(snapshot);

  return (
    <div className="mx-auto flex max-w-4xl flex-col gap-5">
      {header}

      {snapshot.safe_to_delete ? (
        <div className="rounded-lg border border-green-200 bg-green-50 p-4">
          <p className="font-semibold text-green-800">Verified: safe to delete your local copies.</p>
          <p className="text-sm text-green-700">Every file was received and verified by {brand.company}.</p>
        </div>
      ) : snapshot.state === "expired" ? (
        <div className="flex flex-wrap items-center justify-between gap-3 rounded-lg border border-amber-200 bg-amber-50 p-4">
          <div>
            <p className="font-semibold text-amber-800">This session expired.</p>
            <p className="text-sm text-amber-700">Please send this footage again.</p>
          </div>
          {backButton}
        </div>
      ) : awaitingVerdict(snapshot) ? (
        <div className="rounded-lg border border-blue-200 bg-blue-50 p-4 text-sm text-blue-800">
          All files sent. Waiting for {brand.company} to verify them.
        </div>
      ) : (
        <div className="rounded-lg border border-blue-200 bg-blue-50 p-4 text-sm text-blue-800">
          Uploading. Keep your local copies until every file is verified. You can leave this window open; uploads continue in the
          background.
        </div>
      )}

      <section className="rounded-lg border border-gray-200 bg-white p-4">
        <div className="flex flex-wrap items-center justify-between gap-3">
          <p className="text-sm text-gray-700">
            {snapshot.uploaded_files}/{snapshot.total_files} files · {formatBytes(snapshot.uploaded_bytes)} / {formatBytes(snapshot.total_bytes)}
          </p>
          <div className="flex items-center gap-2">
            {failed.length > 0 && (
              <button
                type="button"
                onClick={() => failed.forEach((f) => void retry(f.client_ref))}
                className="rounded-md bg-red-600 px-3 py-1.5 text-sm font-medium text-white hover:bg-red-700"
              >
                Retry all failed ({failed.length})
              </button>
            )}
            {pause && (
              <button
                type="button"
                onClick={() => {
                  dispatch({ type: pause === "Pause" ? "pause" : "resume" });
                  void invoke(pause === "Pause" ? "pause_send" : "resume_send").catch(() => undefined);
                }}
                className="rounded-md border border-gray-300 px-3 py-1.5 text-sm font-medium text-gray-800 hover:bg-gray-50"
              >
                {pause}
              </button>
            )}
          </div>
        </div>
        <div className="mt-3 h-2 w-full overflow-hidden rounded-full bg-gray-200">
          <div
            data-testid="overall-bar"
            className={`h-full rounded-full ${snapshot.safe_to_delete ? "bg-green-500" : "bg-purple-600"}`}
            style={{ width: `${percent}%` }}
          />
        </div>
      </section>

      <ul className="divide-y divide-gray-100 rounded-lg border border-gray-200 bg-white">
        {snapshot.files.map((file, i) => {
          const name = displayName(file, names);
          const { label, tone } = fileStatusLabel(file);
          return (
            <li key={`${file.client_ref}-${i}`} className="flex items-center gap-4 px-4 py-3" data-testid="file-row">
              <div className="min-w-0 flex-1">
                <p className="truncate text-sm font-medium text-gray-900" title={name}>
                  {name}
                </p>
                {file.state === "uploading" && (
                  <div className="mt-1 h-1 w-full overflow-hidden rounded-full bg-gray-100">
                    <div className="h-full bg-blue-500" style={{ width: `${file.percent}%` }} />
                  </div>
                )}
                {file.state === "failed" && file.failure_reason && <p className="mt-1 text-xs text-red-600">{file.failure_reason}</p>}
              </div>
              <span className={`shrink-0 text-sm ${tone}`}>{label}</span>
              {file.state === "failed" && (
                <button
                  type="button"
                  onClick={() => void retry(file.client_ref)}
                  className="shrink-0 rounded-md border border-gray-300 px-2 py-1 text-xs font-medium text-gray-800 hover:bg-gray-50"
                >
                  Retry
                </button>
              )}
            </li>
          );
        })}
      </ul>
    </div>
  );
}
