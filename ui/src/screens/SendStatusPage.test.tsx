import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MemoryRouter, Route, Routes } from "react-router-dom";
import { clientLog } from "../lib/clientLog";
import type { FileSnapshot, SessionSnapshot } from "../lib/records";
import type { FakeShell } from "../shell.fake";
import { AuthProvider } from "../state/auth";
import { fakeBackend, Location, settle, SIGNED_IN } from "../test/render";
import { serveHttp } from "../test/fakeHttp";
import { SendStatusPage } from "./SendStatusPage";

const file = (over: Partial<FileSnapshot>): FileSnapshot => ({
  client_ref: "ca", file_id: "f-a", state: "pending", uploaded_bytes: 0, file_size: 1024, percent: 0, failure_reason: null, ...over,
});
const snap = (over: Partial<SessionSnapshot> = {}): SessionSnapshot => ({
  session_id: "us-1", assignment_id: "as-1", state: "uploading",
  files: [file({ state: "verified", uploaded_bytes: 1024, percent: 100 }), file({ client_ref: "cb", file_id: "f-b", state: "uploading" })],
  safe_to_delete: false, uploaded_files: 1, total_files: 2, uploaded_bytes: 1024, total_bytes: 4096, ...over,
});
const verified = () =>
  snap({
    state: "verified", safe_to_delete: true, uploaded_files: 2, uploaded_bytes: 4096,
    files: [file({ state: "verified", percent: 100 }), file({ client_ref: "cb", file_id: "f-b", state: "verified", percent: 100 })],
  });
const failed = () =>
  snap({
    state: "failed",
    files: [
      file({ state: "failed", failure_reason: "part 1: 500 Internal Server Error" }),
      file({ client_ref: "cb", file_id: "f-b", state: "failed", failure_reason: null }),
    ],
  });
const ASSIGNMENTS = {
  assignments: [{ id: "as-1", project_id: "p", project_name: "Harbour Lights", shoot_start_date: "2026-12-14", shoot_end_date: null,
    expected_days: 1, location: "Pier 4", status: "in_progress", verified_shoot_days: 0 }],
};

let shell: FakeShell;
let answer: () => unknown;
beforeEach(() => {
  vi.spyOn(console, "log").mockImplementation(() => undefined);
  shell = fakeBackend(SIGNED_IN);
  answer = () => snap();
  shell.handle("get_send_state", () => answer());
  for (const cmd of ["acknowledge_session", "retry_file", "pause_send", "resume_send", "shell.notification.notify"]) shell.handle(cmd, () => null);
  shell.handle("shell.notification.is_permission_granted", () => true);
  serveHttp(shell, () => ({ status: 200, body: JSON.stringify(ASSIGNMENTS) }));
});
afterEach(() => {
  shell.uninstall();
  clientLog.clear();
  vi.restoreAllMocks();
});

function Shoot() {
  return <div>shoot page</div>;
}

async function show(state: unknown = { names: { ca: "A001.mov", cb: "still.jpg" } }) {
  const view = render(
    <MemoryRouter initialEntries={[{ pathname: "/shoots/as-1/status", state }]}>
      <AuthProvider>
        <Routes>
          <Route path="/shoots/:assignmentId/status" element={<SendStatusPage />} />
          <Route path="/shoots/:assignmentId" element={<Shoot />} />
          <Route path="/pair" element={<div>pair page</div>} />
        </Routes>
        <Location />
      </AuthProvider>
    </MemoryRouter>,
  );
  await settle();
  return view;
}

const emit = async (event: string, payload: unknown) => {
  await act(async () => shell.emit(event, payload));
  await settle();
};
const calls = (cmd: string) => shell.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const rows = () => screen.queryAllByTestId("file-row").map((r) => r.textContent);

