import { act, cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { clientLog } from "../lib/clientLog";
import { encodeDraft } from "../lib/draft";
import type { Clip } from "../lib/records";
import { restart } from "../shell";
import { ASSIGNMENT, audioProbe, deferred, renderShootPage, type ShootFixture, videoProbeOf } from "../test/shootPage";

beforeEach(() => clientLog.clear());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const shootLog = () => clientLog.entries.filter((l) => l.includes("[SHOOT]")).map((l) => l.replace(/^\[[^\]]+\] \[SHOOT\] /, ""));
// The clip's card in the grid (a multi-angle panel shows the name too).
const card = (name: string) =>
  screen.getAllByTitle(name).map((el) => el.closest("[data-clip-id]")).find((el) => el !== null) as HTMLElement;

function stored(clips: Partial<Clip>[], extra: { sessionNotes?: string; shootDay?: number | null } = {}): string {
  return encodeDraft({
    clips: clips.map((c, i) => ({
      id: `id${i}`, path: `/card/c${i}.mov`, name: `c${i}.mov`, size: 1000, metadata: null, probing: false, notes: "",
      bucket: null, sendOriginal: false, ...c,
    })),
    sessionNotes: extra.sessionNotes ?? "",
    shootDay: extra.shootDay ?? null,
  });
}

async function addFiles(f: ReturnType<typeof renderShootPage>, paths: string[]) {
  f.chosen.value = paths;
  fireEvent.click(await screen.findByText("Add files"));
}

