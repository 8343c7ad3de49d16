// The update banner's state machine: what a check, the download's events, a
// failure and "Later" do to what the banner shows. The component
// (components/UpdateBanner.tsx) runs the checks and the shell operations and
// feeds their outcomes in here.
//
// A check that finds an update while a download runs only refreshes the held
// update: the banner keeps showing the download, and "Update Now" cannot be
// pressed again until it has ended; once it is installed, the update held is
// the one installed. A check that finds nothing newer while an
// installed version waits for its restart (also one of a page loaded after
// the install) shows "Restart Now". A restart that fails is not offered
// again: the shell has gone back to the running version and no longer offers
// the version that would not start, so the bar says so and can only be
// dismissed.
import type { DownloadEvent, Update } from "../shell";

export const UPDATE_CHECK_INTERVAL_MS = 86_400_000;

export type BannerPhase = "idle" | "available" | "downloading" | "ready" | "restart-failed";

export interface BannerState {
  state: BannerPhase;
  update: Update | null;
  percent: number;
  error: string | null;
  dismissed: boolean;
  /** The update being downloaded: once installed, it is what the restart runs. */
  installing: Update | null;
}

export const initialBanner: BannerState = {
  state: "idle",
  update: null,
  percent: 0,
  error: null,
  dismissed: false,
  installing: null,
};

export type BannerAction =
  | { type: "checked"; update: Update | null }
  | { type: "download" }
  | { type: "percent"; percent: number }
  | { type: "installed" }
  | { type: "download-failed"; error: unknown }
  | { type: "restart-failed"; error: unknown }
  | { type: "later" };

// A check's answer shown anew; the error of a restart that failed goes with the bar it stood in.
function shown(s: BannerState, update: Update, state: "ready" | "available"): BannerState {
  return { ...s, update, state, dismissed: false, ...(s.state === "restart-failed" ? { error: null } : {}) };
}

export function bannerReducer(s: BannerState, a: BannerAction): BannerState {
  switch (a.type) {
    case "checked":
      if (!a.update) return s;
      if (a.update.available !== true) {
        if (a.update.restartPending !== true || s.state === "downloading") return s;
        return shown(s, a.update, "ready");
      }
      if (s.state === "downloading") return { ...s, update: a.update };
      return shown(s, a.update, "available");
    case "download":
      if (!s.update || s.state === "downloading") return s;
      return { ...s, state: "downloading", error: null, installing: s.update };
    case "percent":
      return s.state === "downloading" ? { ...s, percent: a.percent } : s;
    case "installed":
      return s.state === "downloading" ? { ...s, state: "ready", update: s.installing ?? s.update } : s;
    case "download-failed":
      return { ...s, state: "available", error: a.error instanceof Error ? a.error.message : "Update failed" };
    case "restart-failed":
      return {
        ...s,
        state: s.state === "ready" ? "restart-failed" : s.state,
        error: a.error instanceof Error ? a.error.message : "Relaunch failed",
      };
    case "later":
      return { ...s, dismissed: true };
  }
}

/**
 * Checks at once and then every `intervalMs`, handing each answer to
 * `onAnswer`; check failures are dropped. The returned function stops the
 * checks, and an answer that arrives after it was called is dropped too.
 */
export function startChecks(
  check: () => Promise<Update | null>,
  onAnswer: (update: Update | null) => void,
  intervalMs = UPDATE_CHECK_INTERVAL_MS,
): () => void {
  let stopped = false;
  const once = () => {
    check().then(
      (update) => {
        if (!stopped) onAnswer(update);
      },
      () => undefined,
    );
  };
  once();
  const timer = setInterval(once, intervalMs);
  return () => {
    stopped = true;
    clearInterval(timer);
  };
}

/** Counts the bytes of one download; answers what each event does to the banner. */
export function downloadProgress(): (e: DownloadEvent) => BannerAction | null {
  let total = 0;
  let received = 0;
  return (e) => {
    switch (e.event) {
      case "Started":
        if (e.data.contentLength) total = e.data.contentLength;
        return null;
      case "Progress":
        received += e.data.chunkLength;
        return total > 0 ? { type: "percent", percent: Math.round((received / total) * 100) } : null;
      case "Finished":
        return { type: "installed" };
      default:
        return null;
    }
  };
}

/** The banner's text on the left, or null when the banner is not shown. */
export function bannerText(s: BannerState): string | null {
  if (s.state === "idle" || s.dismissed) return null;
  switch (s.state) {
    case "available": {
      const notes = s.update?.body ? ` ${s.update.body}` : "";
      return `A new version (${s.update?.version ?? ""}) is available.${notes}`;
    }
    case "downloading":
      return `Downloading update... ${s.percent}%`;
    case "ready":
      return "Update installed. Restart to apply.";
    case "restart-failed": {
      const version = s.update?.version ? ` (${s.update.version})` : "";
      return `The new version${version} could not be started. This version keeps running.`;
    }
  }
}
