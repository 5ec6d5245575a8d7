// Start-up of the whole player with a large library, as a listener meets it:
//
//   node bench/startup.mjs [tracks] [runs] [--browser|--window]
//       (default 100000 tracks, 5 runs, both ways)
//
// Seeds a library (build/bench/bench_seed_library) once, then measures two
// ways of starting, each run a fresh player process on the same database
// with a virtual audio device, the clock started just before the spawn:
//
// In the browser (--headless, the page in Chromium):
//   bridge  - its bridge.json written (the command bridge listens),
//   drawn   - the page's sidebar and the home view's title drawn,
//   page    - the page usable: drawn, and the page's start-up commands
//             answered up to the last of them ("watch_catchup").
// Chromium is started before the clock (a desktop's browser is running
// already); every run gets a fresh browser context holding the page's local
// storage from the run before, and the player serves on the same port each
// time, as for a listener who has opened the player before (the first run is
// a first start).
//
// In its own window on a virtual X display (Xvfb; skipped without Xvfb or
// ffmpeg's X11 capture):
//   bridge  - as above,
//   painted - the window's sidebar painted, seen in a 60 frames/s capture of
//             the screen (so within about 17 ms).
//
// After the last browser run the player is left idle for a while and its
// resident memory is read (/proc/PID/status VmRSS), with the page still open
// and once more after it closed. Prints each run, the medians and the load
// average of the machine while it ran.
//
// With KAVRO_STARTUP_TRACE=1 in the environment the player writes its
// start-up marks (src/common/startup_trace.hpp) and each window run prints
// them, in milliseconds after the spawn, beside the moment it was painted.
// Goals: page usable and window painted <= 1.5 s at 100k tracks; idle RSS <= 60 MB.
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, chmodSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { createServer } from 'node:net';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { stopPlayer } from '../e2e/support.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const build = resolve(here, '..', '..', 'build');
const player = process.env.KAVRO_PLAYER ?? join(build, 'kavro-player');
const seeder = join(build, 'bench', 'bench_seed_library');
const browserPath = process.env.KAVRO_CHROMIUM ?? '/usr/bin/chromium';
const positional = process.argv.slice(2).filter((a) => !a.startsWith('--'));
const only = process.argv.includes('--browser') ? 'browser' : process.argv.includes('--window') ? 'window' : null;
const tracks = Number(positional[0]) > 0 ? Number(positional[0]) : 100000;
const runs = Number(positional[1]) > 0 ? Number(positional[1]) : 5;
const GOAL_MS = 1500;
const GOAL_RSS_MB = 60;
const IDLE_MS = 8000;

const tracing = Boolean(process.env.KAVRO_STARTUP_TRACE);
const monotonicMs = () => Number(process.hrtime.bigint()) / 1e6;

/** Collects the player's start-up marks from its standard error. */
function collectMarks(proc) {
  const marks = [];
  let text = '';
  proc.stderr?.on('data', (d) => {
    text += d;
    let nl;
    while ((nl = text.indexOf('\n')) >= 0) {
      const m = /^\[startup\] ([\d.]+) (.*)$/.exec(text.slice(0, nl));
      if (m) marks.push({ at: Number(m[1]), what: m[2] });
      text = text.slice(nl + 1);
    }
  });
  return marks;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

for (const [what, path] of [['the player', player], ['the seeder', seeder], ['Chromium', browserPath]]) {
  if (!existsSync(path)) {
    console.error(`${what} is missing: ${path}`);
    process.exit(2);
  }
}

const root = mkdtempSync(join(tmpdir(), 'kavro-bench-startup-'));
const data = join(root, 'data');
mkdirSync(data, { recursive: true });
execFileSync(seeder, [data, String(tracks)], { stdio: 'ignore' });

const browser = await chromium.launch({
  executablePath: browserPath,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
});

let storageState;
const port = await freePort();

function freePort() {
  return new Promise((resolvePromise, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port: p } = server.address();
      server.close(() => resolvePromise(p));
    });
  });
}