describe("intake", () => {
  it("reads each new path once, shows a video's progress and the count line", async () => {
    const f = renderShootPage();
    f.probes.set("/card/A 'q' ü.mov", videoProbeOf({ file_size: 2048, duration: 10 }));
    await addFiles(f, ["/card/A 'q' ü.mov", "/card/room.wav", "/card/A 'q' ü.mov"]);
    await waitFor(() => expect(f.calls("transcode_enqueue")).toHaveLength(1));
    expect(f.calls("probe_file").map((a) => a.path)).toEqual(["/card/A 'q' ü.mov", "/card/room.wav"]);
    expect(f.calls("extract_thumbnail")).toEqual([{ path: "/card/A 'q' ü.mov", seekSeconds: 5 }]);
    const req = f.calls("transcode_enqueue")[0].req as Record<string, unknown>;
    expect(req).toMatchObject({ draft_id: "as1", input_path: "/card/A 'q' ü.mov", source_size: 2048 });
    expect(within(card("A 'q' ü.mov")).getByText("Processing 0%")).toBeTruthy();
    expect(within(card("room.wav")).getByText("Ready")).toBeTruthy();
    expect(screen.getByText("2 clips · 0.00 GB")).toBeTruthy();

    // Adding a path already in the list does nothing.
    await addFiles(f, ["/card/room.wav"]);
    await act(() => new Promise((r) => setTimeout(r, 20)));
    expect(f.calls("probe_file")).toHaveLength(2);
  });

  it("a failed probe gives a ready file of 0 B without thumbnail or transcode; one clip says clip", async () => {
    const f = renderShootPage();
    expect(await screen.findByText("Add footage from files, folders, or an SD card.")).toBeTruthy();
    expect(screen.queryByText(/clip ·|clips ·/)).toBeNull();
    expect(screen.queryByText("Select clips, then assign to:")).toBeNull();
    f.probes.set("/card/gone.mov", "ffprobe failed: ");
    await addFiles(f, ["/card/gone.mov"]);
    await waitFor(() => expect(within(card("gone.mov")).getByText("Ready")).toBeTruthy());
    expect(within(card("gone.mov")).getByText("0 B")).toBeTruthy();
    expect(screen.getByText("1 clip · 0.00 GB")).toBeTruthy();
    expect(f.calls("extract_thumbnail")).toEqual([]);
    expect(f.calls("transcode_enqueue")).toEqual([]);
    expect(shootLog()).toEqual(["probe_file failed for gone.mov: ffprobe failed: "]);
  });

  it("never has more than five clips in their steps", async () => {
    const f = renderShootPage();
    let inFlight = 0;
    let most = 0;
    f.shell.handle("probe_file", () => {
      most = Math.max(most, ++inFlight);
      return audioProbe();
    });
    f.shell.handle("partial_hash_file", async (args) => {
      await new Promise((r) => setTimeout(r, 5));
      inFlight--;
      return `h${String(args.path)}`;
    });
    await addFiles(f, Array.from({ length: 12 }, (_, i) => `/card/s${i}.wav`));
    await waitFor(() => expect(screen.getAllByText("Ready")).toHaveLength(12), { timeout: 5000 });
    expect(most).toBe(5);
  });

  it("leaving the page mid-intake starts no further reads and carries nothing to the next shoot", async () => {
    const f = renderShootPage({ assignments: [ASSIGNMENT, { ...ASSIGNMENT, id: "as2", project_name: "Winter Market" }] });
    const probes = [deferred<unknown>(), deferred<unknown>(), deferred<unknown>(), deferred<unknown>(), deferred<unknown>()];
    let n = 0;
    f.shell.handle("probe_file", () => (n < probes.length ? probes[n++].promise : audioProbe()));
    await addFiles(f, Array.from({ length: 40 }, (_, i) => `/card/f${i}.wav`));
    await waitFor(() => expect(f.calls("probe_file")).toHaveLength(5));
    act(() => f.go("/shoots/as2"));
    expect(await screen.findByText("Winter Market")).toBeTruthy();
    for (const p of probes) p.resolve(audioProbe());
    await act(() => new Promise((r) => setTimeout(r, 50)));
    // The five reads in flight finish in the backend; none of the 35 waiting ones is started.
    expect(f.calls("probe_file")).toHaveLength(5);
    expect(screen.queryByText(/clips? ·/)).toBeNull();
    // The footage added just before leaving is in the shoot's own draft, and only there.
    const saves = f.calls("save_draft");
    expect(saves.map((a) => a.assignmentId)).toEqual(["as1"]);
    expect(JSON.parse(String(saves[0].contents)).clips).toHaveLength(40);
  }, 20000);

  it.each([
    ["fingerprint (a duplicate)", "partial_hash_file", "same"],
    ["thumbnail", "extract_thumbnail", "own"],
  ])("a video whose %s arrives after the page was left asks nothing and starts no transcode", async (_, held, hash) => {
    const f = renderShootPage({ assignments: [ASSIGNMENT, { ...ASSIGNMENT, id: "as2", project_name: "Winter Market" }] });
    f.shell.handle("shell.dialog.ask", () => true);
    for (const p of ["/a/A001.mov", "/b/A001.mov"]) f.probes.set(p, videoProbeOf());
    f.hashes.set("/a/A001.mov", "same");
    f.hashes.set("/b/A001.mov", hash);
    await addFiles(f, ["/a/A001.mov"]);
    await waitFor(() => expect(f.calls("transcode_enqueue")).toHaveLength(1));
    const step = deferred<unknown>();
    f.shell.handle(held, () => step.promise);
    await addFiles(f, ["/b/A001.mov"]);
    await waitFor(() => expect(f.calls(held).filter((a) => a.path === "/b/A001.mov")).toHaveLength(1));
    act(() => f.go("/shoots/as2"));
    expect(await screen.findByText("Winter Market")).toBeTruthy();
    step.resolve(held === "partial_hash_file" ? "same" : "/app/thumbnails/A001.mov_thumb.jpg");
    await act(() => new Promise((r) => setTimeout(r, 50)));
    expect(f.calls("shell.dialog.ask")).toEqual([]);
    expect(f.calls("extract_thumbnail").filter((a) => a.path === "/b/A001.mov")).toHaveLength(held === "extract_thumbnail" ? 1 : 0);
    expect(f.calls("transcode_enqueue")).toHaveLength(1);
  });

  it("keeps what the user changed while the clip was read", async () => {
    const f = renderShootPage();
    const probe = deferred<unknown>();
    f.shell.handle("probe_file", () => probe.promise);
    await addFiles(f, ["/card/slow.mov"]);
    expect(await screen.findByText("Reading…")).toBeTruthy();
    fireEvent.click(card("slow.mov"));
    fireEvent.click(screen.getByText("B-roll"));
    fireEvent.click(within(card("slow.mov")).getByText("Notes"));
    fireEvent.change(screen.getByRole("textbox", { name: "" }) as HTMLElement, { target: { value: "wide shot" } });
    fireEvent.click(screen.getByText("Done"));
    probe.resolve(videoProbeOf({ file_size: 4096 }));
    await waitFor(() => expect(within(card("slow.mov")).getByText("4.0 KB")).toBeTruthy());
    expect(within(card("slow.mov")).getByText("B-roll")).toBeTruthy();
    expect(within(card("slow.mov")).getByText("Notes ✓")).toBeTruthy();
  });

  it("asks about a duplicate; No removes only the new clip, Yes keeps it", async () => {
    const f = renderShootPage();
    for (const p of ["/a/A001.mov", "/b/A001.mov", "/c/A001.mov"]) f.hashes.set(p, "same");
    await addFiles(f, ["/a/A001.mov"]);
    await waitFor(() => expect(screen.getByText("Ready")).toBeTruthy());
    await addFiles(f, ["/b/A001.mov"]);
    await waitFor(() => expect(f.calls("shell.dialog.ask")).toHaveLength(1));
    expect(f.calls("shell.dialog.ask")[0]).toEqual({
      message: '"A001.mov" looks like a duplicate of "A001.mov". Add it anyway?',
      title: "Possible duplicate",
      kind: "warning",
    });
    await waitFor(() => expect(screen.getAllByTitle("A001.mov")).toHaveLength(1));
    f.shell.handle("shell.dialog.ask", () => true);
    await addFiles(f, ["/c/A001.mov"]);
    await waitFor(() => expect(screen.getAllByText("Ready")).toHaveLength(2));
    expect(f.calls("shell.dialog.ask")).toHaveLength(2);
  });

  it("lists each chosen folder; a failing one is logged and skipped", async () => {
    const f = renderShootPage();
    f.shell.handle("list_directory_recursive", (args) => {
      if (args.path === "/bad") throw "not a directory: /bad";
      return { paths: ["/good/x.wav", "/good/y.wav"], skipped: 0 };
    });
    f.chosen.value = ["/bad", "/good"];
    fireEvent.click(await screen.findByText("Add folder or SD card"));
    await waitFor(() => expect(screen.getAllByText("Ready")).toHaveLength(2));
    expect(f.calls("shell.dialog.open")[0]).toMatchObject({ directory: true, multiple: true });
    expect(f.calls("list_directory_recursive")).toEqual([{ path: "/bad", withSkipped: true }, { path: "/good", withSkipped: true }]);
    expect(shootLog()).toEqual(["list_directory_recursive failed: not a directory: /bad"]);
    expect(screen.queryByText(/^Not added from/)).toBeNull();
  });

  it("says under the intake buttons what each folder left out, until the next intake", async () => {
    const f = renderShootPage();
    const skipped: Record<string, number> = { "/media/CARD A": 1, "/media/CARD B": 3, "/media/CARD C": 0 };
    f.shell.handle("list_directory_recursive", (args) => ({ paths: [`${String(args.path)}/x.wav`], skipped: skipped[String(args.path)] }));
    f.chosen.value = Object.keys(skipped);
    fireEvent.click(await screen.findByText("Add folder or SD card"));
    await waitFor(() => expect(screen.getAllByText("Ready")).toHaveLength(3));
    const lines = [
      "Not added from CARD A: 1 file that is not footage or could not be read.",
      "Not added from CARD B: 3 files that are not footage or could not be read.",
    ];
    expect(screen.getAllByText(/^Not added from/).map((p) => p.textContent)).toEqual(lines);
    const intake = screen.getByText("Add footage from files, folders, or an SD card.").closest("section") as HTMLElement;
    expect(within(intake).getAllByText(/^Not added from/)).toHaveLength(2);

    // A cancelled chooser is no intake: the lines stay.
    f.chosen.value = null;
    fireEvent.click(screen.getByText("Add files"));
    await waitFor(() => expect(f.calls("shell.dialog.open")).toHaveLength(2));
    expect(screen.getAllByText(/^Not added from/)).toHaveLength(2);
    // The next intake replaces them.
    await addFiles(f, ["/elsewhere/y.wav"]);
    await waitFor(() => expect(screen.queryByText(/^Not added from/)).toBeNull());
  });

  it("marks a refused transcode failed and offers the original", async () => {
    const f = renderShootPage();
    f.probes.set("/card/big.mov", videoProbeOf());
    const refusal = "Not enough free disk space to process this clip (need ~432 MB, 400 MB free). Free up space and try again.";
    f.shell.handle("transcode_enqueue", () => {
      throw refusal;
    });
    await addFiles(f, ["/card/big.mov"]);
    await waitFor(() => expect(within(card("big.mov")).getByText("Processing failed")).toBeTruthy());
    expect(within(card("big.mov")).getByText("Send original")).toBeTruthy();
    expect(shootLog()).toEqual([`transcode_enqueue failed for big.mov: ${refusal}`]);
  });
});

