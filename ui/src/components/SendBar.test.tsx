import { act, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Route, Routes, useLocation } from "react-router-dom";
import type { Assignment, Clip, ProbeResult, TranscodeJobStatus } from "../lib/records";
import { useSendFootage, type SendInput } from "../hooks/useSendFootage";
import type { FakeShell } from "../shell.fake";
import { fakeBackend, renderWithProviders, settle, SIGNED_IN } from "../test/render";
import { serveHttp, type HttpAnswer, type SentRequest } from "../test/fakeHttp";
import { SendBar } from "./SendBar";

const probe: ProbeResult = {
  codec: "h264", width: 160, height: 90, frame_rate: "25/1", duration: 1, file_size: 4000, bitrate: 1, color_space: null,
  color_primaries: null, color_transfer: null, audio_codec: "aac", audio_channels: 2, audio_sample_rate: 48000,
  camera_make: "Corvane", camera_model: "Alpha", recording_date: "2026-12-14T10:00:00Z", timecode: null,
};
const clipA: Clip = {
  id: "ca", path: "/m/A001.mov", name: "A001.mov", size: 4000, metadata: probe, probing: false, notes: "",
  bucket: "interview", sendOriginal: false,
};
const clipB: Clip = { ...clipA, id: "cb", path: "/m/still.jpg", name: "still.jpg", size: 300, metadata: null, bucket: null, notes: "logo" };
const jobs: Record<string, TranscodeJobStatus> = { ca: { state: "ready", percent: 100, fps: 0, speed: 0, outputPath: "/d/A001.mp4" } };
const assignment: Assignment = {
  id: "as-1", project_id: "p", project_name: "Harbour Lights", shoot_start_date: "2026-12-14", shoot_end_date: "2026-12-15",
  expected_days: 2, location: "Pier 4", status: "in_progress", verified_shoot_days: 0,
};
const staged = [
  { staged_path: "/d/A001.mp4", file_size: 1000, checksum_sha256: "aaa=" },
  { staged_path: "/m/still.jpg", file_size: 300, checksum_sha256: "bbb=" },
];
const created = { session_id: "us-1", files: [{ client_ref: "cb", file_id: "f-b", asset_id: "x-b" }, { client_ref: "ca", file_id: "f-a", asset_id: "x-a" }] };

// The bar with the send the shoot page runs for it.
function Bar(props: SendInput) {
  return <SendBar {...useSendFootage(props)} />;
}

function StatusStandIn() {
  const location = useLocation();
  return <div data-testid="status-state">{JSON.stringify(location.state)}</div>;
}

let shell: FakeShell;
let order: string[];
let stopAutosave: ReturnType<typeof vi.fn<() => Promise<void> | void>>;
let http: SentRequest[];
let httpAnswer: (req: SentRequest) => HttpAnswer | Promise<HttpAnswer>;

beforeEach(() => {
  vi.spyOn(console, "log").mockImplementation(() => undefined);
  shell = fakeBackend(SIGNED_IN);
  order = [];
  stopAutosave = vi.fn(() => void order.push("stopAutosave"));
  shell.handle("stage_finalize", () => staged);
  shell.handle("start_send", () => (order.push("start_send"), null));
  shell.handle("delete_draft", () => (order.push("delete_draft"), null));
  shell.handle("shell.dialog.message", () => null);
  httpAnswer = () => ({ status: 201, body: JSON.stringify(created) });
  http = serveHttp(shell, (req) => httpAnswer(req));
});
afterEach(() => {
  shell.uninstall();
  vi.restoreAllMocks();
});

async function renderBar(clips: Clip[] = [clipA, clipB], shootDay: number | null = 2) {
  renderWithProviders(
    <Routes>
      <Route
        path="/shoots/:assignmentId"
        element={
          <Bar assignmentId="as-1" assignment={assignment} clips={clips} jobs={jobs} sessionNotes="" shootDay={shootDay} stopAutosave={stopAutosave} />
        }
      />
      <Route path="/shoots/:assignmentId/status" element={<StatusStandIn />} />
      <Route path="/pair" element={<div>pair page</div>} />
    </Routes>,
    "/shoots/as-1",
  );
  await settle();
}

const button = () => screen.getByRole("button", { name: /Send footage|Sending…/ });
const bar = () => screen.getByTestId("send-bar").querySelector("p")!;
const dialogs = () => shell.calls.filter((c) => c.cmd === "shell.dialog.message").map((c) => c.args);
const count = (cmd: string) => shell.calls.filter((c) => c.cmd === cmd).length;

