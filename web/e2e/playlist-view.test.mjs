// The playlist view's table and the sidebar's folder rows against the real
// player: rows numbered by their place in the playlist (not the album's track
// numbers), every column labelled, a remove button on ordinary playlists only,
// the count line's total as MM:SS; a folder row's playlist count, its chevron's
// label, and Cancel in the folder-delete confirmation going back to the item.
// Each test removes what it made.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { waitFor, backendCommand, startPlayer, stopPlayer, missingPrerequisite, launchBrowser, browserPath } from './support.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..');
const player = process.env.KAVRO_PLAYER ?? join(repo, 'build', 'kavro-player');

const TITLES = ['Amber', 'Birch', 'Cedar', 'Dune', 'Elm'];

const skip = missingPrerequisite(player, browserPath);
let root = '';
let proc = null;
let bridge = null;
let browser = null;

before(async () => {
  if (skip) return;
  root = mkdtempSync(join(tmpdir(), 'kavro-e2e-playlist-view-'));
  const music = join(root, 'music', 'Five Trees');
  mkdirSync(music, { recursive: true });
  // Two-second songs with the album's track numbers 1…5.
  TITLES.forEach((title, i) =>
    execFileSync(
      'ffmpeg',
      [
        '-v', 'error', '-f', 'lavfi', '-i', `sine=frequency=${300 + i * 40}:sample_rate=44100:duration=2`,
        '-ac', '2', '-sample_fmt', 's16',
        '-metadata', `title=${title}`, '-metadata', 'artist=Ada Grove', '-metadata', 'album=Five Trees',
        '-metadata', `track=${i + 1}`,
        join(music, `0${i + 1}.flac`),
      ],
      { stdio: 'ignore' },
    ),
  );
  ({ proc, bridge } = await startPlayer(player, root, { KAVRO_AUDIO: 'virtual' }));
  browser = await launchBrowser(browserPath);
  const page = await browser.newPage();
  await page.goto(bridge.url);
  await page.locator('.sidebar').waitFor();
  await call(page, 'library_scan', { folder: join(root, 'music') });
  await page.close();
});

after(async () => {
  await browser?.close();
  await stopPlayer({ proc });
  if (root) rmSync(root, { recursive: true, force: true });
});

async function call(page, cmd, args) {
  const r = await backendCommand(page, cmd, args);
  assert.equal(r.ok, true, `${cmd}: ${r.error}`);
  return r.value;
}

async function openPage() {
  const page = await browser.newPage({ viewport: { width: 1280, height: 820 } });
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  await page.goto(bridge.url);
  await page.locator('.sidebar').waitFor();
  return { page, problems };
}

const rowTexts = (page, cell) =>
  page.locator(`.playlist-track-list .track-row ${cell}`).evaluateAll((els) => els.map((e) => e.textContent.trim()));

async function openPlaylist(page, id, rows) {
  await page.locator(`.playlist-entry[data-playlist-id="${id}"]`).click();
  await waitFor(async () => (await page.locator('.playlist-track-list .track-row').count()) === rows, 15_000, `${rows} rows of playlist ${id}`);
}