describe("clips", () => {
  it("assigning a bucket drops the interview group; removing a clip closes its notes and cancels its job", async () => {
    const f = renderShootPage({
      draft: stored([
        { metadata: videoProbeOf(), bucket: "interview", interviewGroup: 1, cameraAngle: 1 },
        { metadata: videoProbeOf(), bucket: "interview", interviewGroup: 1, cameraAngle: 2 },
      ]),
    });
    expect(await screen.findByText("Interview 1 · 2")).toBeTruthy();
    fireEvent.click(card("c0.mov"));
    expect(screen.getByText("Assign 1 selected to:")).toBeTruthy();
    fireEvent.click(screen.getByText("B-roll"));
    expect(within(card("c0.mov")).getByText("B-roll")).toBeTruthy();
    expect(screen.getByText("Select clips, then assign to:")).toBeTruthy();
    expect((screen.getByText("Interview") as HTMLButtonElement).disabled).toBe(true);
    await waitFor(() => expect(f.saved.at(-1)).toContain('"bucket":"broll"'));
    expect(JSON.parse(f.saved.at(-1)!).clips[0]).not.toHaveProperty("interviewGroup");

    fireEvent.click(within(card("c1.mov")).getByText("Notes"));
    expect(screen.getByText("Notes for c1.mov")).toBeTruthy();
    fireEvent.click(within(card("c1.mov")).getByTitle("Remove"));
    expect(screen.queryByText("Notes for c1.mov")).toBeNull();
    expect(f.calls("transcode_cancel")).toEqual([{ jobId: "id1" }]);
  });

  it("turns a multi-angle suggestion into an interview group", async () => {
    renderShootPage({
      draft: stored([
        { name: "B.mov", path: "/card/B.mov", metadata: videoProbeOf({ camera_make: "Beta", recording_date: "2026-12-14T10:00:03Z" }) },
        { name: "A.mov", path: "/card/A.mov", metadata: videoProbeOf({ camera_make: "Alpha", recording_date: "2026-12-14T10:00:00Z" }) },
      ]),
    });
    expect(await screen.findByText("Multi-angle interview detected")).toBeTruthy();
    fireEvent.click(screen.getByText("Create Interview Group"));
    expect(within(card("A.mov")).getByText("Interview 1 · 1")).toBeTruthy();
    expect(within(card("B.mov")).getByText("Interview 1 · 2")).toBeTruthy();
    expect(screen.queryByText("Multi-angle interview detected")).toBeNull();
  });
});

