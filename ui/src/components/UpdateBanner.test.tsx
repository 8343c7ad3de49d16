import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, type FakeShell } from "../shell.fake";
import type { Update } from "../shell";
import { UpdateBanner } from "./UpdateBanner";

const DAY = 86_400_000;
const update = (version: string): Update => ({ available: true, version, body: "", currentVersion: "0.3.1", date: null });

let fake: FakeShell;
let answers: (Update | null | Error)[];
beforeEach(() => {
  vi.useFakeTimers();
  fake = installFakeShell();
  answers = [];
  fake.handle("shell.updater.check", () => {
    const a = answers.shift() ?? null;
    if (a instanceof Error) throw a;
    return a;
  });
});
afterEach(() => {
  cleanup();
  fake.uninstall();
  vi.useRealTimers();
});

const flush = () => act(async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
});
const checks = () => fake.calls.filter((c) => c.cmd === "shell.updater.check").length;
const bar = () => screen.queryByRole("status")?.textContent ?? null;

describe("UpdateBanner", () => {
  it("checks at mount and daily, shows nothing without an update, and stops when unmounted", async () => {
    answers = [null, new Error("offline"), update("0.4.0")];
    const view = render(<UpdateBanner />);
    await flush();
    expect(checks()).toBe(1);
    expect(bar()).toBeNull();
    await act(async () => vi.advanceTimersByTime(DAY));
    await flush();
    expect(checks()).toBe(2);
    expect(bar()).toBeNull();
    await act(async () => vi.advanceTimersByTime(DAY));
    await flush();
    expect(bar()).toBe("A new version (0.4.0) is available.Update NowLater");
    view.unmount();
    await act(async () => vi.advanceTimersByTime(3 * DAY));
    expect(checks()).toBe(3);
  });

  it("a page loaded while an installed version waits for its restart offers the restart", async () => {
    answers = [{ ...update("0.5.0"), available: false, restartPending: true }];
    fake.handle("shell.process.restart", () => null);
    render(<UpdateBanner />);
    await flush();
    expect(bar()).toBe("Update installed. Restart to apply.Restart Now");
    fireEvent.click(screen.getByText("Restart Now"));
    await flush();
    expect(fake.calls.map((c) => c.cmd)).toContain("shell.process.restart");
  });

  it('"Later" hides the bar until the next daily check finds an update', async () => {
    answers = [update("0.4.0"), update("0.4.0")];
    render(<UpdateBanner />);
    await flush();
    fireEvent.click(screen.getByText("Later"));
    expect(bar()).toBeNull();
    await act(async () => vi.advanceTimersByTime(DAY));
    await flush();
    expect(bar()).toContain("A new version (0.4.0) is available.");
  });

  it("downloads once with progress, ignores a check meanwhile, then restarts; failures show their text and a failed restart is not offered again", async () => {
    answers = [update("0.4.0"), update("0.5.0")];
    let finish!: (v: null) => void;
    let fail!: (e: unknown) => void;
    fake.handle("shell.updater.download_and_install", () => new Promise((res, rej) => ((finish = res), (fail = rej))));
    fake.handle("shell.process.restart", () => {
      throw "exec failed";
    });
    render(<UpdateBanner />);
    await flush();
    fireEvent.click(screen.getByText("Update Now"));
    await flush();
    const downloads = () => fake.calls.filter((c) => c.cmd === "shell.updater.download_and_install");
    const channel = Number(downloads()[0].args.channel);
    expect(downloads()[0].args.version).toBe("0.4.0");
    fake.channel(channel, { event: "Started", data: { contentLength: 1000 } });
    fake.channel(channel, { event: "Progress", data: { chunkLength: 250 } });
    await flush();
    expect(bar()).toBe("Downloading update... 25%");

    await act(async () => vi.advanceTimersByTime(DAY));
    await flush();
    expect(checks()).toBe(2);
    expect(bar()).toBe("Downloading update... 25%");
    expect(screen.queryByText("Update Now")).toBeNull();

    fail("signature mismatch");
    await flush();
    expect(bar()).toBe("A new version (0.5.0) is available.Error: Update failedUpdate NowLater");
    expect(downloads()).toHaveLength(1);

    fireEvent.click(screen.getByText("Update Now"));
    await flush();
    expect(downloads()).toHaveLength(2);
    expect(downloads()[1].args.version).toBe("0.5.0");
    expect(bar()).toBe("Downloading update... 25%");
    finish(null);
    await flush();
    expect(bar()).toBe("Update installed. Restart to apply.Restart Now");
    fireEvent.click(screen.getByText("Restart Now"));
    await flush();
    expect(bar()).toBe("The new version (0.5.0) could not be started. This version keeps running.Error: Relaunch failedDismiss");
    expect(screen.queryByText("Restart Now")).toBeNull();
    fireEvent.click(screen.getByText("Dismiss"));
    expect(bar()).toBeNull();
  });
});
