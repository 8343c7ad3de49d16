import { afterEach, describe, expect, it, vi } from "vitest";
import type { DownloadEvent, Update } from "../shell";
import {
  bannerReducer,
  bannerText,
  downloadProgress,
  initialBanner,
  startChecks,
  type BannerAction,
  type BannerState,
} from "./updateBanner";

const update = (version = "0.4.0", body = "Faster uploads."): Update => ({
  available: true,
  version,
  body,
  currentVersion: "0.3.1",
  date: null,
});

const run = (actions: BannerAction[], from: BannerState = initialBanner) => actions.reduce(bannerReducer, from);

/** Runs the download events through a fresh counter and the reducer. */
function download(events: DownloadEvent[], from: BannerState) {
  const onEvent = downloadProgress();
  const seen: string[] = [];
  let s = bannerReducer(from, { type: "download" });
  for (const e of events) {
    const a = onEvent(e);
    if (a) s = bannerReducer(s, a);
    seen.push(bannerText(s)!);
  }
  return { s, seen };
}

describe("checks", () => {
  it.each<[string, Update | null]>([
    ["no answer", null],
    ["an answer that is not available", { ...update(), available: false }],
  ])("%s keeps the banner hidden", (_, answer) => {
    const s = run([{ type: "checked", update: answer }]);
    expect(s).toEqual(initialBanner);
    expect(bannerText(s)).toBeNull();
  });

  it("shows the version and the notes, without a trailing blank for empty notes", () => {
    expect(bannerText(run([{ type: "checked", update: update() }]))).toBe("A new version (0.4.0) is available. Faster uploads.");
    expect(bannerText(run([{ type: "checked", update: update("0.4.0", "") }]))).toBe("A new version (0.4.0) is available.");
  });

  it('"Later" hides the bar until a later check finds an update again', () => {
    const later = run([{ type: "checked", update: update() }, { type: "later" }]);
    expect(bannerText(later)).toBeNull();
    expect(bannerText(run([{ type: "checked", update: null }], later))).toBeNull();
    expect(bannerText(run([{ type: "checked", update: update("0.4.1") }], later))).toBe("A new version (0.4.1) is available. Faster uploads.");
  });

  it("a check during a download only refreshes the held update", () => {
    const downloading = run([{ type: "checked", update: update() }, { type: "download" }]);
    const s = run([{ type: "checked", update: update("0.5.0") }, { type: "download" }], downloading);
    expect(s.state).toBe("downloading");
    expect(s.update?.version).toBe("0.5.0");
    expect(bannerText(s)).toBe("Downloading update... 0%");
  });

  describe("an installed version waiting for its restart", () => {
    const waiting: Update = { ...update("0.5.0", ""), available: false, restartPending: true };

    it.each<[string, BannerAction[]]>([
      ["on a fresh page", []],
      ["after an offer", [{ type: "checked", update: update("0.5.0") }]],
      ["after an install", [{ type: "checked", update: update("0.5.0") }, { type: "download" }, { type: "installed" }]],
      ["after Later", [{ type: "checked", update: update("0.5.0") }, { type: "later" }]],
    ])("offers the restart %s", (_, before) => {
      const s = run([...before, { type: "checked", update: waiting }]);
      expect(s.state).toBe("ready");
      expect(bannerText(s)).toBe("Update installed. Restart to apply.");
    });

    it("leaves a running download alone, and a newer offer replaces it", () => {
      const downloading = run([{ type: "checked", update: update("0.6.0") }, { type: "download" }]);
      expect(run([{ type: "checked", update: waiting }], downloading)).toEqual(downloading);
      const ready = run([{ type: "checked", update: waiting }]);
      expect(bannerText(run([{ type: "checked", update: update("0.6.0") }], ready))).toBe("A new version (0.6.0) is available. Faster uploads.");
    });
  });

  it("a check after the install offers the newer update again", () => {
    const ready = run([{ type: "checked", update: update() }, { type: "download" }, { type: "installed" }]);
    expect(run([{ type: "checked", update: update("0.5.0") }], ready).state).toBe("available");
  });
});

