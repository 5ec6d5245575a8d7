// Helpers the end-to-end tests share.
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';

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

/**
 * Starts `player --headless` on `port` (0: a free one) with its data and
 * runtime folders under `base` ("data", "runtime") and HOME at `home`; `env`
 * adds to (or, with undefined, removes from) the environment. Resolves to
 * { proc, bridge, stderr() } once the player has written bridge.json (a
 * file left by an earlier run on the same folders is removed first); a
 * player that does not get there is killed and its error output reported.
 */
export async function startPlayer(player, base, env = {}, { home = base, port = 0 } = {}) {
  const data = join(base, 'data');
  const runtime = join(base, 'runtime');
  mkdirSync(data, { recursive: true });
  mkdirSync(runtime, { recursive: true });
  chmodSync(runtime, 0o700);
  const fullEnv = { ...process.env, XDG_DATA_HOME: data, XDG_RUNTIME_DIR: runtime, HOME: home, ...env };
  for (const [k, v] of Object.entries(fullEnv)) if (v === undefined) delete fullEnv[k];
  const file = join(runtime, 'kavro-player', 'bridge.json');
  rmSync(file, { force: true });
  const proc = spawn(player, ['--headless', '--port', String(port)], { env: fullEnv, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => (stderr += d));
  try {
    const bridge = await waitFor(() => (existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : null), 20_000, 'bridge.json');
    return { proc, bridge, stderr: () => stderr };
  } catch (e) {
    proc.kill('SIGKILL');
    throw new Error(`${e.message}\n${stderr}`);
  }
}

/** Ends a player from `startPlayer` (or any { proc }): SIGTERM, then SIGKILL after 5 s. */
export async function stopPlayer(p) {
  if (!p?.proc || p.proc.exitCode !== null) return;
  p.proc.kill('SIGTERM');
  await new Promise((r) => {
    const t = setTimeout(() => {
      p.proc.kill('SIGKILL');
      r();
    }, 5000);
    p.proc.once('exit', () => {
      clearTimeout(t);
      r();
    });
  });
}
