import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { clientLog } from "../lib/clientLog";
import { DebugLogPanel } from "./DebugLogPanel";

const chord = (key: string, mods: KeyboardEventInit) => fireEvent.keyDown(window, { key, ...mods });
const header = () => screen.getByText(/^Debug Log \(/).textContent;

beforeEach(() => {
  vi.spyOn(console, "log").mockImplementation(() => undefined);
  Element.prototype.scrollIntoView = vi.fn();
});
afterEach(() => {
  cleanup();
  clientLog.clear();
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe("DebugLogPanel", () => {
  it("toggles with Ctrl-Shift-D and Command-Shift-D only, preventing the key's default", () => {
    render(<DebugLogPanel />);
    for (const mods of [{ shiftKey: true }, { ctrlKey: true }, { metaKey: true }]) {
      chord("D", mods);
      chord("d", mods);
    }
    expect(screen.queryByText(/^Debug Log/)).toBeNull();
    const notPrevented = fireEvent.keyDown(window, { key: "D", ctrlKey: true, shiftKey: true });
    expect(notPrevented).toBe(false);
    expect(header()).toBe("Debug Log (0 entries) · Ctrl+Shift+D to close");
    expect(screen.getByText("No log entries yet.")).toBeTruthy();
    chord("d", { metaKey: true, shiftKey: true });
    expect(screen.queryByText(/^Debug Log/)).toBeNull();
    chord("d", { metaKey: true, shiftKey: true });
    fireEvent.click(screen.getByText("Close"));
    expect(screen.queryByText(/^Debug Log/)).toBeNull();
  });

  it("shows the lines live, coloured by level, scrolled to the end, and a fresh copy on reopening", () => {
    clientLog.log("AUTH", "restored");
    render(<DebugLogPanel />);
    chord("D", { ctrlKey: true, shiftKey: true });
    expect(header()).toContain("(1 entries)");
    const scrolled = vi.mocked(Element.prototype.scrollIntoView).mock.calls.length;
    act(() => {
      clientLog.log("STATUS", "[ERROR] get_send_state failed: engine stopped");
      clientLog.log("NOTIFY", "[WARN] slow");
    });
    expect(header()).toContain("(3 entries)");
    expect(screen.getByText(/get_send_state failed/).className).toContain("text-red-400");
    expect(screen.getByText(/\[WARN\] slow/).className).toContain("text-amber-400");
    expect(screen.getByText(/restored/).className).toContain("text-gray-300");
    expect(vi.mocked(Element.prototype.scrollIntoView).mock.calls.length).toBeGreaterThan(scrolled);
    fireEvent.click(screen.getByText("Close"));
    act(() => clientLog.log("T", "while closed"));
    chord("D", { ctrlKey: true, shiftKey: true });
    expect(header()).toContain("(4 entries)");
  });

  it("follows the log only while open: closing and unmounting unsubscribe", () => {
    const subscribe = clientLog.subscribe.bind(clientLog);
    let following = 0;
    vi.spyOn(clientLog, "subscribe").mockImplementation((listener) => {
      const stop = subscribe(listener);
      following++;
      return () => {
        following--;
        stop();
      };
    });
    const view = render(<DebugLogPanel />);
    expect(following).toBe(0);
    chord("D", { ctrlKey: true, shiftKey: true });
    expect(following).toBe(1);
    fireEvent.click(screen.getByText("Close"));
    expect(following).toBe(0);
    chord("D", { ctrlKey: true, shiftKey: true });
    chord("D", { ctrlKey: true, shiftKey: true });
    expect(following).toBe(0);
    chord("D", { ctrlKey: true, shiftKey: true });
    view.unmount();
    expect(following).toBe(0);
  });

  it('"Clear" empties the log and the list', () => {
    clientLog.log("T", "one");
    render(<DebugLogPanel />);
    chord("D", { ctrlKey: true, shiftKey: true });
    fireEvent.click(screen.getByText("Clear"));
    expect(header()).toContain("(0 entries)");
    expect(screen.getByText("No log entries yet.")).toBeTruthy();
    expect(clientLog.entries).toEqual([]);
  });

  it('"Copy All" writes the lines joined by line feeds and reads "Copied!" for 2 s', async () => {
    vi.useFakeTimers();
    const writeText = vi.fn(async () => undefined);
    vi.stubGlobal("navigator", { ...navigator, clipboard: { writeText } });
    clientLog.log("T", "one");
    clientLog.log("T", "two");
    render(<DebugLogPanel />);
    chord("D", { ctrlKey: true, shiftKey: true });
    await act(async () => fireEvent.click(screen.getByText("Copy All")));
    expect(writeText).toHaveBeenCalledWith(clientLog.entries.join("\n"));
    expect(screen.getByText("Copied!")).toBeTruthy();
    act(() => vi.advanceTimersByTime(1999));
    expect(screen.getByText("Copied!")).toBeTruthy();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.getByText("Copy All")).toBeTruthy();
  });

  it("selects the log box when the clipboard refuses", async () => {
    vi.stubGlobal("navigator", { ...navigator, clipboard: { writeText: async () => Promise.reject(new DOMException("denied", "NotAllowedError")) } });
    clientLog.log("T", "line to copy by hand");
    render(<DebugLogPanel />);
    chord("D", { ctrlKey: true, shiftKey: true });
    await act(async () => fireEvent.click(screen.getByText("Copy All")));
    expect(screen.getByText("Copy All")).toBeTruthy();
    const selection = window.getSelection()!;
    expect(selection.rangeCount).toBe(1);
    expect(selection.getRangeAt(0).commonAncestorContainer).toBe(document.getElementById("debug-log-content"));
    expect(selection.toString()).toContain("line to copy by hand");
  });
});
