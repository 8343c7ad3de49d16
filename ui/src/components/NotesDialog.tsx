// The modal notes editor of one clip; every keystroke writes the clip's notes.
export interface NotesDialogProps {
  name: string;
  notes: string;
  /** The text stays as it is (while a send is prepared). */
  disabled?: boolean;
  onChange: (notes: string) => void;
  onClose: () => void;
}

export function NotesDialog({ name, notes, disabled = false, onChange, onClose }: NotesDialogProps) {
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/40 p-4">
      <div role="dialog" aria-modal="true" aria-label={`Notes for ${name}`} className="w-full max-w-lg rounded-lg bg-white p-5 shadow-xl">
        <h2 className="mb-3 truncate font-semibold text-gray-900">
          Notes for {name}
        </h2>
        <textarea
          rows={4}
          autoFocus
          value={notes}
          disabled={disabled}
          onChange={(e) => onChange(e.target.value)}
          className="w-full rounded-md border border-gray-300 p-2 text-sm focus:border-purple-500 focus:outline-none disabled:cursor-not-allowed disabled:opacity-50"
        />
        <div className="mt-3 flex justify-end">
          <button type="button" onClick={onClose} className="rounded-md bg-purple-600 px-4 py-1.5 text-sm font-medium text-white hover:bg-purple-700">
            Done
          </button>
        </div>
      </div>
    </div>
  );
}
