import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { clientLog } from "./lib/clientLog";
import type { PairOutcome, SessionInfo, SessionSnapshot } from "./lib/records";
import type { FakeShell } from "./shell.fake";
import { serveHttp } from "./test/fakeHttp";
import { PAIRING_ENDED_TEXT } from "./state/auth";
import { calledCommands, DANA, fakeBackend, renderApp, settle, SIGNED_IN, SIGNED_OUT } from "./test/render";

let shell: FakeShell;
const path = () => screen.getByTestId("location").textContent;
const logLines = () => clientLog.entries.map((l) => l.replace(/^\[[^\]]*\] /, ""));

const OUTCOME: PairOutcome = {
  session_id: "s1",
  access_token: "tok-1",
  contractor: DANA,
  assignment: {
    id: "as1",
    project_id: "p1",
    project_name: "Harbour Lights",
    team_name: "North",
    expected_days: 2,
    shoot_start_date: null,
    shoot_end_date: null,
    location: null,
  },
};

const SNAPSHOT: SessionSnapshot = {
  session_id: "s9",
  assignment_id: "as1",
  state: "uploading",
  files: [],
  safe_to_delete: false,
  uploaded_files: 0,
  total_files: 1,
  uploaded_bytes: 0,
  total_bytes: 10,
};

// The page's modules load once, before the first test's clock starts.
beforeAll(() => import("./App"));
beforeEach(() => clientLog.clear());
afterEach(() => shell.uninstall());

function emptyList() {
  serveHttp(shell, () => ({ status: 200, body: '{"assignments":[]}' }));
}

