// Who is signed in, shared by every screen. The provider restores the stored
// session (at start, and again when the user asks after it could not be
// read), pairs, signs out, follows token rotations made by the backend, and
// takes pairing codes that arrive by link. A link never pairs on its own:
// signed out, the code waits in the pairing field for the user's click;
// signed in, the user is asked first, one question at a time, about the code
// the question names. A link that arrives while the stored session is still
// being restored waits for the restore, which decides which of the two it is.
// A link whose code is not a whole pairing code pairs nothing and asks
// nothing. A send belongs to the contractor who started it: a new code while
// it runs is asked about naming who is signed in, and Yes pauses the send
// before the new pairing is stored.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useLocation, useNavigate } from "react-router-dom";
import { useShellEvent } from "../hooks/useShellEvent";
import { setAccessToken } from "../lib/api";
import { brand } from "../lib/brand";
import { clientLog } from "../lib/clientLog";
import { errorMessage, errorText } from "../lib/errors";
import { incompleteCodeText, isWholePairingCode, normalizePairingCode } from "../lib/pairingCode";
import type { PairAssignment, PairContractor, PairOutcome, SessionInfo, SessionSnapshot } from "../lib/records";
import { dialog, invoke } from "../shell";

export interface AuthState {
  user: PairContractor | null;
  loading: boolean;
  lastPairedAssignment: PairAssignment | null;
  pendingCode: string | null;
  /** The service ended this device's pairing (until the next sign-in). */
  pairingEnded: boolean;
  /** Why the stored pairing could not be read, or null. */
  restoreError: string | null;
  pairWithCode: (code: string) => Promise<void>;
  consumePendingCode: () => void;
  logout: () => Promise<void>;
  /** Signs out because the service answered "re-pair-required". */
  endPairing: () => Promise<void>;
  /** Reads the stored pairing again, after it could not be read. */
  retryRestore: () => void;
}

export const NEW_CODE_QUESTION = "Pair with a new code?";
export const PAIR_FAILED_TITLE = "Could not pair";
export const PAIRING_ENDED_TEXT = "This device's pairing has ended. Enter a new pairing code to continue.";
export const restoreFailedText = (error: string) => `Your pairing could not be read from secure storage: ${error}`;
export const sendPausedLine = (name: string) => `Signed in as ${name}. The send in progress will be paused.`;

/** How long Yes waits for the send to stop before the new pairing is stored anyway. */
export const PAUSE_WAIT_MS = 15_000;
const PAUSE_POLL_MS = 200;

/**
 * Stops the running send as Cancel does and waits until its worker has
 * stopped (a part or call in flight ends first), so that nothing of it goes
 * on under the pairing stored next. The engine refuses another contractor's
 * pairing for it in any case; the wait keeps a file in flight from failing.
 */
async function pauseSend(): Promise<void> {
  try {
    await invoke("cancel_send");
  } catch (e) {
    clientLog.log("AUTH", `cancel_send failed: ${errorText(e)}`);
    return;
  }
  const until = Date.now() + PAUSE_WAIT_MS;
  while (await sendRunning()) {
    if (Date.now() >= until) {
      clientLog.log("AUTH", "the send did not stop in time; pairing anyway");
      return;
    }
    await new Promise((r) => setTimeout(r, PAUSE_POLL_MS));
  }
}

/** Whether the engine's current send is running (not paused and not ended). */
async function sendRunning(): Promise<boolean> {
  try {
    const snapshot = await invoke<SessionSnapshot | null>("get_send_state");
    return snapshot?.state === "uploading";
  } catch (e) {
    clientLog.log("AUTH", `get_send_state failed: ${errorText(e)}`);
    return false;
  }
}

const AuthContext = createContext<AuthState | null>(null);

/**
 * Navigates to a path unless the page is already there (or on its way):
 * every push is a history entry, and the web view answers a burst of pushes
 * with a full page load.
 */
function useGoTo(): (path: string) => void {
  const navigate = useNavigate();
  const { pathname } = useLocation();
  // Where the page is or is going: the router shows a new location a render
  // later than the push, and links arriving meanwhile must see the push.
  const at = useRef(pathname);
  const shown = useRef(pathname);
  if (shown.current !== pathname) {
    shown.current = pathname;
    at.current = pathname;
  }
  return useCallback(
    (path: string) => {
      if (at.current === path) return;
      at.current = path;
      navigate(path);
    },
    [navigate],
  );
}