describe("download", () => {
  const available = run([{ type: "checked", update: update() }]);

  it("counts chunks against the announced length", () => {
    const { s, seen } = download(
      [
        { event: "Started", data: { contentLength: 300 } },
        { event: "Progress", data: { chunkLength: 100 } },
        { event: "Progress", data: { chunkLength: 1 } },
        { event: "Progress", data: { chunkLength: 199 } },
        { event: "Finished", data: {} },
      ],
      available,
    );
    expect(seen).toEqual([
      "Downloading update... 0%",
      "Downloading update... 33%",
      "Downloading update... 34%",
      "Downloading update... 100%",
      "Update installed. Restart to apply.",
    ]);
    expect(s.percent).toBe(100);
  });

  it.each<[string, DownloadEvent]>([
    ["no length", { event: "Started", data: {} }],
    ["a zero length", { event: "Started", data: { contentLength: 0 } }],
  ])("with %s stays at 0%% until it ends", (_, started) => {
    const { seen } = download([started, { event: "Progress", data: { chunkLength: 5000 } }, { event: "Finished", data: {} }], available);
    expect(seen).toEqual(["Downloading update... 0%", "Downloading update... 0%", "Update installed. Restart to apply."]);
  });

  it.each<[string, unknown, string]>([
    ["an error object", new Error("signature does not match"), "signature does not match"],
    ["a plain text", "download failed: 404", "Update failed"],
  ])("failing with %s returns to the offer with the error, which the next try clears", (_, error, text) => {
    const failed = run([{ type: "download" }, { type: "percent", percent: 40 }, { type: "download-failed", error }], available);
    expect(failed).toMatchObject({ state: "available", error: text, percent: 40 });
    expect(run([{ type: "download" }], failed)).toMatchObject({ state: "downloading", error: null });
  });

  it.each<[unknown, string]>([
    [new Error("exec failed"), "exec failed"],
    ["no", "Relaunch failed"],
  ])("a failed restart is not offered again and shows %s until a newer version is found", (error, text) => {
    const ready = run([{ type: "download" }, { type: "installed" }], available);
    const failed = run([{ type: "restart-failed", error }], ready);
    expect(failed).toMatchObject({ state: "restart-failed", error: text });
    expect(bannerText(failed)).toBe("The new version (0.4.0) could not be started. This version keeps running.");
    expect(run([{ type: "checked", update: null }], failed)).toEqual(failed);
    expect(run([{ type: "later" }], failed).dismissed).toBe(true);
    const newer = run([{ type: "checked", update: update("0.6.0", "") }], failed);
    expect(newer).toMatchObject({ state: "available", error: null, update: { version: "0.6.0" } });
  });

  it("a failed restart names the version installed, not a newer one a check found during its download", () => {
    const downloading = run([{ type: "download" }], available);
    const ready = run([{ type: "checked", update: update("0.5.0") }, { type: "installed" }], downloading);
    expect(bannerText(ready)).toBe("Update installed. Restart to apply.");
    const failed = run([{ type: "restart-failed", error: new Error("restart failed: Exec format error") }], ready);
    expect(bannerText(failed)).toBe("The new version (0.4.0) could not be started. This version keeps running.");
    // A version installed by another copy, found waiting by a check, is the one named.
    const waiting = { ...update("0.4.1", ""), available: false, restartPending: true };
    const other = run([{ type: "checked", update: waiting }, { type: "restart-failed", error: "no" }], failed);
    expect(bannerText(other)).toBe("The new version (0.4.1) could not be started. This version keeps running.");
  });

  it('"Update Now" needs a held update', () => {
    expect(run([{ type: "download" }])).toEqual(initialBanner);
  });
});

describe("startChecks", () => {
  afterEach(() => vi.useRealTimers());

  it("checks at once and then at each interval, drops failures, and hands on nothing after it was stopped", async () => {
    vi.useFakeTimers();
    const pending: ((u: Update | null) => void)[] = [];
    const fails: ((e: unknown) => void)[] = [];
    const check = vi.fn(() => new Promise<Update | null>((resolve, reject) => (pending.push(resolve), fails.push(reject))));
    const answers: (Update | null)[] = [];
    const stop = startChecks(check, (u) => answers.push(u), 1000);
    expect(check).toHaveBeenCalledTimes(1);
    pending[0](update("0.4.0"));
    await vi.advanceTimersByTimeAsync(1000);
    expect(check).toHaveBeenCalledTimes(2);
    fails[1](new Error("offline"));
    await vi.advanceTimersByTimeAsync(0);
    expect(answers).toEqual([update("0.4.0")]);

    // A check in flight when the checks stop: its answer is dropped, and no further check starts.
    await vi.advanceTimersByTimeAsync(1000);
    expect(check).toHaveBeenCalledTimes(3);
    stop();
    pending[2](update("0.5.0"));
    await vi.advanceTimersByTimeAsync(5000);
    expect(answers).toEqual([update("0.4.0")]);
    expect(check).toHaveBeenCalledTimes(3);
  });
});