describe("launch", () => {
  it("a first start shows Loading..., then /pair, and resumes nothing", async () => {
    shell = fakeBackend(SIGNED_OUT);
    let restored!: () => void;
    shell.handle("session_restore", () => new Promise((r) => (restored = () => r(SIGNED_OUT))));
    await renderApp("/");
    expect(screen.getByText("Loading...")).toBeTruthy();
    await waitFor(() => expect(restored).toBeTypeOf("function"));
    act(() => restored());
    await screen.findByLabelText("Pairing code");
    expect(path()).toBe("/pair");
    expect(calledCommands(shell)).toEqual(["session_restore", "ffmpeg_selfcheck"]);
  });

  it("stored user data that is not JSON is logged and the page shows /pair", async () => {
    shell = fakeBackend({ access_token: "tok-1", user_data: "not json", paired: true });
    await renderApp("/shoots");
    await screen.findByLabelText("Pairing code");
    expect(path()).toBe("/pair");
    expect(logLines()).toContain("[AUTH] failed to parse stored user_data");
  });

  it("a signed-in start goes from / to /shoots and asks once whether to resume", async () => {
    shell = fakeBackend(SIGNED_IN);
    emptyList();
    await renderApp("/");
    await screen.findByText("Your shoots");
    expect(path()).toBe("/shoots");
    expect(calledCommands(shell).filter((c) => c === "resume_on_launch")).toHaveLength(1);
  });

  it("a signed-in user who opens /pair is sent to /shoots", async () => {
    shell = fakeBackend(SIGNED_IN);
    emptyList();
    await renderApp("/pair");
    await screen.findByText("Your shoots");
    expect(path()).toBe("/shoots");
  });

  it("resumes after every sign-in, and opens the status route of the answered session", async () => {
    shell = fakeBackend(SIGNED_OUT);
    emptyList();
    shell.handle("pair", () => OUTCOME);
    shell.handle("resume_on_launch", () => SNAPSHOT);
    await renderApp("/");
    const field = await screen.findByLabelText("Pairing code");
    expect(calledCommands(shell)).not.toContain("resume_on_launch");
    fireEvent.change(field, { target: { value: "abcd efgh" } });
    fireEvent.click(screen.getByRole("button", { name: "Pair this computer" }));
    await waitFor(() => expect(path()).toBe("/shoots/as1/status"));
    expect(calledCommands(shell).filter((c) => c === "resume_on_launch")).toHaveLength(1);

    // Signed out and paired again in the same page life: asked again.
    fireEvent.click(screen.getByRole("button", { name: "Sign Out" }));
    await waitFor(() => expect(path()).toBe("/pair"));
    fireEvent.change(await screen.findByLabelText("Pairing code"), { target: { value: "ABCDEFGH" } });
    fireEvent.click(screen.getByRole("button", { name: "Pair this computer" }));
    await waitFor(() => expect(calledCommands(shell).filter((c) => c === "resume_on_launch")).toHaveLength(2));
    await waitFor(() => expect(path()).toBe("/shoots/as1/status"));
  });

  it("a send that the end of the pairing interrupted: the pairing screen says so, and pairing again opens its status", async () => {
    shell = fakeBackend(SIGNED_IN);
    emptyList();
    const ended: SessionSnapshot = { ...SNAPSHOT, state: "re-pair-required" };
    let engine: SessionSnapshot = SNAPSHOT;
    shell.handle("resume_on_launch", () => engine);
    shell.handle("get_send_state", () => engine);
    shell.handle("pair", () => OUTCOME);
    await renderApp("/");
    await waitFor(() => expect(path()).toBe("/shoots/as1/status"));
    expect(screen.queryByText(PAIRING_ENDED_TEXT)).toBeNull();

    engine = ended;
    act(() => shell.emit("send-session-state", ended));
    await screen.findByText(PAIRING_ENDED_TEXT);
    expect(path()).toBe("/pair");

    engine = SNAPSHOT;
    fireEvent.change(screen.getByLabelText("Pairing code"), { target: { value: "ABCDEFGH" } });
    fireEvent.click(screen.getByRole("button", { name: "Pair this computer" }));
    await waitFor(() => expect(path()).toBe("/shoots/as1/status"));
    expect(calledCommands(shell).filter((c) => c === "resume_on_launch")).toHaveLength(2);
    expect(screen.queryByText(PAIRING_ENDED_TEXT)).toBeNull();
  });

  it("a stored pairing that cannot be read says so on the pairing screen; Try Again signs in once it can", async () => {
    shell = fakeBackend(SIGNED_IN);
    emptyList();
    let restore: () => SessionInfo = () => {
      throw "Couldn't access platform secure storage: Cannot autolaunch D-Bus without X11 $DISPLAY";
    };
    shell.handle("session_restore", () => restore());
    await renderApp("/");
    await screen.findByText(
      "Your pairing could not be read from secure storage: Couldn't access platform secure storage: Cannot autolaunch D-Bus without X11 $DISPLAY",
    );
    expect(path()).toBe("/pair");
    expect(screen.getByLabelText("Pairing code")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Try Again" }));
    await screen.findByText(/Your pairing could not be read from secure storage/);
    expect(calledCommands(shell).filter((c) => c === "session_restore")).toHaveLength(2);

    restore = () => SIGNED_IN;
    fireEvent.click(screen.getByRole("button", { name: "Try Again" }));
    await screen.findByText("Your shoots");
    expect(path()).toBe("/shoots");
    expect(calledCommands(shell)).not.toContain("logout");
    expect(calledCommands(shell).filter((c) => c === "resume_on_launch")).toHaveLength(1);
  });

  it("a failing resume is logged and the page stays", async () => {
    shell = fakeBackend(SIGNED_IN);
    emptyList();
    shell.handle("resume_on_launch", () => {
      throw "journal: unreadable";
    });
    await renderApp("/shoots");
    await waitFor(() => expect(logLines()).toContain("[LAUNCH] resume_on_launch failed: journal: unreadable"));
    expect(path()).toBe("/shoots");
  });
});

describe("a pairing link during the session restore", () => {
  /** The page with its restore held and its link listener in place; the returned function lets the restore answer `session`. */
  async function holdRestore(session: SessionInfo) {
    shell = fakeBackend(session);
    emptyList();
    let restored!: () => void;
    shell.handle("session_restore", () => new Promise((r) => (restored = () => r(session))));
    await renderApp("/");
    await waitFor(() => expect(restored).toBeTypeOf("function"));
    await waitFor(() => expect(shell.listening("deep-link-pair")).toBe(true));
    return () => act(() => restored());
  }
  const links = async (...codes: string[]) => {
    for (const code of codes) act(() => shell.emit("deep-link-pair", { code }));
    await settle();
    expect(screen.getByText("Loading...")).toBeTruthy();
  };

  it("is asked about once the restore signs the user in; the newest code, and Yes pairs with it", async () => {
    const release = await holdRestore(SIGNED_IN);
    const questions: unknown[] = [];
    shell.handle("shell.dialog.ask", (args) => {
      questions.push(args.message);
      return true;
    });
    shell.handle("pair", () => ({ ...OUTCOME, contractor: { ...DANA, id: "c2", name: "Rui Costa" } }));
    await links("zzzz-9999", "abcd-efgh");
    expect(questions).toEqual([]);
    release();
    await waitFor(() => expect(questions).toEqual(["Pair with a new code?"]));
    await screen.findByText("Rui Costa");
    expect(shell.calls.filter((c) => c.cmd === "pair").map((c) => c.args)).toEqual([{ code: "ABCDEFGH" }]);
    expect(path()).toBe("/shoots");
  });

  it("fills the field, and pairs nothing, once the restore leaves the user signed out", async () => {
    const release = await holdRestore(SIGNED_OUT);
    await links("abcd-efgh");
    release();
    const field = (await screen.findByLabelText("Pairing code")) as HTMLInputElement;
    await waitFor(() => expect(field.value).toBe("ABCDEFGH"));
    await settle();
    expect(path()).toBe("/pair");
    expect(calledCommands(shell)).not.toContain("pair");
  });
});

describe("media tools failure", () => {
  it("replaces /pair for a signed-out user, with the paths, the error and the platform's chord", async () => {
    shell = fakeBackend(SIGNED_OUT);
    shell.handle("ffmpeg_selfcheck", () => ({
      ok: false,
      ffmpeg_path: "/opt/ostrel/ffmpeg",
      ffprobe_path: null,
      error: "ffprobe not found beside the executable",
    }));
    await renderApp("/pair");
    await screen.findByText("Corvane Ostrel cannot start");
    expect(screen.queryByLabelText("Pairing code")).toBeNull();
    for (const text of [
      "The bundled media tools (ffmpeg / ffprobe) failed to launch. This must be resolved before footage can be processed.",
      "ffmpeg: /opt/ostrel/ffmpeg",
      "ffprobe: not resolved",
      "error: ffprobe not found beside the executable",
      "Details were written to the debug log (Ctrl+Shift+D). Please contact your producer with this information.",
    ])
      expect(screen.getByText(text)).toBeTruthy();
    expect(logLines()).toEqual([
      '[LAUNCH] ffmpeg_selfcheck failed {"ffmpeg_path":"/opt/ostrel/ffmpeg","ffprobe_path":null,"error":"ffprobe not found beside the executable"}',
    ]);
    expect(calledCommands(shell)).not.toContain("resume_on_launch");
  });

  it.each([
    ["null", null, "null"],
    ["a text", "ok", '\\"ok\\"'],
    ["a list", [true], "[true]"],
    ["an object without a yes or no", { ok: "yes" }, '{\\"ok\\":\\"yes\\"}'],
    ["an object whose error is not a text", { ok: false, error: { reason: 1 } }, '{\\"ok\\":false,\\"error\\":{\\"reason\\":1}}'],
  ])("a self-check answer that is %s counts as failed and is logged", async (_, reply, shown) => {
    shell = fakeBackend(SIGNED_OUT);
    shell.handle("ffmpeg_selfcheck", () => reply);
    await renderApp("/pair");
    await screen.findByText("Corvane Ostrel cannot start");
    expect(screen.queryByLabelText("Pairing code")).toBeNull();
    expect(logLines()).toEqual([
      `[LAUNCH] ffmpeg_selfcheck failed {"ffmpeg_path":null,"ffprobe_path":null,"error":"unexpected self-check answer: ${shown}"}`,
    ]);
  });

  it("a self-check that rejects counts as failed, with its text", async () => {
    shell = fakeBackend(SIGNED_IN);
    shell.handle("ffmpeg_selfcheck", () => {
      throw "spawn failed: Permission denied";
    });
    await renderApp("/shoots");
    await screen.findByText("error: spawn failed: Permission denied");
    expect(screen.getByText("ffmpeg: not resolved")).toBeTruthy();
    expect(logLines()).toEqual(["[LAUNCH] ffmpeg_selfcheck threw: spawn failed: Permission denied"]);
    expect(screen.queryByText("Sign Out")).toBeNull();
  });
});

describe("signed-in layout", () => {
  it("shows the brand and the user; Sign Out on a failing logout still lands on /pair", async () => {
    shell = fakeBackend(SIGNED_IN);
    emptyList();
    shell.handle("logout", () => {
      throw "Couldn't access platform secure storage: locked";
    });
    await renderApp("/shoots");
    await screen.findByText("Your shoots");
    expect(screen.getByText("Corvane")).toBeTruthy();
    expect(screen.getByText("Ostrel")).toBeTruthy();
    expect(screen.getByText("Dana Field")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Sign Out" }));
    await screen.findByLabelText("Pairing code");
    expect(path()).toBe("/pair");
    expect(logLines()).toContain("[AUTH] logout command failed: Couldn't access platform secure storage: locked");
  });
});