describe("draft", () => {
  it("saves once per pause, never before the load ended, one save at a time with the newest waiting", async () => {
    vi.useFakeTimers();
    const load = deferred<unknown>();
    const f = renderShootPage({ draft: () => load.promise });
    const saves: { contents: string; done: ReturnType<typeof deferred<unknown>> }[] = [];
    f.shell.handle("save_draft", (args) => {
      const done = deferred<unknown>();
      saves.push({ contents: String(args.contents), done });
      return done.promise;
    });
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(screen.getByText("Harbour Lights")).toBeTruthy();
    expect(saves).toHaveLength(0);

    await act(async () => load.resolve(stored([{ path: "/card/x.wav", name: "x.wav" }], { sessionNotes: "s" })));
    await act(() => vi.advanceTimersByTimeAsync(499));
    expect(saves).toHaveLength(0);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(saves).toHaveLength(1);
    expect(JSON.parse(saves[0].contents).sessionNotes).toBe("s");

    const notes = screen.getByPlaceholderText("Anything the editors should know about this shoot");
    for (const text of ["s1", "s12", "s123"]) {
      fireEvent.change(notes, { target: { value: text } });
      await act(() => vi.advanceTimersByTimeAsync(300));
    }
    await act(() => vi.advanceTimersByTimeAsync(199));
    expect(saves).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(1));
    // The first save is still in flight: the newest text waits, the older one is dropped.
    fireEvent.change(notes, { target: { value: "newest" } });
    await act(() => vi.advanceTimersByTimeAsync(600));
    expect(saves).toHaveLength(1);
    await act(async () => saves[0].done.resolve(null));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(saves).toHaveLength(2);
    expect(JSON.parse(saves[1].contents).sessionNotes).toBe("newest");
  });

  it("saves a pause after the last change while transcode progress keeps arriving", async () => {
    vi.useFakeTimers();
    const f = renderShootPage();
    f.probes.set("/card/a.mov", videoProbeOf());
    await act(() => vi.advanceTimersByTimeAsync(100));
    f.chosen.value = ["/card/a.mov"];
    fireEvent.click(screen.getByText("Add files"));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(f.calls("transcode_enqueue")).toHaveLength(1);
    expect(f.saved).toEqual([]);
    const jobId = (f.calls("transcode_enqueue")[0].req as { job_id: string }).job_id;
    // A running transcode reports more often than the autosave pause; none of it is in the draft.
    for (let i = 1; i <= 10; i++) {
      act(() => f.shell.emit("transcode-progress", { job_id: jobId, percent: i * 10, fps: 25, speed: 1 }));
      await act(() => vi.advanceTimersByTimeAsync(200));
    }
    expect(f.saved).toHaveLength(1);
    expect(JSON.parse(f.saved[0]).clips.map((c: Clip) => [c.path, c.probing])).toEqual([["/card/a.mov", false]]);
  });

  it("writes nothing after a load without draft until something changes", async () => {
    const f = renderShootPage();
    await screen.findByText("Add files");
    await act(() => new Promise((r) => setTimeout(r, 700)));
    expect(f.saved).toEqual([]);
  });

  it("logs a draft that is not JSON or has wrong types and keeps working", async () => {
    for (const [text, logged] of [
      ["{oops", /^load_draft failed: SyntaxError: /],
      ['{"clips":[{"id":1,"path":"/a"}]}', /^load_draft failed: DraftError: draft\.clips\[0\]\.id is not a text$/],
    ] as const) {
      clientLog.clear();
      const f = renderShootPage({ draft: text });
      await addFiles(f, ["/card/new.wav"]);
      await waitFor(() => expect(f.saved).toHaveLength(1), { timeout: 2000 });
      expect(shootLog()).toHaveLength(1);
      expect(shootLog()[0]).toMatch(logged);
      expect(JSON.parse(f.saved[0]).clips.map((c: Clip) => c.path)).toEqual(["/card/new.wav"]);
      cleanup();
    }
  });

  it("restores notes and day; reads again a clip stored mid-read; undoing send-original starts its transcode", async () => {
    const f = renderShootPage({
      draft: stored(
        [
          { path: "/card/half.mov", name: "half.mov", probing: true },
          { path: "/card/orig.mov", name: "orig.mov", metadata: videoProbeOf(), sendOriginal: true },
        ],
        { sessionNotes: "windy", shootDay: 2 },
      ),
    });
    f.probes.set("/card/half.mov", videoProbeOf({ file_size: 1024 }));
    expect(await screen.findByDisplayValue("windy")).toBeTruthy();
    expect(screen.getByText("Day 2 of 2", { selector: "span" })).toBeTruthy();
    await waitFor(() => expect(within(card("half.mov")).getByText("Processing 0%")).toBeTruthy());
    expect(f.calls("probe_file").map((a) => a.path)).toEqual(["/card/half.mov"]);
    expect(f.calls("transcode_enqueue").map((a) => (a.req as { job_id: string }).job_id)).toEqual(["id0"]);

    fireEvent.click(within(card("orig.mov")).getByText("Undo send original"));
    await waitFor(() => expect(f.calls("transcode_enqueue")).toHaveLength(2));
    expect((f.calls("transcode_enqueue")[1].req as { job_id: string }).job_id).toBe("id1");
    // Flipping it again neither cancels nor enqueues.
    fireEvent.click(within(card("orig.mov")).getByText("Processing 0%"));
    fireEvent.change(screen.getByRole("combobox"), { target: { value: "" } });
    await waitFor(() => expect(JSON.parse(f.saved.at(-1)!).shootDay).toBeNull());
  });

  it.each([
    ["transcoding", "Processing 40%"],
    ["ready", "Ready"],
  ])("reads again a clip saved mid-read without enqueueing it again while its job is %s", async (state, shown) => {
    let draft: string | null = null;
    const f = renderShootPage({ draft: () => draft });
    const probe = deferred<unknown>();
    f.shell.handle("probe_file", () => (f.calls("probe_file").length === 1 ? probe.promise : videoProbeOf()));
    await addFiles(f, ["/card/half.mov"]);
    // The autosave stores the clip while it is still being read; the read ends after it.
    await waitFor(() => expect(f.saved).toHaveLength(1), { timeout: 2000 });
    draft = f.saved[0];
    expect(JSON.parse(draft).clips[0].probing).toBe(true);
    probe.resolve(videoProbeOf());
    await waitFor(() => expect(f.calls("transcode_enqueue")).toHaveLength(1));
    const jobId = (f.calls("transcode_enqueue")[0].req as { job_id: string }).job_id;
    if (state === "ready") f.shell.emit("transcode-state", { job_id: jobId, state: "ready", output_path: "/staging/as1/half.mov" });
    else f.shell.emit("transcode-progress", { job_id: jobId, percent: 40, fps: 25, speed: 1 });
    await waitFor(() => expect(within(card("half.mov")).getByText(shown)).toBeTruthy());
    act(() => f.go("/shoots"));
    expect(await screen.findByText("All shoots")).toBeTruthy();
    act(() => f.go("/shoots/as1"));
    await waitFor(() => expect(f.calls("probe_file")).toHaveLength(2));
    await waitFor(() => expect(within(card("half.mov")).getByText(shown)).toBeTruthy());
    await act(() => new Promise((r) => setTimeout(r, 50)));
    expect(f.calls("transcode_enqueue")).toHaveLength(1);
    expect(within(card("half.mov")).getByText(shown)).toBeTruthy();
  });

  it("does not enqueue again a clip whose job is running or ready when the shoot is opened again", async () => {
    const draft = stored([
      { path: "/card/ready.mov", name: "ready.mov", metadata: videoProbeOf() },
      { path: "/card/failed.mov", name: "failed.mov", metadata: videoProbeOf() },
      { path: "/card/running.mov", name: "running.mov", metadata: videoProbeOf() },
    ]);
    const f = renderShootPage({ draft });
    await waitFor(() => expect(f.calls("transcode_enqueue")).toHaveLength(3));
    f.shell.emit("transcode-state", { job_id: "id0", state: "ready", output_path: "/staging/as1/ready.mov" });
    f.shell.emit("transcode-state", { job_id: "id1", state: "failed", error: "ffmpeg failed" });
    await waitFor(() => expect(within(card("ready.mov")).getByText("Ready")).toBeTruthy());
    act(() => f.go("/shoots"));
    expect(await screen.findByText("All shoots")).toBeTruthy();
    act(() => f.go("/shoots/as1"));
    await waitFor(() => expect(f.calls("load_draft")).toHaveLength(2));
    await waitFor(() => expect(f.calls("transcode_enqueue")).toHaveLength(4));
    expect((f.calls("transcode_enqueue")[3].req as { job_id: string }).job_id).toBe("id1");
  });
});

