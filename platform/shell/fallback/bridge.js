// The page's end of the command bridge. One WebSocket carries both commands
// ({id, cmd, args} answered by exactly one {id, ok, value} or
// {id, ok: false, error}) and the back end's events ({event, payload}).
//
// The per-launch secret arrives in the address's fragment (#t=...), which the
// browser never sends to a server; it is kept for this tab only and taken out
// of the address bar so that it does not end up in the history.

const TOKEN_KEY = 'kavro.bridge.token';

function takeToken() {
  const match = /(?:^#|&)t=([0-9a-f]{64})(?:&|$)/.exec(location.hash);
  if (match) {
    sessionStorage.setItem(TOKEN_KEY, match[1]);
    history.replaceState(null, '', location.pathname + location.search);
    return match[1];
  }
  return sessionStorage.getItem(TOKEN_KEY);
}

const token = takeToken();

// True when the page was opened by the player with its secret.
export const hasBridge = token !== null;

let socket = null;
let opening = null;
let nextId = 1;
const pending = new Map();
const listeners = new Map();
let retryDelay = 250;

function dispatchFrame(text) {
  let msg;
  try {
    msg = JSON.parse(text);
  } catch {
    return;
  }
  if (typeof msg.event === 'string') {
    for (const fn of listeners.get(msg.event) ?? []) {
      try {
        fn(msg.payload);
      } catch (e) {
        console.error(e);
      }
    }
    return;
  }
  const call = pending.get(msg.id);
  if (!call) return;
  pending.delete(msg.id);
  if (msg.ok) call.resolve(msg.value);
  else call.reject(msg.error);
}

function open() {
  if (socket) return Promise.resolve(socket);
  if (opening) return opening;
  opening = new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://${location.host}/ipc?token=${token}`);
    ws.onopen = () => {
      socket = ws;
      opening = null;
      retryDelay = 250;
      resolve(ws);
    };
    ws.onmessage = (ev) => {
      if (typeof ev.data === 'string') dispatchFrame(ev.data);
    };
    ws.onclose = () => {
      const wasOpen = socket === ws;
      socket = null;
      opening = null;
      for (const call of pending.values()) call.reject('the connection to the player was lost');
      pending.clear();
      if (!wasOpen) reject('cannot reach the player');
      // Keep listening for events while anyone is subscribed.
      if (listeners.size > 0) {
        setTimeout(() => open().catch(() => {}), retryDelay);
        retryDelay = Math.min(retryDelay * 2, 5000);
      }
    };
  });
  return opening;
}

// Runs one back-end command; rejects with the back end's plain error text.
export async function invokeCommand(cmd, args = {}) {
  if (!hasBridge) throw 'no bridge: open the address the player printed';
  const ws = await open();
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    ws.send(JSON.stringify({ id, cmd, args }));
  });
}

// Calls fn with the payload of every event of that name; resolves to a
// function that stops listening.
export async function listenEvent(name, fn) {
  if (!listeners.has(name)) listeners.set(name, new Set());
  listeners.get(name).add(fn);
  if (hasBridge) await open();
  return () => {
    const set = listeners.get(name);
    if (!set) return;
    set.delete(fn);
    if (set.size === 0) listeners.delete(name);
  };
}
