import { describe, expect, it } from "vitest";
import type { FileSnapshot, SessionSnapshot } from "./records";
import { awaitingVerdict, displayName, fileStatusLabel, initialStatus, overallPercent, pauseAction, statusReducer, type StatusAction, type StatusState } from "./sendStatus";

const file = (over: Partial<FileSnapshot> = {}): FileSnapshot => ({
  client_ref: "a",
  file_id: "f-a",
  state: "pending",
  uploaded_bytes: 0,
  file_size: 100,
  percent: 0,
  failure_reason: null,
  ...over,
});

const snap = (over: Partial<SessionSnapshot> = {}): SessionSnapshot => ({
  session_id: "s-1",
  assignment_id: "as-1",
  state: "uploading",
  files: [file(), file({ client_ref: "b", file_id: "f-b" })],
  safe_to_delete: false,
  uploaded_files: 0,
  total_files: 2,
  uploaded_bytes: 0,
  total_bytes: 200,
  ...over,
});

const run = (actions: StatusAction[], from: StatusState = initialStatus) => actions.reduce(statusReducer, from);

describe("fileStatusLabel", () => {
  it.each<[FileSnapshot["state"] | "odd", number, string, string]>([
    ["verified", 100, "Verified", "text-green-600"],
    ["uploading", 42.5, "Uploading 43%", "text-blue-600"],
    ["uploading", 0.4, "Uploading 0%", "text-blue-600"],
    ["failed", 10, "Failed", "text-red-600"],
    ["pending", 0, "Pending", "text-gray-400"],
    ["odd", 0, "Pending", "text-gray-400"],
  ])("%s at %s%%", (state, percent, label, tone) => {
    expect(fileStatusLabel({ state: state as FileSnapshot["state"], percent })).toEqual({ label, tone });
  });
});

describe("statusReducer", () => {
  const loaded = run([{ type: "answer", snapshot: snap() }]);

  it("takes the answer and marks the screen loaded, also on null and on failure", () => {
    expect(loaded).toMatchObject({ loaded: true, snapshot: snap() });
    expect(run([{ type: "answer", snapshot: null }])).toMatchObject({ loaded: true, snapshot: null });
    expect(run([{ type: "answer-failed" }])).toMatchObject({ loaded: true, snapshot: null });
  });

  it("keeps a newer session event over a late answer", () => {
    const newer = snap({ state: "verified", safe_to_delete: true, uploaded_files: 2 });
    const s = run([{ type: "send-session-state", payload: newer }, { type: "answer", snapshot: snap() }]);
    expect(s.snapshot).toEqual(newer);
    expect(s.loaded).toBe(true);
  });

  it("drops file events while no snapshot is held", () => {
    const s = run([
      { type: "send-file-progress", payload: { client_ref: "a", uploaded_bytes: 50, total_bytes: 100, percent: 50 } },
      { type: "send-file-state", payload: { client_ref: "a", file_id: "f-a", state: "failed", failure_reason: "x" } },
    ]);
    expect(s).toEqual(initialStatus);
  });

  it.each([
    ["a progress with its size", { uploaded_bytes: 40, total_bytes: 120, percent: 33.3 }, { uploaded_bytes: 40, file_size: 120, percent: 33.3 }],
    ["a progress with total 0 keeps the size", { uploaded_bytes: 0, total_bytes: 0, percent: 100 }, { uploaded_bytes: 0, file_size: 100, percent: 100 }],
  ])("applies %s to its file only, never to the totals", (_, progress, expected) => {
    const s = run([{ type: "send-file-progress", payload: { client_ref: "b", ...progress } }], loaded);
    expect(s.snapshot!.files[1]).toMatchObject(expected);
    expect(s.snapshot!.files[0]).toEqual(file());
    expect(s.snapshot!.uploaded_bytes).toBe(0);
    expect(s.snapshot!.total_bytes).toBe(200);
  });

  it("applies a file state with its reason, and ignores unknown files", () => {
    const s = run(
      [
        { type: "send-file-state", payload: { client_ref: "a", file_id: "f-a", state: "failed", failure_reason: "part 2: 500" } },
        { type: "send-file-state", payload: { client_ref: "zz", file_id: "f-z", state: "verified", failure_reason: null } },
      ],
      loaded,
    );
    expect(s.snapshot!.files).toEqual([file({ state: "failed", failure_reason: "part 2: 500" }), file({ client_ref: "b", file_id: "f-b" })]);
  });

  it("takes a session event also when nothing was held", () => {
    const other = snap({ session_id: "s-2" });
    expect(run([{ type: "send-session-state", payload: other }]).snapshot).toEqual(other);
    expect(run([{ type: "answer", snapshot: null }, { type: "send-session-state", payload: other }]).snapshot).toEqual(other);
  });

  // s-1 is the engine's current session; s-0 was replaced by it and gets its verdict late.
  const lateVerdict: StatusAction = {
    type: "send-session-state",
    payload: snap({ session_id: "s-0", state: "verified", safe_to_delete: true, uploaded_files: 2 }),
  };
  it.each<[string, StatusAction[], Partial<SessionSnapshot>]>([
    ["a replaced session's verdict after the answer is ignored", [{ type: "answer", snapshot: snap() }, lateVerdict], snap()],
    ["the answer replaces a replaced session's verdict shown before it", [lateVerdict, { type: "answer", snapshot: snap() }], snap()],
    [
      "file events of the replaced session's provisional snapshot go with it",
      [lateVerdict, { type: "send-file-state", payload: { client_ref: "a", file_id: "f-a", state: "failed", failure_reason: "x" } }, { type: "answer", snapshot: snap() }],
      snap(),
    ],
    [
      "the followed session's events still apply after the replaced one's",
      [{ type: "answer", snapshot: snap() }, lateVerdict, { type: "send-session-state", payload: snap({ uploaded_files: 1 }) }],
      snap({ uploaded_files: 1 }),
    ],
    [
      "an event of the followed session still wins over a late answer of it",
      [lateVerdict, { type: "send-session-state", payload: snap({ uploaded_files: 1 }) }, { type: "answer", snapshot: snap() }, lateVerdict],
      snap({ uploaded_files: 1 }),
    ],
    [
      "an event of the followed session before the replaced one's still wins over the answer",
      [{ type: "send-session-state", payload: snap({ uploaded_files: 1 }) }, lateVerdict, { type: "answer", snapshot: snap() }],
      snap({ uploaded_files: 1 }),
    ],
    ["a failed answer follows the session held", [{ type: "send-session-state", payload: snap() }, { type: "answer-failed" }, lateVerdict], snap()],
  ])("%s", (_, actions, shown) => {
    const s = run(actions);
    expect(s.snapshot).toEqual(shown);
    expect(s.followed).toBe("s-1");
  });

  it("follows the first session after an answer of none", () => {
    const s = run([{ type: "answer", snapshot: null }, { type: "send-session-state", payload: snap() }, lateVerdict]);
    expect(s.snapshot).toEqual(snap());
    expect(s.followed).toBe("s-1");
  });
});

