// Pairing: the eight-character code from the producer, typed or handed over
// by a link. A code from a link only fills the field; pairing always waits
// for the user's click (or Return). Above the field the screen says why it is
// shown when the user did not sign out: the service ended the pairing, or the
// stored pairing could not be read (with a way to read it again). While the
// stored pairing could not be read, nothing pairs: a pairing made then might
// not be stored, and its code would be spent. The field keeps its code
// (typed, or from a link) until the store has been read again.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { Navigate } from "react-router-dom";
import { brand } from "../lib/brand";
import { errorMessage } from "../lib/errors";
import {
  attemptAllowed,
  incompleteCodeText,
  newAttemptGate,
  normalizePairingCode,
  pairButtonText,
  PAIRING_CODE_LENGTH,
} from "../lib/pairingCode";
import { PAIRING_ENDED_TEXT, restoreFailedText, useAuth } from "../state/auth";

export function PairPage() {
  const { user, loading, pairWithCode, pendingCode, consumePendingCode, pairingEnded, restoreError, retryRestore } =
    useAuth();
  const [code, setCode] = useState("");
  const [error, setError] = useState("");
  const [submitting, setSubmitting] = useState(false);
  // In a ref, not state: a second click before the next render must see the first.
  const gate = useRef(newAttemptGate());

  useEffect(() => {
    if (pendingCode === null) return;
    consumePendingCode();
    const shown = normalizePairingCode(pendingCode);
    setCode(shown);
    setError(shown.length === PAIRING_CODE_LENGTH ? "" : incompleteCodeText);
  }, [pendingCode, consumePendingCode]);

  const storeUnread = restoreError !== null;

  async function attempt(value: string) {
    const now = Date.now();
    if (storeUnread || !attemptAllowed(gate.current, now)) return;
    if (value.length !== PAIRING_CODE_LENGTH) {
      setError(incompleteCodeText);
      return;
    }
    gate.current.running = true;
    gate.current.lastStart = now;
    setSubmitting(true);
    setError("");
    try {
      await pairWithCode(value);
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      gate.current.running = false;
      setSubmitting(false);
    }
  }

  function onSubmit(e: FormEvent) {
    e.preventDefault();
    void attempt(code);
  }

  if (loading) return null;
  if (user) return <Navigate to="/shoots" replace />;

  return (
    <div className="flex min-h-screen items-center justify-center bg-gray-50 p-6">
      <div className="w-full max-w-sm rounded-xl bg-white p-8 shadow-lg">
        <h1 className="text-center text-3xl font-bold text-purple-600">{brand.company}</h1>
        <p className="mt-1 text-center text-sm text-gray-500">{brand.shortName}</p>
        {restoreError !== null && (
          <div role="alert" className="mt-6 rounded-md border border-amber-300 bg-amber-50 p-3 text-sm text-amber-900">
            <p className="break-words">{restoreFailedText(restoreError)}</p>
            <button type="button" className="btn btn-secondary mt-3" onClick={retryRestore}>
              Try Again
            </button>
          </div>
        )}
        {pairingEnded && (
          <p role="status" className="mt-6 rounded-md border border-amber-300 bg-amber-50 p-3 text-sm text-amber-900">
            {PAIRING_ENDED_TEXT}
          </p>
        )}
        <form className="mt-8" onSubmit={onSubmit}>
          <label htmlFor="pairing-code" className="block text-sm font-medium text-gray-700">
            Pairing code
          </label>
          <input
            id="pairing-code"
            className="input mt-2 w-full text-center font-mono text-2xl tracking-widest disabled:cursor-not-allowed disabled:bg-gray-100 disabled:text-gray-500"
            value={code}
            placeholder="XXXXXXXX"
            autoFocus
            autoCapitalize="characters"
            autoCorrect="off"
            autoComplete="off"
            spellCheck={false}
            disabled={storeUnread}
            onChange={(e) => {
              setError("");
              setCode(normalizePairingCode(e.target.value));
            }}
          />
          <p className="mt-2 text-xs text-gray-500">
            Enter the {PAIRING_CODE_LENGTH}-character code from your producer. Don't have one? Contact your producer.
          </p>
          {error && <p className="mt-3 text-sm text-red-600">{error}</p>}
          <button
            type="submit"
            className="btn btn-primary mt-6 w-full disabled:cursor-not-allowed disabled:opacity-50"
            disabled={storeUnread || submitting || code.length !== PAIRING_CODE_LENGTH}
          >
            {submitting ? "Pairing..." : pairButtonText()}
          </button>
        </form>
      </div>
    </div>
  );
}
