// One purple panel per suggested multi-angle interview, with its clips and
// the two answers.
import { cameraText, type MultiAngleGroup } from "../lib/multiAngle";
import { assetUrl } from "../shell";

export interface MultiAngleSuggestionsProps {
  groups: MultiAngleGroup[];
  /** Both answers are off while a send is prepared. */
  disabled?: boolean;
  onAccept: (group: MultiAngleGroup) => void;
  onDismiss: (id: string) => void;
}

export function MultiAngleSuggestions({ groups, disabled = false, onAccept, onDismiss }: MultiAngleSuggestionsProps) {
  if (groups.length === 0) return null;
  return (
    <div className="space-y-3">
      {groups.map((group) => (
        <section key={group.id} className="rounded-lg border border-purple-200 bg-purple-50 p-4">
          <h3 className="font-semibold text-purple-800">Multi-angle interview detected</h3>
          <p className="text-sm text-purple-700">
            {group.files.length} clips from {group.cameras.length} cameras, recorded around {group.recordingDate}
          </p>
          <div className="mt-3 flex gap-3 overflow-x-auto pb-1">
            {group.files.map((clip) => (
              <div key={clip.id} className="w-40 shrink-0">
                <div className="aspect-video overflow-hidden rounded bg-purple-100">
                  {clip.thumbnailPath ? (
                    <img src={assetUrl(clip.thumbnailPath)} alt="" loading="lazy" className="h-full w-full object-cover" />
                  ) : (
                    <div className="flex h-full items-center justify-center text-xs text-purple-500">No preview</div>
                  )}
                </div>
                <div className="truncate text-xs font-medium text-gray-900" title={clip.name}>
                  {clip.name}
                </div>
                <div className="truncate text-xs text-gray-500">{cameraText(clip)}</div>
              </div>
            ))}
          </div>
          <div className="mt-3 flex gap-2">
            <button
              type="button"
              disabled={disabled}
              onClick={() => onAccept(group)}
              className="rounded-md bg-purple-600 px-3 py-1.5 text-sm font-medium text-white hover:bg-purple-700 disabled:cursor-not-allowed disabled:opacity-50"
            >
              Create Interview Group
            </button>
            <button
              type="button"
              disabled={disabled}
              onClick={() => onDismiss(group.id)}
              className="rounded-md border border-purple-200 bg-white px-3 py-1.5 text-sm text-purple-700 hover:bg-purple-100 disabled:cursor-not-allowed disabled:opacity-50"
            >
              Dismiss
            </button>
          </div>
        </section>
      ))}
    </div>
  );
}
