// Who is signed in, shared by every screen. The provider restores the stored
// session once per page life, pairs, signs out, follows token rotations made
// by the backend, and takes pairing codes that arrive by link. A link never
// pairs on its own: signed out, the code waits in the pairing field for the
// user's click; signed in, the user is asked first. A link that arrives while
// the stored session is still being restored waits for the restore, which
// decides which of the two it is.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useLocation, useNavigate } from "react-router-dom";
import { useShellEvent } from "../hooks/useShellEvent";
import { setAccessToken } from "../lib/api";
import { brand } from "../lib/brand";
import { clientLog } from "../lib/clientLog";
import { errorText } from "../lib/errors";
import { normalizePairingCode } from "../lib/pairingCode";
import type { PairAssignment, PairContractor, PairOutcome, SessionInfo } from "../lib/records";
import { dialog, invoke } from "../shell";

export interface AuthState {
  user: PairContractor | null;
  loading: boolean;
  lastPairedAssignment: PairAssignment | null;
  pendingCode: string | null;
  pairWithCode: (code: string) => Promise<void>;
  consumePendingCode: () => void;
  logout: () => Promise<void>;
}

export const NEW_CODE_QUESTION = "Pair with a new code?";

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
  const userNow = useRef<PairContractor | null>(null);
  userNow.current = user;
  const restoreStarted = useRef(false);
  const restoring = useRef(true);
  // The newest code of the links that arrived during the restore.
  const heldCode = useRef<string | null>(null);
  const takeLinkCode = useRef<(code: string) => void>(() => undefined);

  useEffect(() => {
    if (restoreStarted.current) return;
    restoreStarted.current = true;
    invoke<SessionInfo>("session_restore")
      .then((info) => {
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
      .catch((e: unknown) => clientLog.log("AUTH", `session_restore failed: ${errorText(e)}`))
      .finally(() => {
        restoring.current = false;
        setLoading(false);
        const code = heldCode.current;
        heldCode.current = null;
        if (code) takeLinkCode.current(code);
      });
  }, []);

  const pairWithCode = useCallback(
    async (code: string) => {
      const outcome = await invoke<PairOutcome>("pair", { code });
      setAccessToken(outcome.access_token);
      setUser(outcome.contractor);
      userNow.current = outcome.contractor;
      setLastPairedAssignment(outcome.assignment);
      goTo("/shoots");
    },
    [goTo],
  );

  const logout = useCallback(async () => {
    try {
      await invoke("logout");
    } catch (e) {
      clientLog.log("AUTH", `logout command failed: ${errorText(e)}`);
    }
    setAccessToken(null);
    setUser(null);
    userNow.current = null;
    setLastPairedAssignment(null);
    goTo("/pair");
  }, [goTo]);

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
    void (async () => {
      try {
        if (!(await dialog.ask(NEW_CODE_QUESTION, { title: brand.productName }))) return;
        await pairWithCode(normalizePairingCode(code));
      } catch (e) {
        clientLog.log("AUTH", `deep-link re-pair failed: ${errorText(e)}`);
      }
    })();
  };

  useShellEvent<{ code?: string } | null>("deep-link-pair", (payload) => {
    const code = payload?.code;
    if (!code) return;
    if (restoring.current) heldCode.current = code;
    else takeLinkCode.current(code);
  });

  const value = useMemo<AuthState>(
    () => ({ user, loading, lastPairedAssignment, pendingCode, pairWithCode, consumePendingCode, logout }),
    [user, loading, lastPairedAssignment, pendingCode, pairWithCode, consumePendingCode, logout],
  );
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

export function useAuth(): AuthState {
  const state = useContext(AuthContext);
  if (!state) throw new Error("useAuth must be used within AuthProvider");
  return state;
}
