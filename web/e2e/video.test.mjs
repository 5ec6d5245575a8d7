// End-to-end check of a song with a video track inside the real player: the
// page plays it in its own video element, fed by the back end's file route
// with the page's session cookie and byte ranges. Nothing of the back end is
// mocked.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { waitFor, startPlayer, stopPlayer, missingPrerequisite, launchBrowser, browserPath } from './support.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..');
const player = process.env.KAVRO_PLAYER ?? join(repo, 'build', 'kavro-player');

const skip = missingPrerequisite(player, browserPath);
let proc = null;
let root = '';
let music = '';
let bridge = null;
let browser = null;

before(async () => {
  if (skip) return;
  root = mkdtempSync(join(tmpdir(), 'kavro-e2e-video-'));
  // A space and a "#" in the folder name: the route's encoding is part of the test.
  music = join(root, 'music videos #1');
  mkdirSync(music);
  // VP9 and Opus in MP4: codecs every Chromium build plays.
  execFileSync(
    'ffmpeg',
    [
      '-v', 'error', '-y',
      '-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=25:duration=4',
      '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000:duration=4',
      '-c:v', 'libvpx-vp9', '-b:v', '200k', '-c:a', 'libopus',
      '-metadata', 'title=Clip Song', '-metadata', 'artist=Screen Band', '-metadata', 'album=Moving Pictures',
      '-shortest', join(music, 'clip.mp4'),
    ],
    { stdio: 'ignore' },
  );
  ({ proc, bridge } = await startPlayer(player, root, { KAVRO_AUDIO: 'virtual' }));
  browser = await launchBrowser(browserPath, ['--autoplay-policy=no-user-gesture-required']);
});

after(async () => {
  await browser?.close();
  await stopPlayer({ proc });
  if (root) rmSync(root, { recursive: true, force: true });
});

test('a missing folder is refused with its reason, and a song with a video track plays in the page', { skip: skip ?? false }, async () => {
  const page = await browser.newPage({ viewport: { width: 1280, height: 820 } });
  const problems = [];
  const assetReplies = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('response', (r) => {
    if (new URL(r.url()).pathname.startsWith('/asset/')) assetReplies.push(r.status());
  });
  await page.goto(bridge.url);
  await page.locator('.sidebar').waitFor();

  // A folder that is not there: the page says so, instead of "0 new".
  await page.click('.sidebar-entry[data-view="albums"]');
  const absent = join(root, 'no such folder');
  await page.click('.quick-import');
  await page.fill('.path-dialog-input', absent);
  await page.keyboard.press('Enter');
  // The folder chooser checks the folder first and keeps the dialog open with the reason.
  await waitFor(
    async () => ((await page.textContent('.folder-browser-error').catch(() => '')) ?? '').includes(`No such folder: ${absent}`),
    30_000,
    'the missing-folder notice',
  );
  await page.keyboard.press('Escape');
  await waitFor(async () => (await page.locator('.quick-import:not([disabled])').count()) > 0, 10_000, 'the import button');

  // Import the folder through the page's dialog.
  await page.click('.quick-import');
  await page.fill('.path-dialog-input', music);
  await page.keyboard.press('Enter');
  await waitFor(async () => ((await page.textContent('.status-toast')) ?? '').includes('Imported: 1 new'), 30_000, 'the import');

  await page.click('.sidebar-entry[data-view="songs"]');
  const row = page.locator('.track-row').first();
  await row.waitFor();
  assert.match((await row.textContent()) ?? '', /Clip Song/);
  await row.dblclick();

  // The video element gets the file through the route and plays it.
  const state = await waitFor(
    () =>
      page.evaluate(() => {
        const v = document.querySelector('video.video-stage-el');
        if (!v) return null;
        if (v.error) return { error: v.error.code, src: v.currentSrc };
        return v.currentTime > 1 ? { time: v.currentTime, src: v.currentSrc, width: v.videoWidth } : null;
      }),
    20_000,
    'the video to play',
  );
  assert.equal(state.error, undefined, `the video element failed (code ${state.error}) on ${state.src}`);
  assert.equal(new URL(state.src).pathname, `/asset${encodeURI(music).replaceAll('#', '%23')}/clip.mp4`);
  assert.equal(state.width, 160);
  assert.ok(assetReplies.length > 0 && assetReplies.every((s) => s === 200 || s === 206), `route replies ${assetReplies}`);
  assert.ok(await page.locator('.video-stage.is-visible').count(), 'the video stage is shown');
  // The overlay closes by its button and by Escape while the video plays on;
  // the bar's Video button brings it back.
  await page.click('.video-stage-close');
  await waitFor(async () => (await page.locator('.video-stage.is-visible').count()) === 0, 5000, 'the overlay to close');
  assert.equal(await page.evaluate(() => document.querySelector('video.video-stage-el').paused), false);
  // The first-use hint points at the Video button until it is used (or for 6 s on a slow machine).
  if (await page.locator('.np-hint-bubble').count()) assert.equal(await page.textContent('.np-hint-bubble'), 'Tap here for the video');
  await page.click('.np-video-btn');
  await page.locator('.video-stage.is-visible').waitFor();
  assert.equal(await page.locator('.np-hint-bubble').count(), 0);
  assert.equal(await page.evaluate(() => localStorage.getItem('kavro-player-np-hint-seen')), '1');
  await page.keyboard.press('Escape');
  await waitFor(async () => (await page.locator('.video-stage.is-visible').count()) === 0, 5000, 'Escape to close the overlay');
  assert.deepEqual(problems, []);
  await page.close();
});
