// The page's only door to native code. Everything the page asks of the
// application — its commands, its events, the service over HTTP, dialogs,
// notifications, the updater and restarting — goes through this module,
// over the bridge the native shell injects as window.__OSTREL__.
//
// Page → native: JSON text {id, cmd, args}. Native → page: {kind: "reply",
// id, ok | err}, {kind: "event", event, payload} or {kind: "channel",
// channel, payload}. A rejected call rejects with the native error text
// itself (a string), as the command table words it.
//
// The service's API base is not a setting of the page: the shell hands the
// page the one compiled into the application (the CMake cache variable
// OSTREL_API_BASE, which the backend uses too) as window.__OSTREL__.apiBase,
// and apiBase() reads it. So the page and the backend can never disagree,
// and no page build carries a base of its own.

export type Incoming =
  | { kind: "reply"; id: number; ok?: unknown; err?: string }
  | { kind: "event"; event: string; payload: unknown }
  | { kind: "channel"; channel: number; payload: unknown };

export interface NativeBridge {
  /** The service's API base compiled into the application (no trailing slash). */
  readonly apiBase: string;
  post(text: string): void;
  /** Adds a receiver of every message from native code. */
  receive(handler: (message: Incoming) => void): void;
}

declare global {
  interface Window {
    __OSTREL__?: NativeBridge;
  }
}

export type UnlistenFn = () => void;
export interface ShellEvent<T> {
  event: string;
  payload: T;
}

let nextId = 1;
let attached: NativeBridge | null = null;
const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
const listeners = new Map<string, Map<number, (e: ShellEvent<unknown>) => void>>();
const channels = new Map<number, (payload: unknown) => void>();

function onMessage(message: Incoming): void {
  if (message.kind === "reply") {
    const call = pending.get(message.id);
    if (!call) return;
    pending.delete(message.id);
    if (message.err !== undefined) call.reject(message.err);
    else call.resolve(message.ok ?? null);
  } else if (message.kind === "event") {
    const handlers = listeners.get(message.event);
    if (!handlers) return;
    for (const handler of [...handlers.values()]) handler({ event: message.event, payload: message.payload });
  } else if (message.kind === "channel") {
    channels.get(message.channel)?.(message.payload);
  }
}

function bridge(): NativeBridge {
  const native = window.__OSTREL__;
  if (!native) throw new Error("the native shell is not available");
  if (attached !== native) {
    attached = native;
    native.receive(onMessage);
  }
  return native;
}

/** Calls a backend command or shell operation by name with one argument object. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  let native: NativeBridge;
  try {
    native = bridge();
  } catch (e) {
    return Promise.reject(e);
  }
  const id = nextId++;
  return new Promise<T>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
    native.post(JSON.stringify({ id, cmd, args }));
  });
}

/** Subscribes to a backend event; the handler is in place before the shell hears of it. */
export async function listen<T>(event: string, handler: (e: ShellEvent<T>) => void): Promise<UnlistenFn> {
  const local = nextId++;
  let handlers = listeners.get(event);
  if (!handlers) listeners.set(event, (handlers = new Map()));
  handlers.set(local, handler as (e: ShellEvent<unknown>) => void);
  let nativeId: number;
  try {
    nativeId = await invoke<number>("shell.event.listen", { event });
  } catch (e) {
    handlers.delete(local);
    throw e;
  }
  return () => {
    const current = listeners.get(event);
    current?.delete(local);
    if (current && current.size === 0) listeners.delete(event);
    void invoke("shell.event.unlisten", { event, id: nativeId }).catch(() => undefined);
  };
}

/** The service's API base URL of this build, the same one the backend uses. */
export function apiBase(): string {
  return bridge().apiBase;
}

export function appVersion(): Promise<string> {
  return invoke<string>("shell.app.version");
}

// ---- HTTP, limited by the shell to the service's API bases

export interface FetchInit {
  method?: string;
  headers?: Record<string, string>;
  body?: string;
}

/**
 * The response's headers, read like the web's Headers (names in any case,
 * repeated names joined with ", "), but holding any text: a header that the
 * web's Headers would refuse (a character above U+00FF, a name that is not
 * a token) is kept instead of failing the whole answer.
 */
export class ResponseHeaders {
  private readonly list: readonly (readonly [string, string])[];

  constructor(list: readonly (readonly [string, string])[]) {
    this.list = list;
  }