describe("send", () => {
  const twoAngles = () =>
    stored(
      [
        { name: "B.mov", path: "/card/B.mov", sendOriginal: true, metadata: videoProbeOf({ camera_make: "Beta", recording_date: "2026-12-14T10:00:03Z" }) },
        { name: "A.mov", path: "/card/A.mov", sendOriginal: true, metadata: videoProbeOf({ camera_make: "Alpha", recording_date: "2026-12-14T10:00:00Z" }) },
      ],
      { shootDay: 2 },
    );
  const locks = () => [
    screen.getByText("Add files"),
    screen.getByText("Add folder or SD card"),
    screen.getByText("Create Interview Group"),
    screen.getByText("Dismiss"),
    screen.getByText("B-roll"),
    screen.getByPlaceholderText("Anything the editors should know about this shoot"),
    screen.getByRole("combobox"),
    within(card("A.mov")).getByRole("checkbox"),
    within(card("A.mov")).getByTitle("Remove"),
    within(card("A.mov")).getByText("Notes"),
    within(card("A.mov")).getByText("Undo send original"),
  ] as (HTMLButtonElement | HTMLInputElement)[];

  it("takes no footage and no edits while the send is prepared, and gives them back when it fails", async () => {
    const f = renderShootPage({ draft: twoAngles() });
    const staging = deferred<unknown>();
    f.shell.handle("stage_finalize", () => staging.promise);
    expect(await screen.findByText("Multi-angle interview detected")).toBeTruthy();
    fireEvent.click(card("A.mov"));
    expect(screen.getByText("Assign 1 selected to:")).toBeTruthy();
    fireEvent.click(screen.getByText("Send footage"));
    expect(await screen.findByText("Sending…")).toBeTruthy();
    expect(locks().map((el) => [el.textContent || el.tagName, el.disabled])).toEqual(locks().map((el) => [el.textContent || el.tagName, true]));
    fireEvent.click(card("A.mov"));
    expect(screen.getByText("Assign 1 selected to:")).toBeTruthy();

    await act(async () => staging.reject("open /card/A.mov: No such file or directory (os error 2)"));
    expect(await screen.findByText("Send footage")).toBeTruthy();
    expect(locks().filter((el) => el.disabled)).toEqual([]);
    fireEvent.click(card("A.mov"));
    expect(screen.getByText("Select clips, then assign to:")).toBeTruthy();
  });

  it("deletes the draft only after the save in flight was answered, and writes none after it", async () => {
    const f = renderShootPage({ draft: twoAngles() });
    const save = deferred<unknown>();
    f.shell.handle("save_draft", () => save.promise);
    fireEvent.change(await screen.findByPlaceholderText("Anything the editors should know about this shoot"), { target: { value: "windy" } });
    await waitFor(() => expect(f.calls("save_draft")).toHaveLength(1), { timeout: 2000 });
    fireEvent.click(screen.getByText("Send footage"));
    await waitFor(() => expect(f.calls("start_send")).toHaveLength(1));
    await act(() => new Promise((r) => setTimeout(r, 50)));
    expect(f.calls("delete_draft")).toEqual([]);
    await act(async () => save.resolve(null));
    expect(await screen.findByText("Status screen")).toBeTruthy();
    expect(f.calls("delete_draft")).toEqual([{ assignmentId: "as1" }]);
    const order = f.shell.calls.map((c) => c.cmd).filter((c) => c === "save_draft" || c === "delete_draft");
    expect(order).toEqual(["save_draft", "delete_draft"]);
  });
});