export function AuthProvider({ children }: { children: ReactNode }) {
  const goTo = useGoTo();
  const [user, setUser] = useState<PairContractor | null>(null);
  const [loading, setLoading] = useState(true);
  const [lastPairedAssignment, setLastPairedAssignment] = useState<PairAssignment | null>(null);
  const [pendingCode, setPendingCode] = useState<string | null>(null);
  const [pairingEnded, setPairingEnded] = useState(false);
  const [restoreError, setRestoreError] = useState<string | null>(null);
  const userNow = useRef<PairContractor | null>(null);
  userNow.current = user;
  const restoreStarted = useRef(false);
  const restoring = useRef(true);
  // The newest code of the links that arrived during the restore.
  const heldCode = useRef<string | null>(null);
  const takeLinkCode = useRef<(code: string) => void>(() => undefined);
  // A pairing question (and the pairing or failure that follows it) is open.
  const asking = useRef(false);

  // The first restore holds every screen on "Loading..."; reading the store
  // again ("Try Again") leaves the pairing screen as it is, with its code.
  const restore = useCallback((first: boolean) => {
    restoring.current = true;
    if (first) setLoading(true);
    invoke<SessionInfo>("session_restore")
      .then((info) => {
        setRestoreError(null);
        if (!info.paired || !info.access_token) return;
        setAccessToken(info.access_token);
        if (info.user_data == null) return;
        try {
          const restored = JSON.parse(info.user_data) as PairContractor;
          setUser(restored);
          userNow.current = restored;
        } catch {
          clientLog.log("AUTH", "failed to parse stored user_data");
        }
      })
      .catch((e: unknown) => {
        // Nothing stored is an answer, not a failure: a failure means the
        // pairing may be there but could not be read, and stays untouched.
        clientLog.log("AUTH", `session_restore failed: ${errorText(e)}`);
        setRestoreError(errorMessage(e));
      })
      .finally(() => {
        restoring.current = false;
        setLoading(false);
        const code = heldCode.current;
        heldCode.current = null;
        if (code) takeLinkCode.current(code);
      });
  }, []);

  useEffect(() => {
    if (restoreStarted.current) return;
    restoreStarted.current = true;
    restore(true);
  }, [restore]);

  const retryRestore = useCallback(() => {
    if (!restoring.current) restore(false);
  }, [restore]);

  const pairWithCode = useCallback(
    async (code: string) => {
      const outcome = await invoke<PairOutcome>("pair", { code });
      setAccessToken(outcome.access_token);
      setUser(outcome.contractor);
      userNow.current = outcome.contractor;
      setLastPairedAssignment(outcome.assignment);
      setPairingEnded(false);
      setRestoreError(null);
      goTo("/shoots");
    },
    [goTo],
  );

  const signOut = useCallback(
    async (ended: boolean) => {
      try {
        await invoke("logout");
      } catch (e) {
        clientLog.log("AUTH", `logout command failed: ${errorText(e)}`);
      }
      setAccessToken(null);
      setUser(null);
      userNow.current = null;
      setLastPairedAssignment(null);
      setPairingEnded(ended);
      goTo("/pair");
    },
    [goTo],
  );
  const logout = useCallback(() => signOut(false), [signOut]);
  const endPairing = useCallback(() => signOut(true), [signOut]);

  // The code as the screens last saw it: a link that arrives after that
  // render, before the pair page has taken the code, stays pending.
  const shownCode = useRef(pendingCode);
  shownCode.current = pendingCode;
  const consumePendingCode = useCallback(() => {
    const taken = shownCode.current;
    setPendingCode((code) => (code === taken ? null : code));
  }, []);

  useShellEvent<null>("tokens-rotated", () => {
    invoke<string | null>("current_access_token")
      .then((token) => setAccessToken(token ?? null))
      .catch((e: unknown) => clientLog.log("AUTH", `current_access_token failed: ${errorText(e)}`));
  });

  takeLinkCode.current = (code: string) => {
    if (!userNow.current) {
      setPendingCode(code);
      goTo("/pair");
      return;
    }
    // One question at a time: a link that comes while one is open would
    // stack a dialog over it, and a Yes meant for one code would pair another.
    if (asking.current) {
      clientLog.log("AUTH", "pairing link dropped: a pairing question is already open");
      return;
    }
    asking.current = true;
    const shown = normalizePairingCode(code);
    const name = userNow.current.name;
    void (async () => {
      try {
        if (!isWholePairingCode(shown)) {
          // Refused as a typed one is: no question, no request.
          clientLog.log("AUTH", "pairing link refused: not a whole pairing code");
          await dialog.message(incompleteCodeText, { title: PAIR_FAILED_TITLE, kind: "error" });
          return;
        }
        const running = await sendRunning();
        const detail = running ? `Code: ${shown}\n${sendPausedLine(name)}` : `Code: ${shown}`;
        const yes = await dialog.ask(NEW_CODE_QUESTION, { title: brand.productName, detail });
        if (!yes) return;
        // The send stays its contractor's: it stops (as Cancel does) before
        // the new pairing is stored, also when it started during the question.
        if (running || (await sendRunning())) await pauseSend();
        try {
          await pairWithCode(shown);
        } catch (e) {
          clientLog.log("AUTH", `deep-link re-pair failed: ${errorText(e)}`);
          await dialog.message(errorMessage(e), { title: PAIR_FAILED_TITLE, kind: "error" });
        }
      } catch (e) {
        clientLog.log("AUTH", `pairing question failed: ${errorText(e)}`);
      } finally {
        asking.current = false;
      }
    })();
  };

  useShellEvent<{ code?: string } | null>("deep-link-pair", (payload) => {
    const code = payload?.code;
    // A code with nothing of a pairing code in it is no code: it neither asks
    // about nothing nor empties the pairing field.
    if (!code || !normalizePairingCode(code)) return;
    if (restoring.current) heldCode.current = code;
    else takeLinkCode.current(code);
  });

  const value = useMemo<AuthState>(
    () => ({
      user,
      loading,
      lastPairedAssignment,
      pendingCode,
      pairingEnded,
      restoreError,
      pairWithCode,
      consumePendingCode,
      logout,
      endPairing,
      retryRestore,
    }),
    [user, loading, lastPairedAssignment, pendingCode, pairingEnded, restoreError, pairWithCode, consumePendingCode,
      logout, endPairing, retryRestore],
  );
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

export function useAuth(): AuthState {
  const state = useContext(AuthContext);
  if (!state) throw new Error("useAuth must be used within AuthProvider");
  return state;
}
