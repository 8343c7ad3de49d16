// One clip of the shoot page's grid: thumbnail, selection, bucket badge,
// status, size and the clip's own actions. Clicking the card toggles its
// selection; the controls on it keep their clicks to themselves.
import type { MouseEvent } from "react";
import { bucketLabel } from "../lib/clip";
import { clipStatus } from "../lib/clipStatus";
import { formatBytes } from "../lib/media";
import type { Clip, TranscodeJobStatus } from "../lib/records";
import { assetUrl } from "../shell";

export interface ClipCardProps {
  clip: Clip;
  job: TranscodeJobStatus | undefined;
  selected: boolean;
  /** No selecting, removing or editing (while a send is prepared). */
  locked?: boolean;
  onToggleSelect: (id: string) => void;
  onRemove: (id: string) => void;
  onOpenNotes: (id: string) => void;
  onToggleSendOriginal: (id: string) => void;
  /** In the virtualised grid every card has the row's height; the image takes what the text leaves. */
  fixedHeight?: boolean;
}

const own = (fn: () => void) => (e: MouseEvent) => {
  e.stopPropagation();
  fn();
};

export function badgeText(clip: Clip): string | null {
  const label = bucketLabel(clip.bucket);
  if (label === null) return null;
  let text = label;
  if (clip.interviewGroup !== undefined) text += ` ${clip.interviewGroup}`;
  if (clip.cameraAngle !== undefined) text += ` · ${clip.cameraAngle}`;
  return text;
}

export function ClipCard({
  clip, job, selected, locked = false, onToggleSelect, onRemove, onOpenNotes, onToggleSendOriginal, fixedHeight,
}: ClipCardProps) {
  const status = clipStatus(clip, job);
  const badge = badgeText(clip);
  return (
    <div
      data-clip-id={clip.id}
      onClick={() => {
        if (!locked) onToggleSelect(clip.id);
      }}
      className={`flex ${locked ? "cursor-not-allowed" : "cursor-pointer"} flex-col overflow-hidden rounded-lg border bg-white ${fixedHeight ? "h-full" : ""} ${
        selected ? "border-purple-600 ring-2 ring-purple-200" : "border-gray-200"
      }`}
    >
      <div className={`relative bg-gray-100 ${fixedHeight ? "min-h-0 flex-1" : "aspect-video"}`}>
        {clip.thumbnailPath ? (
          <img src={assetUrl(clip.thumbnailPath)} alt="" loading="lazy" className="h-full w-full object-cover" />
        ) : (
          <div className="flex h-full items-center justify-center text-xs text-gray-400">No preview</div>
        )}
        <input
          type="checkbox"
          aria-label={`Select ${clip.name}`}
          checked={selected}
          disabled={locked}
          onClick={(e) => e.stopPropagation()}
          onChange={() => onToggleSelect(clip.id)}
          className="absolute left-2 top-2 h-4 w-4 accent-purple-600"
        />
        <button
          type="button"
          title="Remove"
          aria-label="Remove"
          disabled={locked}
          onClick={own(() => onRemove(clip.id))}
          className="absolute right-2 top-2 flex h-6 w-6 items-center justify-center rounded-full bg-black/60 text-sm leading-none text-white hover:bg-black/80 disabled:cursor-not-allowed disabled:opacity-50"
        >
          ×
        </button>
        {badge !== null && (
          <span className="absolute bottom-2 left-2 rounded bg-purple-600 px-1.5 py-0.5 text-xs font-medium text-white">{badge}</span>
        )}
      </div>
      <div className="px-2 pb-1.5 pt-1">
        <div className="truncate text-sm font-medium text-gray-900" title={clip.name}>
          {clip.name}
        </div>
        <div className="flex items-center justify-between text-xs">
          <span className={status.tone}>{status.label}</span>
          <span className="text-gray-500">{formatBytes(clip.size)}</span>
        </div>
        <div className="mt-0.5 flex items-center justify-between text-xs">
          <button
            type="button"
            disabled={locked}
            onClick={own(() => onOpenNotes(clip.id))}
            className="text-purple-600 hover:underline disabled:cursor-not-allowed disabled:opacity-50 disabled:no-underline"
          >
            {clip.notes !== "" ? "Notes ✓" : "Notes"}
          </button>
          {status.showSendOriginal && (
            <button
              type="button"
              disabled={locked}
              onClick={own(() => onToggleSendOriginal(clip.id))}
              className="text-amber-700 hover:underline disabled:cursor-not-allowed disabled:opacity-50 disabled:no-underline"
            >
              {clip.sendOriginal ? "Undo send original" : "Send original"}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