describe("send while footage is still coming in", () => {
  const oneReady = () => stored([{ name: "room.wav", path: "/card/room.wav", metadata: audioProbe() }], { shootDay: 1 });
  const sentPaths = (f: ReturnType<typeof renderShootPage>) => f.calls("stage_finalize").map((a) => a.stagedPaths);

  it.each([
    ["a folder is still being listed", "list_directory_recursive", "Add folder or SD card", { paths: ["/card2/B.wav"], skipped: 0 }],
    ["the file chooser is still open", "shell.dialog.open", "Add files", ["/card2/B.wav"]],
  ])("does not start while %s, and then sends the new files too", async (_, held, button, answer) => {
    const f = renderShootPage({ draft: oneReady() });
    f.chosen.value = ["/card2"];
    const step = deferred<unknown>();
    f.shell.handle(held, () => step.promise);
    fireEvent.click(await screen.findByText(button));
    await waitFor(() => expect(f.calls(held)).toHaveLength(1));
    expect(screen.getByText("Reading files…")).toBeTruthy();
    fireEvent.click(screen.getByText("Send footage"));
    await act(() => new Promise((r) => setTimeout(r, 20)));
    expect(sentPaths(f)).toEqual([]);

    await act(async () => step.resolve(answer));
    expect(await screen.findByText("Ready to send")).toBeTruthy();
    fireEvent.click(screen.getByText("Send footage"));
    expect(await screen.findByText("Status screen")).toBeTruthy();
    expect(sentPaths(f)).toEqual([["/card/room.wav", "/card2/B.wav"]]);
  });

  it("a clip's notes dialog left open cannot be written in while the send is prepared", async () => {
    const f = renderShootPage({ draft: oneReady() });
    const staging = deferred<unknown>();
    f.shell.handle("stage_finalize", () => staging.promise);
    fireEvent.click(within(await screen.findByTitle("room.wav").then((el) => el.closest("[data-clip-id]") as HTMLElement)).getByText("Notes"));
    const notes = screen.getByRole("dialog");
    // Reached from the dialog by keyboard (Shift+Tab lands on the send button behind it).
    fireEvent.click(screen.getByText("Send footage"));
    expect(await screen.findByText("Sending…")).toBeTruthy();
    expect(within(notes).getByRole("textbox")).toHaveProperty("disabled", true);
    await act(async () => staging.reject("hash task: stopped"));
    expect(await screen.findByText("Send footage")).toBeTruthy();
    expect(within(screen.getByRole("dialog")).getByRole("textbox")).toHaveProperty("disabled", false);
  });
});

describe("send prepared while the page is left", () => {
  // Starts a send whose hashing is held, leaves the shoot and opens it again.
  async function reopenedDuringSend() {
    const f = renderShootPage({ draft: stored([{ name: "room.wav", path: "/card/room.wav", metadata: audioProbe() }], { shootDay: 1 }) });
    const staging = deferred<unknown>();
    f.shell.handle("stage_finalize", () => staging.promise);
    fireEvent.click(await screen.findByText("Send footage"));
    expect(await screen.findByText("Sending…")).toBeTruthy();
    act(() => f.go("/shoots"));
    expect(await screen.findByText("All shoots")).toBeTruthy();
    act(() => f.go("/shoots/as1"));
    expect(await screen.findByTitle("room.wav")).toBeTruthy();
    return { f, staging };
  }

  it("the shoot opened again meanwhile takes nothing in and starts no second send", async () => {
    const { f, staging } = await reopenedDuringSend();
    expect(screen.getByText("Sending…")).toHaveProperty("disabled", true);
    expect(screen.getByText("Add files")).toHaveProperty("disabled", true);
    expect(screen.getByPlaceholderText("Anything the editors should know about this shoot")).toHaveProperty("disabled", true);
    fireEvent.click(screen.getByText("Sending…"));
    await act(async () => staging.resolve([{ staged_path: "/card/room.wav", file_size: 1000, checksum_sha256: "c2hh" }]));
    expect(await screen.findByText("Status screen")).toBeTruthy();
    expect(f.calls("stage_finalize")).toHaveLength(1);
    expect(f.calls("start_send")).toHaveLength(1);
  });

  it("gives the controls back to the shoot opened again when that send fails", async () => {
    const { staging } = await reopenedDuringSend();
    await act(async () => staging.reject("hash task: stopped"));
    expect(await screen.findByText("Send footage")).toHaveProperty("disabled", false);
    expect(screen.getByText("Add files")).toHaveProperty("disabled", false);
  });

  it.each([
    ["before its hashes came in", false],
    ["after the engine took the send", true],
  ])("the shoot opened again %s writes no draft after the send deleted it", async (_, afterStart) => {
    const f = renderShootPage({ draft: stored([{ name: "room.wav", path: "/card/room.wav", metadata: audioProbe() }], { shootDay: 1 }) });
    const staging = deferred<unknown>();
    const deleting = deferred<unknown>();
    const hashes = [{ staged_path: "/card/room.wav", file_size: 1000, checksum_sha256: "c2hh" }];
    f.shell.handle("stage_finalize", () => staging.promise);
    f.shell.handle("delete_draft", () => deleting.promise);
    await act(() => new Promise((r) => setTimeout(r, 600)));
    fireEvent.click(await screen.findByText("Send footage"));
    expect(await screen.findByText("Sending…")).toBeTruthy();
    act(() => f.go("/shoots"));
    if (afterStart) {
      await act(async () => staging.resolve(hashes));
      await waitFor(() => expect(f.calls("delete_draft")).toHaveLength(1));
    }
    act(() => f.go("/shoots/as1"));
    expect(await screen.findByTitle("room.wav")).toBeTruthy();
    // The hashes come in just after the shoot was opened again: the draft is deleted
    // while the new page's first write-back is still waiting.
    await act(async () => staging.resolve(hashes));
    await waitFor(() => expect(f.calls("delete_draft")).toHaveLength(1));
    await act(() => new Promise((r) => setTimeout(r, 600)));
    await act(async () => deleting.resolve(null));
    expect(await screen.findByText("Status screen")).toBeTruthy();
    const order = f.shell.calls.map((c) => c.cmd).filter((c) => c === "save_draft" || c === "delete_draft");
    expect(order[order.length - 1]).toBe("delete_draft");
  });
});

