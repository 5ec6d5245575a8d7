// A listener's walk through the real player on a virtual device: the window
// made narrow (the sidebar folds to its rail and opens over the content, the
// now-playing bar keeps its controls apart and the panel stays above it), the
// album page's short rows under their header, the German headers at 1280 px,
// a DSF file the device refuses, and the page left open when the player
// stops (a warning says so instead of a frozen position, and nothing floods
// the console).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { waitFor, backendCommand, cleanAfterFailure, settled, startPlayer, stopPlayer, missingPrerequisite, launchBrowser, browserPath } from './support.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..');
const player = process.env.KAVRO_PLAYER ?? join(repo, 'build', 'kavro-player');

const skip = missingPrerequisite(player, browserPath);
let root = '';
let music = '';
let browser = null;
let main = null;

// A stereo DSD64 file of 0.37 s of the DSD idle pattern, as a DSF file.
function dsfFile() {
  const blockSize = 4096;
  const blocks = 32;
  const dataSize = 12 + 2 * blocks * blockSize;
  const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32LE(v); return b; };
  const u64 = (v) => { const b = Buffer.alloc(8); b.writeBigUInt64LE(BigInt(v)); return b; };
  return Buffer.concat([
    Buffer.from('DSD '), u64(28), u64(28 + 52 + dataSize), u64(0),
    // fmt: version 1, raw DSD, stereo, 2 channels, 2.8224 MHz, 1 bit, LSB first
    Buffer.from('fmt '), u64(52), u32(1), u32(0), u32(2), u32(2), u32(2822400), u32(1),
    u64(blocks * blockSize * 8), u32(blockSize), u32(0),
    Buffer.from('data'), u64(dataSize), Buffer.alloc(2 * blocks * blockSize, 0x69),
  ]);
}

// Two discs of one album, so that the album page shows its disc headings,
// and a DSF file, which the virtual device cannot take as DoP.
function writeFixtures(dir) {
  mkdirSync(join(dir, 'Dsd'), { recursive: true });
  writeFileSync(join(dir, 'Dsd', 'idle.dsf'), dsfFile());
  const album = join(dir, 'Harbour Lights');
  mkdirSync(album, { recursive: true });
  [
    ['1', '1', 'First Light'],
    ['1', '2', 'Low Tide'],
    ['2', '1', 'Night Ferry'],
  ].forEach(([disc, track, title], n) => {
    execFileSync('ffmpeg', [
      '-v', 'error', '-f', 'lavfi', '-i', `sine=frequency=${400 + n * 50}:sample_rate=44100:duration=30`,
      '-ac', '2', '-sample_fmt', 's16',
      '-metadata', 'artist=Ines Harrow', '-metadata', 'album=Harbour Lights',
      '-metadata', `disc=${disc}`, '-metadata', `track=${track}`, '-metadata', `title=${title}`,
      join(album, `${disc}-${track}.flac`),
    ], { stdio: 'ignore' });
  });
}