async function browserRun(n, { idleRss = false } = {}) {
  const runtime = join(root, `runtime-${n}`);
  mkdirSync(runtime);
  chmodSync(runtime, 0o700);
  const context = await browser.newContext({ viewport: { width: 1280, height: 820 }, storageState });
  const page = await context.newPage();
  let lastAnswered = false;
  let catchupId = null;
  page.on('websocket', (ws) => {
    ws.on('framesent', (f) => {
      try {
        const m = JSON.parse(String(f.payload));
        if (m?.cmd === 'watch_catchup') catchupId = m.id;
      } catch {
        /* not a command */
      }
    });
    ws.on('framereceived', (f) => {
      try {
        const m = JSON.parse(String(f.payload));
        if (catchupId !== null && m?.id === catchupId) lastAnswered = true;
      } catch {
        /* not JSON */
      }
    });
  });

  const t0 = performance.now();
  const proc = spawn(player, ['--headless', '--port', String(port)], {
    env: { ...process.env, XDG_DATA_HOME: data, XDG_RUNTIME_DIR: runtime, HOME: root, KAVRO_AUDIO: 'virtual' },
    stdio: ['ignore', 'ignore', 'ignore'],
  });
  const bridge = await waitForBridge(proc, runtime, t0);
  const tBridge = performance.now() - t0;
  await page.goto(bridge.url);
  await page.locator('.sidebar-entry[data-view="home"]').waitFor({ timeout: 30_000 });
  await page.locator('.content-title').waitFor({ timeout: 30_000 });
  const tDrawn = performance.now() - t0;
  while (!lastAnswered) {
    if (performance.now() - t0 > 60_000) throw new Error('the start-up commands were not answered in 60 s');
    await sleep(5);
  }
  const tPage = performance.now() - t0;
  storageState = await context.storageState();
  let rss = null;
  if (idleRss) {
    await sleep(IDLE_MS);
    const withPage = residentMb(proc.pid);
    await context.close();
    await sleep(IDLE_MS / 2);
    rss = { withPage, alone: residentMb(proc.pid) };
  } else {
    await context.close();
  }
  await stopPlayer({ proc });
  return { bridge: tBridge, drawn: tDrawn, page: tPage, rss };
}

function residentMb(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) / 1024 : NaN;
}

async function waitForBridge(proc, runtime, t0) {
  const file = join(runtime, 'kavro-player', 'bridge.json');
  for (;;) {
    if (proc.exitCode !== null) throw new Error(`the player ended with ${proc.exitCode}`);
    if (performance.now() - t0 > 30_000) throw new Error('no bridge.json after 30 s');
    try {
      if (existsSync(file)) return JSON.parse(readFileSync(file, 'utf8'));
    } catch {
      // being written
    }
    await sleep(5);
  }
}

// ---- the native window on Xvfb ----

const SCREEN = { width: 1400, height: 900 };
// Where the centred 1280x820 window has its sidebar, below the menu bar.
const SIDEBAR = { x: 80, y: 140, width: 520, height: 640 };

function windowPrerequisite() {
  if (!existsSync('/usr/bin/Xvfb')) return 'Xvfb is not installed';
  try {
    const devices = execFileSync('ffmpeg', ['-hide_banner', '-devices'], { encoding: 'utf8' });
    if (!devices.includes('x11grab')) return 'ffmpeg cannot capture an X11 screen';
  } catch {
    return 'ffmpeg is not installed';
  }
  const help = execFileSync(player, ['--help'], { encoding: 'utf8' });
  if (!help.includes('--browser')) return `${player} has no native window`;
  return null;
}

function startXvfb() {
  return new Promise((resolvePromise, reject) => {
    const xvfb = spawn('/usr/bin/Xvfb', ['-displayfd', '3', '-screen', '0', `${SCREEN.width}x${SCREEN.height}x24`, '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    let text = '';
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolvePromise({ xvfb, display: `:${text.trim()}` });
    });
    xvfb.once('exit', (code) => reject(new Error(`Xvfb ended (${code})`)));
  });
}

/**
 * Captures the sidebar's region continuously; `painted()` resolves with the
 * arrival time of the first frame with more than a few grey levels in it.
 */
function captureSidebar(display) {
  const frameBytes = SIDEBAR.width * SIDEBAR.height;
  const ffmpeg = spawn('ffmpeg', ['-loglevel', 'error', '-f', 'x11grab', '-draw_mouse', '0', '-framerate', '60',
    '-video_size', `${SIDEBAR.width}x${SIDEBAR.height}`, '-i', `${display}+${SIDEBAR.x},${SIDEBAR.y}`,
    '-f', 'rawvideo', '-pix_fmt', 'gray', '-'], { stdio: ['ignore', 'pipe', 'ignore'] });
  let pending = Buffer.alloc(0);
  let frames = 0;
  let watcher = null;
  let firstFrame;
  const started = new Promise((r) => (firstFrame = r));
  ffmpeg.stdout.on('data', (chunk) => {
    const now = performance.now();
    pending = Buffer.concat([pending, chunk]);
    while (pending.length >= frameBytes) {
      const frame = pending.subarray(0, frameBytes);
      pending = pending.subarray(frameBytes);
      frames += 1;
      if (frames === 1) firstFrame();
      if (watcher) {
        const levels = new Set();
        for (let i = 0; i < frame.length; i += 7) levels.add(frame[i]);
        if (levels.size > 8) {
          watcher(now);
          watcher = null;
        }
      }
    }
  });
  return {
    started,
    painted: () => new Promise((r) => (watcher = r)),
    stop: () => ffmpeg.kill('SIGTERM'),
  };
}

