import { act, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { accessToken, setAccessToken } from "../lib/api";
import { clientLog } from "../lib/clientLog";
import type { PairOutcome, SessionInfo } from "../lib/records";
import type { FakeShell } from "../shell.fake";
import { calledCommands, DANA, fakeBackend, renderWithProviders, settle, SIGNED_IN, SIGNED_OUT } from "../test/render";
import { NEW_CODE_QUESTION, PAIR_FAILED_TITLE, sendPausedLine, useAuth, type AuthState } from "./auth";
import { incompleteCodeText } from "../lib/pairingCode";
import type { SessionSnapshot } from "../lib/records";

let shell: FakeShell;
let auth: AuthState;
function Probe() {
  auth = useAuth();
  return <div data-testid="user">{auth.loading ? "loading" : (auth.user?.name ?? "nobody")}</div>;
}
const user = () => screen.getByTestId("user").textContent;
const path = () => screen.getByTestId("location").textContent;
const logLines = () => clientLog.entries.map((l) => l.replace(/^\[[^\]]*\] /, ""));

const OUTCOME: PairOutcome = {
  session_id: "s2",
  access_token: "tok-2",
  contractor: { ...DANA, id: "c2", name: "Rui Costa" },
  assignment: {
    id: "as1",
    project_id: "p1",
    project_name: "Harbour Lights",
    team_name: "North",
    expected_days: 2,
    shoot_start_date: "2026-12-14",
    shoot_end_date: "2026-12-15",
    location: null,
  },
};

async function start(session: SessionInfo | (() => never), path = "/start") {
  shell = fakeBackend();
  shell.handle("session_restore", typeof session === "function" ? session : () => session);
  renderWithProviders(<Probe />, path);
  await waitFor(() => expect(user()).not.toBe("loading"));
  await settle();
}

beforeEach(() => {
  clientLog.clear();
  setAccessToken(null);
});
afterEach(() => shell.uninstall());

describe("restoring the stored session", () => {
  it.each([
    { name: "nothing stored", session: SIGNED_OUT, shown: "nobody", token: null, log: [] },
    { name: "a full session", session: SIGNED_IN, shown: "Dana Field", token: "tok-1", log: [] },
    {
      name: "paired without an access token",
      session: { access_token: null, user_data: JSON.stringify(DANA), paired: true },
      shown: "nobody",
      token: null,
      log: [],
    },
    {
      name: "a token without user data",
      session: { access_token: "tok-1", user_data: null, paired: true },
      shown: "nobody",
      token: "tok-1",
      log: [],
    },
    {
      name: "user data that is not JSON",
      session: { access_token: "tok-1", user_data: "{broken", paired: true },
      shown: "nobody",
      token: "tok-1",
      log: ["[AUTH] failed to parse stored user_data"],
    },
  ])("$name", async ({ session, shown, token, log }) => {
    await start(session);
    expect(user()).toBe(shown);
    expect(accessToken).toBe(token);
    expect(logLines()).toEqual(log);
  });

  it("a restore that cannot read the store keeps its error until a restore reads it, and leaves the items alone", async () => {
    let answer: () => SessionInfo = () => {
      throw "Couldn't access platform secure storage: locked";
    };
    await start(() => answer() as never);
    expect([user(), auth.restoreError]).toEqual(["nobody", "Couldn't access platform secure storage: locked"]);
    expect(logLines()).toEqual(["[AUTH] session_restore failed: Couldn't access platform secure storage: locked"]);

    answer = () => SIGNED_IN;
    act(() => auth.retryRestore());
    // Reading the store again keeps the screens (and what is typed on them).
    expect(auth.loading).toBe(false);
    await waitFor(() => expect(user()).toBe("Dana Field"));
    expect(auth.restoreError).toBeNull();
    expect(accessToken).toBe("tok-1");
    expect(calledCommands(shell).filter((c) => c === "session_restore")).toHaveLength(2);
    expect(calledCommands(shell)).not.toContain("logout");
  });

  it("nothing stored is no failure", async () => {
    await start(SIGNED_OUT);
    expect(auth.restoreError).toBeNull();
  });
});

