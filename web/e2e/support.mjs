// Helpers the end-to-end tests share.
import { execFileSync, spawn } from 'node:child_process';
import { afterEach } from 'node:test';
import { chmodSync, existsSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

/** Why a test file cannot run here (no browser, no player, no ffmpeg), or null. */
export function missingPrerequisite(player, browserPath) {
  if (!existsSync(browserPath)) return `${browserPath} is not installed`;
  if (!existsSync(player)) return `${player} is not built`;
  try {
    execFileSync('ffmpeg', ['-version'], { stdio: 'ignore' });
  } catch {
    return 'ffmpeg is not installed';
  }
  return null;
}

/**
 * How much longer than its stated budget a wait may take: the budgets are
 * what an idle machine needs, and a loaded one (CI on two cores, other jobs
 * beside the tests) can be several times slower. A passing wait returns as
 * soon as its condition holds, so only a failure takes longer to report.
 * Playwright's own waits (a locator's, a navigation's) get the same scale
 * through launchBrowser; a budget a test states for one is `scaled(ms)`.
 */
export const WAIT_SCALE = Math.max(1, Number(process.env.KAVRO_E2E_WAIT_SCALE) || 3);

export const scaled = (ms) => ms * WAIT_SCALE;

/** The Chromium the tests drive (Debian's, unless KAVRO_CHROMIUM names another). */
export const browserPath = process.env.KAVRO_CHROMIUM ?? '/usr/bin/chromium';

const BROWSER_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'];

/**
 * Launches the browser with the switches every test needs (and `extraArgs`);
 * its pages and contexts wait for Playwright's actions as long as a scaled
 * budget (30 s on an idle machine) allows.
 */
export async function launchBrowser(executablePath, extraArgs = []) {
  const browser = await chromium.launch({ executablePath, args: [...BROWSER_ARGS, ...extraArgs] });
  const budget = scaled(30_000);
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (options) => {
    const context = await newContext(options);
    context.setDefaultTimeout(budget);
    context.setDefaultNavigationTimeout(budget);
    return context;
  };
  // browser.newPage makes a context of its own, around Browser.newContext's internals.
  const newPage = browser.newPage.bind(browser);
  browser.newPage = async (options) => {
    const page = await newPage(options);
    page.setDefaultTimeout(budget);
    page.setDefaultNavigationTimeout(budget);
    return page;
  };
  return browser;
}

/** Polls `check` every 100 ms until it gives a truthy value; fails after `ms` (times WAIT_SCALE). */
export async function waitFor(check, ms, what) {
  const end = Date.now() + ms * WAIT_SCALE;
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
export function backendCommand(page, cmd, args = {}, { timeout = 60_000 * WAIT_SCALE } = {}) {
  return page.evaluate(
    ({ cmd, args, timeout }) =>
      new Promise((resolve) => {
        // A reply that never comes fails the command instead of the whole test file.
        setTimeout(() => resolve({ ok: false, error: `no reply to ${cmd} within ${timeout} ms` }), timeout);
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
    { cmd, args, timeout },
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
    // Generous: a player started on a busy machine may take a while.
    const bridge = await waitFor(() => (existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : null), 60_000, 'bridge.json');
    return { proc, bridge, stderr: () => stderr, started: { player, base, env, home, port } };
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

/**
 * Starts a player from `startPlayer` again on empty data and runtime folders,
 * as its first start had them: `p` keeps its identity, its proc, bridge and
 * stderr are replaced in place (a test reading p.bridge.url afterwards gets
 * the new address).
 */
export async function restartClean(p) {
  await stopPlayer(p);
  const { player, base, env, home, port } = p.started;
  for (const dir of ['data', 'runtime']) rmSync(join(base, dir), { recursive: true, force: true });
  Object.assign(p, await startPlayer(player, base, env, { home, port }));
}

/**
 * For a file whose tests share one player: after a test that did not pass,
 * the player `get()` returns is started again on empty folders
 * (restartClean), then `reseed(p)` puts back what the file's set-up gave it,
 * so that the next test starts from a clean player rather than from what the
 * failed one left half done. Call once at the top level of the file.
 */
export function cleanAfterFailure(get, reseed = async () => {}) {
  afterEach(async (t) => {
    const p = get();
    if (t.passed || !p?.started) return;
    await restartClean(p);
    await reseed(p);
  });
}

/**
 * Waits until the page lays out at `width` × `height` (when given) and has
 * drawn two frames since: the condition to measure a layout on after
 * setViewportSize, instead of a pause.
 */
export async function settled(page, width = null, height = null) {
  await page.waitForFunction(
    ({ width, height }) => (width === null || window.innerWidth === width) && (height === null || window.innerHeight === height),
    { width, height },
  );
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
}

/**
 * Waits until the page has drawn `n` more animation frames: the window a
 * test watches for something that must not happen (a draw, a request) is
 * counted in the page's own frames, so a slow machine gets a longer one.
 */
export function frames(page, n) {
  return page.evaluate(
    (n) =>
      new Promise((resolve) => {
        let left = n;
        const step = () => (--left <= 0 ? resolve() : requestAnimationFrame(step));
        requestAnimationFrame(step);
      }),
    n,
  );
}
