// The level visualiser against the real player on a virtual device: the
// ring, bars and pulse move while a file plays and stop drawing when it
// pauses, on one meter poll shared with the bar's cover; screenshots of the
// ring and the object view at 420 and 1440 px, light and dark.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { waitFor, backendCommand, frames, scaled } from './support.mjs';
import { artifacts, ensureLibrary, openPage, play, skip } from './vizSupport.mjs';

const canvasPicture = (page, sel) => page.evaluate((s) => document.querySelector(s)?.toDataURL() ?? '', sel);

/** Waits until the canvas at `sel` shows something other than `before`. */
const moves = (page, sel, before, what) => waitFor(async () => (await canvasPicture(page, sel)) !== before, 10_000, what);

/** How often the visualiser's canvas is cleared for a new frame over the page's next 60 animation frames. */
const drawsOver60Frames = (page) =>
  page.evaluate(
    () =>
      new Promise((resolve) => {
        const ctx = document.querySelector('.viz-canvas').getContext('2d');
        let draws = 0;
        const clear = ctx.clearRect.bind(ctx);
        ctx.clearRect = (...args) => {
          draws++;
          return clear(...args);
        };
        let left = 60;
        const step = () => {
          if (--left > 0) return requestAnimationFrame(step);
          ctx.clearRect = clear;
          resolve(draws);
        };
        requestAnimationFrame(step);
      }),
  );

test('the level visualiser moves while playing on the shared meter poll, stops drawing when paused and closes with Escape', { skip: skip ?? false }, async () => {
  const { page, problems, sent } = await openPage();
  const tracks = await ensureLibrary(page);
  await play(page, tracks, 'swell.wav');
  assert.equal(await page.textContent('.np-viz-btn'), 'Visualiser');
  await page.click('.np-viz-btn');
  await page.locator('.viz-overlay').waitFor();
  assert.equal(await page.getAttribute('.viz-theme-toggle.is-active', 'data-viz-theme'), 'ring');
  const objects = page.locator('.viz-theme-toggle[data-viz-theme="objects"]');
  assert.equal(await objects.isDisabled(), true);
  assert.match(await objects.getAttribute('title'), /^This file has no object data/);
  assert.equal(await page.locator('.badge-adm').count(), 0);

  // It moves while playing, and the cover and the overlay share one poll.
  await moves(page, '.viz-canvas', await canvasPicture(page, '.viz-canvas'), 'the ring to move');
  // One 100 ms poll for both: eleven polls in a row span ten periods at least
  // (two polls of their own would take half that), timed by the page.
  const from = await page.evaluate(() => performance.now());
  const polls = await waitFor(async () => {
    const at = await page.evaluate((from) => window.__sent.filter((c) => c.cmd === 'player_meter_json' && c.t >= from).map((c) => c.t), from);
    return at.length >= 11 ? at : null;
  }, 10_000, 'eleven meter polls');
  const span = polls[10] - polls[0];
  assert.ok(span >= 900, `eleven meter polls within ${span.toFixed(0)} ms`);
  await page.screenshot({ path: join(artifacts, 'viz-ring-light-1440.png') });

  for (const theme of ['bars', 'pulse']) {
    await page.click(`.viz-theme-toggle[data-viz-theme="${theme}"]`);
    assert.equal(await page.evaluate(() => localStorage.getItem('kavro-visualizer-theme')), theme);
    await moves(page, '.viz-canvas', await canvasPicture(page, '.viz-canvas'), `${theme} to move`);
    await page.screenshot({ path: join(artifacts, `viz-${theme}-light-1440.png`) });
  }
  await page.click('.viz-theme-toggle[data-viz-theme="ring"]');

  // Paused: the levels fall to rest, then nothing more is drawn.
  await page.focus('.viz-overlay');
  await page.keyboard.press('Space');
  await waitFor(async () => (await page.getAttribute('.np-play', 'aria-label')) === 'Play', 5000, 'the pause');
  await waitFor(async () => (await drawsOver60Frames(page)) === 0, 15_000, 'the levels to come to rest and the drawing to stop');
  const still = await canvasPicture(page, '.viz-canvas');
  assert.equal(await drawsOver60Frames(page), 0, 'no frames drawn while paused');
  assert.equal(await canvasPicture(page, '.viz-canvas'), still);

  // Escape closes it; nothing polls the meter while paused.
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.viz-overlay').count(), 0);
  const after = Date.now();
  await frames(page, 40);
  assert.equal(sent.filter((c) => c.cmd === 'player_meter_json' && c.at >= after).length, 0);
  await backendCommand(page, 'player_stop');
  assert.deepEqual(problems, []);
  await page.close();
});

test('screenshots of the ring and the object view at 420 and 1440 px, light and dark', { skip: skip ?? false }, async () => {
  for (const theme of ['kavro-light', 'kavro-dark']) {
    for (const width of [420, 1440]) {
      const storage = width < 600 ? { 'kavro-player-sidebar-rail': '1' } : {};
      const { page, problems } = await openPage({ theme, width, height: 820, storage });
      const tracks = await ensureLibrary(page);
      await play(page, tracks, 'objects.wav');
      await waitFor(async () => (await page.locator('.badge-adm').count()) > 0, 10_000, 'the ADM chip');
      await page.click('.np-viz-btn');
      await page.locator('.adm-hud').waitFor({ timeout: scaled(20_000) });
      for (const sel of ['.viz-close', '.viz-theme-toggle[data-viz-theme="ring"]', '.adm-labels', '.adm-head']) {
        const box = await page.locator(sel).boundingBox();
        assert.ok(box && box.x >= 0 && box.x + box.width <= width, `${sel} fits ${width}px`);
      }
      await frames(page, 30);
      await page.screenshot({ path: join(artifacts, `viz-objects-${theme}-${width}.png`) });
      await page.click('.viz-theme-toggle[data-viz-theme="ring"]');
      await frames(page, 30);
      await page.screenshot({ path: join(artifacts, `viz-ring-${theme}-${width}.png`) });
      await page.keyboard.press('Escape');
      await backendCommand(page, 'player_stop');
      assert.deepEqual(problems, []);
      await page.close();
    }
  }
});
