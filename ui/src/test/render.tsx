// Rendering helpers of the component tests: the fake shell with the backend
// commands a page needs at start, a memory router, and the shared providers.
import { render } from "@testing-library/react";
import type { ReactNode } from "react";
import { MemoryRouter, useLocation } from "react-router-dom";
import type { FakeShell } from "../shell.fake";
import { installFakeShell } from "../shell.fake";
import { AuthProvider } from "../state/auth";
import { TranscodeQueueProvider } from "../state/transcodeQueue";
import type { PairContractor, SessionInfo } from "../lib/records";

export const DANA: PairContractor = { id: "c1", name: "Dana Field", email: "dana@example.test", is_contractor: true };

export const SIGNED_IN: SessionInfo = { access_token: "tok-1", user_data: JSON.stringify(DANA), paired: true };
export const SIGNED_OUT: SessionInfo = { access_token: null, user_data: null, paired: false };

/** A fake shell whose backend restores `session`, passes the self-check and has nothing to resume. */
export function fakeBackend(session: SessionInfo = SIGNED_OUT): FakeShell {
  const shell = installFakeShell();
  shell.handle("session_restore", () => session);
  shell.handle("ffmpeg_selfcheck", () => ({ ok: true, ffmpeg_path: "/app/ffmpeg", ffprobe_path: "/app/ffprobe" }));
  shell.handle("resume_on_launch", () => null);
  shell.handle("get_send_state", () => null);
  shell.handle("cancel_send", () => null);
  shell.handle("logout", () => null);
  return shell;
}

/** Shows the current path, for tests to read where the page went. */
export function Location() {
  const location = useLocation();
  return <div data-testid="location">{location.pathname}</div>;
}

export function renderWithProviders(ui: ReactNode, path = "/") {
  return render(
    <MemoryRouter initialEntries={[path]}>
      <AuthProvider>
        <TranscodeQueueProvider>
          {ui}
          <Location />
        </TranscodeQueueProvider>
      </AuthProvider>
    </MemoryRouter>,
  );
}

/** Lets queued promise work (fake shell replies, effects) run. */
export async function settle(rounds = 5) {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setTimeout(r, 0));
}

export const calledCommands = (shell: FakeShell) =>
  shell.calls.map((c) => c.cmd).filter((c) => !c.startsWith("shell.event."));

/** The whole page (App with its providers) at `path`. */
export async function renderApp(path = "/") {
  const { default: App } = await import("../App");
  return render(
    <MemoryRouter initialEntries={[path]}>
      <App />
      <Location />
    </MemoryRouter>,
  );
}
