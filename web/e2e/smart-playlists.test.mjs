// The smart-playlist editor against the real player: a rule of two groups
// built in the dialog, its live count and its track list compared with the
// back end's, problems shown beside the input at fault, the rule edited
// again, and the playlist frozen into an ordinary copy. The dialog is also
// looked at narrow and wide, light and dark (screenshots under
// KAVRO_E2E_SHOTS when set).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { waitFor, backendCommand, frames, missingPrerequisite, launchBrowser, browserPath } from './support.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..');
const player = process.env.KAVRO_PLAYER ?? join(repo, 'build', 'kavro-player');
const shots = process.env.KAVRO_E2E_SHOTS ?? '';

// title, genre, year (each its own album: the year is the album's): the rule
// below matches (rock and after 2000) or jazz.
const SONGS = [
  ['Basalt', 'Rock', 2004],
  ['Granite', 'Hard Rock', 2011],
  ['Slate', 'Rock', 1994],
  ['Velvet', 'Jazz', 1961],
  ['Smoke', 'Jazz', 2015],
  ['Neon', 'Pop', 2019],
];
const EXPECTED = ['Basalt', 'Granite', 'Smoke', 'Velvet'];

const skip = missingPrerequisite(player, browserPath);
let root = '';
let proc = null;
let bridge = null;
let browser = null;

