// The shoot page's sticky bottom bar: why the footage cannot go yet (or the
// last send's failure), and the "Send footage" button. The send itself runs
// in the page (useSendFootage), which locks its edits while it is prepared.
import type { useSendFootage } from "../hooks/useSendFootage";

export type SendBarProps = ReturnType<typeof useSendFootage>;

export function SendBar({ sending, sendError, blocker, sendFootage }: SendBarProps) {
  return (
    <div
      className="sticky -bottom-6 -mx-6 -mb-6 mt-auto flex items-center justify-between gap-4 border-t border-gray-200 bg-white px-6 py-3"
      data-testid="send-bar"
    >
      <p className={`min-w-0 text-sm ${sendError ? "text-red-600" : "text-gray-600"}`}>{sendError || blocker || "Ready to send"}</p>
      <button
        type="button"
        disabled={sending || blocker !== null}
        onClick={() => void sendFootage()}
        className="shrink-0 rounded-md bg-purple-600 px-4 py-2 text-sm font-medium text-white hover:bg-purple-700 disabled:cursor-not-allowed disabled:opacity-50"
      >
        {sending ? "Sending…" : "Send footage"}
      </button>
    </div>
  );
}
