// The page's one bridge instance and the script interface every front-end
// feature calls: commands, events, and whether the page runs inside the
// application at all.

import {
  BridgeClient,
  CONNECTION_LOST,
  socketUrl,
  takeLaunchParams,
  type EventHandler,
  type LaunchParams,
  type Unlisten,
} from './bridge';
import type { CommandArgs, CommandName, CommandReply, EventName, Events } from './contract';

function readLaunch(): LaunchParams {
  if (typeof window === 'undefined') return { token: null, nativeHost: false };
  let session: Storage | null = null;
  try {
    session = window.sessionStorage;
  } catch {
    session = null;
  }
  return takeLaunchParams(window.location, window.history, session);
}

const launch = readLaunch();

/** True when the page runs inside the application (it holds the bridge secret). */
export const hasBridge: boolean = launch.token !== null;

/** True when a native window draws the menu bar; otherwise the page shows its own menu. */
export const hasNativeMenu: boolean = hasBridge && launch.nativeHost;

const openSocket = (url: string) => new WebSocket(url) as unknown as import('./bridge').SocketLike;
const bridgeUrl =
  launch.token !== null && typeof WebSocket !== 'undefined'
    ? socketUrl(window.location.protocol, window.location.host, launch.token)
    : null;
const connectionHandlers = new Set<(up: boolean) => void>();
const client: BridgeClient | null =
  bridgeUrl !== null
    ? new BridgeClient(bridgeUrl, openSocket, { onConnection: (up) => connectionHandlers.forEach((h) => h(up)) })
    : null;

/**
 * Follows the page's connection to the player: false when it is lost (the
 * player stopped), true when it comes back. Returns the function that stops
 * following.
 */
export function listenConnection(handler: (up: boolean) => void): Unlisten {
  connectionHandlers.add(handler);
  return () => connectionHandlers.delete(handler);
}

/**
 * Sends one back-end command. The arguments are one object with the command's
 * camel-case argument names; the reply has the type the contract gives the
 * command; a failure rejects with the back end's plain error text.
 */
export function invokeCommand<K extends CommandName>(cmd: K, args?: CommandArgs<K>): Promise<CommandReply<K>>;
/** The same with the caller's own view of the reply. */
export function invokeCommand<T, K extends CommandName = CommandName>(cmd: K, args?: CommandArgs<K>): Promise<T>;
export function invokeCommand(cmd: CommandName, args?: CommandArgs<CommandName>): Promise<unknown> {
  if (!client) return Promise.reject(`${CONNECTION_LOST}: not running inside the application`);
  return client.invoke<unknown>(cmd, (args ?? {}) as Record<string, unknown>);
}

/** The type of `invokeCommand`, for controllers that take it as a dependency. */
export type InvokeCommand = typeof invokeCommand;

/** A command in flight on a connection of its own. */
export interface AsideCall<T> {
  reply: Promise<T>;
  /** Drops the command and whatever of its reply has not arrived (the reply then rejects). */
  cancel(): void;
}

/**
 * Sends one command whose reply is large (a whole library's tracks) on a
 * connection of its own. Replies on one connection come one after another,
 * so on the page's connection every reply the user waits for meanwhile, such
 * as the next view's, would wait for the tens of MB to arrive first.
 */
export function invokeAside<T = unknown, K extends CommandName = CommandName>(cmd: K, args?: CommandArgs<K>): AsideCall<T> {
  if (bridgeUrl === null) return { reply: invokeCommand<T, K>(cmd, args), cancel: () => {} };
  const aside = new BridgeClient(bridgeUrl, openSocket);
  const reply = aside.invoke<T>(cmd, (args ?? {}) as Record<string, unknown>);
  const close = () => aside.close();
  reply.then(close, close);
  return { reply, cancel: close };
}

/** The type of `invokeAside`, for controllers that take it as a dependency. */
export type InvokeAside = typeof invokeAside;

/** Subscribes to a back-end event; resolves to the function that unsubscribes. */
export function listenEvent<K extends EventName>(name: K, handler: EventHandler<Events[K]>): Promise<Unlisten>;
/**
 * The same with the caller's own view of the payload; the name is still one
 * the back end sends or one of the page's own events (menu items, dropped
 * files), delivered by `emitLocalEvent`.
 */
export function listenEvent<T = unknown>(name: EventName | PageEventName, handler: EventHandler<T>): Promise<Unlisten>;
export function listenEvent(name: string, handler: EventHandler<unknown>): Promise<Unlisten> {
  if (!client) return Promise.resolve(() => {});
  return Promise.resolve(client.listen(name, handler));
}

/** Events the page raises itself; the back end's own events are in `Events`. */
export type PageEventName = `kavro://${string}`;

/** Delivers an event as if the back end had sent it (used by the in-page menu). */
export function emitLocalEvent(name: string, payload: unknown = null): void {
  client?.emitLocal(name, payload);
}
