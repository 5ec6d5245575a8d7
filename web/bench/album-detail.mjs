// Opening an album from the grid against the real player with a seeded library:
//
//   node bench/album-detail.mjs [tracks ...]      (default 1000 10000 100000)
//
// For each size: seeds a library (build/bench/bench_seed_library), starts
// build/kavro-player --headless on it, opens the albums view in Chromium and
// measures, five runs each, the time from the click on an album card (once the
// grid has settled) to its track rows on screen, and the time from a click on a star to the star drawn
// filled (the rating is shown before the back end answers), in the album and
// in the songs view. Medians are
// reported; the album view's goal is <= 300 ms at 100k tracks.
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const build = resolve(here, '..', '..', 'build');
const player = process.env.KAVRO_PLAYER ?? join(build, 'kavro-player');
const seeder = join(build, 'bench', 'bench_seed_library');
const browserPath = process.env.KAVRO_CHROMIUM ?? '/usr/bin/chromium';
const sizes = process.argv.slice(2).map(Number).filter((n) => n > 0);
const RUNS = 5;
const GOAL_MS = { 100000: 300 };

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function waitFor(check, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function startPlayer(root) {
  const data = join(root, 'data');
  const runtime = join(root, 'runtime');
  mkdirSync(runtime, { recursive: true });
  chmodSync(runtime, 0o700);
  const proc = spawn(player, ['--headless', '--port', '0'], {
    env: { ...process.env, XDG_DATA_HOME: data, XDG_RUNTIME_DIR: runtime, HOME: root, KAVRO_AUDIO: 'virtual' },
    stdio: ['ignore', 'ignore', 'ignore'],
  });
  const file = join(runtime, 'kavro-player', 'bridge.json');
  const bridge = await waitFor(() => (existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : null), 30_000, 'bridge.json');
  return { proc, bridge };
}

/** Runs `start` in the page and resolves once `selector` matches, one frame later, in the page's clock. */
function timed(page, start, selector) {
  return page.evaluate(
    ({ start, selector }) =>
      new Promise((done) => {
        const t0 = performance.now();
        document.querySelector(start).click();
        const tick = () => {
          if (document.querySelector(selector)) requestAnimationFrame(() => done(performance.now() - t0));
          else requestAnimationFrame(tick);
        };
        tick();
      }),
    { start, selector },
  );
}

async function measure(tracks, browser) {
  const root = mkdtempSync(join(tmpdir(), 'kavro-bench-album-'));
  try {
    execFileSync(seeder, [join(root, 'data'), String(tracks)], { stdio: 'ignore' });
    const { proc, bridge } = await startPlayer(root);
    try {
      const page = await browser.newPage({ viewport: { width: 1280, height: 820 } });
      await page.addInitScript(() => localStorage.setItem('kavro-player-glass', 'off'));
      await page.goto(bridge.url);
      await page.locator('.sidebar').waitFor();
      const open = [];
      const rate = [];
      for (let i = 0; i < RUNS; i++) {
        await page.click('.sidebar-entry[data-view="albums"]');
        await page.locator('.album-card').nth(i).waitFor();
        // The grid's own start (its covers' artwork requests) settles first.
        await page.waitForTimeout(1000);
        const card = `.album-card:nth-child(${i + 1})`;
        open.push(await timed(page, card, '.album-tracks .track-row'));
        const stars = '.album-tracks .track-row:first-of-type .star';
        const n = (await page.locator(`${stars}.is-on`).count()) === 3 ? 2 : 3;
        rate.push(await timed(page, `.album-tracks .track-row .star:nth-child(${n})`, `.album-tracks .track-row .star.is-on:nth-child(${n})`));
      }
      // The same in the songs view, where the whole library is listed.
      await page.click('.sidebar-entry[data-view="songs"]');
      await page.locator('.track-row').first().waitFor({ timeout: 60_000 });
      const songsRate = [];
      for (let i = 0; i < RUNS; i++) {
        const n = (i % 2) + 2;
        songsRate.push(await timed(page, `.track-row:first-of-type .star:nth-child(${n})`, `.track-row:first-of-type .star.is-on:nth-child(${n})`));
      }
      await page.close();
      return { tracks, open: median(open), rate: median(rate), songsRate: median(songsRate) };
    } finally {
      proc.kill('SIGTERM');
      await new Promise((r) => proc.once('exit', r));
    }
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
}

if (!existsSync(player) || !existsSync(seeder)) {
  console.error(`needs ${player} and ${seeder} (build the player with its benchmarks)`);
  process.exit(1);
}
const browser = await chromium.launch({ executablePath: browserPath, args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
let allMet = true;
for (const n of sizes.length ? sizes : [1000, 10000, 100000]) {
  const r = await measure(n, browser);
  console.log(
    `${n} tracks: album card → track rows ${r.open.toFixed(0)} ms; star click → drawn ${r.rate.toFixed(0)} ms (album), ${r.songsRate.toFixed(0)} ms (songs)`,
  );
  const goal = GOAL_MS[n];
  if (goal !== undefined) {
    const met = r.open <= goal;
    allMet &&= met;
    console.log(`  goal album view <= ${goal} ms: ${met ? 'met' : 'NOT met'}`);
  }
}
await browser.close();
process.exitCode = allMet ? 0 : 1;
