// Pairing codes: eight characters of a 32-letter alphabet without I, L, O
// and U, so that what the user types can be read back without doubt.
import { keyPlatform, type KeyPlatform } from "./keys";

export const PAIRING_CODE_ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
export const PAIRING_CODE_LENGTH = 8;
/** The least time between the starts of two pairing attempts. */
export const PAIR_ATTEMPT_INTERVAL_MS = 400;

const LOOKALIKES: Record<string, string> = { I: "1", L: "1", O: "0" };

/** Upper case, look-alikes mapped to their digits, everything else dropped, at most 8 characters. */
export function normalizePairingCode(text: string): string {
  let code = "";
  for (const raw of text.toUpperCase()) {
    const c = LOOKALIKES[raw] ?? raw;
    if (!PAIRING_CODE_ALPHABET.includes(c)) continue;
    code += c;
    if (code.length === PAIRING_CODE_LENGTH) break;
  }
  return code;
}

/**
 * Gate of the pairing attempts: one at a time, and starts at least
 * PAIR_ATTEMPT_INTERVAL_MS apart. Plain state, so a component keeps it in a
 * ref and a double click never starts two pairings between renders.
 */
export interface AttemptGate {
  running: boolean;
  lastStart: number;
}

export function newAttemptGate(): AttemptGate {
  return { running: false, lastStart: 0 };
}

/** Whether an attempt may start at `now` (milliseconds). */
export function attemptAllowed(gate: AttemptGate, now: number): boolean {
  return !gate.running && now - gate.lastStart >= PAIR_ATTEMPT_INTERVAL_MS;
}

/** Whether a text is a whole pairing code once normalised: eight characters of the alphabet. */
export function isWholePairingCode(text: string): boolean {
  return normalizePairingCode(text).length === PAIRING_CODE_LENGTH;
}

/** The pairing button's text: the device as the user calls it on this platform. */
export function pairButtonText(platform: KeyPlatform = keyPlatform()): string {
  return platform === "mac" ? "Pair this Mac" : "Pair this computer";
}

/** The hint under a short code. */
export const incompleteCodeText = `Enter the full ${PAIRING_CODE_LENGTH}-character code.`;
