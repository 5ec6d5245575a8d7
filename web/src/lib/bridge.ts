// The command bridge: one WebSocket to the back end that carries commands
// ({id, cmd, args} → exactly one {id, ok, value} or {id, ok:false, error})
// and events ({event, payload}, broadcast to every page).
//
// The page learns the per-launch secret from the URL fragment "#t=TOKEN",
// keeps it for reloads of the same tab and removes it from the visible
// address. Without a secret the page runs outside the application: it sends
// no command and subscribes to nothing (`hasBridge` false).

export type Unlisten = () => void;
export type EventHandler<T = unknown> = (payload: T) => void;

/** The part of a WebSocket the client uses; tests pass a fake. */
export interface SocketLike {
  readonly readyState: number;
  send(data: string): void;
  close(): void;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
}

export type SocketFactory = (url: string) => SocketLike;

const OPEN = 1;

export const CONNECTION_LOST = 'the connection to the player was lost';

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: string) => void;
}

export interface BridgeClientOptions {
  /**
   * Delay before the first reconnect after the socket closed, in ms; each
   * failed attempt doubles it up to `maxReconnectDelayMs`, an open socket
   * starts it over.
   */
  reconnectDelayMs?: number;
  maxReconnectDelayMs?: number;
  setTimer?: (fn: () => void, ms: number) => unknown;
  /**
   * Told when a connection that was open closes (false) and when one opens
   * again after that (true); a failed attempt while down tells nothing.
   */
  onConnection?: (up: boolean) => void;
}

export class BridgeClient {
  private socket: SocketLike | null = null;
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();
  private readonly outbox: string[] = [];
  private readonly handlers = new Map<string, Set<EventHandler>>();
  private reconnectScheduled = false;
  private closed = false;
  private readonly reconnectDelayMs: number;
  private readonly maxReconnectDelayMs: number;
  private nextDelayMs: number;
  private readonly setTimer: (fn: () => void, ms: number) => unknown;
  private readonly onConnection: (up: boolean) => void;
  /** Whether a socket has opened and not closed since. */
  private up = false;
  private wasUp = false;

  constructor(
    private readonly url: string,
    private readonly factory: SocketFactory,
    options: BridgeClientOptions = {},
  ) {
    this.reconnectDelayMs = options.reconnectDelayMs ?? 1000;
    this.maxReconnectDelayMs = Math.max(this.reconnectDelayMs, options.maxReconnectDelayMs ?? 30_000);
    this.nextDelayMs = this.reconnectDelayMs;
    this.setTimer = options.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
    this.onConnection = options.onConnection ?? (() => {});
  }

