import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useLayoutEffect, useRef } from "react";
import { BrowserRouter, Route, Routes } from "react-router-dom";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { FakeShell } from "../shell.fake";
import { AuthProvider, useAuth } from "../state/auth";
import { fakeBackend, Location, renderWithProviders, settle, SIGNED_OUT } from "../test/render";
import { PairPage } from "./PairPage";

let shell: FakeShell;
afterEach(() => {
  vi.useRealTimers();
  shell.uninstall();
});

const field = () => screen.getByLabelText("Pairing code") as HTMLInputElement;
const button = () => screen.getByRole("button") as HTMLButtonElement;
const pairCalls = () => shell.calls.filter((c) => c.cmd === "pair").map((c) => c.args.code);
const type = (text: string) => fireEvent.change(field(), { target: { value: text } });

async function open(pair: (code: string) => unknown = () => new Promise(() => undefined)) {
  shell = fakeBackend(SIGNED_OUT);
  shell.handle("pair", (args) => pair(String(args.code)));
  renderWithProviders(<PairPage />, "/pair");
  await screen.findByLabelText("Pairing code");
}

describe("PairPage", () => {
  it("shows the card's texts, focuses the field and keeps the button off until 8 characters", async () => {
    await open();
    expect(field().placeholder).toBe("XXXXXXXX");
    expect(document.activeElement).toBe(field());
    expect(field().maxLength).toBe(-1);
    expect(
      screen.getByText("Enter the 8-character code from your producer. Don't have one? Contact your producer."),
    ).toBeTruthy();
    expect(button().textContent).toBe("Pair this computer");
    expect(button().disabled).toBe(true);
    type("ab-cd efg");
    expect([field().value, button().disabled]).toEqual(["ABCDEFG", true]);
    type("ab-cd efgh");
    expect([field().value, button().disabled]).toEqual(["ABCDEFGH", false]);
    type("o1l-iabcd-efgh-xyz");
    expect(field().value).toBe("0111ABCD");
  });

  it("a refused code shows the pair command's text and keeps the code", async () => {
    await open(() => {
      throw "That code is invalid or expired. Contact your producer for a new one.";
    });
    type("ZZZZ9999");
    fireEvent.click(button());
    await screen.findByText("That code is invalid or expired. Contact your producer for a new one.");
    expect(field().value).toBe("ZZZZ9999");
    type("ZZZZ9998");
    expect(screen.queryByText(/invalid or expired/)).toBeNull();
  });

  it("starts one pairing for two attempts less than 400 ms apart, and one more after", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(10_000);
    await open(() => {
      throw "Too many attempts. Please wait a minute and try again.";
    });
    type("ABCDEFGH");
    fireEvent.click(button());
    await screen.findByText("Too many attempts. Please wait a minute and try again.");
    vi.setSystemTime(10_399);
    fireEvent.submit(field().form!);
    await settle();
    expect(pairCalls()).toEqual(["ABCDEFGH"]);
    vi.setSystemTime(10_400);
    fireEvent.submit(field().form!);
    await waitFor(() => expect(pairCalls()).toEqual(["ABCDEFGH", "ABCDEFGH"]));
  });

  it("ignores a second submit while an attempt runs, even before the next render", async () => {
    let finish!: () => void;
    await open(() => new Promise((_, reject) => (finish = () => reject("pairing network error: timeout"))));
    type("ABCDEFGH");
    act(() => {
      fireEvent.submit(field().form!);
      fireEvent.submit(field().form!);
    });
    await waitFor(() => expect(button().textContent).toBe("Pairing..."));
    expect(button().disabled).toBe(true);
    fireEvent.submit(field().form!);
    await settle();
    expect(pairCalls()).toEqual(["ABCDEFGH"]);
    act(() => finish());
    await screen.findByText("pairing network error: timeout");
    expect(button().textContent).toBe("Pair this computer");
  });

  it("a code from a link fills the field and pairs only on the click", async () => {
    await open(() => new Promise(() => undefined));
    await waitFor(() => expect(shell.listening("deep-link-pair")).toBe(true));
    act(() => shell.emit("deep-link-pair", { code: "abcd-efgh" }));
    await waitFor(() => expect(field().value).toBe("ABCDEFGH"));
    await settle();
    expect(pairCalls()).toEqual([]);
    fireEvent.click(button());
    await waitFor(() => expect(pairCalls()).toEqual(["ABCDEFGH"]));
  });

  it("a link code that is too short only fills the field", async () => {
    await open();
    await waitFor(() => expect(shell.listening("deep-link-pair")).toBe(true));
    act(() => shell.emit("deep-link-pair", { code: "ab-cd-e" }));
    await waitFor(() => expect(field().value).toBe("ABCDE"));
    expect(button().disabled).toBe(true);
    expect(screen.getByText("Enter the full 8-character code.")).toBeTruthy();
    fireEvent.submit(field().form!);
    await settle();
    expect(pairCalls()).toEqual([]);
  });

  it("pairs nothing while the stored pairing could not be read; Try Again keeps the code and, once the store is read, pairing works", async () => {
    let restore: () => unknown = () => {
      throw "Couldn't access platform secure storage: no answer from the Secret Service within 5 s";
    };
    shell = fakeBackend(SIGNED_OUT);
    shell.handle("session_restore", () => restore());
    shell.handle("pair", () => new Promise(() => undefined));
    renderWithProviders(<PairPage />, "/pair");
    await screen.findByText(/Your pairing could not be read from secure storage: Couldn't access/);
    const pairButton = () => screen.getByRole("button", { name: "Pair this computer" }) as HTMLButtonElement;
    const tryAgain = () => screen.getByRole("button", { name: "Try Again" });
    expect([field().disabled, pairButton().disabled]).toEqual([true, true]);

    // A link only fills the field; neither a click nor Return pairs.
    await waitFor(() => expect(shell.listening("deep-link-pair")).toBe(true));
    act(() => shell.emit("deep-link-pair", { code: "abcd-efgh" }));
    await waitFor(() => expect(field().value).toBe("ABCDEFGH"));
    expect([field().disabled, pairButton().disabled]).toEqual([true, true]);
    fireEvent.click(pairButton());
    fireEvent.submit(field().form!);
    await settle();
    expect(pairCalls()).toEqual([]);

    // Still unreadable: the code stays, nothing pairs.
    fireEvent.click(tryAgain());
    await waitFor(() => expect(shell.calls.filter((c) => c.cmd === "session_restore")).toHaveLength(2));
    await settle();
    expect([field().value, field().disabled, pairButton().disabled]).toEqual(["ABCDEFGH", true, true]);

    // Read, nothing stored: the field is free again with the same code.
    restore = () => SIGNED_OUT;
    fireEvent.click(tryAgain());
    await waitFor(() => expect(screen.queryByText(/could not be read/)).toBeNull());
    expect([field().value, field().disabled, pairButton().disabled]).toEqual(["ABCDEFGH", false, false]);
    fireEvent.click(pairButton());
    await waitFor(() => expect(pairCalls()).toEqual(["ABCDEFGH"]));
  });

  it("a link that arrives after the render showing the previous one, before the page takes it, is not lost", async () => {
    // In a burst, the next link's message can be handled between the render
    // that shows a code and the pair page's effect that takes it: here it is
    // sent as that render is committed.
    function NextLinkOnFirstCode() {
      const { pendingCode } = useAuth();
      const sent = useRef(false);
      useLayoutEffect(() => {
        if (pendingCode === null || sent.current) return;
        sent.current = true;
        shell.emit("deep-link-pair", { code: "zzzz-9999" });
      }, [pendingCode]);
      return null;
    }
    shell = fakeBackend(SIGNED_OUT);
    renderWithProviders(
      <>
        <NextLinkOnFirstCode />
        <PairPage />
      </>,
      "/pair",
    );
    await screen.findByLabelText("Pairing code");
    await waitFor(() => expect(shell.listening("deep-link-pair")).toBe(true));
    act(() => shell.emit("deep-link-pair", { code: "abcd-efgh" }));
    await settle();
    expect(field().value).toBe("ZZZZ9999");
  });

  it("a burst of links adds one history entry, the way to /pair, and leaves the last code in the field", async () => {
    // The web view turns a history push beyond about a hundred in a few
    // seconds into a full page load, which loses the code.
    shell = fakeBackend(SIGNED_OUT);
    window.history.replaceState(null, "", "/shoots");
    const entries = window.history.length;
    render(
      <BrowserRouter>
        <AuthProvider>
          <Routes>
            <Route path="/pair" element={<PairPage />} />
            <Route path="*" element={null} />
          </Routes>
          <Location />
        </AuthProvider>
      </BrowserRouter>,
    );
    await waitFor(() => expect(shell.listening("deep-link-pair")).toBe(true));
    const codes = Array.from({ length: 150 }, (_, i) => `Q${String(i).padStart(7, "0")}`);
    act(() => {
      for (const code of codes.slice(0, 75)) shell.emit("deep-link-pair", { code });
    });
    await screen.findByLabelText("Pairing code");
    for (const code of codes.slice(75)) act(() => shell.emit("deep-link-pair", { code }));
    await waitFor(() => expect(field().value).toBe(codes[149]));
    expect(screen.getByTestId("location").textContent).toBe("/pair");
    expect(window.history.length).toBe(entries + 1);
    expect(pairCalls()).toEqual([]);
  });
});