before(async () => {
  if (skip) return;
  root = mkdtempSync(join(tmpdir(), 'kavro-e2e-listener-'));
  music = join(root, 'music');
  writeFixtures(music);
  main = await startPlayer(player, join(root, 'main'), {
    KAVRO_AUDIO: 'virtual',
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(root, 'no-bus')}`,
  }, { home: root });
  browser = await launchBrowser(browserPath);
});

cleanAfterFailure(() => main);

after(async () => {
  await browser?.close();
  await stopPlayer(main);
  if (root) rmSync(root, { recursive: true, force: true });
});

async function openPage(bridge, { width = 1280, height = 820, storage = {} } = {}) {
  const page = await browser.newPage({ viewport: { width, height } });
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  await page.addInitScript((storage) => {
    if (sessionStorage.getItem('listener-e2e-init')) return;
    sessionStorage.setItem('listener-e2e-init', '1');
    localStorage.setItem('kavro-player-glass', 'off');
    for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
  }, storage);
  await page.goto(bridge.url);
  await page.locator('.sidebar').waitFor();
  return { page, problems };
}

async function ensureLibrary(page) {
  const all = await backendCommand(page, 'library_all_tracks');
  if (all.ok && Array.isArray(all.value) && all.value.length > 0) return;
  const r = await backendCommand(page, 'library_scan', { folder: music });
  assert.equal(r.ok, true, `library_scan: ${r.error}`);
}

async function openAlbum(page) {
  await page.click('.sidebar-entry[data-view="albums"]');
  await page.locator('.album-card', { hasText: 'Harbour Lights' }).first().click();
  await waitFor(async () => (await page.locator('.album-tracks .track-row').count()) === 3, 20_000, 'the album tracks');
}

/** Pairs of the bar's visible controls whose boxes overlap. */
function barOverlaps(page) {
  return page.evaluate(() => {
    const bar = document.querySelector('.now-playing-bar');
    const boxes = [...bar.querySelectorAll('button, input, .np-titles')]
      .filter((e) => e.offsetParent !== null)
      .map((e) => ({ name: e.getAttribute('aria-label') ?? e.className, r: e.getBoundingClientRect() }));
    const hits = [];
    for (let i = 0; i < boxes.length; i++)
      for (let j = i + 1; j < boxes.length; j++) {
        const a = boxes[i].r;
        const b = boxes[j].r;
        if (a.left < b.right - 1 && b.left < a.right - 1 && a.top < b.bottom - 1 && b.top < a.bottom - 1) hits.push(`${boxes[i].name} × ${boxes[j].name}`);
      }
    return hits;
  });
}

test('a narrow window folds the sidebar to its rail and keeps the bar’s controls apart', { skip: skip ?? false }, async () => {
  const { page, problems } = await openPage(main.bridge, { width: 420, height: 760 });
  await ensureLibrary(page);
  const sidebarWidth = () => page.evaluate(() => document.querySelector('.sidebar-shell').getBoundingClientRect().width);
  const contentWidth = () => page.evaluate(() => document.querySelector('.content').getBoundingClientRect().width);

  // Folded without touching the stored form: the content keeps most of the window.
  assert.equal(await page.locator('.sidebar.is-rail').count(), 1);
  assert.ok((await sidebarWidth()) <= 64, `rail width ${await sidebarWidth()}`);
  assert.ok((await contentWidth()) >= 300, `content width ${await contentWidth()}`);
  assert.equal(await page.getAttribute('.sidebar-collapse-btn', 'aria-expanded'), 'false');

  // The button opens the full sidebar over the content; choosing a view puts it away.
  await page.click('.sidebar-collapse-btn');
  assert.equal(await page.locator('.sidebar-shell.is-overlay .sidebar:not(.is-rail)').count(), 1);
  assert.equal(await page.getAttribute('.sidebar-collapse-btn', 'aria-expanded'), 'true');
  assert.ok((await contentWidth()) >= 300, 'the open sidebar lies over the content instead of squeezing it');
  await page.click('.sidebar-entry[data-view="songs"]');
  await page.locator('.sidebar.is-rail').waitFor();
  assert.equal(await page.textContent('.content-title'), 'Songs');
  assert.notEqual(await page.evaluate(() => localStorage.getItem('kavro-player-sidebar-rail')), '1', 'the stored form is left alone');

  // A new playlist made from the narrow window opens the sidebar for its name,
  // and the rail then lists the playlist.
  await page.click('.sidebar-collapse-btn');
  await page.click('.playlist-action >> nth=0');
  await page.fill('.playlist-inline-input', 'Night Walk');
  await page.keyboard.press('Enter');
  await waitFor(async () => (await page.locator('.playlist-nav-row, [data-playlist-id]').count()) > 0, 10_000, 'the new playlist row');
  await page.click('.sidebar-entry[data-view="albums"]');
  await page.locator('.sidebar.is-rail').waitFor();
  assert.ok(await page.locator('.sidebar.is-rail [data-playlist-id]').first().isVisible(), 'the rail lists the playlist');

  // Wide again: the stored full sidebar comes back.
  await page.setViewportSize({ width: 1280, height: 760 });
  await page.locator('.sidebar:not(.is-rail)').waitFor();
  assert.ok((await sidebarWidth()) >= 272);

  // The bar at widths where its three parts no longer fit on one line.
  await openAlbum(page);
  await page.dblclick('.album-tracks .track-row >> nth=0');
  await waitFor(async () => (await page.textContent('.now-playing-bar')).includes('First Light'), 10_000, 'playback');
  await page.click('.np-queue-btn');
  await page.locator('.now-playing-drawer.is-open').waitFor();
  for (const width of [1280, 960, 900, 800, 761, 600, 420]) {
    await page.setViewportSize({ width, height: 760 });
    await settled(page, width, 760);
    assert.deepEqual(await barOverlaps(page), [], `bar controls overlap at ${width} px`);
    // The open panel stands above the bar, however many lines the bar takes.
    const { drawer, bar } = await page.evaluate(() => ({
      drawer: document.querySelector('.now-playing-drawer').getBoundingClientRect().bottom,
      bar: document.querySelector('.now-playing-bar').getBoundingClientRect().top,
    }));
    assert.ok(drawer <= bar + 1, `the panel covers the bar at ${width} px (${drawer} > ${bar})`);
  }
  await page.click('.np-play');
  assert.deepEqual(problems, []);
  await page.close();
});

test('the album page lists short rows under a header of the same columns', { skip: skip ?? false }, async () => {
  const { page, problems } = await openPage(main.bridge);
  await ensureLibrary(page);
  await openAlbum(page);
  assert.deepEqual(await page.locator('.album-disc').allTextContents().then((t) => t.map((s) => s.trim())), ['1', '2']);
  const row = page.locator('.album-tracks .track-row').first();
  for (const gone of ['.track-thumb', '.cell-album', '.track-quality', '.cell-plays', '.cell-last', '.track-artist-under']) {
    assert.equal(await row.locator(gone).count(), 0, `${gone} is not part of the album page's row`);
  }
  // Every heading stands over its own column.
  const columns = await page.evaluate(() => {
    const head = document.querySelector('.album-tracks .track-head');
    const row = document.querySelector('.album-tracks .track-row');
    const lefts = (el) => [...el.children].filter((c) => c.offsetParent !== null).map((c) => Math.round(c.getBoundingClientRect().left));
    return { head: lefts(head), row: lefts(row) };
  });
  assert.deepEqual(columns.head, columns.row);
  assert.match(await row.locator('.cell-time').textContent(), /^00:30$/);
  // Sorting by time from its heading still works on the short rows.
  await page.click('.album-tracks .track-head .cell-time .track-head-sort');
  assert.equal(await page.getAttribute('.album-tracks .track-head .cell-time', 'aria-sort'), 'ascending');
  assert.deepEqual(problems, []);
  await page.close();
});

