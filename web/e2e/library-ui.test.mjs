// The library views of the built page against a generated library answered
// inside the browser (bench/mock-backend.mjs): the list stays virtualised at
// 100,000 tracks, selection by click, modifier click, range and rubber band,
// the header's sort cycle with its stored key, and "go to current".
// Needs only Chromium and a build of the page (npm run build).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { routeMockBackend, ORIGIN, dist } from '../bench/mock-backend.mjs';
import { launchBrowser, browserPath, scaled } from './support.mjs';

const skip = !existsSync(browserPath)
  ? `${browserPath} is not installed`
  : !existsSync(join(dist, 'index.html'))
    ? 'the page is not built (npm run build)'
    : null;
let browser = null;

before(async () => {
  if (skip) return;
  browser = await launchBrowser(browserPath);
});

after(async () => {
  await browser?.close();
});

async function openSongs(n) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 820 } });
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('console', (m) => {
    if (m.type() === 'error' && /Content Security Policy|Refused to/i.test(m.text())) problems.push(m.text());
  });
  await page.addInitScript(() => {
    localStorage.setItem('kavro-player-glass', 'off');
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`Refused to load (policy violation): ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  await routeMockBackend(page, n);
  await page.goto(`${ORIGIN}/#t=test`);
  await page.click('.sidebar-entry[data-view="songs"]');
  await page.locator('.track-row').first().waitFor({ timeout: scaled(60_000) });
  return { page, problems };
}

const ids = (page, sel) => page.$$eval(sel, (els) => els.map((e) => Number(e.getAttribute('data-track-id'))));

/**
 * Scrolls the content and waits until the list has rendered the rows for the
 * new offset: the rendered rows cover the part of the list in view. The list
 * follows a scroll on the next frame, which a loaded machine may delay well
 * past any fixed pause.
 */
async function scrollContent(page, top) {
  await page.evaluate((y) => (document.querySelector('.content').scrollTop = y), top);
  await page.waitForFunction(() => {
    const view = document.querySelector('.content').getBoundingClientRect();
    const list = document.querySelector('.track-rows').getBoundingClientRect();
    const rows = document.querySelectorAll('.track-row');
    if (!rows.length) return false;
    const first = rows[0].getBoundingClientRect();
    const last = rows[rows.length - 1].getBoundingClientRect();
    const top = Math.max(view.top, list.top);
    const bottom = Math.min(view.bottom, list.bottom);
    return first.top <= top + 0.5 && last.bottom >= bottom - 0.5;
  });
}

test('a 100,000-track library keeps the page small while scrolling', { skip: skip ?? false }, async () => {
  const { page, problems } = await openSongs(100_000);
  assert.match(await page.textContent('.library-header-detail'), /^100000 tracks · 10000 albums · 7,483 h 20 min$/);
  assert.match(await page.textContent('.chip.is-on .chip-count'), /^100,000$/, 'chip counts use the number format');
  for (const top of [0, 1_000_000, 4_399_000]) {
    await scrollContent(page, top);
    const rows = await page.locator('.track-row').count();
    assert.ok(rows > 10 && rows < 200, `${rows} rows at ${top}`);
  }
  // The last row is reachable.
  await scrollContent(page, 1e9);
  assert.ok((await ids(page, '.track-row')).includes(100_000));
  assert.deepEqual(problems, []);
  await page.close();
});

test('selection: click, modifier click, range, rubber band and Escape', { skip: skip ?? false }, async () => {
  const { page, problems } = await openSongs(50);
  const row = (i) => page.locator('.track-row').nth(i);
  const selected = () => ids(page, '.track-row.is-selected');

  await row(1).click();
  assert.deepEqual(await selected(), [2]);
  await row(3).click({ modifiers: ['Control'] });
  assert.deepEqual(await selected(), [2, 4]);
  await row(5).click({ modifiers: ['Shift'] });
  assert.deepEqual(await selected(), [2, 3, 4, 5, 6], 'range from the anchor (row 2)');
  await row(1).click({ modifiers: ['Control'] });
  assert.deepEqual(await selected(), [3, 4, 5, 6], 'a modifier click removes without moving the anchor');
  await row(0).click({ modifiers: ['Shift'] });
  assert.deepEqual(await selected(), [1, 2]);

  // Rows span the width, so the band starts in the empty space below the
  // last row and goes up over rows 48–50.
  await scrollContent(page, 1e9);
  const box = await page.locator('.track-rows').boundingBox();
  const bottom = box.y + box.height;
  await page.mouse.move(box.x + 200, bottom + 30);
  await page.mouse.down();
  await page.mouse.move(box.x + 220, bottom - 44 * 2 - 10, { steps: 5 });
  await page.mouse.up();
  assert.deepEqual(await selected(), [48, 49, 50]);
  await page.keyboard.press('Escape');
  assert.deepEqual(await selected(), []);
  assert.deepEqual(problems, []);
  await page.close();
});

test('sorting: the header cycles and the stored key follows', { skip: skip ?? false }, async () => {
  const { page } = await openSongs(30);
  const head = page.locator('.track-head .cell-title .track-head-sort');
  const stored = () => page.evaluate(() => localStorage.getItem('kavro-player-songs-sort'));
  const firstTitles = () => page.$$eval('.track-row .track-title', (els) => els.slice(0, 3).map((e) => e.textContent.trim()));
  const unsorted = await firstTitles();

  await head.click();
  assert.equal(await stored(), '{"key":"title","dir":"asc"}');
  const asc = await firstTitles();
  assert.deepEqual(asc, [...asc].sort((a, b) => a.localeCompare(b)));
  assert.match(await head.textContent(), /▲/);
  assert.equal(await page.locator('.chip.is-on', { hasText: 'Title' }).count(), 1);

  await head.click();
  assert.equal(await stored(), '{"key":"title","dir":"desc"}');
  assert.match(await head.textContent(), /▼/);
  assert.equal(await page.locator('.chip-group[aria-label="Sort"] .chip.is-on').count(), 0, 'no chip matches a descending title sort');

  await head.click();
  assert.equal(await stored(), null);
  assert.deepEqual(await firstTitles(), unsorted);
  assert.equal(await page.locator('.chip.is-on', { hasText: 'Default' }).count(), 1);
  await page.close();
});

test('go to current scrolls a far row to mid-view and selects it', { skip: skip ?? false }, async () => {
  const { page } = await openSongs(10_000);
  await scrollContent(page, 44 * 6000);
  const far = page.locator('.track-row').nth(5);
  const id = Number(await far.getAttribute('data-track-id'));
  await far.dblclick();
  await page.locator(`.track-row.is-current[data-track-id="${id}"]`).waitFor();
  await scrollContent(page, 0);
  assert.equal(await page.locator(`.track-row[data-track-id="${id}"]`).count(), 0);
  await page.locator('.track-row').first().click();
  await page.keyboard.press('Control+l');
  const row = page.locator(`.track-row[data-track-id="${id}"]`);
  await row.waitFor();
  assert.match((await row.getAttribute('class')) ?? '', /\bis-selected\b/);
  const r = await row.boundingBox();
  const c = await page.locator('.content').boundingBox();
  const mid = c.y + c.height / 2;
  assert.ok(Math.abs(r.y + r.height / 2 - mid) < 60, `row centre ${r.y + r.height / 2} vs ${mid}`);
  assert.deepEqual(await ids(page, '.track-row.is-selected'), [id]);
  await page.close();
});

test('every library view renders under the policy with columns resized', { skip: skip ?? false }, async () => {
  const { page, problems } = await openSongs(500);
  // resize the title column by dragging its handle; the width is stored
  const handle = page.locator('.track-head .cell-title .track-head-resize');
  const hb = await handle.boundingBox();
  await page.mouse.move(hb.x + 2, hb.y + hb.height / 2);
  await page.mouse.down();
  await page.mouse.move(hb.x + 82, hb.y + hb.height / 2, { steps: 4 });
  await page.mouse.up();
  const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('kavro-player-songs-col-widths')));
  assert.ok(stored.title >= 60 && stored.title <= 1200, JSON.stringify(stored));
  await page.locator('.track-head .cell-no').dblclick();
  assert.equal(await page.evaluate(() => localStorage.getItem('kavro-player-songs-col-widths')), null);

  for (const view of ['albums', 'artists', 'genres', 'composers', 'recent', 'recentlyPlayed']) {
    await page.click(`.sidebar-entry[data-view="${view}"]`);
    await page.locator(`.content[data-view="${view}"]`).waitFor();
    await page.locator('.load-state.is-loading').waitFor({ state: 'detached' });
  }
  await page.click('.sidebar-entry[data-view="albums"]');
  await page.click('.segmented button[aria-label="Cover wall view"]');
  assert.equal(await page.getAttribute('.album-collection', 'data-albums-view'), 'wall');
  assert.equal(await page.evaluate(() => localStorage.getItem('kavro-player-albums-view')), 'wall');
  await page.click('.sidebar-entry[data-view="genres"]');
  await page.locator('.name-row').first().click();
  await page.locator('.album-card').first().waitFor();
  assert.deepEqual(problems, []);
  await page.close();
});