describe("SendStatusPage", () => {
  it("listens to all three events before it asks for the state", async () => {
    const listening: boolean[] = [];
    answer = () => {
      listening.push(...["send-file-progress", "send-file-state", "send-session-state"].map((e) => shell.listening(e)));
      return snap();
    };
    await show();
    expect(listening).toEqual([true, true, true]);
  });

  it.each([
    ["after they are in place", false],
    ["while they are being registered", true],
  ])("stops all three listeners when the screen is left %s", async (_, held) => {
    const events = ["send-file-progress", "send-file-state", "send-session-state"];
    const registrations: (() => void)[] = [];
    if (held) {
      let id = 100;
      shell.handle("shell.event.listen", (args) =>
        events.includes(String(args.event))
          ? new Promise((r) => registrations.push(() => r(id++)))
          : id++,
      );
    }
    const view = await show();
    view.unmount();
    for (const register of registrations) register();
    await settle();
    const unlistened = calls("shell.event.unlisten").map((a) => a.event);
    expect(unlistened.filter((e) => events.includes(String(e))).sort()).toEqual(events);
    expect(calls("get_send_state")).toHaveLength(held ? 0 : 1);
  });

  it("shows loading, then the progress, the rows and the bar", async () => {
    let reply!: (s: SessionSnapshot) => void;
    answer = () => new Promise((r) => (reply = r));
    await show();
    expect(screen.getByText("Loading status…")).toBeTruthy();
    reply(snap());
    await settle();
    expect(screen.getByText("Harbour Lights")).toBeTruthy();
    expect(screen.getByText(/^Uploading\. Keep your local copies/)).toBeTruthy();
    expect(screen.getByText("1/2 files · 1.0 KB / 4.0 KB")).toBeTruthy();
    expect(screen.getByTestId("overall-bar").style.width).toBe("25%");
    expect(rows()).toEqual(["A001.movVerified", "still.jpgUploading 0%"]);
    await emit("send-file-progress", { client_ref: "cb", uploaded_bytes: 512, total_bytes: 0, percent: 50 });
    expect(rows()).toEqual(["A001.movVerified", "still.jpgUploading 50%"]);
    expect(screen.getByText("1/2 files · 1.0 KB / 4.0 KB")).toBeTruthy();
  });

  it("names rows by file id without the send's names, and keeps a newer event over a late answer", async () => {
    let reply!: (s: SessionSnapshot) => void;
    answer = () => new Promise((r) => (reply = r));
    await show(null);
    await emit("send-session-state", verified());
    reply(snap());
    await settle();
    expect(screen.getByText("Verified: safe to delete your local copies.")).toBeTruthy();
    expect(screen.getByText("Every file was received and verified by Corvane.")).toBeTruthy();
    expect(rows()).toEqual(["f-aVerified", "f-bVerified"]);
    expect(screen.getByTitle("f-a")).toBeTruthy();
  });

  it("acknowledges and notifies once per showing", async () => {
    const first = await show();
    await emit("send-session-state", verified());
    await emit("send-session-state", verified());
    expect(calls("acknowledge_session")).toEqual([{ sessionId: "us-1" }]);
    expect(calls("shell.notification.notify")).toEqual([
      { title: "Upload verified", body: "All footage was received and verified. Safe to delete your local copies." },
    ]);
    expect(screen.queryByRole("button", { name: /Pause|Resume/ })).toBeNull();
    first.unmount();
    await show();
    await emit("send-session-state", verified());
    expect(calls("acknowledge_session")).toHaveLength(2);
    expect(calls("shell.notification.notify")).toHaveLength(2);
  });

  it.each([
    ["after the answer", false],
    ["before the answer", true],
  ])("shows and tells nothing of a replaced session's late verdict %s", async (_, early) => {
    let reply!: (s: SessionSnapshot) => void;
    answer = () => new Promise((r) => (reply = r));
    await show();
    const replaced = { ...verified(), session_id: "us-0" };
    if (early) await emit("send-session-state", replaced);
    reply(snap());
    await settle();
    if (!early) await emit("send-session-state", replaced);
    expect(screen.queryByText("Verified: safe to delete your local copies.")).toBeNull();
    expect(screen.getByText("1/2 files · 1.0 KB / 4.0 KB")).toBeTruthy();
    expect(calls("shell.notification.notify")).toEqual([]);
    expect(calls("acknowledge_session")).toEqual([]);
  });

  it("logs a failed acknowledgement and shows nothing of it", async () => {
    answer = verified;
    shell.handle("acknowledge_session", () => {
      throw "journal write failed";
    });
    await show();
    expect(clientLog.entries.some((l) => l.includes("[STATUS] acknowledge_session failed: journal write failed"))).toBe(true);
    expect(screen.getByText("Verified: safe to delete your local copies.")).toBeTruthy();
  });

  it("tells of failed files once, with reasons and retries one or all", async () => {
    await show();
    await emit("send-file-state", { client_ref: "cb", file_id: "f-b", state: "failed", failure_reason: "gone" });
    await emit("send-session-state", failed());
    await emit("send-session-state", failed());
    expect(calls("shell.notification.notify")).toEqual([
      { title: "Upload failed", body: "Some files could not be uploaded. Open Corvane Ostrel to retry." },
    ]);
    expect(screen.getByText("part 1: 500 Internal Server Error").className).toContain("text-red-600");
    expect(screen.getAllByText("Failed")).toHaveLength(2);
    fireEvent.click(screen.getAllByRole("button", { name: "Retry" })[1]);
    fireEvent.click(screen.getByRole("button", { name: "Retry all failed (2)" }));
    await settle();
    expect(calls("retry_file")).toEqual([{ clientRef: "cb" }, { clientRef: "ca" }, { clientRef: "cb" }]);
    expect(calls("acknowledge_session")).toEqual([]);
  });

  it("offers Resume after Pause while the worker holds, and Pause again after Resume", async () => {
    await show();
    fireEvent.click(screen.getByRole("button", { name: "Pause" }));
    await settle();
    expect(calls("pause_send")).toHaveLength(1);
    await emit("send-session-state", snap());
    fireEvent.click(screen.getByRole("button", { name: "Resume" }));
    await settle();
    expect(calls("resume_send")).toHaveLength(1);
    expect(screen.getByRole("button", { name: "Pause" })).toBeTruthy();
  });

  it("shows an expired session with the way back and no pause", async () => {
    answer = () => snap({ state: "expired" });
    await show();
    expect(screen.getByText("This session expired.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: /Pause|Resume/ })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Back to shoot" }));
    expect(screen.getByTestId("location").textContent).toBe("/shoots/as-1");
  });

  it("waits for the verdict once every file is sent, with nothing to pause, until the service answers", async () => {
    await show();
    fireEvent.click(screen.getByRole("button", { name: "Pause" }));
    await settle();
    expect(screen.getByRole("button", { name: "Resume" })).toBeTruthy();
    const sent = [file({ state: "verified", percent: 100 }), file({ client_ref: "cb", file_id: "f-b", state: "verified", percent: 100 })];
    await emit("send-file-state", { client_ref: "cb", file_id: "f-b", state: "verified", failure_reason: null });
    expect(screen.getByText("All files sent. Waiting for Corvane to verify them.")).toBeTruthy();
    expect(screen.queryByText(/^Uploading\. Keep your local copies/)).toBeNull();
    expect(screen.queryByRole("button", { name: /Pause|Resume/ })).toBeNull();
    // A retried file is to send again: the send is in progress once more.
    await emit("send-file-state", { client_ref: "cb", file_id: "f-b", state: "pending", failure_reason: null });
    expect(screen.queryByText("All files sent. Waiting for Corvane to verify them.")).toBeNull();
    expect(screen.getByText(/^Uploading\. Keep your local copies/)).toBeTruthy();
    await emit("send-session-state", snap({ files: sent, uploaded_files: 2, uploaded_bytes: 4096 }));
    expect(screen.getByText("All files sent. Waiting for Corvane to verify them.")).toBeTruthy();
    await emit("send-session-state", verified());
    expect(screen.getByText("Verified: safe to delete your local copies.")).toBeTruthy();
    expect(screen.queryByText("All files sent. Waiting for Corvane to verify them.")).toBeNull();
  });

  it("turns a resumed session that the service no longer knows to expired, without pause", async () => {
    // Every file sent; the verdict is still to come when the screen opens.
    const sent = [file({ state: "verified", percent: 100 }), file({ client_ref: "cb", file_id: "f-b", state: "verified", percent: 100 })];
    answer = () => snap({ files: sent, uploaded_files: 2, uploaded_bytes: 4096 });
    await show();
    expect(screen.getByText("All files sent. Waiting for Corvane to verify them.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: /Pause|Resume/ })).toBeNull();
    await emit("send-session-state", snap({ state: "expired", files: sent, uploaded_files: 2, uploaded_bytes: 4096 }));
    expect(screen.getByText("This session expired.")).toBeTruthy();
    expect(screen.getByText("Please send this footage again.")).toBeTruthy();
    expect(screen.queryByText("All files sent. Waiting for Corvane to verify them.")).toBeNull();
    expect(screen.queryByRole("button", { name: /Pause|Resume/ })).toBeNull();
    expect(calls("acknowledge_session")).toHaveLength(0);
    expect(calls("shell.notification.notify")).toHaveLength(0);
    fireEvent.click(screen.getByRole("button", { name: "Back to shoot" }));
    expect(screen.getByTestId("location").textContent).toBe("/shoots/as-1");
  });

  it.each<[string, () => unknown]>([
    ["answers null", () => null],
    ["fails", () => { throw "engine stopped"; }],
  ])("shows no active upload when the engine %s", async (_, a) => {
    answer = a;
    await show();
    expect(screen.getByText("No active upload for this shoot.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Back to shoot" }));
    expect(screen.getByText("shoot page")).toBeTruthy();
  });

  it("logs a failed state request under STATUS", async () => {
    answer = () => { throw "engine stopped"; };
    await show();
    expect(clientLog.entries.some((l) => l.includes("[STATUS] get_send_state failed: engine stopped"))).toBe(true);
  });

  it("signs out on a session that needs a new pairing", async () => {
    await show();
    await emit("send-session-state", snap({ state: "re-pair-required" }));
    expect(calls("logout")).toHaveLength(1);
    expect(screen.getByTestId("location").textContent).toBe("/pair");
  });
});