const sent = [file({ state: "verified" }), file({ client_ref: "b", file_id: "f-b", state: "failed" })];

describe("awaitingVerdict", () => {
  it.each<[string, SessionSnapshot | null, boolean]>([
    ["every file sent, no verdict yet", snap({ files: sent }), true],
    ["a file still to send", snap({ files: [sent[0], file({ client_ref: "b", state: "pending" })] }), false],
    ["a file being sent", snap({ files: [sent[0], file({ client_ref: "b", state: "uploading", percent: 100 })] }), false],
    ["safe to delete", snap({ state: "verified", safe_to_delete: true, files: [sent[0]] }), false],
    ["paused", snap({ state: "paused", files: sent }), false],
    ["failed", snap({ state: "failed", files: sent }), false],
    ["no snapshot", null, false],
  ])("%s", (_, snapshot, awaited) => expect(awaitingVerdict(snapshot)).toBe(awaited));
});

describe("pauseAction", () => {
  const loaded = run([{ type: "answer", snapshot: snap() }]);
  it.each<[string, StatusAction[], "Pause" | "Resume" | null]>([
    ["uploading", [], "Pause"],
    ["asked for a pause: the worker holds without a word", [{ type: "pause" }, { type: "send-session-state", payload: snap() }], "Resume"],
    ["resumed", [{ type: "pause" }, { type: "resume" }], "Pause"],
    ["reported paused", [{ type: "send-session-state", payload: snap({ state: "paused" }) }], "Resume"],
    ["paused, then failed", [{ type: "pause" }, { type: "send-session-state", payload: snap({ state: "failed" }) }], "Pause"],
    ["verified", [{ type: "pause" }, { type: "send-session-state", payload: snap({ state: "verified", safe_to_delete: true }) }], null],
    ["expired", [{ type: "send-session-state", payload: snap({ state: "expired" }) }], null],
    ["every file sent, the verdict awaited", [{ type: "pause" }, { type: "send-session-state", payload: snap({ files: sent }) }], null],
  ])("%s", (_, actions, label) => expect(pauseAction(run(actions, loaded))).toBe(label));

  it("offers nothing without a snapshot", () => expect(pauseAction(initialStatus)).toBeNull());
});

describe("overallPercent and displayName", () => {
  it.each([
    [0, 0, 0],
    [50, 200, 25],
    [1, 3, 33],
    [2, 3, 67],
    [200, 200, 100],
  ])("%s of %s bytes → %s%%", (uploaded, total, pct) => expect(overallPercent({ uploaded_bytes: uploaded, total_bytes: total })).toBe(pct));

  it.each([
    [{ a: "A001.MOV" }, "a", "f-a", "A001.MOV"],
    [null, "a", "f-a", "f-a"],
    [{ b: "B.MOV" }, "a", "f-a", "f-a"],
    [null, "a", "", "a"],
  ])("names %j, ref %s, id %s → %s", (names, ref, id, shown) => expect(displayName({ client_ref: ref, file_id: id }, names)).toBe(shown));
});