describe("leaving the page with a change not yet saved", () => {
  const NOTES = "Anything the editors should know about this shoot";
  const oneClip = (name: string) => stored([{ name, path: `/card/${name}`, metadata: audioProbe() }], { shootDay: 1 });
  const savesOf = (f: ShootFixture, id: string) =>
    f.calls("save_draft").filter((a) => a.assignmentId === id).map((a) => JSON.parse(String(a.contents)).sessionNotes);
  const draftOrder = (f: ShootFixture) =>
    f.shell.calls.filter((c) => c.cmd.endsWith("_draft")).map((c) => `${c.cmd} ${String(c.args.assignmentId)}`);
  async function typed(text: string) {
    fireEvent.change(screen.getByPlaceholderText(NOTES), { target: { value: text } });
    await act(() => vi.advanceTimersByTimeAsync(100));
  }
  // The page shown and its draft loaded; the autosave pause has not run yet.
  async function loaded(options: Parameters<typeof renderShootPage>[0] = {}) {
    vi.useFakeTimers();
    const f = renderShootPage({ assignments: [ASSIGNMENT, { ...ASSIGNMENT, id: "as2", project_name: "Winter Market" }], ...options });
    await shown("Harbour Lights");
    return f;
  }
  async function shown(text: string) {
    for (let i = 0; i < 20 && !screen.queryByText(text); i++) await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByText(text)).toBeTruthy();
  }

  it.each([
    ["the back link", () => fireEvent.click(screen.getByText("← All shoots"))],
    ["another shoot", (f: ShootFixture) => act(() => f.go("/shoots/as2"))],
    ["a reload", () => window.dispatchEvent(new Event("pagehide"))],
  ])("writes it at once when the page goes by %s, and only once", async (_, leave) => {
    const f = await loaded({ draft: oneClip("room.wav") });
    await act(() => vi.advanceTimersByTimeAsync(600));
    expect(savesOf(f, "as1")).toEqual([""]);
    await typed("windy pier");
    leave(f);
    expect(savesOf(f, "as1")).toEqual(["", "windy pier"]);
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(savesOf(f, "as1")).toEqual(["", "windy pier"]);
  });

  it("a restart writes it before it asks for the new process", async () => {
    const f = await loaded({ draft: oneClip("room.wav") });
    f.shell.handle("shell.process.restart", () => null);
    await act(() => vi.advanceTimersByTimeAsync(600));
    await typed("windy pier");
    await act(() => restart());
    const order = f.shell.calls.filter((c) => c.cmd === "save_draft" || c.cmd === "shell.process.restart");
    expect(order.map((c) => (c.cmd === "save_draft" ? JSON.parse(String(c.args.contents)).sessionNotes : c.cmd))).toEqual([
      "", "windy pier", "shell.process.restart",
    ]);
  });

  it.each([
    ["waiting for the pause", 100],
    ["waiting behind the save in flight", 500],
  ])("sends it %s at once, before the shoot opened again reads its draft", async (_, pause) => {
    const f = await loaded({ draft: oneClip("room.wav") });
    const first = deferred<unknown>();
    f.shell.handle("save_draft", () => first.promise);
    await typed("windy");
    await act(() => vi.advanceTimersByTimeAsync(500));
    await typed("windy pier, gulls");
    await act(() => vi.advanceTimersByTimeAsync(pause));
    act(() => f.go("/shoots"));
    act(() => f.go("/shoots/as1"));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(draftOrder(f)).toEqual(["load_draft as1", "save_draft as1", "save_draft as1", "load_draft as1"]);
    expect(savesOf(f, "as1")).toEqual(["windy", "windy pier, gulls"]);
    // The answer of the first save sends nothing more from the page that was left.
    await act(async () => first.resolve(null));
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(savesOf(f, "as1")).toHaveLength(2);
  });

  it("keeps what is typed on another shoot when a send prepared meanwhile opens its status screen", async () => {
    const f = await loaded({ draft: oneClip("room.wav") });
    f.shell.handle("load_draft", (args) => (args.assignmentId === "as2" ? oneClip("gulls.wav") : oneClip("room.wav")));
    const registered = deferred<unknown>();
    f.shell.handle("start_send", () => registered.promise);
    await act(() => vi.advanceTimersByTimeAsync(600));
    fireEvent.click(screen.getByText("Send footage"));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(f.calls("start_send")).toHaveLength(1);
    fireEvent.click(screen.getByText("← All shoots"));
    act(() => f.go("/shoots/as2"));
    await shown("Winter Market");
    await act(() => vi.advanceTimersByTimeAsync(600));
    // Typing on, each key within the pause of the one before.
    for (const text of ["q", "quiet", "quiet harbour", "quiet harbour at dawn"]) await typed(text);
    await act(async () => registered.resolve(null));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByText("Status screen")).toBeTruthy();
    expect(savesOf(f, "as2").at(-1)).toBe("quiet harbour at dawn");
    expect(draftOrder(f).filter((c) => c.endsWith("as1")).slice(-1)).toEqual(["delete_draft as1"]);
  });

  it("a change made just before the send is written when the page is left while it is prepared, before the delete", async () => {
    const f = await loaded({ draft: oneClip("room.wav") });
    const staging = deferred<unknown>();
    f.shell.handle("stage_finalize", () => staging.promise);
    await act(() => vi.advanceTimersByTimeAsync(600));
    await typed("windy pier");
    fireEvent.click(screen.getByText("Send footage"));
    await act(() => vi.advanceTimersByTimeAsync(600));
    expect(savesOf(f, "as1")).toEqual([""]);
    fireEvent.click(screen.getByText("← All shoots"));
    expect(savesOf(f, "as1")).toEqual(["", "windy pier"]);
    await act(async () => staging.resolve([{ staged_path: "/card/room.wav", file_size: 1000, checksum_sha256: "c2hh" }]));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByText("Status screen")).toBeTruthy();
    expect(draftOrder(f).slice(-2)).toEqual(["save_draft as1", "delete_draft as1"]);
  });
});

