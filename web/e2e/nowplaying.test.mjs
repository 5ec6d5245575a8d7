// Album detail, track actions, now playing, play accounting, the status badge
// and the signal path against the real player on virtual devices: an album
// opens from the grid, a rating, a favourite, a display title and a cover
// survive a reload; a play is counted once with its listened time; the badge
// and the signal path follow the engine; the mini player and the panel open
// and close; screenshots of each in a light and a dark theme, wide and narrow.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { waitFor, backendCommand, cleanAfterFailure, startPlayer, stopPlayer, missingPrerequisite, launchBrowser, browserPath, scaled } from './support.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..');
const player = process.env.KAVRO_PLAYER ?? join(repo, 'build', 'kavro-player');
const artifacts = join(repo, 'build', 'e2e-artifacts');

// [folder, artist, [file, ffmpeg options, seconds, extra tags]]
const ALBUMS = [
  ['Two Discs', 'Ada Brook', [
    ['01.flac', ['-ar', '44100', '-sample_fmt', 's16'], 4, ['disc=1', 'track=1', 'title=Opening']],
    ['02.flac', ['-ar', '44100', '-sample_fmt', 's16'], 4, ['disc=1', 'track=2', 'title=Second Step']],
    ['03.flac', ['-ar', '44100', '-sample_fmt', 's16'], 4, ['disc=2', 'track=1', 'title=Other Side']],
  ]],
  ['Markup', '<b>x</b>', [['01.flac', ['-ar', '44100', '-sample_fmt', 's16'], 3, ['track=1', 'title=<img src=x onerror=alert(1)>']]]],
  ['High Rate', 'Cy Dunne', [['01.flac', ['-ar', '96000', '-sample_fmt', 's32'], 6, ['track=1', 'title=Ninety Six', 'REPLAYGAIN_TRACK_GAIN=-8.00 dB']]]],
];

const skip = missingPrerequisite(player, browserPath);
let root = '';
let music = '';
let main = null;
let browser = null;

function writeFixtures(dir) {
  ALBUMS.forEach(([folder, artist, files], a) => {
    mkdirSync(join(dir, folder), { recursive: true });
    files.forEach(([name, options, seconds, tags], n) => {
      execFileSync('ffmpeg', [
        '-v', 'error', '-f', 'lavfi', '-i', `sine=frequency=${300 + a * 100 + n * 30}:sample_rate=${options[1]}:duration=${seconds}`,
        '-ac', '2', ...options,
        '-metadata', `artist=${artist}`, '-metadata', `album=${folder}`,
        ...tags.flatMap((tag) => ['-metadata', tag]),
        join(dir, folder, name),
      ], { stdio: 'ignore' });
    });
  });
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'color=c=0x3366cc:size=64x64', '-frames:v', '1', join(dir, 'cover.png')], { stdio: 'ignore' });
}