describe("pairing and signing out", () => {
  it("pairWithCode signs in, keeps the paired assignment and goes to /shoots", async () => {
    await start(SIGNED_OUT, "/pair");
    shell.handle("pair", () => OUTCOME);
    await act(() => auth.pairWithCode("ABCDEFGH"));
    expect(shell.calls.find((c) => c.cmd === "pair")?.args).toEqual({ code: "ABCDEFGH" });
    expect(user()).toBe("Rui Costa");
    expect(auth.lastPairedAssignment).toEqual(OUTCOME.assignment);
    expect(accessToken).toBe("tok-2");
    expect(path()).toBe("/shoots");
  });

  it("a failed pairing rejects with the command's text and changes nothing", async () => {
    await start(SIGNED_IN, "/pair");
    shell.handle("pair", () => {
      throw "Too many attempts. Please wait a minute and try again.";
    });
    await act(() =>
      expect(auth.pairWithCode("ABCDEFGH")).rejects.toBe("Too many attempts. Please wait a minute and try again."),
    );
    expect([user(), accessToken, path()]).toEqual(["Dana Field", "tok-1", "/pair"]);
  });

  it("logout clears the session and lands on /pair even when the command fails", async () => {
    await start(SIGNED_IN, "/shoots");
    shell.handle("logout", () => {
      throw "Couldn't access platform secure storage: locked";
    });
    await act(() => auth.logout());
    expect([user(), accessToken, path()]).toEqual(["nobody", null, "/pair"]);
    expect(logLines()).toEqual(["[AUTH] logout command failed: Couldn't access platform secure storage: locked"]);
  });

  it("the end of a pairing by the service is remembered until the next sign-in; Sign Out is no such end", async () => {
    await start(SIGNED_IN, "/shoots");
    shell.handle("pair", () => OUTCOME);
    await act(() => auth.endPairing());
    expect([user(), accessToken, path(), auth.pairingEnded]).toEqual(["nobody", null, "/pair", true]);
    expect(calledCommands(shell)).toContain("logout");
    await act(() => auth.pairWithCode("ABCDEFGH"));
    expect(auth.pairingEnded).toBe(false);
    await act(() => auth.logout());
    expect(auth.pairingEnded).toBe(false);
  });
});