describe("leaving the page against a slow or failing backend", () => {
  const NOTES = "Anything the editors should know about this shoot";
  const twoClips = () =>
    stored(
      [
        { name: "room.wav", path: "/card/room.wav", metadata: audioProbe() },
        { name: "gulls.wav", path: "/card/gulls.wav", metadata: audioProbe() },
      ],
      { shootDay: 1 },
    );
  async function typed(text: string) {
    fireEvent.change(screen.getByPlaceholderText(NOTES), { target: { value: text } });
    await act(() => vi.advanceTimersByTimeAsync(100));
  }
  async function until(present: () => unknown) {
    for (let i = 0; i < 40 && !present(); i++) await act(() => vi.advanceTimersByTimeAsync(0));
    expect(present()).toBeTruthy();
  }
  // A backend that applies the draft commands in the order they arrive and
  // answers each save only when the test lets it (or at once).
  async function opened() {
    vi.useFakeTimers();
    const f = renderShootPage({ at: "/shoots" });
    const drafts = new Map([["as1", twoClips()]]);
    const held: (() => void)[] = [];
    let slow = false;
    f.shell.handle("load_draft", (args) => drafts.get(String(args.assignmentId)) ?? null);
    f.shell.handle("save_draft", (args) => {
      drafts.set(String(args.assignmentId), String(args.contents));
      if (!slow) return null;
      const answer = deferred<unknown>();
      held.push(() => answer.resolve(null));
      return answer.promise;
    });
    act(() => f.go("/shoots/as1"));
    await until(() => screen.queryByPlaceholderText(NOTES));
    const stored = () => JSON.parse(drafts.get("as1")!) as { clips: Clip[]; sessionNotes: string; shootDay: number | null };
    return { f, stored, slowSaves: () => void (slow = true), answerSaves: () => held.splice(0).forEach((a) => a()) };
  }
  const notesSaved = (f: ShootFixture) => f.calls("save_draft").map((a) => JSON.parse(String(a.contents)).sessionNotes as string);

  it("a slow save, a leave, typing on the shoot opened again and a second leave: the draft ends with the newest text", async () => {
    const { f, stored, slowSaves, answerSaves } = await opened();
    await act(() => vi.advanceTimersByTimeAsync(600));
    slowSaves();
    await typed("windy");
    await act(() => vi.advanceTimersByTimeAsync(500)); // in flight, unanswered
    await typed("windy pier");
    await act(() => vi.advanceTimersByTimeAsync(500)); // waits behind it
    await typed("windy pier, gulls"); // waits for the pause
    // A reload's events, then the page goes as well.
    window.dispatchEvent(new Event("beforeunload"));
    window.dispatchEvent(new Event("pagehide"));
    act(() => f.go("/shoots"));
    act(() => f.go("/shoots/as1"));
    await until(() => screen.queryByPlaceholderText(NOTES));
    expect((screen.getByPlaceholderText(NOTES) as HTMLTextAreaElement).value).toBe("windy pier, gulls");
    // The slow answers come in: the page that was left sends nothing older.
    answerSaves();
    await act(() => vi.advanceTimersByTimeAsync(600));
    await typed("windy pier, gulls at dawn");
    act(() => f.go("/shoots"));
    answerSaves();
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(stored().sessionNotes).toBe("windy pier, gulls at dawn");
    // Each text written is the one before it or a newer one.
    const texts = notesSaved(f);
    texts.forEach((t, i) => expect(i === 0 || t.startsWith(texts[i - 1])).toBe(true));
  });

  it("a save answered with an error as the page goes is logged, and the shoot opens again", async () => {
    const { f } = await opened();
    await act(() => vi.advanceTimersByTimeAsync(600));
    f.shell.handle("save_draft", () => {
      throw "write draft: No space left on device (os error 28)";
    });
    await typed("windy pier");
    fireEvent.click(screen.getByText("← All shoots"));
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(screen.getByText("All shoots")).toBeTruthy();
    expect(shootLog()).toEqual(["save_draft failed: write draft: No space left on device (os error 28)"]);
    act(() => f.go("/shoots/as1"));
    await until(() => screen.queryByTitle("gulls.wav"));
    expect(screen.getByText("Send footage")).toHaveProperty("disabled", false);
  });

  it("a bucket, a removed clip, a clip's notes and the day changed within the pause are in the draft when the page goes", async () => {
    const { f, stored } = await opened();
    await act(() => vi.advanceTimersByTimeAsync(600));
    fireEvent.click(card("room.wav"));
    fireEvent.click(screen.getByText("Assets"));
    fireEvent.click(within(card("room.wav")).getByText("Notes"));
    fireEvent.change(screen.getByRole("dialog").querySelector("textarea")!, { target: { value: "logo" } });
    fireEvent.click(within(card("gulls.wav")).getByTitle("Remove"));
    fireEvent.change(screen.getByRole("combobox"), { target: { value: "2" } });
    await act(() => vi.advanceTimersByTimeAsync(100));
    act(() => f.go("/shoots"));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(stored()).toMatchObject({ shootDay: 2, clips: [{ name: "room.wav", bucket: "assets", notes: "logo" }] });
    expect(stored().clips).toHaveLength(1);
  });
});