before(async () => {
  if (skip) return;
  root = mkdtempSync(join(tmpdir(), 'kavro-e2e-np-'));
  music = join(root, 'music');
  writeFixtures(music);
  mkdirSync(artifacts, { recursive: true });
  // "Show in file manager" finds no file manager on the session bus (there is
  // none) and falls back to the opener, which here only notes what it was given.
  const bin = join(root, 'bin');
  mkdirSync(bin);
  writeFileSync(join(bin, 'xdg-open'), '#!/bin/sh\nprintf "%s\\n" "$1" >> "$KAVRO_E2E_OPENED"\n', { mode: 0o755 });
  main = await startPlayer(player, join(root, 'main'), {
    KAVRO_AUDIO: 'virtual',
    PATH: `${bin}:${process.env.PATH}`,
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(root, 'no-bus')}`,
    KAVRO_E2E_OPENED: join(root, 'opened.txt'),
  }, { home: root });
  browser = await launchBrowser(browserPath);
});

// A test that fails half-way (a title renamed, a track deleted) leaves the next one a fresh player.
cleanAfterFailure(() => main);

after(async () => {
  await browser?.close();
  await stopPlayer(main);
  if (root) rmSync(root, { recursive: true, force: true });
});

/** A page that records policy violations, page errors and the commands it sends. */
async function openPage({ width = 1280, height = 820, theme = 'kavro-light', storage = {} } = {}) {
  const page = await browser.newPage({ viewport: { width, height } });
  const problems = [];
  const sent = [];
  page.on('websocket', (ws) =>
    ws.on('framesent', (f) => {
      try {
        const m = JSON.parse(String(f.payload));
        if (m && typeof m.cmd === 'string') sent.push({ cmd: m.cmd, args: m.args });
      } catch {
        /* not ours */
      }
    }),
  );
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error' && /Content Security Policy|Refused to/i.test(m.text())) problems.push(m.text());
  });
  await page.addInitScript(
    ({ theme, storage }) => {
      if (sessionStorage.getItem('np-e2e-init')) return;
      sessionStorage.setItem('np-e2e-init', '1');
      localStorage.setItem('kavro-player-theme', theme);
      localStorage.setItem('kavro-player-glass', 'off');
      for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
      window.__notices = [];
      document.addEventListener('DOMContentLoaded', () =>
        new MutationObserver(() => {
          for (const sel of ['.status-toast', '.status-warning-text']) {
            const text = document.querySelector(sel)?.textContent?.trim() ?? '';
            if (text && !window.__notices.includes(text)) window.__notices.push(text);
          }
        }).observe(document.body, { subtree: true, childList: true, characterData: true }),
      );
      document.addEventListener('securitypolicyviolation', (e) => console.error(`Refused (policy): ${e.violatedDirective}`));
    },
    { theme, storage },
  );
  await page.goto(main.bridge.url);
  await page.locator('.sidebar').waitFor();
  return { page, problems, sent };
}

async function ensureLibrary(page) {
  const all = await backendCommand(page, 'library_all_tracks');
  if (all.ok && Array.isArray(all.value) && all.value.length > 0) return all.value;
  const r = await backendCommand(page, 'library_scan', { folder: music });
  assert.equal(r.ok, true, `library_scan: ${r.error}`);
  return (await backendCommand(page, 'library_all_tracks')).value;
}

async function showView(page, view) {
  await page.click(`.sidebar-entry[data-view="${view}"]`);
  await waitFor(async () => (await page.locator('.load-state').count()) === 0, 20_000, `${view} to load`);
}

async function openAlbum(page, name) {
  await showView(page, 'albums');
  await page.click(`.album-card:has(.album-title:text-is("${name}"))`);
  await page.locator('.album-detail').waitFor();
  await waitFor(async () => (await page.locator('.album-tracks .track-row').count()) > 0, 10_000, 'the album tracks');
}

async function stopEngine(page) {
  await backendCommand(page, 'player_stop');
}

test('an album opens from the grid; rating, favourite, display title and a cover survive a reload and show in the other views', { skip: skip ?? false }, async () => {
  const { page, problems } = await openPage();
  await ensureLibrary(page);
  await openAlbum(page, 'Two Discs');

  // By disc, with the back button.
  assert.deepEqual(await page.locator('.album-disc').evaluateAll((els) => els.map((e) => [e.dataset.disc, e.textContent.trim()])), [['1', '1'], ['2', '2']]);
  assert.deepEqual(await page.locator('.album-tracks .track-title').allTextContents(), ['Opening', 'Second Step', 'Other Side']);
  assert.equal((await page.textContent('.library-back')).trim(), '← Albums');

  // Rate "Second Step" 4 stars, then favourite it from the menu.
  const second = page.locator('.album-tracks .track-row:has(.track-title:text-is("Second Step"))');
  await second.locator('.star').nth(3).click();
  await waitFor(async () => (await second.locator('.star.is-on').count()) === 4, 5000, 'four stars');
  await second.click({ button: 'right' });
  await page.locator('.context-menu .context-menu-header').waitFor();
  assert.equal(await page.textContent('.context-menu .context-menu-header'), 'Two Discs');
  await page.click('.context-menu-item:has-text("Favorite")');
  await waitFor(async () => (await second.locator('.track-heart.is-on').count()) === 1, 5000, 'the heart');

  // The display title: Save is refused for blank text without an override.
  await page.dblclick('.album-detail-title');
  await page.fill('.album-title-input', '   ');
  assert.equal(await page.isDisabled('.album-title-save'), true);
  await page.fill('.album-title-input', 'Both Sides');
  await page.keyboard.press('Enter');
  await waitFor(async () => (await page.textContent('.album-detail-title'))?.trim() === 'Both Sides', 5000, 'the new title');

  // A built-in cover, then the user's own picture through the path dialog.
  // The album's automatic placeholder may be variant 3 too (it follows the
  // album's id): the pick has landed once the album counts as having a cover
  // of the user's, which the remove button shows.
  await page.click('.album-cover-builtin');
  await page.click('.album-builtin-choice[data-variant="3"]');
  const cover = page.locator('.album-detail-cover');
  await page.locator('.album-cover-remove').waitFor({ timeout: scaled(10_000) });
  assert.equal(await cover.getAttribute('data-no-cover'), '3');
  const hue3 = await cover.evaluate((el) => el.style.getPropertyValue('--nc-hue'));
  assert.equal(hue3, '58');
  await page.click('.album-cover-change');
  await page.fill('.path-dialog-input', join(music, 'cover.png'));
  await page.click('.dialog-btn.is-primary');
  await waitFor(async () => (await cover.getAttribute('data-cover-src')) === 'user', 10_000, 'the user cover');
  await page.screenshot({ path: join(artifacts, 'np-album-detail-light-1280.png') });

  // After a reload: everything is still there, and the grid follows.
  await page.reload();
  await page.locator('.sidebar').waitFor();
  await showView(page, 'albums');
  const card = page.locator('.album-card:has(.album-title:text-is("Both Sides"))');
  await card.waitFor();
  await waitFor(async () => (await card.locator('.cover').getAttribute('data-cover-src')) === 'user', 10_000, 'the card cover');
  await card.click();
  await page.locator('.album-detail').waitFor();
  const again = page.locator('.album-tracks .track-row:has(.track-title:text-is("Second Step"))');
  await again.waitFor();
  assert.equal(await again.locator('.star.is-on').count(), 4);
  assert.equal(await again.locator('.track-heart.is-on').count(), 1);

  // Songs view shows the same; clicking the fourth star again clears it.
  await showView(page, 'songs');
  const songRow = page.locator('.track-row:has(.track-title:text-is("Second Step"))');
  assert.equal(await songRow.locator('.star.is-on').count(), 4);
  await songRow.locator('.star').nth(3).click();
  await waitFor(async () => (await songRow.locator('.star.is-on').count()) === 0, 5000, 'the cleared rating');

  // Restore the original name through the title menu; remove the custom cover.
  await showView(page, 'albums');
  await page.click('.album-card:has(.album-title:text-is("Both Sides"))');
  await page.locator('.album-detail').waitFor();
  await page.click('.album-detail-title', { button: 'right' });
  await page.click('.context-menu-item:has-text("Restore original name")');
  await waitFor(async () => (await page.textContent('.album-detail-title'))?.trim() === 'Two Discs', 5000, 'the tag title');
  await page.click('.album-cover-remove');
  await waitFor(async () => (await page.locator('.album-detail-cover').getAttribute('data-cover-src')) === 'builtin', 5000, 'the automatic cover');
  assert.equal(await page.locator('.album-detail-cover').getAttribute('data-no-cover') !== null, true);
  assert.deepEqual(problems, []);
  await page.close();
});

test('a play counts once with its listened time; the bar, panel, badge and signal path follow it', { skip: skip ?? false }, async () => {
  const { page, problems, sent } = await openPage({ storage: { 'kavro-player-volume': '50', 'kavro-player-levelling': 'track' } });
  const tracks = await ensureLibrary(page);
  const opening = tracks.find((t) => t.title === 'Opening');
  const before = opening.playCount;

  // The stored volume reaches the slider and the engine at start-up.
  assert.equal(await page.inputValue('.np-volume'), '50');
  assert.deepEqual(sent.find((c) => c.cmd === 'player_set_volume')?.args, { volume: 50 });

  await openAlbum(page, 'Two Discs');
  await page.dblclick('.album-tracks .track-row:has(.track-title:text-is("Opening"))');
  await waitFor(async () => (await page.textContent('.np-title .marquee-text >> nth=0'))?.trim() === 'Opening', 10_000, 'the bar title');
  await waitFor(async () => (await page.getAttribute('.np-play', 'aria-label')) === 'Pause', 5000, 'the pause button');

  // The queue tab lists the album with the up-next count.
  await page.click('.np-queue-btn');
  await page.locator('.np-queue').waitFor();
  assert.equal(await page.textContent('.np-queue-next'), 'Up next: 2 tracks');
  assert.equal(await page.locator('.np-queue-row.is-current .np-queue-title').textContent(), 'Opening');
  await page.screenshot({ path: join(artifacts, 'np-panel-light-1280.png') });
  await page.click('.np-panel-close');

  // The track ends and the next one starts: one play with its listened time.
  await waitFor(async () => (await page.textContent('.np-title .marquee-text >> nth=0'))?.trim() === 'Second Step', 15_000, 'the next track');
  const mine = await waitFor(async () => {
    const h = await backendCommand(page, 'library_play_history', { limit: 20 });
    const entries = h.ok ? h.value.entries.filter((r) => r.trackId === opening.id) : [];
    return entries.length && entries[0].listenedSeconds !== null ? entries : null;
  }, 10_000, 'the listened time');
  assert.equal(mine.length, 1);
  assert.ok(Math.abs(mine[0].listenedSeconds - 4) <= 0.6, `listened ${mine[0].listenedSeconds}`);
  const all = (await backendCommand(page, 'library_all_tracks')).value;
  assert.equal(all.find((t) => t.id === opening.id).playCount, before + 1);
  assert.equal(sent.filter((c) => c.cmd === 'track_record_play' && c.args.trackId === opening.id).length, 1);

  // The badge for a 96 kHz file on a device that follows the rate, levelled by its −8 dB tag.
  await openAlbum(page, 'High Rate');
  await page.dblclick('.album-tracks .track-row');
  await waitFor(async () => (await page.textContent('.np-title .marquee-text >> nth=0'))?.trim() === 'Ninety Six', 10_000, 'the 96 kHz track');
  const badge = page.locator('.status-badge');
  await waitFor(async () => (await badge.locator('.badge-match').textContent().catch(() => '')) === 'sample rate matched', 10_000, 'the matched badge');
  assert.match(await badge.getAttribute('class'), /\bis-matched\b/);
  assert.match(await badge.locator('.badge-rate').textContent(), /^96kHz/);
  assert.equal(await badge.locator('.badge-level').textContent(), 'Level \u22128.0 dB');
  const volumeSent = sent.filter((c) => c.cmd === 'player_set_volume').at(-1).args.volume;
  assert.ok(Math.abs(volumeSent - 50 * 10 ** (-8 / 20)) < 0.01, `levelled volume ${volumeSent}`);

  // The automatic placeholder is the same in the bar as on the album's card.
  const barCover = page.locator('.np-cover');
  const detailCover = page.locator('.album-detail-cover');
  assert.equal(await barCover.getAttribute('data-cover-src'), 'builtin');
  for (const attr of ['data-no-cover', 'data-cover-src']) assert.equal(await barCover.getAttribute(attr), await detailCover.getAttribute(attr));
  const hue = (l) => l.evaluate((el) => el.style.getPropertyValue('--nc-hue'));
  assert.equal(await hue(barCover), await hue(detailCover));

  // The output picker closes with Escape and gives the focus back to its
  // button, from the button and from one of its entries alike.
  for (const from of ['.np-output-btn', '.np-output-item >> nth=0']) {
    await page.click('.np-output-btn');
    await page.locator('.np-output-menu').waitFor();
    await page.focus(from);
    await page.keyboard.press('Escape');
    await waitFor(async () => (await page.locator('.np-output-menu').count()) === 0, 5000, `Escape to close the output menu (${from})`);
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('np-output-btn')), true);
    assert.equal(await page.getAttribute('.np-output-btn', 'aria-expanded'), 'false');
  }

  // The output picker lists the devices; the default one is chosen with a null uid.
  await page.click('.np-output-btn');
  await page.locator('.np-output-menu').waitFor();
  const entries = await page.locator('.np-output-item').allTextContents();
  assert.ok(entries.some((e) => e.includes('(system default)')), entries.join('|'));
  await page.click('.np-output-item:has-text("(system default)")');
  await waitFor(() => sent.some((c) => c.cmd === 'player_set_output_device'), 5000, 'the device switch');
  assert.deepEqual(sent.find((c) => c.cmd === 'player_set_output_device').args, { uid: null });

  // Ctrl+I opens the signal path with focus inside; Escape closes it and focus returns.
  await page.focus('.np-output-btn');
  await page.keyboard.press('Control+i');
  const dialog = page.locator('.signal-path[role="dialog"]');
  await dialog.waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('signal-path')), true);
  assert.deepEqual(await dialog.locator('.signal-stage').evaluateAll((els) => els.map((e) => e.dataset.stage)), [
    'source', 'decode', 'render', 'eq', 'crossfeed', 'levelling', 'volume', 'output',
  ]);
  assert.equal(await dialog.locator('.signal-stage[data-stage="volume"]').getAttribute('class'), 'signal-stage is-changed');
  assert.match(await dialog.locator('.signal-stage[data-stage="volume"] .signal-stage-detail').textContent(), /Digital attenuation \u22126\.0 dB/);
  assert.match(await dialog.locator('.signal-path-summary').textContent(), /^The signal is changed in these places: .*Volume levelling · Volume/);
  await page.screenshot({ path: join(artifacts, 'np-signal-path-light-1280.png') });
  await page.keyboard.press('Escape');
  await waitFor(async () => (await dialog.count()) === 0, 5000, 'the popover to close');
  assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('np-output-btn')), true);

  // The bar keeps its extras module's width and the cover module's margin
  // compensation as variables for its layout.
  const sizes = await page.evaluate(() => {
    const bar = document.querySelector('.now-playing-bar');
    const extras = bar.querySelector('[data-module="extras"]').getBoundingClientRect().width;
    const style = bar.style;
    return { extras, w: style.getPropertyValue('--np-extras-w'), comp: style.getPropertyValue('--np-left-margin-comp') };
  });
  assert.ok(Math.abs(parseFloat(sizes.w) - sizes.extras) < 2, JSON.stringify(sizes));
  assert.equal(sizes.comp, '0px');
  assert.equal(await page.getAttribute('.np-settings-btn', 'title'), 'Settings (Ctrl+,)');

  // The mini player opens and closes with Ctrl+Shift+M.
  await page.keyboard.press('Control+Shift+M');
  await page.locator('.app.is-mini .mini-player').waitFor();
  assert.equal(await page.textContent('.mini-title'), 'Ninety Six');
  await page.screenshot({ path: join(artifacts, 'np-mini-light-1280.png') });
  await page.keyboard.press('Control+Shift+M');
  await waitFor(async () => (await page.locator('.app.is-mini').count()) === 0, 5000, 'leaving the mini player');
  await stopEngine(page);
  assert.deepEqual(problems, []);
  await page.close();
});

test('bit-perfect off: the badge reads "resampling" and the output stage is changed', { skip: skip ?? false }, async () => {
  const { page, problems } = await openPage({ theme: 'kavro-dark', storage: { 'kavro-player-bitperfect': 'false' } });
  await ensureLibrary(page);
  // A 44.1 kHz track with rate following on puts the device at 44.1 kHz; then it is switched off.
  await backendCommand(page, 'player_set_bitperfect', { enabled: true });
  await openAlbum(page, 'Two Discs');
  await page.dblclick('.album-tracks .track-row:has(.track-title:text-is("Other Side"))');
  await waitFor(async () => (await page.textContent('.np-title .marquee-text >> nth=0'))?.trim() === 'Other Side', 10_000, 'the first track');
  await waitFor(async () => (await page.locator('.status-badge .badge-match').textContent().catch(() => '')) === 'sample rate matched', 10_000, 'the 44.1 kHz device');
  await backendCommand(page, 'player_set_bitperfect', { enabled: false });
  await openAlbum(page, 'High Rate');
  await page.dblclick('.album-tracks .track-row');
  await waitFor(async () => (await page.textContent('.np-title .marquee-text >> nth=0'))?.trim() === 'Ninety Six', 10_000, 'the 96 kHz track');
  const badge = page.locator('.status-badge');
  await waitFor(async () => (await badge.locator('.badge-match').textContent().catch(() => '')) === 'resampling', 10_000, 'the resampling badge').catch(async (e) => {
    throw new Error(`${e.message}: ${JSON.stringify((await backendCommand(page, 'player_playback_status', { fileSr: 96000 })).value)}`);
  });
  assert.equal(await badge.getAttribute('title'), "Resampling — Auto Sample Rate is off (turn it on to match the file's rate)");
  await badge.locator('.status-badge-open').click();
  const output = page.locator('.signal-path .signal-stage[data-stage="output"]');
  await output.waitFor();
  assert.equal(await output.getAttribute('class'), 'signal-stage is-changed');
  assert.match(await output.textContent(), /Sample rate not aligned — Auto Sample Rate is off/);
  await page.screenshot({ path: join(artifacts, 'np-signal-path-dark-1280.png') });
  await page.keyboard.press('Escape');
  await backendCommand(page, 'player_set_bitperfect', { enabled: true });
  await stopEngine(page);
  assert.deepEqual(problems, []);
  await page.close();
});

test('deleting the playing track from the menu stops playback, keeps the file and the rest of the queue', { skip: skip ?? false }, async () => {
  const { page, problems } = await openPage();
  await ensureLibrary(page);
  await openAlbum(page, 'Two Discs');
  await page.dblclick('.album-tracks .track-row:has(.track-title:text-is("Opening"))');
  await waitFor(async () => (await page.textContent('.np-title .marquee-text >> nth=0'))?.trim() === 'Opening', 10_000, 'playback');
  const row = page.locator('.album-tracks .track-row:has(.track-title:text-is("Opening"))');
  await row.click({ button: 'right' });
  await page.click('.context-menu-item:has-text("Delete from Library…")');
  assert.equal(await page.textContent('.menu-confirm-text'), 'Remove 1 song from the library. The file is not deleted.');
  await page.click('.menu-confirm-delete');
  await waitFor(async () => (await page.evaluate(() => window.__notices)).includes('Removed 1 track from the library'), 10_000, 'the notice');
  await waitFor(async () => (await page.textContent('.np-title .marquee-text >> nth=0'))?.trim() === 'Nothing playing', 5000, 'the stopped bar');
  assert.equal(existsSync(join(music, 'Two Discs', '01.flac')), true);
  await page.click('.np-play');
  // The queue kept the other two tracks with a valid position.
  await page.click('.album-tracks .track-row:has(.track-title:text-is("Second Step"))');
  assert.equal(await page.locator('.album-tracks .track-row').count(), 2);
  // Put the track back for the other tests.
  await backendCommand(page, 'library_scan', { folder: music });
  await stopEngine(page);
  assert.deepEqual(problems, []);
  await page.close();
});

test('show in file manager; cover search, lyrics and identification say when their look-ups are off', { skip: skip ?? false }, async () => {
  const { page, problems, sent } = await openPage();
  await ensureLibrary(page);
  assert.equal((await backendCommand(page, 'prefs_get_online_lookups')).value, false);
  await openAlbum(page, 'Two Discs');

  await page.locator('.album-tracks .track-row:has(.track-title:text-is("Second Step"))').click({ button: 'right' });
  await page.click('.context-menu-item:has-text("Show in File Manager")');
  const opened = join(root, 'opened.txt');
  const lines = await waitFor(() => (existsSync(opened) ? readFileSync(opened, 'utf8').trim().split('\n') : null), 10_000, 'the opener');
  assert.deepEqual(lines, [`file://${music.replaceAll(' ', '%20')}/Two%20Discs`]);

  await page.click('.album-cover-refetch');
  await waitFor(async () => (await page.evaluate(() => window.__notices)).includes('Online lookups are off (Settings → Online lookups).'), 10_000, 'the look-ups notice');
  assert.equal(sent.some((c) => c.cmd === 'cover_refetch' || c.cmd === 'cover_fetch'), false);

  await page.dblclick('.album-tracks .track-row:has(.track-title:text-is("Opening"))');
  await waitFor(async () => (await page.textContent('.np-title .marquee-text >> nth=0'))?.trim() === 'Opening', 10_000, 'the bar title');
  await page.click('.np-lyrics-btn');
  await waitFor(
    async () => (await page.locator('.np-lyrics-message').textContent().catch(() => ''))?.trim() ===
      'No embedded lyrics in this track — online lookups are off (Settings → Online lookups).',
    10_000,
    'the lyrics message',
  );
  await page.click('.np-panel-tab:has-text("Info")');
  await page.click('.np-identify-btn');
  await waitFor(async () => (await page.locator('.np-identify-result p').allTextContents()).includes('Online identification is off.'), 60_000, 'the identify answer');
  assert.equal(await page.locator('.np-identify-enable').isVisible(), true);
  await page.click('.np-panel-close');
  await stopEngine(page);
  assert.deepEqual(problems, []);
  await page.close();
});

test('titles and artists with markup show as text in the rows, the bar, the panel and the menu', { skip: skip ?? false }, async () => {
  const { page, problems } = await openPage();
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    void d.dismiss();
  });
  await ensureLibrary(page);
  await openAlbum(page, 'Markup');
  const title = '<img src=x onerror=alert(1)>';
  assert.equal(await page.textContent('.album-tracks .track-title'), title);
  await page.dblclick('.album-tracks .track-row');
  await waitFor(async () => (await page.textContent('.np-title .marquee-text >> nth=0'))?.trim() === title, 10_000, 'the bar title');
  assert.equal((await page.textContent('.np-subtitle .marquee-text >> nth=0')).trim(), 'Markup · <b>x</b>');
  await page.click('.np-left');
  await page.click('.np-panel-tab:has-text("Info")');
  assert.equal(await page.textContent('.np-panel-title'), title);
  await page.click('.np-left', { button: 'right' });
  await page.locator('.context-menu').waitFor();
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('img[src="x"], .now-playing-bar b, .now-playing-drawer b, .album-tracks b').count(), 0);
  assert.deepEqual(dialogs, []);
  await stopEngine(page);
  assert.deepEqual(problems, []);
  await page.close();
});

