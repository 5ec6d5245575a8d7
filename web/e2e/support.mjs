// Helpers the end-to-end tests share.

/** Polls `check` every 100 ms until it gives a truthy value; fails after `ms`. */
export async function waitFor(check, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/**
 * Sends one command over a second bridge connection of the page (the page's
 * own secret), for what no part of the page shows yet.
 */
export function backendCommand(page, cmd, args = {}) {
  return page.evaluate(
    ({ cmd, args }) =>
      new Promise((resolve) => {
        const token = sessionStorage.getItem('kavro-bridge-token');
        const ws = new WebSocket(`ws://${location.host}/ipc?token=${encodeURIComponent(token)}`);
        ws.onopen = () => ws.send(JSON.stringify({ id: 1, cmd, args }));
        ws.onmessage = (ev) => {
          const m = JSON.parse(ev.data);
          if (m.id !== 1) return;
          ws.close();
          resolve(m);
        };
        ws.onerror = () => resolve({ ok: false, error: 'socket error' });
      }),
    { cmd, args },
  );
}