  /** Opens the socket unless it is already open or opening. */
  connect(): void {
    if (this.closed || this.socket) return;
    let socket: SocketLike;
    try {
      socket = this.factory(this.url);
    } catch (e) {
      this.failAll(`${CONNECTION_LOST}: ${String(e)}`);
      this.scheduleReconnect();
      return;
    }
    this.socket = socket;
    socket.onopen = () => {
      if (this.socket !== socket) return;
      this.up = true;
      this.nextDelayMs = this.reconnectDelayMs;
      if (this.wasUp) this.onConnection(true);
      this.wasUp = true;
      this.flush();
    };
    socket.onmessage = (ev) => this.receive(ev.data);
    socket.onerror = () => {
      /* the close that follows does the work */
    };
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.failAll(CONNECTION_LOST);
      if (this.up) {
        this.up = false;
        this.onConnection(false);
      }
      this.scheduleReconnect();
    };
  }

  /**
   * Sends one command; the promise rejects with the back end's plain error
   * text. While the player is away (a reconnect is waiting for its turn) it
   * fails at once: a poll must not open a socket of its own each time.
   */
  invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    if (this.closed || this.reconnectScheduled) return Promise.reject(CONNECTION_LOST);
    const id = this.nextId++;
    const frame = JSON.stringify({ id, cmd, args });
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
      this.outbox.push(frame);
      this.connect();
      this.flush();
    });
  }

  /** Subscribes to an event; the returned function unsubscribes this handler only. */
  listen<T = unknown>(event: string, handler: EventHandler<T>): Unlisten {
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    // Wrap so that subscribing the same function twice gives two independent subscriptions.
    const entry: EventHandler = (p) => handler(p as T);
    set.add(entry);
    // While the player is away the waiting reconnect brings the events too.
    if (!this.reconnectScheduled) this.connect();
    return () => {
      const current = this.handlers.get(event);
      if (!current) return;
      current.delete(entry);
      if (current.size === 0) this.handlers.delete(event);
    };
  }

  /** Delivers an event to this page's own subscribers (the in-page menu uses it). */
  emitLocal(event: string, payload: unknown = null): void {
    this.dispatch(event, payload);
  }

  /** Closes for good: pending commands fail, nothing reconnects. */
  close(): void {
    this.closed = true;
    const socket = this.socket;
    this.socket = null;
    this.outbox.length = 0;
    this.failAll(CONNECTION_LOST);
    socket?.close();
  }

  private flush(): void {
    const socket = this.socket;
    if (!socket || socket.readyState !== OPEN) return;
    while (this.outbox.length) {
      const frame = this.outbox.shift()!;
      try {
        socket.send(frame);
      } catch {
        this.outbox.unshift(frame);
        return;
      }
    }
  }

  private receive(data: unknown): void {
    if (typeof data !== 'string') return;
    let msg: unknown;
    try {
      msg = JSON.parse(data);
    } catch {
      return;
    }
    if (!msg || typeof msg !== 'object') return;
    const m = msg as Record<string, unknown>;
    if (typeof m.event === 'string') {
      this.dispatch(m.event, m.payload ?? null);
      return;
    }
    if (typeof m.id !== 'number') return;
    const waiting = this.pending.get(m.id);
    if (!waiting) return;
    this.pending.delete(m.id);
    if (m.ok === true) waiting.resolve(m.value ?? null);
    else waiting.reject(errorText(m.error));
  }

  private dispatch(event: string, payload: unknown): void {
    const set = this.handlers.get(event);
    if (!set) return;
    for (const handler of [...set]) {
      try {
        handler(payload);
      } catch (e) {
        console.error(`handler of ${event} failed:`, e);
      }
    }
  }

  private failAll(text: string): void {
    const waiting = [...this.pending.values()];
    this.pending.clear();
    // Frames not yet sent belong to the commands just failed.
    this.outbox.length = 0;
    for (const p of waiting) p.reject(text);
  }

  private scheduleReconnect(): void {
    if (this.closed || this.reconnectScheduled || this.handlers.size === 0) return;
    this.reconnectScheduled = true;
    const delay = this.nextDelayMs;
    this.nextDelayMs = Math.min(delay * 2, this.maxReconnectDelayMs);
    this.setTimer(() => {
      this.reconnectScheduled = false;
      this.connect();
    }, delay);
  }
}

function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error == null) return 'unknown error';
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

// ---------------------------------------------------------------------------
// Secret hand-over

export const TOKEN_STORAGE_KEY = 'kavro-bridge-token';

export interface LaunchParams {
  token: string | null;
  /** True when a native window hosts the page and owns the menu bar. */
  nativeHost: boolean;
}

interface LocationLike {
  hash: string;
  pathname: string;
  search: string;
}
interface HistoryLike {
  replaceState(data: unknown, unused: string, url?: string): void;
}
interface SessionLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

/**
 * Reads "#t=TOKEN" (and the optional "n=1" of a native host) from the
 * fragment, remembers the token for reloads of this tab and strips the
 * fragment from the visible address so it is neither shown nor bookmarked.
 */
export function takeLaunchParams(
  location: LocationLike,
  history: HistoryLike | null,
  session: SessionLike | null,
): LaunchParams {
  const fragment = location.hash.startsWith('#') ? location.hash.slice(1) : location.hash;
  const params = new URLSearchParams(fragment);
  let token = params.get('t');
  const nativeHost = params.get('n') === '1';
  if (token) {
    try {
      session?.setItem(TOKEN_STORAGE_KEY, token);
      if (nativeHost) session?.setItem(TOKEN_STORAGE_KEY + '-native', '1');
    } catch {
      /* storage may be unavailable; the token still works for this load */
    }
    try {
      history?.replaceState(null, '', location.pathname + location.search);
    } catch {
      /* keep going with the fragment visible */
    }
    return { token, nativeHost };
  }
  try {
    token = session?.getItem(TOKEN_STORAGE_KEY) ?? null;
    const native = session?.getItem(TOKEN_STORAGE_KEY + '-native') === '1';
    return { token: token || null, nativeHost: native };
  } catch {
    return { token: null, nativeHost: false };
  }
}

export function socketUrl(protocol: string, host: string, token: string): string {
  const scheme = protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${host}/ipc?token=${encodeURIComponent(token)}`;
}