async function windowRun(n, display) {
  const runtime = join(root, `window-runtime-${n}`);
  mkdirSync(runtime);
  chmodSync(runtime, 0o700);
  const capture = captureSidebar(display);
  const noCapture = sleep(10_000).then(() => {
    throw new Error('the screen capture did not start in 10 s');
  });
  noCapture.catch(() => {});
  try {
    await Promise.race([capture.started, noCapture]);
  } catch (e) {
    capture.stop();
    throw e;
  }
  const painted = capture.painted();
  const t0 = performance.now();
  const spawnedAt = monotonicMs();
  const proc = spawn(player, ['--port', String(port)], {
    env: { ...process.env, DISPLAY: display, WAYLAND_DISPLAY: '', XDG_DATA_HOME: data, XDG_RUNTIME_DIR: runtime, HOME: root, KAVRO_AUDIO: 'virtual' },
    stdio: ['ignore', 'ignore', tracing ? 'pipe' : 'ignore'],
  });
  const marks = collectMarks(proc);
  try {
    await waitForBridge(proc, runtime, t0);
    const tBridge = performance.now() - t0;
    const timeout = sleep(60_000).then(() => null);
    const at = await Promise.race([painted, timeout]);
    if (at === null) throw new Error('the window was not painted in 60 s');
    if (tracing) {
      // A moment for the marks written about the time of the paint.
      await sleep(300);
      const lines = marks.map((m) => ({ ms: m.at - spawnedAt, what: m.what }));
      lines.push({ ms: at - t0, what: '== painted (seen in the capture)' });
      lines.sort((a, b) => a.ms - b.ms);
      for (const l of lines) console.log(`    ${l.ms.toFixed(0).padStart(6)} ms  ${l.what}`);
    }
    return { bridge: tBridge, painted: at - t0 };
  } finally {
    capture.stop();
    await stopPlayer({ proc });
  }
}

const loadBefore = loadavg()[0];
const browserResults = [];
const windowResults = [];
const windowSkipped = only === 'browser' ? 'not asked for' : windowPrerequisite();
let x = null;
try {
  if (only !== 'window') {
    for (let n = 0; n < runs; n++) {
      const r = await browserRun(n, { idleRss: n === runs - 1 });
      browserResults.push(r);
      console.log(`browser run ${n + 1}: bridge ${r.bridge.toFixed(0)} ms, drawn ${r.drawn.toFixed(0)} ms, page usable ${r.page.toFixed(0)} ms`);
    }
  }
  if (!windowSkipped) {
    x = await startXvfb();
    for (let n = 0; n < runs; n++) {
      const r = await windowRun(n, x.display);
      windowResults.push(r);
      console.log(`window run ${n + 1}: bridge ${r.bridge.toFixed(0)} ms, painted ${r.painted.toFixed(0)} ms`);
    }
  }
} finally {
  await browser.close();
  x?.xvfb.kill('SIGTERM');
  rmSync(root, { recursive: true, force: true });
}
const loadAfter = loadavg()[0];
const verdict = (ms) => `goal <= ${GOAL_MS} ms: ${ms <= GOAL_MS ? 'met' : 'missed'}`;
console.log(`${tracks} tracks, median of ${runs}:`);
if (browserResults.length) {
  const page = median(browserResults.map((r) => r.page));
  console.log(
    `  browser: bridge ${median(browserResults.map((r) => r.bridge)).toFixed(0)} ms, ` +
      `drawn ${median(browserResults.map((r) => r.drawn)).toFixed(0)} ms, ` +
      `page usable ${page.toFixed(0)} ms (${verdict(page)})`,
  );
  const rss = browserResults.at(-1).rss;
  if (rss) {
    const worst = Math.max(rss.withPage, rss.alone);
    console.log(
      `  idle RSS: ${rss.withPage.toFixed(1)} MB with the page open, ${rss.alone.toFixed(1)} MB after it closed ` +
        `(goal <= ${GOAL_RSS_MB} MB: ${worst <= GOAL_RSS_MB ? 'met' : 'missed'})`,
    );
  }
}
if (windowResults.length) {
  const painted = median(windowResults.map((r) => r.painted));
  console.log(
    `  window under Xvfb: bridge ${median(windowResults.map((r) => r.bridge)).toFixed(0)} ms, ` +
      `painted ${painted.toFixed(0)} ms (${verdict(painted)})`,
  );
} else if (windowSkipped) {
  console.log(`  window under Xvfb: skipped (${windowSkipped})`);
}
console.log(`  load average ${loadBefore.toFixed(1)} -> ${loadAfter.toFixed(1)} on ${execFileSync('nproc', { encoding: 'utf8' }).trim()} cores`);