test('in German at 1280 px the library headers keep their actions to one line, whole, while a track plays', { skip: skip ?? false }, async () => {
  const { page, problems } = await openPage(main.bridge, { storage: { 'kavro-tolvane-locale': 'de', 'kavro-player-np-hint-seen': '1' } });
  await ensureLibrary(page);
  await page.click('.sidebar-entry[data-view="songs"]');
  await page.dblclick('.track-row:has(.track-title:text-is("First Light"))');
  await page.locator('.library-header .status-badge').waitFor();
  for (const view of ['songs', 'albums', 'artists', 'recentlyPlayed']) {
    await page.click(`.sidebar-entry[data-view="${view}"]`);
    await page.locator('.library-header .status-badge').waitFor();
    // Beside the title or on the line under it, the actions keep to one line
    // and every label is whole.
    const rows = await page.evaluate(() => {
      const head = document.querySelector('.library-header');
      const mids = [];
      for (const e of head.querySelectorAll('.content-header-actions > *')) {
        if (e.offsetParent === null) continue;
        const r = e.getBoundingClientRect();
        const mid = (r.top + r.bottom) / 2;
        if (!mids.some((m) => Math.abs(m - mid) < 12)) mids.push(mid);
      }
      return mids.length;
    });
    assert.equal(rows, 1, `${view}: actions in one line`);
    for (const button of await page.locator('.quick-action').all()) {
      assert.ok(await button.evaluate((b) => b.scrollWidth <= b.clientWidth + 1), `${view}: "${(await button.textContent()).trim()}" whole`);
    }
  }
  await backendCommand(page, 'player_stop');
  assert.deepEqual(problems, []);
  await page.close();
});

