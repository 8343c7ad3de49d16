// The update offer above the signed-in layout's header. Checks once when it
// mounts and then every 24 hours (lib/updateBanner's startChecks); answers
// that come after it has gone are dropped. The shell's updater verifies and installs; restarting runs the
// installed version, and a restart that fails is not offered again.
import { useCallback, useEffect, useReducer, useRef } from "react";
import { restart, updater } from "../shell";
import { bannerReducer, bannerText, downloadProgress, initialBanner, startChecks } from "../lib/updateBanner";

export function UpdateBanner() {
  const [s, dispatch] = useReducer(bannerReducer, initialBanner);
  const mounted = useRef(true);
  const downloading = useRef(false);

  useEffect(() => {
    mounted.current = true;
    const stop = startChecks(updater.check, (update) => dispatch({ type: "checked", update }));
    return () => {
      mounted.current = false;
      stop();
    };
  }, []);

  const updateNow = useCallback(async () => {
    if (!s.update || downloading.current) return;
    downloading.current = true;
    dispatch({ type: "download" });
    const onEvent = downloadProgress();
    try {
      await updater.downloadAndInstall(s.update, (e) => {
        const action = onEvent(e);
        if (action && mounted.current) dispatch(action);
      });
      if (mounted.current) dispatch({ type: "installed" });
    } catch (error) {
      if (mounted.current) dispatch({ type: "download-failed", error });
    } finally {
      downloading.current = false;
    }
  }, [s.update]);

  const restartNow = useCallback(async () => {
    try {
      await restart();
    } catch (error) {
      if (mounted.current) dispatch({ type: "restart-failed", error });
    }
  }, []);

  const text = bannerText(s);
  if (text === null) return null;
  return (
    <div role="status" className="flex w-full items-center justify-between gap-4 bg-purple-600 px-4 py-2 text-sm text-white">
      <div className="min-w-0">
        <span>{text}</span>
        {s.error && <span className="ml-2 text-red-200">Error: {s.error}</span>}
      </div>
      <div className="flex shrink-0 items-center gap-3">
        {s.state === "available" && (
          <>
            <button type="button" className="rounded bg-white px-3 py-1 font-medium text-purple-600 hover:bg-purple-50" onClick={() => void updateNow()}>
              Update Now
            </button>
            <button type="button" className="text-purple-200 hover:text-white" onClick={() => dispatch({ type: "later" })}>
              Later
            </button>
          </>
        )}
        {s.state === "restart-failed" && (
          <button type="button" className="text-purple-200 hover:text-white" onClick={() => dispatch({ type: "later" })}>
            Dismiss
          </button>
        )}
        {s.state === "ready" && (
          <button type="button" className="rounded bg-white px-3 py-1 font-medium text-purple-600 hover:bg-purple-50" onClick={() => void restartNow()}>
            Restart Now
          </button>
        )}
      </div>
    </div>
  );
}
