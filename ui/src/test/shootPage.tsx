// Renders the shoot page as the application does (router, auth, transcode
// jobs) over the fake shell, with the backend's commands answered from
// small tables a test can change. A send goes through: every staged file
// hashes, the service registers the session, and the status route opens.
import { render } from "@testing-library/react";
import { MemoryRouter, Route, Routes, useNavigate } from "react-router-dom";
import type { Assignment, ProbeResult } from "../lib/records";
import { ShootPage } from "../screens/ShootPage";
import { installFakeShell, type FakeShell } from "../shell.fake";
import { AuthProvider } from "../state/auth";
import { TranscodeQueueProvider } from "../state/transcodeQueue";
import { serveHttp } from "./fakeHttp";

export const ASSIGNMENT: Assignment = {
  id: "as1", project_id: "p1", project_name: "Harbour Lights", shoot_start_date: "2026-12-14",
  shoot_end_date: "2026-12-15", expected_days: 2, location: "Pier 4", status: "assigned", verified_shoot_days: 0,
};

export interface ShootFixture {
  shell: FakeShell;
  /** Probe answers by path; a string rejects with it. Unknown paths probe as audio files. */
  probes: Map<string, ProbeResult | string>;
  /** Partial hashes by path; unknown paths get a hash of their own. */
  hashes: Map<string, string>;
  /** What the next file dialog answers. */
  chosen: { value: string | string[] | null };
  saved: string[];
  calls: (cmd: string) => Record<string, unknown>[];
  go: (path: string) => void;
}

let navigateTo: (path: string) => void = () => undefined;
function Navigator() {
  navigateTo = useNavigate();
  return null;
}

export function renderShootPage(options: { draft?: string | null | (() => unknown); assignments?: Assignment[]; at?: string } = {}): ShootFixture {
  const shell = installFakeShell();
  const probes = new Map<string, ProbeResult | string>();
  const hashes = new Map<string, string>();
  const chosen: ShootFixture["chosen"] = { value: null };
  const saved: string[] = [];
  shell.handle("session_restore", () => ({
    paired: true,
    access_token: "access",
    user_data: JSON.stringify({ id: "c1", name: "Dana", email: "d@x.test", is_contractor: true }),
  }));
  serveHttp(shell, (req) => {
    if (req.method !== "POST") return { status: 200, body: JSON.stringify({ assignments: options.assignments ?? [ASSIGNMENT] }) };
    const files = (JSON.parse(req.body ?? "{}") as { files: { client_ref: string }[] }).files;
    const answer = files.map((f, i) => ({ client_ref: f.client_ref, file_id: `f${i}`, asset_id: `a${i}` }));
    return { status: 201, body: JSON.stringify({ session_id: "us-1", files: answer }) };
  });
  shell.handle("stage_finalize", (args) =>
    (args.stagedPaths as string[]).map((p) => ({ staged_path: p, file_size: 1000, checksum_sha256: "c2hh" })),
  );
  shell.handle("start_send", () => null);
  shell.handle("delete_draft", () => null);
  shell.handle("shell.dialog.message", () => null);
  shell.handle("load_draft", () => (typeof options.draft === "function" ? options.draft() : (options.draft ?? null)));
  shell.handle("save_draft", (args) => {
    saved.push(String(args.contents));
    return null;
  });
  shell.handle("shell.dialog.open", () => chosen.value);
  shell.handle("shell.dialog.ask", () => false);
  shell.handle("list_directory_recursive", () => ({ paths: [], skipped: 0 }));
  shell.handle("probe_file", (args) => {
    const p = probes.get(String(args.path));
    if (typeof p === "string") throw p;
    return p ?? audioProbe();
  });
  shell.handle("partial_hash_file", (args) => hashes.get(String(args.path)) ?? `hash:${String(args.path)}`);
  shell.handle("extract_thumbnail", (args) => `/app/thumbnails/${String(args.path).split("/").pop()}_thumb.jpg`);
  shell.handle("transcode_enqueue", () => null);
  shell.handle("transcode_cancel", () => null);

  render(
    <MemoryRouter initialEntries={[options.at ?? "/shoots/as1"]}>
      <AuthProvider>
        <TranscodeQueueProvider>
          <Navigator />
          <Routes>
            <Route path="/shoots/:assignmentId" element={<ShootPage />} />
            <Route path="/shoots/:assignmentId/status" element={<p>Status screen</p>} />
            <Route path="/shoots" element={<p>All shoots</p>} />
          </Routes>
        </TranscodeQueueProvider>
      </AuthProvider>
    </MemoryRouter>,
  );
  return {
    shell, probes, hashes, chosen, saved,
    calls: (cmd) => shell.calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    go: (path) => navigateTo(path),
  };
}

export function audioProbe(fields: Partial<ProbeResult> = {}): ProbeResult {
  return {
    codec: null, width: null, height: null, frame_rate: null, duration: 1, file_size: 1000, bitrate: null,
    color_space: null, color_primaries: null, color_transfer: null, audio_codec: "pcm_s16le", audio_channels: 1,
    audio_sample_rate: 48000, camera_make: null, camera_model: null, recording_date: null, timecode: null,
    ...fields,
  };
}

export function videoProbeOf(fields: Partial<ProbeResult> = {}): ProbeResult {
  return audioProbe({ codec: "h264", width: 160, height: 90, duration: 10, audio_codec: "aac", ...fields });
}

/** A promise with its resolve and reject in hand. */
export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