test('screenshots: album detail, panel and mini player in light and dark, wide and narrow', { skip: skip ?? false }, async () => {
  for (const theme of ['kavro-light', 'kavro-dark']) {
    for (const width of [1280, 480]) {
      // A narrow window is used with the sidebar as its rail.
      const storage = width < 600 ? { 'kavro-player-sidebar-rail': '1' } : {};
      const { page, problems } = await openPage({ theme, width, height: 760, storage });
      await ensureLibrary(page);
      await openAlbum(page, 'Two Discs');
      await page.dblclick('.album-tracks .track-row:has(.track-title:text-is("Second Step"))');
      await waitFor(async () => (await page.textContent('.np-title .marquee-text >> nth=0'))?.trim() === 'Second Step', 10_000, 'playback');
      const bar = await page.locator('.now-playing-bar').boundingBox();
      assert.ok(bar && bar.width <= width && bar.x >= 0, `the bar fits ${width}px`);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.ok(overflow <= 0, `no sideways scrolling at ${width}px (${overflow})`);
      await page.screenshot({ path: join(artifacts, `np-album-detail-${theme}-${width}.png`) });
      await page.click('.np-left');
      await page.locator('.now-playing-drawer.is-open').waitFor();
      await page.screenshot({ path: join(artifacts, `np-panel-${theme}-${width}.png`) });
      await page.click('.np-panel-close');
      await page.keyboard.press('Control+Shift+M');
      await page.locator('.mini-player').waitFor();
      await page.screenshot({ path: join(artifacts, `np-mini-${theme}-${width}.png`) });
      await page.click('.mini-exit');
      await stopEngine(page);
      assert.deepEqual(problems, []);
      await page.close();
    }
  }
});