describe("events", () => {
  it("tokens-rotated replaces the token with the stored one, null included", async () => {
    await start(SIGNED_IN);
    let stored: string | null = "tok-9";
    shell.handle("current_access_token", () => stored);
    act(() => shell.emit("tokens-rotated", null));
    await waitFor(() => expect(accessToken).toBe("tok-9"));
    stored = null;
    act(() => shell.emit("tokens-rotated", null));
    await waitFor(() => expect(accessToken).toBeNull());
    shell.handle("current_access_token", () => {
      throw "keychain gone";
    });
    act(() => shell.emit("tokens-rotated", null));
    await waitFor(() => expect(logLines()).toEqual(["[AUTH] current_access_token failed: keychain gone"]));
  });

  it("a link while signed out only hands the code to /pair", async () => {
    await start(SIGNED_OUT, "/elsewhere");
    act(() => shell.emit("deep-link-pair", { code: "" }));
    await settle();
    expect([path(), auth.pendingCode]).toEqual(["/elsewhere", null]);
    act(() => shell.emit("deep-link-pair", { code: "abcd-efgh" }));
    await waitFor(() => expect(path()).toBe("/pair"));
    expect(auth.pendingCode).toBe("abcd-efgh");
    expect(calledCommands(shell)).not.toContain("pair");
    act(() => auth.consumePendingCode());
    expect(auth.pendingCode).toBeNull();
  });

  it("a link while signed in asks first, naming the code; No keeps the session, Yes pairs with that code", async () => {
    await start(SIGNED_IN, "/shoots/as9");
    const questions: unknown[] = [];
    let answer = false;
    shell.handle("shell.dialog.ask", (args) => {
      questions.push([args.message, args.detail]);
      return answer;
    });
    shell.handle("pair", () => OUTCOME);
    act(() => shell.emit("deep-link-pair", { code: "abcd-efgh" }));
    await waitFor(() => expect(questions).toEqual([[NEW_CODE_QUESTION, "Code: ABCDEFGH"]]));
    await settle();
    expect(calledCommands(shell)).not.toContain("pair");
    expect([user(), path()]).toEqual(["Dana Field", "/shoots/as9"]);

    answer = true;
    act(() => shell.emit("deep-link-pair", { code: "abcd-efgh" }));
    await waitFor(() => expect(path()).toBe("/shoots"));
    expect(shell.calls.find((c) => c.cmd === "pair")?.args).toEqual({ code: "ABCDEFGH" });
    expect(user()).toBe("Rui Costa");
  });

  it("one question at a time: links while it is open are dropped and logged, and Yes pairs the code it names", async () => {
    await start(SIGNED_IN, "/shoots");
    const questions: unknown[] = [];
    let yes!: () => void;
    shell.handle("shell.dialog.ask", (args) => {
      questions.push(args.detail);
      return new Promise((r) => (yes = () => r(true)));
    });
    shell.handle("pair", () => OUTCOME);
    act(() => shell.emit("deep-link-pair", { code: "first-one" }));
    await waitFor(() => expect(questions).toEqual(["Code: F1RST0NE"]));
    act(() => shell.emit("deep-link-pair", { code: "HOSTILE1" }));
    act(() => shell.emit("deep-link-pair", { code: "HOSTILE2" }));
    await settle();
    expect(questions).toEqual(["Code: F1RST0NE"]);
    expect(logLines()).toEqual([
      "[AUTH] pairing link dropped: a pairing question is already open",
      "[AUTH] pairing link dropped: a pairing question is already open",
    ]);
    act(() => yes());
    await waitFor(() => expect(user()).toBe("Rui Costa"));
    expect(shell.calls.filter((c) => c.cmd === "pair").map((c) => c.args)).toEqual([{ code: "F1RST0NE" }]);

    // Once answered, the next link is asked about again.
    act(() => shell.emit("deep-link-pair", { code: "NEXTC0DE" }));
    await waitFor(() => expect(questions).toEqual(["Code: F1RST0NE", "Code: NEXTC0DE"]));
  });

  it("a link during a send names who is signed in; Yes pauses the send before pairing, No leaves both alone", async () => {
    await start(SIGNED_IN, "/shoots/as1/status");
    const snapshot = (state: SessionSnapshot["state"]) =>
      ({ session_id: "S1", assignment_id: "as1", state, files: [], safe_to_delete: false }) as unknown as SessionSnapshot;
    let sendState: SessionSnapshot | null = snapshot("uploading");
    // After the cancel, the worker finishes what is in flight: two more answers say "uploading".
    let stillRunning = -1;
    const answers: string[] = [];
    shell.handle("get_send_state", () => {
      if (stillRunning === 0) sendState = snapshot("paused");
      if (stillRunning >= 0) stillRunning--;
      answers.push(sendState?.state ?? "none");
      return sendState;
    });
    shell.handle("cancel_send", () => {
      stillRunning = 2;
      return null;
    });
    const questions: unknown[] = [];
    let answer = false;
    shell.handle("shell.dialog.ask", (args) => {
      questions.push(args.detail);
      return answer;
    });
    shell.handle("pair", () => OUTCOME);
    const during = `Code: ABCDEFGH\n${sendPausedLine("Dana Field")}`;
    expect(during).toBe("Code: ABCDEFGH\nSigned in as Dana Field. The send in progress will be paused.");

    act(() => shell.emit("deep-link-pair", { code: "abcd-efgh" }));
    await waitFor(() => expect(questions).toEqual([during]));
    await settle();
    expect(calledCommands(shell)).not.toContain("cancel_send");
    expect(calledCommands(shell)).not.toContain("pair");

    answer = true;
    act(() => shell.emit("deep-link-pair", { code: "abcd-efgh" }));
    await waitFor(() => expect(user()).toBe("Rui Costa"));
    expect(questions).toEqual([during, during]);
    const order = calledCommands(shell).filter((c) => c === "cancel_send" || c === "pair");
    expect(order).toEqual(["cancel_send", "pair"]);
    // The new pairing is stored only once the send has stopped.
    const calls = calledCommands(shell);
    const pairAt = calls.indexOf("pair");
    expect(calls.slice(calls.indexOf("cancel_send"), pairAt).filter((c) => c === "get_send_state")).toHaveLength(3);
    expect(answers.slice(-3)).toEqual(["uploading", "uploading", "paused"]);

    // No send running (a paused one, or none): the question is the plain one and nothing is paused.
    for (const state of [snapshot("paused"), null]) {
      sendState = state;
      act(() => shell.emit("deep-link-pair", { code: "zzzz-9999" }));
      await waitFor(() => expect(questions.at(-1)).toBe("Code: ZZZZ9999"));
      await settle();
    }
    expect(calledCommands(shell).filter((c) => c === "cancel_send")).toHaveLength(1);
  });

  it.each([
    { name: "signed in", session: SIGNED_IN, shown: [{ message: incompleteCodeText, title: PAIR_FAILED_TITLE }], pending: null },
    { name: "signed out", session: SIGNED_OUT, shown: [], pending: "ab-cd-e" },
  ])("a link whose code is short of a whole code asks nothing and pairs nothing ($name)", async ({ session, shown, pending }) => {
    await start(session, "/start");
    const questions: unknown[] = [];
    const messages: unknown[] = [];
    shell.handle("shell.dialog.ask", (args) => {
      questions.push(args.detail);
      return true;
    });
    shell.handle("shell.dialog.message", (args) => {
      messages.push({ message: args.message, title: args.title });
      return null;
    });
    shell.handle("pair", () => OUTCOME);
    act(() => shell.emit("deep-link-pair", { code: "ab-cd-e" }));
    await settle();
    expect(questions).toEqual([]);
    expect(messages).toEqual(shown);
    expect(calledCommands(shell)).not.toContain("pair");
    expect(calledCommands(shell)).not.toContain("cancel_send");
    expect(auth.pendingCode).toBe(pending);
  });

  it.each([
    { name: "signed in", session: SIGNED_IN },
    { name: "signed out", session: SIGNED_OUT },
  ])("a link whose code holds no character of a code is ignored ($name)", async ({ session }) => {
    await start(session, "/start");
    const questions: unknown[] = [];
    shell.handle("shell.dialog.ask", (args) => {
      questions.push(args.detail);
      return true;
    });
    shell.handle("pair", () => OUTCOME);
    for (const code of ["uuuu", "<>", "-- --"]) act(() => shell.emit("deep-link-pair", { code }));
    await settle();
    expect(questions).toEqual([]);
    expect(calledCommands(shell)).not.toContain("pair");
    expect([path(), auth.pendingCode]).toEqual(["/start", null]);
  });

  it("a failed re-pair by link is shown in a message dialog and logged, and the old session stays", async () => {
    await start(SIGNED_IN, "/shoots");
    const shown: unknown[] = [];
    shell.handle("shell.dialog.ask", () => true);
    shell.handle("shell.dialog.message", (args) => {
      shown.push({ message: args.message, title: args.title, kind: args.kind });
      return null;
    });
    shell.handle("pair", () => {
      throw "That code is invalid or expired. Contact your producer for a new one.";
    });
    act(() => shell.emit("deep-link-pair", { code: "ZZZZ9999" }));
    await waitFor(() =>
      expect(shown).toEqual([
        {
          message: "That code is invalid or expired. Contact your producer for a new one.",
          title: PAIR_FAILED_TITLE,
          kind: "error",
        },
      ]),
    );
    expect(logLines()).toEqual([
      "[AUTH] deep-link re-pair failed: That code is invalid or expired. Contact your producer for a new one.",
    ]);
    expect([user(), accessToken]).toEqual(["Dana Field", "tok-1"]);
  });
});

it("useAuth outside its provider throws", async () => {
  const { render } = await import("@testing-library/react");
  const spy = console.error;
  console.error = () => undefined;
  try {
    expect(() => render(<Probe />)).toThrow("useAuth must be used within AuthProvider");
  } finally {
    console.error = spy;
  }
  shell = fakeBackend();
});
