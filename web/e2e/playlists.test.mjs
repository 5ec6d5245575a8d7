// Playlists against the real player: create a playlist in the sidebar, drag
// five songs onto it, reorder them by dragging, undo and redo each step from the
// keyboard, move the playlist into a folder, export it to M3U and import it
// back: the imported playlist equals the original.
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
let music = '';
let proc = null;
let bridge = null;
let browser = null;

before(async () => {
  if (skip) return;
  root = mkdtempSync(join(tmpdir(), 'kavro-e2e-playlists-'));
  music = join(root, 'music', 'Five Trees');
  mkdirSync(music, { recursive: true });
  TITLES.forEach((title, i) =>
    execFileSync(
      'ffmpeg',
      [
        '-v', 'error', '-f', 'lavfi', '-i', `sine=frequency=${300 + i * 40}:sample_rate=44100:duration=1`,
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

async function titlesOf(page, playlistId) {
  return (await call(page, 'playlist_tracks', { playlistId })).map((t) => t.title);
}

async function until(page, check, what) {
  return waitFor(check, 15_000, what);
}

/** Presses a history key with the focus outside any text field. */
async function history(page, key) {
  await page.locator('.content-title').click();
  await page.keyboard.press(key);
}

async function answerPathDialog(page, path) {
  const input = page.locator('.dialog-panel input.path-dialog-input');
  await input.waitFor();
  const proposed = await input.inputValue();
  await input.fill(path);
  await page.locator('.dialog-panel .dialog-btn.is-primary').click();
  await page.locator('.dialog-overlay').waitFor({ state: 'detached' });
  return proposed;
}

test('create, drag songs in, reorder, remove, undo/redo, move into a folder, export and import back; freeze a smart playlist', { skip: skip ?? false }, async () => {
  const page = await browser.newPage({ viewport: { width: 1280, height: 820 } });
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error' && /Content Security Policy|Refused to/i.test(m.text())) problems.push(m.text());
  });
  await page.goto(bridge.url);
  await page.locator('.sidebar').waitFor();
  await call(page, 'library_scan', { folder: join(root, 'music') });

  // Create "Road Mix" from the sidebar.
  await page.locator('.playlist-action', { hasText: 'New Playlist' }).click();
  await page.locator('input[data-new-playlist]').fill('Road Mix');
  await page.keyboard.press('Enter');
  const entry = page.locator('.playlist-entry', { hasText: 'Road Mix' });
  await entry.waitFor();
  const id = (await call(page, 'playlist_list')).find((p) => p.name === 'Road Mix').id;

  // An empty name is refused with the back end's reason, nothing created.
  await page.locator('.playlist-action', { hasText: 'New Playlist' }).click();
  await page.locator('input[data-new-playlist]').fill('   ');
  await page.keyboard.press('Enter');
  await page.locator('.playlist-sidebar-error').waitFor();
  await page.keyboard.press('Escape');
  assert.equal((await call(page, 'playlist_list')).length, 1);

  // Select the five songs in Songs and drag them onto the playlist; the
  // first press past the threshold starts the drag, Escape cancels one.
  await page.click('.sidebar-entry[data-view="songs"]');
  const rows = page.locator('.track-row');
  await waitFor(async () => (await rows.count()) === 5, 15_000, 'the songs');
  await rows.nth(0).click();
  await rows.nth(4).click({ modifiers: ['Shift'] });
  const dragRows = async (release) => {
    const from = await rows.nth(2).boundingBox();
    const to = await entry.boundingBox();
    await page.mouse.move(from.x + 40, from.y + from.height / 2);
    await page.mouse.down();
    await page.mouse.move(to.x + 30, to.y + to.height / 2, { steps: 10 });
    await page.locator('.playlist-drag-ghost', { hasText: '5 songs' }).waitFor();
    await page.locator('.playlist-entry.is-drop-target', { hasText: 'Road Mix' }).waitFor();
    await release();
  };
  await dragRows(async () => {
    await page.keyboard.press('Escape');
    await page.locator('.playlist-drag-ghost').waitFor({ state: 'detached' });
    await page.mouse.up();
  });
  assert.equal(await page.locator('.track-row.is-selected').count(), 5, 'Escape ended the drag, not the selection');
  assert.deepEqual(await titlesOf(page, id), []);
  await dragRows(() => page.mouse.up());
  await until(page, async () => (await titlesOf(page, id)).length === 5, 'the drop to add the songs');
  assert.deepEqual(await titlesOf(page, id), TITLES);

  // The add-songs panel of the playlist shows them as added.
  await entry.click();
  await page.locator('[data-action="add-songs"]').click();
  await waitFor(async () => (await page.locator('.playlist-add-row button', { hasText: 'Added' }).count()) === 5, 15_000, 'the add-songs panel');
  await page.locator('[data-action="add-songs"]').click();

  // Reorder by dragging the first row's handle below the third row.
  await page.locator('[data-action="edit"]').click();
  const handle = page.locator('.playlist-edit-row').nth(0).locator('.playlist-edit-handle');
  const third = await page.locator('.playlist-edit-row').nth(2).boundingBox();
  const h = await handle.boundingBox();
  await page.mouse.move(h.x + h.width / 2, h.y + h.height / 2);
  await page.mouse.down();
  await page.mouse.move(h.x + h.width / 2, third.y + third.height * 0.75, { steps: 8 });
  await page.mouse.up();
  const reordered = ['Birch', 'Cedar', 'Amber', 'Dune', 'Elm'];
  await until(page, async () => JSON.stringify(await titlesOf(page, id)) === JSON.stringify(reordered), 'the drag to reorder');
  await until(
    page,
    async () => (await page.locator('.playlist-edit-title').first().textContent()) === 'Birch',
    'the shown order to follow',
  );

  // Undo and redo the reorder, then the adds.
  await history(page, 'Control+z');
  await until(page, async () => JSON.stringify(await titlesOf(page, id)) === JSON.stringify(TITLES), 'undo of the reorder');
  await history(page, 'Control+Shift+z');
  await until(page, async () => JSON.stringify(await titlesOf(page, id)) === JSON.stringify(reordered), 'redo of the reorder');
  await history(page, 'Control+z');
  await until(page, async () => JSON.stringify(await titlesOf(page, id)) === JSON.stringify(TITLES), 'second undo of the reorder');
  await history(page, 'Control+z');
  await until(page, async () => (await titlesOf(page, id)).length === 0, 'undo of the drop');
  await history(page, 'Control+Shift+z');
  await until(page, async () => JSON.stringify(await titlesOf(page, id)) === JSON.stringify(TITLES), 'redo of the drop');
  await page.locator('[data-action="edit"]').click();

  // A folder, and the playlist moved into it through its menu; undo, redo.
  await page.locator('.playlist-action', { hasText: 'New Folder' }).click();
  await page.locator('input[data-new-folder]').fill('Crate');
  await page.keyboard.press('Enter');
  await page.locator('.playlist-folder-entry', { hasText: 'Crate' }).waitFor();
  const folderId = (await call(page, 'playlist_folder_list')).find((f) => f.name === 'Crate').id;
  const crate = page.locator('.playlist-folder-entry', { hasText: 'Crate' });
  const e0 = await entry.boundingBox();
  const c0 = await crate.boundingBox();
  await page.mouse.move(e0.x + 30, e0.y + e0.height / 2);
  await page.mouse.down();
  await page.mouse.move(c0.x + 30, c0.y + c0.height / 2, { steps: 8 });
  await page.locator('.playlist-folder-entry.is-drop-target').waitFor();
  await page.mouse.up();
  const folderOf = async () => (await call(page, 'playlist_list')).find((p) => p.id === id).folderId;
  await until(page, async () => (await folderOf()) === folderId, 'the move into the folder');
  await page.locator('.playlist-folder-children .playlist-entry', { hasText: 'Road Mix' }).waitFor();
  await history(page, 'Control+z');
  await until(page, async () => (await folderOf()) === null, 'undo of the move');
  await history(page, 'Control+Shift+z');
  await until(page, async () => (await folderOf()) === folderId, 'redo of the move');
  // The folder view lists it, as a grid or a list (remembered).
  await crate.click();
  await page.locator('.playlist-folder-grid .playlist-folder-card', { hasText: 'Road Mix' }).waitFor();
  await page.locator('.segmented button[aria-label="List view"]').click();
  await page.locator('.playlist-folder-list .playlist-folder-card', { hasText: 'Road Mix' }).waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('kavro-player-folder-view')), 'list');

  // Out of the folder through the playlist's menu, and back in by its undo.
  await page.locator('.playlist-folder-children .playlist-entry', { hasText: 'Road Mix' }).click({ button: 'right' });
  await page.locator('.context-menu-submenu-trigger', { hasText: 'Move to Folder' }).click();
  await page.locator('.context-submenu .context-menu-item', { hasText: 'Remove from Folder' }).click();
  await until(page, async () => (await folderOf()) === null, 'the move out of the folder');
  await history(page, 'Control+z');
  await until(page, async () => (await folderOf()) === folderId, 'undo of the move out');

  // Delete in the playlist view asks, removes from the playlist only, and undoes.
  await page.locator('.playlist-folder-children .playlist-entry', { hasText: 'Road Mix' }).click();
  await page.locator('.track-row', { hasText: 'Birch' }).click();
  await page.keyboard.press('Delete');
  await page.locator('.dialog-panel .dialog-title', { hasText: 'Remove from Playlist?' }).waitFor();
  await page.locator('.dialog-panel .dialog-btn.is-primary').click();
  await until(page, async () => (await titlesOf(page, id)).length === 4, 'the removal');
  assert.equal((await call(page, 'library_all_tracks')).length, 5, 'the song stays in the library');
  await history(page, 'Control+z');
  await until(page, async () => JSON.stringify(await titlesOf(page, id)) === JSON.stringify(TITLES), 'undo of the removal');

  // A cover of its own shows in the header and the sidebar; removing it brings the glyph back.
  const png = join(root, 'cover.png');
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'color=c=red:s=16x16', '-frames:v', '1', png], { stdio: 'ignore' });
  await page.locator('.playlist-cover-hover-btn', { hasText: 'Change cover' }).click();
  await answerPathDialog(page, png);
  await page.locator('.playlist-cover-art img').waitFor();
  await page.locator('.playlist-cover-hover-btn', { hasText: 'Remove custom cover' }).click();
  await page.locator('.playlist-cover-art .playlist-cover-glyph').waitFor();

  // Export to M3U and import it back.
  const target = join(root, 'road-mix.m3u8');
  await page.locator('[data-action="export"]').click();
  const proposed = await answerPathDialog(page, target);
  assert.equal(proposed, 'Road Mix.m3u8');
  await until(page, () => existsSync(target), 'the exported file');
  await page.locator('.playlist-action', { hasText: 'Import' }).click();
  await answerPathDialog(page, target);
  await until(page, async () => (await call(page, 'playlist_list')).length === 2, 'the imported playlist');
  const imported = (await call(page, 'playlist_list')).find((p) => p.id !== id);
  assert.deepEqual(await titlesOf(page, imported.id), await titlesOf(page, id));
  assert.deepEqual(await titlesOf(page, id), TITLES);
  await page.locator('.playlist-entry', { hasText: imported.name }).waitFor();

  // A smart playlist (every song) frozen from its menu into an ordinary copy; undo removes the copy.
  const smart = await call(page, 'playlist_create_smart', { name: 'Everything', ruleJson: '{"matchAll":true}' });
  const count = async () => (await call(page, 'playlist_list')).length;
  const before = await count();
  // The page learns of a playlist made elsewhere when it loads the list again.
  await page.reload();
  const smartEntry = page.locator(`.playlist-entry[data-playlist-id="${smart.id}"]`);
  await smartEntry.click({ button: 'right' });
  await page.locator('.context-menu-item', { hasText: 'Freeze as Playlist' }).click();
  await page.locator('.playlist-entry', { hasText: 'Everything (Frozen)' }).waitFor();
  const frozen = (await call(page, 'playlist_list')).find((p) => p.name === 'Everything (Frozen)');
  assert.equal(frozen.smartRule, null);
  assert.equal((await titlesOf(page, frozen.id)).length, 5);
  await history(page, 'Control+z');
  await until(page, async () => (await count()) === before, 'undo of the freeze');

  // From a song's menu: "New Playlist…" creates one holding it, then another song joins it; smart ones are not offered.
  await page.click('.sidebar-entry[data-view="songs"]');
  const addThroughMenu = async (title, item) => {
    await page.locator('.track-row', { hasText: title }).click({ button: 'right' });
    await page.locator('.context-menu-submenu-trigger', { hasText: 'Add to Playlist' }).hover();
    const sub = page.locator('.context-submenu');
    await sub.waitFor();
    assert.equal(await sub.locator('.context-menu-item', { hasText: /^Everything$/ }).count(), 0, 'no smart playlist offered');
    await sub.locator('.context-menu-item', { hasText: item }).click();
    await page.locator('.context-submenu').waitFor({ state: 'detached' });
  };
  await addThroughMenu('Cedar', 'New Playlist…');
  await page.locator('input[data-new-playlist]').fill('Side B');
  await page.keyboard.press('Enter');
  const sideB = async () => (await call(page, 'playlist_list')).find((p) => p.name === 'Side B');
  await until(page, async () => (await sideB()) !== undefined && (await titlesOf(page, (await sideB()).id)).length === 1, 'the new playlist with the song');
  await addThroughMenu('Dune', 'Side B');
  await until(page, async () => JSON.stringify(await titlesOf(page, (await sideB()).id)) === '["Cedar","Dune"]', 'the song added to the playlist');

  assert.deepEqual(problems, []);
  await page.close();
});
