// The shoot page's clips as cards. Up to VIRTUALIZE_ABOVE clips every card is
// drawn; above that the grid becomes a scroll box that draws only the rows
// in view (plus an overscan), at a fixed row pitch so nothing is measured but
// the box itself.
import { useLayoutEffect, useRef, useState } from "react";
import { GRID_GAP, gridColumns, MIN_CARD_WIDTH, ROW_HEIGHT, VIRTUALIZE_ABOVE, virtualRange } from "../lib/grid";
import type { Clip, TranscodeJobStatus } from "../lib/records";
import { ClipCard } from "./ClipCard";

export interface ClipGridProps {
  clips: Clip[];
  jobs: Record<string, TranscodeJobStatus>;
  selected: ReadonlySet<string>;
  /** No selecting, removing or editing (while a send is prepared). */
  locked?: boolean;
  onToggleSelect: (id: string) => void;
  onRemove: (id: string) => void;
  onOpenNotes: (id: string) => void;
  onToggleSendOriginal: (id: string) => void;
}

function innerSize(el: HTMLElement): { width: number; height: number } {
  const style = getComputedStyle(el);
  const px = (v: string) => Number.parseFloat(v) || 0;
  return {
    width: el.clientWidth - px(style.paddingLeft) - px(style.paddingRight),
    height: el.clientHeight - px(style.paddingTop) - px(style.paddingBottom),
  };
}

export function ClipGrid({ clips, jobs, selected, locked, ...handlers }: ClipGridProps) {
  const box = useRef<HTMLDivElement>(null);
  const [columns, setColumns] = useState(4);
  const [viewHeight, setViewHeight] = useState(600);
  const [scrollTop, setScrollTop] = useState(0);
  const virtual = clips.length > VIRTUALIZE_ABOVE;

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => {
      const { width, height } = innerSize(el);
      setColumns(gridColumns(width));
      setViewHeight(height);
    };
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  useLayoutEffect(() => {
    if (!virtual) setScrollTop(0);
  }, [virtual]);

  const card = (clip: Clip) => (
    <ClipCard key={clip.id} clip={clip} job={jobs[clip.id]} selected={selected.has(clip.id)} locked={locked} fixedHeight={virtual} {...handlers} />
  );

  if (!virtual) {
    return (
      <div ref={box} data-testid="clip-grid">
        <div className="grid" style={{ gridTemplateColumns: `repeat(auto-fill, minmax(${MIN_CARD_WIDTH}px, 1fr))`, gap: GRID_GAP }}>
          {clips.map(card)}
        </div>
      </div>
    );
  }

  const range = virtualRange(clips.length, columns, scrollTop, viewHeight);
  return (
    <div
      ref={box}
      data-testid="clip-grid"
      className="overflow-y-auto"
      style={{ maxHeight: "70vh" }}
      onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}
    >
      <div className="relative" style={{ height: range.rows * ROW_HEIGHT }}>
        <div
          className="absolute inset-x-0 grid"
          style={{
            top: range.firstRow * ROW_HEIGHT,
            gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))`,
            gridAutoRows: ROW_HEIGHT - GRID_GAP,
            gap: GRID_GAP,
          }}
        >
          {clips.slice(range.start, range.end).map(card)}
        </div>
      </div>
    </div>
  );
}
