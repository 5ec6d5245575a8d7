// The three-dimensional object view against the real player: the badge's
// ADM chip opens a generated BW64 master whose two objects move; the labels
// choice persists; every close gives back its canvas and WebGL context.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { waitFor, backendCommand, scaled } from './support.mjs';
import { artifacts, ensureLibrary, openPage, play, skip } from './vizSupport.mjs';

// Twenty WebGL contexts from a software renderer take their time.
test('the ADM chip opens the moving objects in 3-D; labels persist; twenty open/close cycles leak no context', { skip: skip ?? false, timeout: 400_000 }, async () => {
  const { page, problems, warnings } = await openPage({ width: 1024, height: 720 });
  const tracks = await ensureLibrary(page);
  await play(page, tracks, 'objects.wav');
  const chip = page.locator('.badge-adm');
  await waitFor(async () => (await chip.count()) > 0, 10_000, 'the ADM chip');
  assert.equal(await chip.textContent(), 'ADM · 2 objects');
  await chip.click();
  await page.locator('.adm-hud').waitFor({ timeout: scaled(20_000) });
  assert.equal(await page.getAttribute('.viz-theme-toggle.is-active', 'data-viz-theme'), 'objects');
  assert.equal(await page.textContent('.adm-hud-count'), '2 obj · ▶');
  await waitFor(async () => (await page.textContent('.viz-subtitle')).endsWith(' · ADM · 2 objects'), 5000, 'the subtitle count');
  const canvas = page.locator('.adm-host canvas');
  assert.equal(await canvas.count(), 1, 'a WebGL canvas');
  const a = await canvas.screenshot();
  await waitFor(async () => !(await canvas.screenshot()).equals(a), 20_000, 'the objects to move');
  
  // LABELS off is stored and holds after reopening.
  assert.equal(await page.getAttribute('.adm-labels', 'aria-pressed'), 'true');
  await page.click('.adm-labels');
  assert.equal(await page.evaluate(() => localStorage.getItem('kavro-vis-labels')), '0');
  await page.keyboard.press('Escape');
  await chip.click();
  await page.locator('.adm-hud').waitFor();
  assert.equal(await page.getAttribute('.adm-labels', 'aria-pressed'), 'false');
  await page.click('.adm-labels');

  // Twenty cycles: every close takes its canvas with it. They need the file
  // loaded, not playing: paused, a slow machine cannot reach its end meanwhile.
  await backendCommand(page, 'player_pause');
  await waitFor(async () => (await page.getAttribute('.np-play', 'aria-label')) === 'Play', 10_000, 'the pause');
  for (let i = 0; i < 20; i++) {
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('canvas').count(), 0, `no canvas after close ${i + 1}`);
    await chip.click();
    await page.locator('.adm-host canvas').waitFor();
  }
  await page.keyboard.press('Escape');
  assert.deepEqual(warnings, []);

  // A plain file with "objects" stored opens on the ring.
  await play(page, tracks, 'swell.wav');
  await waitFor(async () => (await chip.count()) === 0, 5000, 'the chip to go');
  await page.evaluate(() => localStorage.setItem('kavro-visualizer-theme', 'objects'));
  await page.click('.np-viz-btn');
  await page.locator('.viz-overlay').waitFor();
  assert.equal(await page.getAttribute('.viz-theme-toggle.is-active', 'data-viz-theme'), 'ring');
  await page.keyboard.press('Escape');
  await backendCommand(page, 'player_stop');
  assert.deepEqual(problems, []);
  await page.close();
});