before(async () => {
  if (skip) return;
  root = mkdtempSync(join(tmpdir(), 'kavro-e2e-smart-'));
  const music = join(root, 'music', 'Stones');
  mkdirSync(music, { recursive: true });
  SONGS.forEach(([title, genre, year], i) =>
    execFileSync(
      'ffmpeg',
      [
        '-v', 'error', '-f', 'lavfi', '-i', `sine=frequency=${300 + i * 40}:sample_rate=44100:duration=1`,
        '-ac', '2', '-sample_fmt', 's16',
        '-metadata', `title=${title}`, '-metadata', 'artist=Ore Band', '-metadata', `album=${title} Sessions`,
        '-metadata', `genre=${genre}`, '-metadata', `date=${year}`, '-metadata', `track=${i + 1}`,
        join(music, `0${i + 1}.flac`),
      ],
      { stdio: 'ignore' },
    ),
  );
  const data = join(root, 'data');
  const runtime = join(root, 'runtime');
  mkdirSync(data, { recursive: true });
  mkdirSync(runtime, { recursive: true });
  chmodSync(runtime, 0o700);
  proc = spawn(player, ['--headless', '--port', '0'], {
    env: { ...process.env, XDG_DATA_HOME: data, XDG_RUNTIME_DIR: runtime, HOME: root, KAVRO_AUDIO: 'virtual' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  proc.stderr.on('data', (d) => (stderr += d));
  const file = join(runtime, 'kavro-player', 'bridge.json');
  try {
    bridge = await waitFor(() => (existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : null), 20_000, 'bridge.json');
  } catch (e) {
    proc.kill('SIGKILL');
    throw new Error(`${e.message}\n${stderr}`);
  }
  browser = await launchBrowser(browserPath);
});

after(async () => {
  await browser?.close();
  if (proc && proc.exitCode === null) {
    proc.kill('SIGTERM');
    await new Promise((r) => {
      const t = setTimeout(() => {
        proc.kill('SIGKILL');
        r();
      }, 5000);
      proc.once('exit', () => {
        clearTimeout(t);
        r();
      });
    });
  }
  if (root) rmSync(root, { recursive: true, force: true });
});

async function call(page, cmd, args) {
  const r = await backendCommand(page, cmd, args);
  assert.equal(r.ok, true, `${cmd}: ${r.error}`);
  return r.value;
}

const until = (check, what) => waitFor(check, 15_000, what);

/** The condition row at a place: `node`, and `member` inside a group. */
const row = (page, node, member) =>
  page.locator(member === undefined ? `.smart-condition[data-node="${node}"]:not(.is-nested)` : `.smart-condition[data-node="${node}"][data-member="${member}"]`);

async function setCondition(page, node, member, field, op, value) {
  const r = row(page, node, member);
  await r.locator('select.is-field').selectOption(field);
  await r.locator('select.is-op').selectOption(op);
  if (value !== undefined) {
    const input = r.locator('input.smart-value-input').first();
    await input.fill('');
    // Typed key by key, as a user would, quicker than the count waits.
    await input.pressSequentially(String(value), { delay: 20 });
  }
}

test('a smart playlist of two groups: live count, problems in place, create, edit, freeze', { skip: skip ?? false }, async () => {
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error' && /Content Security Policy|Refused to/i.test(m.text())) problems.push(m.text());
  });
  // Every count request the page sends.
  const counts = [];
  page.on('websocket', (ws) =>
    ws.on('framesent', (f) => {
      try {
        const m = JSON.parse(String(f.payload));
        if (m.cmd === 'smart_rule_preview_count') counts.push(m.args.ruleJson);
      } catch {
        // not a command frame
      }
    }),
  );
  await page.goto(bridge.url);
  await page.locator('.sidebar').waitFor();
  await call(page, 'library_scan', { folder: join(root, 'music') });
  await until(async () => (await call(page, 'library_all_tracks')).length === SONGS.length, 'the scan');

  await page.locator('[data-action="new-smart"]').click();
  const dialog = page.locator('.smart-editor-panel[role="dialog"]');
  await dialog.waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('smart-editor-name-input')), true, 'the name has the focus');
  const preview = dialog.locator('.smart-editor-preview');
  const create = dialog.locator('[data-action="save-smart"]');

  // An emptied limit: the text beside the limit and on the preview line, Create off, nothing counted.
  await dialog.locator('.smart-editor-toggle', { hasText: 'Off' }).click();
  const limit = dialog.locator('input.is-limit');
  await until(async () => (await limit.inputValue()) === '25', 'the first limit');
  await until(async () => /Matches/.test(await preview.textContent()), 'a count with the limit');
  const sentBefore = counts.length;
  await limit.fill('');
  await dialog.locator('#smart-err-limit', { hasText: 'Limit must be a whole number' }).waitFor();
  assert.equal(await limit.getAttribute('aria-invalid'), 'true');
  assert.match(await preview.textContent(), /Limit must be a whole number/);
  assert.equal(await create.isDisabled(), true);
  // Past the count's debounce, in the page's own frames.
  await frames(page, 60);
  assert.equal(counts.length, sentBefore, 'no count for an invalid rule');
  await dialog.locator('.smart-editor-toggle', { hasText: 'On' }).click();

  // The rule: any of (rock and after 2000), (jazz).
  await dialog.locator('.smart-editor-name-input').fill('Rock or Jazz');
  await dialog.locator('select[aria-label="Match all or any condition"]').selectOption('any');
  await row(page, 0).locator('.smart-condition-remove').click();
  await dialog.locator('.smart-editor-add-btn', { hasText: '+ Group' }).click();
  await dialog.locator('.smart-editor-add-btn', { hasText: '+ Group' }).click();
  await dialog.locator('.smart-group[data-node="0"] select[aria-label="Match all or any condition in this group"]').selectOption('all');

  // A text condition without its text: the problem sits beside that row's value.
  await setCondition(page, 0, 0, 'genre', 'contains');
  const fault = row(page, 0, 0).locator('.smart-field-error');
  await fault.waitFor();
  assert.equal(await fault.textContent(), 'Genre needs a value');
  assert.equal(await row(page, 0, 0).locator('input.smart-value-input').getAttribute('aria-invalid'), 'true');
  assert.equal(await create.isDisabled(), true);

  const typedFrom = counts.length;
  // Four keystrokes in one task of the page: however loaded the machine, no
  // pause between them can reach the count's debounce.
  await row(page, 0, 0).locator('input.smart-value-input').evaluate((input) => {
    for (const ch of 'rock') {
      input.value += ch;
      input.dispatchEvent(new InputEvent('input', { bubbles: true, data: ch, inputType: 'insertText' }));
    }
  });
  await until(async () => counts.length > typedFrom && /Matches/.test(await preview.textContent()), 'the count after typing');
  assert.equal(counts.length - typedFrom, 1, 'four keystrokes, one count');
  assert.equal(await fault.count(), 0);

  await dialog.locator('.smart-group[data-node="0"] .smart-editor-add-btn.is-inline').click();
  await setCondition(page, 0, 1, 'year', 'greaterThan', 2000);
  await setCondition(page, 1, 0, 'genre', 'is', 'jazz');
  await until(async () => (await preview.textContent()).includes(`Matches ${EXPECTED.length} tracks right now`), 'the count of the whole rule');
  const summary = await dialog.locator('.smart-editor-summary').textContent();
  assert.equal(summary, '(Genre contains “rock” and Year is greater than 2000) or (Genre is “jazz”) · sorted by Title');

  if (shots) {
    mkdirSync(shots, { recursive: true });
    for (const theme of ['kavro-light', 'kavro-dark']) {
      for (const width of [420, 1440]) {
        await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
        await page.setViewportSize({ width, height: 900 });
        await page.screenshot({ path: join(shots, `smart-editor-${width}-${theme}.png`) });
      }
    }
  }
  // Narrow: nothing of the dialog runs off the side.
  await page.setViewportSize({ width: 420, height: 800 });
  const overflow = await dialog.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const body = el.querySelector('.smart-editor-body');
    return { left: r.left, right: r.right, scroll: body.scrollWidth - body.clientWidth };
  });
  assert.ok(overflow.left >= 0 && overflow.right <= 420 && overflow.scroll <= 0, JSON.stringify(overflow));
  await page.setViewportSize({ width: 1440, height: 900 });

  // Create: the notice, the sidebar row, and the back end's own count and list.
  const shownCount = EXPECTED.length;
  await create.click();
  await dialog.waitFor({ state: 'detached' });
  await page.locator('.status-toast', { hasText: `Created “Rock or Jazz” — ${shownCount} tracks match right now.` }).waitFor();
  const made = (await call(page, 'playlist_list')).find((p) => p.name === 'Rock or Jazz');
  assert.ok(made?.smartRule, 'stored as a smart playlist');
  assert.equal(await call(page, 'smart_rule_preview_count', { ruleJson: made.smartRule }), shownCount);
  const backTitles = (await call(page, 'playlist_tracks', { playlistId: made.id })).map((t) => t.title);
  assert.deepEqual(backTitles, EXPECTED);
  const entry = page.locator(`.playlist-entry[data-playlist-id="${made.id}"]`);
  await entry.click();
  await until(async () => (await page.locator('.track-row').count()) === shownCount, 'the playlist view');
  assert.deepEqual(await page.locator('.track-row .track-title').allTextContents().then((l) => l.map((s) => s.trim())), backTitles);
  assert.equal(await page.locator('.playlist-smart-summary').textContent(), summary);

  // Edit Rules from the header: the stored rule comes back; narrowing it saves and undoes exactly.
  await page.locator('[data-action="edit-rules"]').click();
  await dialog.waitFor();
  assert.equal(await dialog.locator('.smart-editor-title').textContent(), 'Smart Playlist Rules');
  assert.equal(await dialog.locator('.smart-editor-summary').textContent(), summary);
  await row(page, 1, 0).locator('.smart-condition-remove').click();
  await until(async () => (await preview.textContent()).includes('Matches 2 tracks right now'), 'the narrowed count');
  await dialog.locator('[data-action="save-smart"]').click();
  await dialog.waitFor({ state: 'detached' });
  await until(async () => (await page.locator('.track-row').count()) === 2, 'the narrowed list');
  await page.locator('.content-title').click();
  await page.keyboard.press('Control+z');
  await until(async () => (await call(page, 'playlist_list')).find((p) => p.id === made.id).smartRule === made.smartRule, 'undo of the rule');
  await until(async () => (await page.locator('.track-row').count()) === shownCount, 'the list after undo');

  // Freeze from the header: an ordinary copy with the same tracks, not opened.
  await page.locator('[data-action="freeze"]').click();
  await page.locator('.playlist-entry', { hasText: 'Rock or Jazz (Frozen)' }).waitFor();
  const frozen = (await call(page, 'playlist_list')).find((p) => p.name === 'Rock or Jazz (Frozen)');
  assert.equal(frozen.smartRule, null);
  assert.deepEqual((await call(page, 'playlist_tracks', { playlistId: frozen.id })).map((t) => t.title), backTitles);
  assert.equal(await page.locator('.content-title').textContent(), 'Rock or Jazz');

  assert.deepEqual(problems, []);
  await page.close();
});