describe("SendBar", () => {
  it("shows the blocker and disables the button until the footage can go", async () => {
    await renderBar([clipA, clipB], null);
    expect(bar().textContent).toBe("Select which shoot day this footage is from");
    expect(button()).toHaveProperty("disabled", true);
  });

  it("sends: stages, registers the session as written, starts the engine, stops autosave, deletes the draft, opens the status", async () => {
    await renderBar();
    expect(bar().textContent).toBe("Ready to send");
    await act(async () => fireEvent.click(button()));
    await settle();
    const finalize = shell.calls.find((c) => c.cmd === "stage_finalize")!;
    expect(finalize.args).toEqual({ stagedPaths: ["/d/A001.mp4", "/m/still.jpg"] });
    expect(http).toHaveLength(1);
    expect(http[0].method).toBe("POST");
    expect(new URL(http[0].url).pathname).toBe("/v2/contractor/upload-sessions");
    expect(http[0].body).toBe(
      '{"assignment_id":"as-1","shoot_day":2,"location":"Pier 4","files":[' +
        '{"client_ref":"ca","file_name":"A001.mov","file_size":1000,"mime_type":"video/mp4","checksum_sha256":"aaa=","bucket_type":"interview",' +
        '"source_metadata":{"original_name":"A001.mov","original_size":4000,"camera_make":"Corvane","camera_model":"Alpha","recorded_at":"2026-12-14T10:00:00Z"}},' +
        '{"client_ref":"cb","file_name":"still.jpg","file_size":300,"mime_type":"image/jpeg","checksum_sha256":"bbb=","bucket_type":"assets","clip_notes":"logo",' +
        '"source_metadata":{"original_name":"still.jpg","original_size":300,"camera_make":null,"camera_model":null,"recorded_at":null}}]}',
    );
    const plan = shell.calls.find((c) => c.cmd === "start_send")!.args.plan as { files: { client_ref: string; file_id: string }[] };
    expect(plan.files.map((f) => [f.client_ref, f.file_id])).toEqual([["ca", "f-a"], ["cb", "f-b"]]);
    expect(order).toEqual(["start_send", "stopAutosave", "delete_draft"]);
    expect(shell.calls.find((c) => c.cmd === "delete_draft")!.args).toEqual({ assignmentId: "as-1" });
    expect(screen.getByTestId("location").textContent).toBe("/shoots/as-1/status");
    expect(JSON.parse(screen.getByTestId("status-state").textContent!)).toEqual({ names: { ca: "A001.mov", cb: "still.jpg" } });
    expect(dialogs()).toEqual([]);
  });

  it("starts nothing on a second click while a send runs, even before the button is disabled", async () => {
    let finish!: (v: unknown) => void;
    shell.handle("stage_finalize", () => new Promise((r) => (finish = r)));
    await renderBar();
    const b = button();
    act(() => {
      b.click();
      b.click();
    });
    await settle();
    expect(button().textContent).toBe("Sending…");
    expect(button()).toHaveProperty("disabled", true);
    fireEvent.click(button());
    finish(staged);
    await settle();
    expect(count("stage_finalize")).toBe(1);
    expect(http).toHaveLength(1);
    expect(count("start_send")).toBe(1);
  });

  it("signs out without a dialog when the service needs a new pairing", async () => {
    httpAnswer = () => ({ status: 401, body: "{}" });
    shell.handle("refresh_tokens", () => {
      throw "re-pair-required";
    });
    await renderBar();
    await act(async () => fireEvent.click(button()));
    await settle();
    expect(count("logout")).toBe(1);
    expect(screen.getByTestId("location").textContent).toBe("/pair");
    expect(dialogs()).toEqual([]);
    expect(count("start_send")).toBe(0);
  });

  it.each<[string, () => void, string]>([
    ["a hash failure", () => shell.handle("stage_finalize", () => { throw "open /m/still.jpg: No such file or directory (os error 2)"; }),
      "open /m/still.jpg: No such file or directory (os error 2)"],
    ["a staging answer without a clip", () => shell.handle("stage_finalize", () => staged.slice(0, 1)), "missing staged info for still.jpg"],
    ["a service message", () => (httpAnswer = () => ({ status: 422, body: '{"message":"assignment is closed"}' })), "assignment is closed"],
    ["a bare service status", () => (httpAnswer = () => ({ status: 404, body: "{}" })), "Request failed: 404"],
    ["an answer without a clip's file", () => (httpAnswer = () => ({ status: 201, body: JSON.stringify({ session_id: "us-1", files: created.files.slice(1) }) })),
      "server did not return a file id for still.jpg"],
    ["an engine refusal", () => shell.handle("start_send", () => { throw "engine stopped"; }), "engine stopped"],
  ])("shows %s in the bar and in the error dialog, and keeps the draft", async (_, arrange, text) => {
    arrange();
    await renderBar();
    await act(async () => fireEvent.click(button()));
    await settle();
    expect(bar().textContent).toBe(text);
    expect(bar().className).toContain("text-red-600");
    expect(dialogs()).toEqual([{ message: text, title: "Could not send footage", kind: "error" }]);
    expect(button().textContent).toBe("Send footage");
    expect(count("delete_draft")).toBe(0);
    expect(stopAutosave).not.toHaveBeenCalled();
    expect(screen.getByTestId("location").textContent).toBe("/shoots/as-1");
  });

  it("deletes the draft only once the save in flight has been answered", async () => {
    let saved!: () => void;
    stopAutosave = vi.fn(() => {
      order.push("stopAutosave");
      return new Promise<void>((r) => (saved = r));
    });
    await renderBar();
    await act(async () => fireEvent.click(button()));
    await settle();
    expect(order).toEqual(["start_send", "stopAutosave"]);
    expect(button().textContent).toBe("Sending…");
    await act(async () => saved());
    await settle();
    expect(order).toEqual(["start_send", "stopAutosave", "delete_draft"]);
    expect(screen.getByTestId("location").textContent).toBe("/shoots/as-1/status");
  });

  it("clears the error when the next send starts, and counts a failed draft deletion as done", async () => {
    shell.handle("start_send", () => { throw "engine stopped"; });
    await renderBar();
    await act(async () => fireEvent.click(button()));
    await settle();
    expect(bar().textContent).toBe("engine stopped");
    let finish!: (v: unknown) => void;
    shell.handle("stage_finalize", () => new Promise((r) => (finish = r)));
    shell.handle("start_send", () => null);
    shell.handle("delete_draft", () => { throw "remove failed"; });
    await act(async () => fireEvent.click(button()));
    expect(bar().textContent).toBe("Ready to send");
    finish(staged);
    await settle();
    expect(screen.getByTestId("location").textContent).toBe("/shoots/as-1/status");
    expect(dialogs()).toHaveLength(1);
  });
});