test('a DSF file the device cannot take as DoP: the notice says so and the badge claims no DoP', { skip: skip ?? false }, async () => {
  const { page, problems } = await openPage(main.bridge, { storage: { 'kavro-player-np-hint-seen': '1' } });
  await ensureLibrary(page);
  await page.click('.sidebar-entry[data-view="songs"]');
  await page.dblclick('.track-row:has(.track-title:text-is("idle"))');
  await waitFor(async () => /does not support DSD \(DoP\)/.test((await page.textContent('.status-warning-text').catch(() => '')) ?? ''), 10_000, 'the DoP notice');
  const badge = page.locator('.status-badge');
  await waitFor(async () => (await badge.locator('.badge-match').textContent().catch(() => '')) === 'DoP not active', 10_000, 'the badge').catch(async (e) => {
    throw new Error(`${e.message}: ${await badge.textContent().catch(() => 'no badge')}`);
  });
  assert.equal(await badge.locator('.badge-rate').textContent(), 'DSD64');
  assert.equal(await badge.locator('.badge-dop').count(), 0, 'no DoP carrier chip');
  assert.match(await badge.getAttribute('class'), /\bis-mismatched\b/);
  assert.match(await badge.getAttribute('title'), /^DoP is not active/);
  assert.equal(await page.getAttribute('.np-play', 'aria-label'), 'Play');
  assert.deepEqual(problems, []);
  await page.close();
});

test('a page left open when the player stops says so, and keeps saying it', { skip: skip ?? false }, async () => {
  // A player of its own, so that stopping it leaves the other tests theirs.
  const own = await startPlayer(player, join(root, 'stopping'), {
    KAVRO_AUDIO: 'virtual',
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(root, 'no-bus')}`,
  }, { home: root });
  try {
    const { page, problems } = await openPage(own.bridge);
    await page.locator('.now-playing-bar').waitFor();
    const warning = page.locator('.status-warning-text');
    const shown = async () => ((await warning.count()) ? (await warning.isVisible()) && (await warning.textContent()) : '');
    // Connected and started: a command goes through, and the page has drawn since.
    assert.equal((await backendCommand(page, 'player_is_playing')).ok, true);
    await settled(page);
    assert.equal(await shown(), '');

    const errors = [];
    page.on('console', (m) => m.type() === 'error' && errors.push({ at: Date.now(), text: m.text() }));
    await stopPlayer(own);
    const stopped = Date.now();
    await waitFor(async () => /connection to the player was lost/.test(await shown()), 10_000, 'the warning');
    // Not a five-second notice: it stays while the player is away. The
    // attempts to reconnect come further and further apart (1, 2, 4, 8 s), so
    // the fourth failed one is well past five seconds after the loss.
    const reconnects = () => errors.filter((e) => /^WebSocket connection to .* failed/.test(e.text));
    await waitFor(() => reconnects().length >= 4, 40_000, 'four failed reconnects');
    assert.ok(Date.now() - stopped >= 6000, `four reconnects ${Date.now() - stopped} ms after the stop`);
    assert.match(await shown(), /Start the player again, then reload this page/);
    assert.equal(await page.getAttribute('.np-play', 'aria-label'), 'Play');
    // Nothing fails uncaught, and the only errors are the browser's own lines
    // for the attempts to reconnect, which come further and further apart
    // (after 1, 2 and 4 s) instead of once a second or once a poll.
    assert.deepEqual(problems, []);
    const others = errors.filter((e) => !/^WebSocket connection to .* failed/.test(e.text)).map((e) => e.text);
    assert.deepEqual(others, []);
    const at = reconnects().map((e) => e.at);
    const gaps = at.slice(1).map((t, i) => t - at[i]);
    assert.ok(gaps.at(-1) >= 3500, `reconnects further and further apart: ${gaps.join(', ')} ms`);
    await page.close();
  } finally {
    await stopPlayer(own);
  }
});
