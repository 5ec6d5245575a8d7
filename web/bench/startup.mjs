// Start-up of the whole player with a large library, as a listener meets it:
//
//   node bench/startup.mjs [tracks] [runs]      (default 100000 tracks, 5 runs)
//
// Seeds a library (build/bench/bench_seed_library) once, then for each run
// starts build/kavro-player --headless on it with a virtual audio device and
// measures from just before the process is spawned to
//   bridge  - its bridge.json written (the command bridge listens),
//   drawn   - the page's sidebar and the home view's title drawn,
//   page    - the page usable in Chromium: drawn, and the page's start-up
//             commands answered up to the last of them ("watch_catchup").
// Chromium is started before the clock (a desktop's browser is running
// already); every run gets a fresh browser context and a fresh player
// process on the same database. Prints each run, the medians and the load
// average of the machine while it ran.
// Goal: page usable <= 1.5 s at 100k tracks.
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, chmodSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { stopPlayer } from '../e2e/support.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const build = resolve(here, '..', '..', 'build');
const player = process.env.KAVRO_PLAYER ?? join(build, 'kavro-player');
const seeder = join(build, 'bench', 'bench_seed_library');
const browserPath = process.env.KAVRO_CHROMIUM ?? '/usr/bin/chromium';
const tracks = Number(process.argv[2]) > 0 ? Number(process.argv[2]) : 100000;
const runs = Number(process.argv[3]) > 0 ? Number(process.argv[3]) : 5;
const GOAL_MS = 1500;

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

async function oneRun(n) {
  const runtime = join(root, `runtime-${n}`);
  mkdirSync(runtime);
  chmodSync(runtime, 0o700);
  const context = await browser.newContext({ viewport: { width: 1280, height: 820 } });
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
  const proc = spawn(player, ['--headless', '--port', '0'], {
    env: { ...process.env, XDG_DATA_HOME: data, XDG_RUNTIME_DIR: runtime, HOME: root, KAVRO_AUDIO: 'virtual' },
    stdio: ['ignore', 'ignore', 'ignore'],
  });
  const file = join(runtime, 'kavro-player', 'bridge.json');
  let bridge = null;
  while (!bridge) {
    if (proc.exitCode !== null) throw new Error(`the player ended with ${proc.exitCode}`);
    if (performance.now() - t0 > 30_000) throw new Error('no bridge.json after 30 s');
    try {
      bridge = existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : null;
    } catch {
      bridge = null; // being written
    }
    if (!bridge) await sleep(5);
  }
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
  await context.close();
  await stopPlayer({ proc });
  return { bridge: tBridge, drawn: tDrawn, page: tPage };
}

const results = [];
const loadBefore = loadavg()[0];
try {
  for (let n = 0; n < runs; n++) {
    const r = await oneRun(n);
    results.push(r);
    console.log(`run ${n + 1}: bridge ${r.bridge.toFixed(0)} ms, drawn ${r.drawn.toFixed(0)} ms, page usable ${r.page.toFixed(0)} ms`);
  }
} finally {
  await browser.close();
  rmSync(root, { recursive: true, force: true });
}
const loadAfter = loadavg()[0];
const page = median(results.map((r) => r.page));
console.log(
  `${tracks} tracks, median of ${runs}: bridge ${median(results.map((r) => r.bridge)).toFixed(0)} ms, ` +
    `drawn ${median(results.map((r) => r.drawn)).toFixed(0)} ms, ` +
    `page usable ${page.toFixed(0)} ms (goal <= ${GOAL_MS} ms: ${page <= GOAL_MS ? 'met' : 'missed'}); ` +
    `load average ${loadBefore.toFixed(1)} -> ${loadAfter.toFixed(1)} on ${execFileSync('nproc', { encoding: 'utf8' }).trim()} cores`,
);
