// Stands between the page and its routes at launch: waits for the session
// restore, tests the media tools once per page life (a failure replaces every
// route, /pair included), and after every sign-in with working tools (the
// restore, or a pairing) asks the backend whether a send is to be resumed, so
// a send that the end of a pairing interrupted comes back once paired again.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { useNavigate } from "react-router-dom";
import { clientLog } from "../lib/clientLog";
import { errorText } from "../lib/errors";
import type { FfmpegSelfCheck, PairContractor, SessionSnapshot } from "../lib/records";
import { MediaToolsFailureScreen } from "../screens/MediaToolsFailureScreen";
import { invoke } from "../shell";
import { useAuth } from "../state/auth";
import { FullPageMessage } from "./FullPageMessage";

const textOrNothing = (value: unknown) => value == null || typeof value === "string";

/** Whether an answer has the self-check's shape: a yes or no and texts where the screen shows texts. */
function isSelfCheck(answer: unknown): answer is FfmpegSelfCheck {
  if (answer === null || typeof answer !== "object" || Array.isArray(answer)) return false;
  const check = answer as Record<string, unknown>;
  return typeof check.ok === "boolean" && [check.ffmpeg_path, check.ffprobe_path, check.error].every(textOrNothing);
}

/** The self-check's answer as the gate keeps it; an answer of another shape counts as failed. */
function readSelfCheck(answer: unknown): FfmpegSelfCheck {
  if (isSelfCheck(answer)) return answer;
  return { ok: false, ffmpeg_path: null, ffprobe_path: null, error: `unexpected self-check answer: ${JSON.stringify(answer)}` };
}

export function LaunchGate({ children }: { children: ReactNode }) {
  const { loading, user } = useAuth();
  const navigate = useNavigate();
  const [check, setCheck] = useState<FfmpegSelfCheck | null>(null);
  const checkStarted = useRef(false);
  // The sign-in that was last asked about: each sign-in sets a user record of its own.
  const resumedFor = useRef<PairContractor | null>(null);

  useEffect(() => {
    if (loading || checkStarted.current) return;
    checkStarted.current = true;
    invoke<unknown>("ffmpeg_selfcheck").then(
      (reply) => {
        const answer = readSelfCheck(reply);
        if (!answer.ok) {
          clientLog.log("LAUNCH", "ffmpeg_selfcheck failed", {
            ffmpeg_path: answer.ffmpeg_path,
            ffprobe_path: answer.ffprobe_path,
            error: answer.error,
          });
        }
        setCheck(answer);
      },
      (e: unknown) => {
        const text = errorText(e);
        clientLog.log("LAUNCH", `ffmpeg_selfcheck threw: ${text}`);
        setCheck({ ok: false, error: text });
      },
    );
  }, [loading]);

  useEffect(() => {
    if (!user) resumedFor.current = null;
    if (loading || !check?.ok || !user || resumedFor.current === user) return;
    resumedFor.current = user;
    invoke<SessionSnapshot | null>("resume_on_launch").then(
      (snapshot) => {
        if (snapshot) navigate(`/shoots/${encodeURIComponent(snapshot.assignment_id)}/status`);
      },
      (e: unknown) => clientLog.log("LAUNCH", `resume_on_launch failed: ${errorText(e)}`),
    );
  }, [loading, check, user, navigate]);

  if (loading || !check) return <FullPageMessage>Loading...</FullPageMessage>;
  if (!check.ok) return <MediaToolsFailureScreen check={check} />;
  return <>{children}</>;
}
