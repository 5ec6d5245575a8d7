// The home and statistics dashboards against the real player with a long
// play history:
//
//   node bench/dashboards.mjs [plays ...]      (default 300000)
//
// Seeds 20,000 tracks (build/bench/bench_seed_library) and the given number
// of plays spread over the last 400 days, starts build/kavro-player
// --headless on it with a virtual audio device, opens the page in Chromium
// and measures, five runs each (median), the time from the click on Home or
// Stats in the sidebar to the view drawn with its figures (the "plays this
// month" figure, the overview's "songs played" figure), and from the click on
// the History tab to its first page listed. Home keeps its last figures while
// it asks again, so the round trip of "library_home_stats" is given too.
// Goal: each dashboard drawn in <= 500 ms with 300,000 plays.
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
const TRACKS = 20000;
const GOAL_MS = 500;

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

/** Plays spread over the last 400 days, newest about now, with listened seconds on most. */
function seedPlays(dbPath, plays) {
  const now = Math.floor(Date.now() / 1000);
  const sql = `
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${plays - 1})
    INSERT INTO play_history (track_id, played_at, listened_seconds)
    SELECT 1 + (i * 7919) % ${TRACKS}, ${now} - (i * 34560000 / ${plays}) - (i % 97),
           CASE WHEN i % 5 = 0 THEN NULL ELSE 60 + (i % 240) END
    FROM n;
    UPDATE tracks SET favorite = 1 WHERE id % 50 = 0;`;
  execFileSync('sqlite3', [dbPath], { input: sql });
}

async function measure(page, click, ready) {
  return page.evaluate(
    async ({ click, ready }) => {
      const start = performance.now();
      document.querySelector(click).click();
      for (;;) {
        const el = document.querySelector(ready);
        if (el && el.textContent && el.textContent.trim() !== '' && el.textContent.trim() !== '0') break;
        await new Promise((r) => requestAnimationFrame(r));
      }
      // Until the frame with the figures is painted.
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      return performance.now() - start;
    },
    { click, ready },
  );
}

/** One command over a second socket of the page: milliseconds until its reply is parsed. */
function roundTrip(page, cmd, args) {
  return page.evaluate(
    ({ cmd, args }) =>
      new Promise((resolve, reject) => {
        const token = sessionStorage.getItem('kavro-bridge-token');
        const ws = new WebSocket(`ws://${location.host}/ipc?token=${encodeURIComponent(token)}`);
        let start = 0;
        ws.onopen = () => {
          start = performance.now();
          ws.send(JSON.stringify({ id: 1, cmd, args }));
        };
        ws.onmessage = (ev) => {
          const m = JSON.parse(ev.data);
          if (m.id !== 1) return;
          ws.close();
          resolve(performance.now() - start);
        };
        ws.onerror = () => reject(new Error('socket error'));
      }),
    { cmd, args },
  );
}

async function runSize(browser, plays) {
  const root = mkdtempSync(join(tmpdir(), 'kavro-bench-dash-'));
  const data = join(root, 'data');
  const runtime = join(root, 'runtime');
  mkdirSync(runtime, { recursive: true });
  chmodSync(runtime, 0o700);
  const seeded = execFileSync(seeder, [data, String(TRACKS)]).toString();
  const dbPath = seeded.slice(seeded.indexOf(' into ') + 6).trim();
  seedPlays(dbPath, plays);
  const env = { ...process.env, XDG_DATA_HOME: data, XDG_RUNTIME_DIR: runtime, HOME: root, KAVRO_AUDIO: 'virtual' };
  const proc = spawn(player, ['--headless', '--port', '0'], { env, stdio: 'ignore' });
  try {
    const file = join(runtime, 'kavro-player', 'bridge.json');
    const bridge = await waitFor(() => (existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : null), 20_000, 'bridge.json');
    const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
    await page.goto(bridge.url);
    await page.locator('.dash-kpi[data-kpi="plays"] .dash-kpi-value').waitFor({ timeout: 30_000 });
    const times = { home: [], homeReply: [], stats: [], history: [] };
    for (let run = 0; run < RUNS; run += 1) {
      await page.click('.sidebar-entry[data-view="albums"]');
      await page.locator('.content[data-view="albums"]').waitFor();
      times.home.push(await measure(page, '.sidebar-entry[data-view="home"]', '.content[data-view="home"] .dash-kpi[data-kpi="plays"] .dash-kpi-value'));
      times.homeReply.push(await roundTrip(page, 'library_home_stats', { tzOffsetMinutes: 0 }));
      times.stats.push(await measure(page, '.sidebar-entry[data-view="stats"]', '.content[data-view="stats"] .dash-kpi[data-kpi="plays"] .dash-kpi-value'));
      times.history.push(await measure(page, '#stats-tab-history', '.stats-entry'));
    }
    const shown = await page.locator('.stats-entry').count();
    await page.close();
    return { plays, historyRows: shown, home: median(times.home), homeReply: median(times.homeReply), stats: median(times.stats), history: median(times.history) };
  } finally {
    proc.kill('SIGTERM');
    await new Promise((r) => proc.once('exit', r));
    rmSync(root, { recursive: true, force: true });
  }
}

if (!existsSync(player) || !existsSync(seeder)) {
  console.error(`build the player and ${seeder} first`);
  process.exit(2);
}
const browser = await chromium.launch({ executablePath: browserPath, args: ['--no-sandbox', '--disable-gpu'] });
let failed = false;
try {
  for (const plays of sizes.length ? sizes : [300000]) {
    const r = await runSize(browser, plays);
    const verdict = (ms) => (ms <= GOAL_MS ? 'ok' : `over the ${GOAL_MS} ms goal`);
    console.log(`${plays} plays (history page of ${r.historyRows} rows):`);
    for (const key of ['home', 'homeReply', 'stats', 'history']) {
      console.log(`  ${key.padEnd(10)} ${r[key].toFixed(0).padStart(5)} ms  ${verdict(r[key])}`);
      if (r[key] > GOAL_MS) failed = true;
    }
  }
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);
