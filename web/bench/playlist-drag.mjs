// Dragging many selected songs onto a playlist, against the real player with
// a seeded library:
//
//   node bench/playlist-drag.mjs [tracks] [selected]     (default 100000 1000)
//
// Seeds a library (build/bench/bench_seed_library), starts
// build/kavro-player --headless on it with a virtual audio device, opens the
// Songs view in Chromium, selects the first `selected` songs (click, scroll,
// shift-click) and drags them onto an empty playlist in the sidebar. Three
// runs; each measures, in the page's clock:
//   drop  - from the pointer release over the playlist to the page saying
//           the songs were added (the back end holds them all by then),
//   undo  - from Ctrl+Z to the page saying it was undone, the playlist
//           empty again.
// Goal: drop <= 1 s at 100k tracks and 1,000 songs; one undo restores it.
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
const [tracksArg, selectedArg] = process.argv.slice(2).map(Number);
const TRACKS = tracksArg > 0 ? tracksArg : 100_000;
const SELECTED = selectedArg > 0 ? selectedArg : 1_000;
const RUNS = 3;
const GOAL_MS = 1000;
const ROW_HEIGHT = 44;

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

function command(page, cmd, args = {}) {
  return page.evaluate(
    ({ cmd, args }) =>
      new Promise((resolve, reject) => {
        const token = sessionStorage.getItem('kavro-bridge-token');
        const ws = new WebSocket(`ws://${location.host}/ipc?token=${encodeURIComponent(token)}`);
        ws.onopen = () => ws.send(JSON.stringify({ id: 1, cmd, args }));
        ws.onmessage = (ev) => {
          const m = JSON.parse(ev.data);
          if (m.id !== 1) return;
          ws.close();
          if (m.ok) resolve(m.value);
          else reject(new Error(`${cmd}: ${m.error}`));
        };
      }),
    { cmd, args },
  );
}

/**
 * Arms the page to time the next step: from the next pointer release (or
 * key press) to the toast containing `text`.
 */
function arm(page, start, text) {
  return page.evaluate(
    ({ start, text }) => {
      window.__benchDone = new Promise((done) => {
        let t0 = 0;
        window.addEventListener(start, (e) => (t0 = e.timeStamp), { capture: true, once: true });
        const toast = document.querySelector('.status-toast');
        const obs = new MutationObserver(() => {
          if (t0 && toast.textContent.includes(text)) {
            obs.disconnect();
            done(performance.now() - t0);
          }
        });
        obs.observe(toast, { childList: true, characterData: true, subtree: true });
      });
    },
    { start, text },
  );
}

async function selectFirst(page, n) {
  const rows = page.locator('.track-row');
  await rows.first().click();
  const first = await rows.first().boundingBox();
  // The list is virtual: scrolling by n − 1 rows puts row n − 1 where row 0 was.
  await page.evaluate((by) => (document.querySelector('.content').scrollTop += by), (n - 1) * ROW_HEIGHT);
  await page.waitForTimeout(200);
  await page.keyboard.down('Shift');
  await page.mouse.click(first.x + 60, first.y + first.height / 2);
  await page.keyboard.up('Shift');
  return first;
}

async function run(browser, bridge, playlistId, runNo) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  await page.addInitScript(() => localStorage.setItem('kavro-player-glass', 'off'));
  await page.goto(bridge.url);
  await page.locator('.sidebar').waitFor();
  await page.click('.sidebar-entry[data-view="songs"]');
  await page.locator('.track-row').first().waitFor({ timeout: 60_000 });
  await page.locator('.library-header-detail').waitFor({ timeout: 60_000 });
  const at = await selectFirst(page, SELECTED);
  const entry = page.locator(`.playlist-entry[data-playlist-id="${playlistId}"]`);
  const target = await entry.boundingBox();

  await page.mouse.move(at.x + 60, at.y + at.height / 2);
  await page.mouse.down();
  await page.mouse.move(target.x + 30, target.y + target.height / 2, { steps: 8 });
  const ghost = await page.locator('.playlist-drag-ghost').textContent();
  await page.locator('.playlist-entry.is-drop-target').waitFor();
  await arm(page, 'pointerup', 'Added');
  await page.mouse.up();
  const drop = await page.evaluate(() => window.__benchDone);
  const added = (await command(page, 'playlist_tracks', { playlistId })).length;

  await page.locator('.content-title').click();
  await arm(page, 'keydown', 'Undo');
  await page.keyboard.press('Control+z');
  const undo = await page.evaluate(() => window.__benchDone);
  const left = (await command(page, 'playlist_tracks', { playlistId })).length;
  await page.close();
  console.log(`  run ${runNo}: ghost "${ghost.trim()}", drop ${drop.toFixed(0)} ms (${added} in the playlist), undo ${undo.toFixed(0)} ms (${left} left)`);
  if (added !== SELECTED || left !== 0) throw new Error(`expected ${SELECTED} added and 0 left, got ${added} and ${left}`);
  return { drop, undo };
}

if (!existsSync(player) || !existsSync(seeder)) {
  console.error(`needs ${player} and ${seeder} (build the player with its benchmarks)`);
  process.exit(1);
}

const root = mkdtempSync(join(tmpdir(), 'kavro-bench-drag-'));
let proc = null;
let browser = null;
try {
  execFileSync(seeder, [join(root, 'data'), String(TRACKS)], { stdio: 'ignore' });
  const runtime = join(root, 'runtime');
  mkdirSync(runtime, { recursive: true });
  chmodSync(runtime, 0o700);
  proc = spawn(player, ['--headless', '--port', '0'], {
    env: { ...process.env, XDG_DATA_HOME: join(root, 'data'), XDG_RUNTIME_DIR: runtime, HOME: root, KAVRO_AUDIO: 'virtual' },
    stdio: ['ignore', 'ignore', 'ignore'],
  });
  const file = join(runtime, 'kavro-player', 'bridge.json');
  const bridge = await waitFor(() => (existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : null), 30_000, 'bridge.json');
  browser = await chromium.launch({ executablePath: browserPath, args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
  const setup = await browser.newPage();
  await setup.goto(bridge.url);
  await setup.locator('.sidebar').waitFor();
  const { id } = await command(setup, 'playlist_create', { name: 'Drag Bench' });
  await setup.close();

  console.log(`${SELECTED} of ${TRACKS} songs dragged onto a playlist:`);
  const results = [];
  for (let i = 1; i <= RUNS; i++) results.push(await run(browser, bridge, id, i));
  const drop = median(results.map((r) => r.drop));
  const undo = median(results.map((r) => r.undo));
  const met = drop <= GOAL_MS;
  console.log(`median: drop ${drop.toFixed(0)} ms (goal <= ${GOAL_MS} ms: ${met ? 'met' : 'NOT met'}), undo ${undo.toFixed(0)} ms`);
  process.exitCode = met ? 0 : 2;
} finally {
  await browser?.close();
  proc?.kill('SIGTERM');
  rmSync(root, { recursive: true, force: true });
}