test('a playlist numbers its rows 1…n, labels its columns, removes rows of ordinary playlists only and totals as MM:SS', { skip: skip ?? false }, async () => {
  const { page, problems } = await openPage();
  const tracks = await call(page, 'library_all_tracks', {});
  const byTitle = Object.fromEntries(tracks.map((t) => [t.title, t.id]));
  // Elm (the album's track 5) first, as after a reorder.
  const order = ['Elm', 'Amber', 'Birch', 'Cedar', 'Dune'];
  const mix = await call(page, 'playlist_create', { name: 'Mix' });
  await call(page, 'playlist_add_tracks', { playlistId: mix.id, trackIds: order.map((t) => byTitle[t]) });
  const single = await call(page, 'playlist_create', { name: 'Single' });
  await call(page, 'playlist_add_tracks', { playlistId: single.id, trackIds: [byTitle.Cedar] });
  const smart = await call(page, 'playlist_create_smart', { name: 'Everything', ruleJson: '{"matchAll":true}' });
  await page.reload();
  await page.locator(`.playlist-entry[data-playlist-id="${smart.id}"]`).waitFor();

  try {
    await openPlaylist(page, mix.id, 5);
    assert.deepEqual(await rowTexts(page, '.cell-no'), ['1', '2', '3', '4', '5']);
    assert.deepEqual(await rowTexts(page, '.track-title'), order);
    const heads = await page.locator('.playlist-track-list .track-head .cell').evaluateAll((els) => els.map((e) => e.textContent.trim()));
    assert.deepEqual(heads, ['#', 'Title', 'Artist', 'Time', 'Rating', 'Remove']);
    assert.deepEqual(await rowTexts(page, '.cell-time'), ['00:02', '00:02', '00:02', '00:02', '00:02']);
    assert.equal(await page.textContent('.library-header-detail'), '5 tracks · 00:10');

    // Remove the second row from its button: the playlist and the numbers follow.
    await page.getByRole('button', { name: 'Remove Amber from playlist' }).click();
    await waitFor(async () => (await page.locator('.playlist-track-list .track-row').count()) === 4, 15_000, 'the row to go');
    assert.deepEqual(await rowTexts(page, '.cell-no'), ['1', '2', '3', '4']);
    assert.deepEqual(await rowTexts(page, '.track-title'), ['Elm', 'Birch', 'Cedar', 'Dune']);
    assert.deepEqual((await call(page, 'playlist_tracks', { playlistId: mix.id })).map((t) => t.title), ['Elm', 'Birch', 'Cedar', 'Dune']);
    await waitFor(async () => (await page.textContent('.library-header-detail')) === '4 tracks · 00:08', 10_000, 'the count line');

    // A one-track playlist still shows its time.
    await openPlaylist(page, single.id, 1);
    assert.equal(await page.textContent('.library-header-detail'), '1 track · 00:02');

    // A smart playlist: 1…n whatever the album numbers, no remove buttons.
    await openPlaylist(page, smart.id, 5);
    assert.deepEqual(await rowTexts(page, '.cell-no'), ['1', '2', '3', '4', '5']);
    assert.equal(await page.locator('.playlist-track-list .track-icon-btn.is-remove').count(), 0);
    assert.equal(await page.textContent('.library-header-detail'), '5 tracks · 00:10 · smart playlist');
    assert.deepEqual(problems, []);
  } finally {
    for (const p of [mix, single, smart]) await call(page, 'playlist_delete', { playlistId: p.id });
    await page.close();
  }
});

test('a folder row counts its playlists, its chevron says what it does, and Cancel in the delete confirmation goes back to the item', { skip: skip ?? false }, async () => {
  const { page, problems } = await openPage();
  const folder = await call(page, 'playlist_folder_create', { name: 'Crate' });
  const made = [];
  for (const name of ['One', 'Two']) {
    const p = await call(page, 'playlist_create', { name });
    await call(page, 'playlist_move_to_folder', { playlistId: p.id, folderId: folder.id });
    made.push(p);
  }
  await page.reload();
  try {
    const row = page.locator(`.playlist-folder-entry[data-folder-id="${folder.id}"]`);
    await row.waitFor();
    assert.equal(await row.locator('.playlist-entry-count').textContent(), '2');
    assert.equal(await row.getAttribute('aria-label'), 'Open folder Crate');

    const chevron = page.locator('.playlist-folder-head', { has: row }).locator('.playlist-folder-toggle');
    assert.equal(await chevron.getAttribute('aria-label'), 'Collapse folder');
    assert.equal(await chevron.getAttribute('aria-expanded'), 'true');
    await chevron.click();
    await waitFor(async () => (await chevron.getAttribute('aria-expanded')) === 'false', 5000, 'the folder to collapse');
    assert.equal(await chevron.getAttribute('aria-label'), 'Expand folder');
    assert.equal(await page.locator(`.playlist-entry[data-playlist-id="${made[0].id}"]`).count(), 0);
    await chevron.click();
    await page.locator(`.playlist-entry[data-playlist-id="${made[0].id}"]`).waitFor();

    // Delete Folder… → confirmation → Cancel: the menu stays, with the item back.
    await row.click({ button: 'right' });
    const item = page.getByRole('menuitem', { name: 'Delete Folder…' });
    await item.click();
    const confirm = page.getByRole('group', { name: 'Confirm delete folder' });
    await confirm.waitFor();
    await confirm.getByRole('button', { name: 'Cancel' }).click();
    await item.waitFor();
    assert.equal(await confirm.count(), 0);
    assert.equal(await page.getByRole('menuitem', { name: 'Rename Folder' }).count(), 1);
    await page.keyboard.press('Escape');
    await waitFor(async () => (await page.locator('.context-menu').count()) === 0, 5000, 'the menu to close');
    assert.equal((await call(page, 'playlist_folder_list', {})).some((f) => f.id === folder.id), true);
    assert.deepEqual(problems, []);
  } finally {
    for (const p of made) await call(page, 'playlist_delete', { playlistId: p.id });
    await call(page, 'playlist_folder_delete', { folderId: folder.id });
    await page.close();
  }
});