  get(name: string): string | null {
    const wanted = name.toLowerCase();
    const values = this.list.filter(([n]) => n.toLowerCase() === wanted).map(([, v]) => v);
    return values.length > 0 ? values.join(", ") : null;
  }

  has(name: string): boolean {
    return this.get(name) !== null;
  }

  /** Every header as it arrived, in order. */
  entries(): [string, string][] {
    return this.list.map(([n, v]) => [n, v]);
  }
}

export interface ShellResponse {
  status: number;
  /** The reason phrase exactly as it arrived; empty when there was none. */
  statusText: string;
  ok: boolean;
  headers: ResponseHeaders;
  text(): Promise<string>;
  json<T = unknown>(): Promise<T>;
}

interface FetchAnswer {
  status: number;
  statusText?: string;
  headers?: unknown;
  body?: string;
}

/**
 * One request to the service through the shell, limited to the API bases.
 * A request that receives nothing for 60 s rejects with the shell's text.
 */
export async function fetch(url: string, init: FetchInit = {}): Promise<ShellResponse> {
  const answer = await invoke<FetchAnswer>("shell.http.fetch", {
    method: init.method ?? "GET",
    url,
    headers: Object.entries(init.headers ?? {}),
    body: init.body ?? null,
  });
  const pairs: [string, string][] = [];
  if (Array.isArray(answer.headers)) {
    for (const h of answer.headers as unknown[]) {
      if (Array.isArray(h) && h.length === 2 && typeof h[0] === "string" && typeof h[1] === "string") {
        pairs.push([h[0], h[1]]);
      }
    }
  }
  const body = answer.body ?? "";
  return {
    status: answer.status,
    statusText: answer.statusText ?? "",
    ok: answer.status >= 200 && answer.status <= 299,
    headers: new ResponseHeaders(pairs),
    text: async () => body,
    json: async <T,>() => JSON.parse(body) as T,
  };
}

// ---- dialogs

export interface MessageOptions {
  title?: string;
  kind?: "info" | "warning" | "error";
  /** A second, smaller line under the message. */
  detail?: string;
}
export interface DialogFilter {
  name: string;
  extensions: string[];
}
export interface OpenOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
  filters?: DialogFilter[];
}
export interface SaveOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export const dialog = {
  message: (message: string, options: MessageOptions = {}) =>
    invoke<null>("shell.dialog.message", { message, ...options }),
  ask: (message: string, options: MessageOptions = {}) => invoke<boolean>("shell.dialog.ask", { message, ...options }),
  open: (options: OpenOptions = {}) => invoke<string | string[] | null>("shell.dialog.open", { ...options }),
  save: (options: SaveOptions = {}) => invoke<string | null>("shell.dialog.save", { ...options }),
};

// ---- notifications

export const notification = {
  isPermissionGranted: () => invoke<boolean>("shell.notification.is_permission_granted"),
  requestPermission: () => invoke<"granted" | "denied" | "default">("shell.notification.request_permission"),
  send: (options: { title: string; body?: string }) => invoke<null>("shell.notification.notify", { ...options }),
};

// ---- updater and process

export interface Update {
  available: boolean;
  version: string;
  body: string;
  currentVersion: string;
  date: string | null;
  /** With `available` false: `version` is installed and waits for the restart. */
  restartPending?: boolean;
}

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data: Record<string, never> };

export const updater = {
  check: () => invoke<Update | null>("shell.updater.check"),
  downloadAndInstall: async (update: Update, onEvent: (e: DownloadEvent) => void = () => undefined) => {
    const channel = nextId++;
    channels.set(channel, (payload) => onEvent(payload as DownloadEvent));
    try {
      await invoke<null>("shell.updater.download_and_install", { version: update.version, channel });
    } finally {
      channels.delete(channel);
    }
  },
};

export function restart(): Promise<void> {
  // The new process image replaces this page without unloading it: the page
  // hears that it goes away, as on a reload, so what waits to be written (a
  // draft within its autosave pause) is sent before the restart is asked for.
  window.dispatchEvent(new Event("pagehide"));
  return invoke<null>("shell.process.restart").then(() => undefined);
}

/** The URL under which the page may show a local file of the app-data folder. */
export function assetUrl(path: string): string {
  return "asset://localhost" + path.split("/").map(encodeURIComponent).join("/");
}
