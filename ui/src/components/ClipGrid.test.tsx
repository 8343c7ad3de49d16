import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { clip, videoProbe } from "../lib/testClips";
import { ClipCard } from "./ClipCard";
import { ClipGrid } from "./ClipGrid";

afterEach(cleanup);

const handlers = () => ({
  onToggleSelect: vi.fn(),
  onRemove: vi.fn(),
  onOpenNotes: vi.fn(),
  onToggleSendOriginal: vi.fn(),
});

describe("ClipCard", () => {
  it("shows thumbnail through the asset URL, badge, status, size and notes mark", () => {
    const c = clip({
      id: "1", path: "/card/A 1.mov", size: 2048, thumbnailPath: "/home/u/thumbs/A 1_thumb.jpg", notes: "n",
      metadata: videoProbe(), bucket: "interview", interviewGroup: 2, cameraAngle: 1,
    });
    const { container } = render(<ClipCard clip={c} job={{ state: "transcoding", percent: 41.6, fps: 0, speed: 0 }} selected={false} {...handlers()} />);
    expect(container.querySelector("img")?.getAttribute("src")).toBe("asset://localhost/home/u/thumbs/A%201_thumb.jpg");
    expect(container.querySelector("img")?.getAttribute("loading")).toBe("lazy");
    expect(screen.getByText("Interview 2 · 1")).toBeTruthy();
    expect(screen.getByText("Processing 42%").className).toContain("text-blue-600");
    expect(screen.getByText("2.0 KB")).toBeTruthy();
    expect(screen.getByText("Notes ✓")).toBeTruthy();
    expect(screen.getByTitle("A 1.mov")).toBeTruthy();
    expect(screen.queryByText("Send original")).toBeNull();
  });

  it("keeps the clicks of its controls from the card", () => {
    const h = handlers();
    const c = clip({ id: "1", metadata: videoProbe(), bucket: "broll" });
    render(<ClipCard clip={c} job={{ state: "failed", percent: 0, fps: 0, speed: 0 }} selected {...h} />);
    expect(screen.getByText("B-roll")).toBeTruthy();
    fireEvent.click(screen.getByTitle("Remove"));
    fireEvent.click(screen.getByText("Notes"));
    fireEvent.click(screen.getByText("Send original"));
    fireEvent.click(screen.getByRole("checkbox"));
    expect(h.onRemove).toHaveBeenCalledWith("1");
    expect(h.onOpenNotes).toHaveBeenCalledWith("1");
    expect(h.onToggleSendOriginal).toHaveBeenCalledWith("1");
    expect(h.onToggleSelect).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByText("Processing failed"));
    expect(h.onToggleSelect).toHaveBeenCalledTimes(2);
  });

  it("offers the undo while the original is sent; a photo never offers it", () => {
    const { rerender } = render(<ClipCard clip={clip({ id: "1", metadata: videoProbe(), sendOriginal: true })} job={undefined} selected={false} {...handlers()} />);
    expect(screen.getByText("Undo send original")).toBeTruthy();
    rerender(<ClipCard clip={clip({ id: "2", path: "/c/p.jpg", metadata: videoProbe({ codec: "mjpeg" }), size: 5 })} job={undefined} selected={false} {...handlers()} />);
    expect(screen.getByText("Ready")).toBeTruthy();
    expect(screen.getByText("No preview")).toBeTruthy();
    expect(screen.queryByText(/send original/i)).toBeNull();
  });
});

describe("ClipGrid", () => {
  const many = (n: number) => Array.from({ length: n }, (_, i) => clip({ id: `c${i}`, size: i }));

  it("draws every card up to 100 clips", () => {
    render(<ClipGrid clips={many(100)} jobs={{}} selected={new Set()} {...handlers()} />);
    expect(screen.getAllByText("Notes")).toHaveLength(100);
    expect(screen.getByTestId("clip-grid").style.maxHeight).toBe("");
  });

  it("switches to a scroll box of visible rows above 100 clips", () => {
    render(<ClipGrid clips={many(101)} jobs={{}} selected={new Set()} {...handlers()} />);
    const box = screen.getByTestId("clip-grid");
    expect(box.style.maxHeight).toBe("70vh");
    // jsdom lays out nothing: one column and no height, so 0 + 2 overscan rows of one card.
    expect(screen.getAllByText("Notes")).toHaveLength(4);
    expect((box.firstChild as HTMLElement).style.height).toBe(`${101 * 210}px`);
    Object.defineProperty(box, "scrollTop", { value: 210 * 50, configurable: true });
    fireEvent.scroll(box);
    const first = box.querySelector("[data-clip-id]");
    expect(first?.getAttribute("data-clip-id")).toBe("c48");
    // The drawn rows sit where row 48 is in the full height, not at the top of the box.
    expect((first?.parentElement as HTMLElement).style.top).toBe(`${48 * 210}px`);
  });

  it("follows the box's width while shown and stops watching it once gone", () => {
    const watched: { target: Element | null; measure: () => void; disconnected: boolean }[] = [];
    vi.stubGlobal(
      "ResizeObserver",
      class {
        entry: (typeof watched)[number];
        constructor(measure: () => void) {
          this.entry = { target: null, measure, disconnected: false };
          watched.push(this.entry);
        }
        observe(target: Element) {
          this.entry.target = target;
        }
        unobserve() {}
        disconnect() {
          this.entry.disconnected = true;
        }
      },
    );
    try {
      const { unmount } = render(<ClipGrid clips={many(101)} jobs={{}} selected={new Set()} {...handlers()} />);
      const box = screen.getByTestId("clip-grid");
      expect(watched.map((w) => [w.target, w.disconnected])).toEqual([[box, false]]);
      // Wide enough for 3 cards: the drawn rows hold 3 cards each.
      Object.defineProperty(box, "clientWidth", { value: 3 * 190 + 2 * 12, configurable: true });
      act(() => watched[0].measure());
      expect(screen.getAllByText("Notes")).toHaveLength(3 * 4);
      unmount();
      expect(watched[0].disconnected).toBe(true);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
