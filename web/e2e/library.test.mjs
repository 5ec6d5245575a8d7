// End-to-end check of the library and playback inside the real player:
// import a generated folder through the page, see the album and song counts,
// play a track (the position advances), let it end (the next queue entry
// plays), delete a file and see the missing mark after the missing-file
// check. Nothing of the back end is mocked; the test skips itself when the
// player does not have the library commands yet.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, unlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { waitFor, backendCommand, startPlayer, stopPlayer, launchBrowser, browserPath, missingPrerequisite as sharedPrerequisite } from './support.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..');
const player = process.env.KAVRO_PLAYER ?? join(repo, 'build', 'kavro-player');
const artifacts = join(repo, 'build', 'e2e-artifacts');

const ALBUMS = [
  { title: 'Amber Rooms', artist: 'Lio Serrat' },
  { title: 'Bright Water', artist: 'Mara Quell' },
  { title: 'Cold Harbour', artist: 'Tove Ander' },
];
const PER_ALBUM = 10;
const SECONDS = 2;

function missingPrerequisite() {
  const missing = sharedPrerequisite(player, browserPath);
  if (missing) return missing;
  const help = execFileSync(player, ['--help'], { encoding: 'utf8' });
  if (!help.includes('--headless')) return `${player} has no --headless mode`;
  return null;
}

const skip = missingPrerequisite();
let proc = null;
let root = '';
let music = '';
let bridge = null;
let browser = null;

/** The stereo 32-bit frames of `bytes` that are not all zero, in order. */
/** The sample bytes of a WAV file: what follows its "data" chunk header. */
function wavData(file) {
  let at = 12;
  while (at + 8 <= file.length) {
    const size = file.readUInt32LE(at + 4);
    if (file.toString('latin1', at, at + 4) === 'data') return file.subarray(at + 8);
    at += 8 + size + (size & 1);
  }
  return Buffer.alloc(0);
}

function withoutSilentFrames(bytes) {
  const frame = 8;
  const out = Buffer.alloc(bytes.length);
  let n = 0;
  for (let at = 0; at + frame <= bytes.length; at += frame) {
    if (bytes.readBigUInt64LE(at) === 0n) continue;
    bytes.copy(out, n, at, at + frame);
    n += frame;
  }
  return out.subarray(0, n);
}

/** Three albums of ten short tagged FLAC files, written by ffmpeg. */
function writeFixtures(dir) {
  ALBUMS.forEach((album, a) => {
    const folder = join(dir, album.title);
    mkdirSync(folder, { recursive: true });
    for (let n = 1; n <= PER_ALBUM; n++) {
      execFileSync(
        'ffmpeg',
        [
          '-v', 'error', '-f', 'lavfi', '-i', `sine=frequency=${220 + a * 110 + n * 10}:sample_rate=44100:duration=${SECONDS}`,
          '-ac', '2', '-sample_fmt', 's16',
          '-metadata', `title=${album.title} ${String(n).padStart(2, '0')}`,
          '-metadata', `artist=${album.artist}`,
          '-metadata', `album=${album.title}`,
          '-metadata', `track=${n}`,
          '-metadata', `genre=${a === 0 ? 'Rock; ;rock;Pop' : 'Jazz'}`,
          join(folder, `${String(n).padStart(2, '0')}.flac`),
        ],
        { stdio: 'ignore' },
      );
    }
  });
}

before(async () => {
  if (skip) return;
  root = mkdtempSync(join(tmpdir(), 'kavro-e2e-lib-'));
  music = join(root, 'music');
  mkdirSync(join(root, 'capture'));
  mkdirSync(artifacts, { recursive: true });
  writeFixtures(music);
  ({ proc, bridge } = await startPlayer(player, root, { KAVRO_AUDIO: 'virtual', KAVRO_VIRTUAL_CAPTURE_DIR: join(root, 'capture') }));
  browser = await launchBrowser(browserPath);
});

after(async () => {
  await browser?.close();
  await stopPlayer({ proc });
  if (root) rmSync(root, { recursive: true, force: true });
});

/** A page that records policy violations, page errors and the back end's events. */
async function openPage() {
  const page = await browser.newPage({ viewport: { width: 1280, height: 820 } });
  const problems = [];
  const events = [];
  page.on('websocket', (ws) =>
    ws.on('framereceived', (f) => {
      try {
        const m = JSON.parse(String(f.payload));
        if (m && typeof m.event === 'string') events.push({ at: Date.now(), event: m.event, payload: m.payload });
      } catch {
        /* not a frame of ours */
      }
    }),
  );
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error' && /Content Security Policy|Refused to/i.test(m.text())) problems.push(m.text());
  });
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`Refused to load (policy violation): ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  await page.goto(bridge.url);
  await page.locator('.sidebar').waitFor();
  return { page, problems, events };
}

async function toastText(page) {
  return (await page.textContent('.status-toast')) ?? '';
}

async function showView(page, view) {
  await page.click(`.sidebar-entry[data-view="${view}"]`);
  await waitFor(async () => (await page.locator('.load-state').count()) === 0, 20_000, `${view} to load`);
}

test('import, browse, play, queue advance and the missing mark', { skip: skip ?? false }, async (t) => {
  const { page, problems, events } = await openPage();
  // The library, scan and playback commands come from several parts of the
  // back end; until all of them are in the player the test has nothing to drive.
  const missing = [];
  for (const [cmd, args] of [
    ['library_all_tracks', {}],
    ['library_scan', {}],
    ['library_check_missing', {}],
    ['player_load', {}],
  ]) {
    const r = await backendCommand(page, cmd, args);
    if (!r.ok && String(r.error).includes(`Command ${cmd} not found`)) missing.push(cmd);
  }
  if (missing.length) {
    t.skip(`the player lacks ${missing.join(', ')}`);
    await page.close();
    return;
  }

  // Import the folder through the page's folder dialog.
  await showView(page, 'albums');
  await page.click('.quick-import');
  await page.fill('.path-dialog-input', music);
  await page.keyboard.press('Enter');
  const total = ALBUMS.length * PER_ALBUM;
  await waitFor(
    async () => (await toastText(page)).includes(`Imported: ${total} new / 0 skipped · ${ALBUMS.length} albums / ${total} tracks`),
    60_000,
    'the import notice',
  );
  assert.equal((await page.textContent('.library-header-detail')).trim(), `${ALBUMS.length} albums`);
  assert.equal(await page.locator('.album-card').count(), ALBUMS.length);

  // Songs: the count line and the first rows in the back end's order.
  await showView(page, 'songs');
  const detail = (await page.textContent('.library-header-detail')).trim();
  assert.ok(detail.startsWith(`${total} tracks · ${ALBUMS.length} albums`), detail);
  const first = page.locator('.track-row').nth(0);
  const second = page.locator('.track-row').nth(1);
  const firstId = await first.getAttribute('data-track-id');
  const secondId = await second.getAttribute('data-track-id');
  assert.match((await first.textContent()) ?? '', /Amber Rooms 01/);

  // Genres grouped across case and blanks.
  await showView(page, 'genres');
  const genres = await page.locator('.name-row-name').allTextContents();
  assert.deepEqual(genres, ['Jazz', 'Pop', 'Rock']);

  // Play the first song: it becomes current and its position advances.
  await showView(page, 'songs');
  await page.locator('.track-row .cell-title').nth(0).dblclick();
  await waitFor(
    async () => (await page.locator(`.track-row.is-current[data-track-id="${firstId}"]`).count()) === 1,
    15_000,
    'the first track to become current',
  );
  const positions = () => events.filter((e) => e.event === 'av:position').map((e) => e.payload?.position ?? 0);
  await waitFor(() => positions().some((p) => p > 0.5), 10_000, 'the position to advance');
  const seen = positions();
  assert.ok(seen.at(-1) > seen[0], `positions ${seen.join(', ')}`);

  // The end of the track moves to the next queue entry.
  await waitFor(() => events.some((e) => e.event === 'av:ended'), 15_000, 'av:ended');
  await waitFor(
    async () => (await page.locator(`.track-row.is-current[data-track-id="${secondId}"]`).count()) === 1,
    15_000,
    'the next queue entry to become current',
  );

  // What the virtual device played holds the first file's samples, bit for
  // bit: 16-bit FLAC at the device's 44.1 kHz in its 32-bit format is an exact
  // shift, which is also what ffmpeg's s16 → s32 conversion does. The device
  // runs in real time here, so a busy machine can make it play silent cycles
  // between samples (an underrun delays, it never drops or alters a sample):
  // silent frames are left out on both sides before the comparison. The
  // whole file is there, its last samples included: "ended", on which the
  // page starts the next entry, comes only once they have played.
  const decoded = execFileSync(
    'ffmpeg',
    ['-v', 'error', '-i', join(music, ALBUMS[0].title, '01.flac'), '-f', 's32le', '-acodec', 'pcm_s32le', '-'],
    { maxBuffer: 64 << 20 },
  );
  const source = withoutSilentFrames(decoded);
  assert.ok(source.length > 0);
  await waitFor(
    () => {
      const dir = join(root, 'capture');
      return readdirSync(dir).some((f) => withoutSilentFrames(wavData(readFileSync(join(dir, f)))).indexOf(source) >= 0);
    },
    15_000,
    'the capture to hold the first file bit-identical',
  );

  // A file deleted on disk is marked missing after the check.
  const gone = join(music, ALBUMS[2].title, '05.flac');
  unlinkSync(gone);
  const check = await backendCommand(page, 'library_check_missing');
  assert.equal(check.ok, true, `library_check_missing: ${check.error}`);
  assert.equal(check.value.newlyMissing, 1);
  await showView(page, 'albums');
  await showView(page, 'songs');
  assert.equal(await page.locator('input[data-library-search]').inputValue(), '', 'a view switch empties the search');
  // Only rows near the viewport are in the page; search brings the row up.
  await page.fill('input[data-library-search]', `${ALBUMS[2].title.toLowerCase()} 05 `);
  await waitFor(async () => (await page.locator('.track-row').count()) === 1, 10_000, 'the search to narrow the list');
  const row = page.locator('.track-row').first();
  assert.match((await row.textContent()) ?? '', new RegExp(`${ALBUMS[2].title} 05`));
  assert.match((await row.getAttribute('class')) ?? '', /\bis-missing\b/);
  assert.equal((await row.locator('.track-missing-mark').textContent())?.trim(), '⚠');
  await page.fill('input[data-library-search]', `${ALBUMS[2].title.toLowerCase()} 0`);
  await waitFor(async () => (await page.locator('.track-row').count()) === 9, 10_000, 'the album’s first nine rows');
  assert.equal(await page.locator('.track-row.is-missing').count(), 1, 'only the deleted file is marked');

  await page.screenshot({ path: join(artifacts, 'library-songs.png') });
  assert.deepEqual(problems, []);
  await page.close();
});

test('a reply that arrives after the view changed is dropped', { skip: skip ?? false }, async (t) => {
  // Holds back the replies to one command on the page's own channel; the rest
  // pass through untouched.
  const page = await browser.newPage({ viewport: { width: 1280, height: 820 } });
  let holdCommand = null;
  const waiting = [];
  // The page notes the id of every reply it receives, before its own handler runs.
  await page.addInitScript(() => {
    window.__replies = [];
    const Native = window.WebSocket;
    window.WebSocket = class extends Native {
      constructor(...args) {
        super(...args);
        this.addEventListener('message', (e) => {
          try {
            const m = JSON.parse(e.data);
            if (m && m.id !== undefined) window.__replies.push(m.id);
          } catch {
            /* not a reply */
          }
        });
      }
    };
  });
  await page.routeWebSocket(/\/ipc\b/, (ws) => {
    const server = ws.connectToServer();
    const held = new Set();
    ws.onMessage((text) => {
      try {
        const m = JSON.parse(String(text));
        if (m.cmd === holdCommand) held.add(m.id);
      } catch {
        /* passed on as it is */
      }
      server.send(text);
    });
    server.onMessage((text) => {
      let m = null;
      try {
        m = JSON.parse(String(text));
      } catch {
        /* passed on as it is */
      }
      if (m && held.has(m.id)) {
        held.delete(m.id);
        waiting.push({ id: m.id, deliver: () => ws.send(text) });
        return;
      }
      ws.send(text);
    });
  });
  await page.goto(bridge.url);
  await page.locator('.sidebar').waitFor();
  const all = await backendCommand(page, 'library_all_tracks');
  if (!all.ok || !Array.isArray(all.value) || all.value.length === 0) {
    t.skip('needs the imported library of the test before');
    await page.close();
    return;
  }

  // Songs asks for every track; before that answer arrives the view becomes
  // "recently played", which shows only the tracks played so far.
  holdCommand = 'library_all_tracks';
  await page.click('.sidebar-entry[data-view="songs"]');
  await waitFor(() => waiting.length > 0, 20_000, 'the songs request to be held');
  await page.click('.sidebar-entry[data-view="recentlyPlayed"]');
  await waitFor(async () => (await page.getAttribute('.sidebar-entry[data-view="recentlyPlayed"]', 'aria-current')) === 'page', 20_000, 'the view to change');
  await waitFor(async () => (await page.locator('.load-state').count()) === 0, 20_000, 'recently played to load');
  // Now the late answer; once the page has it, two frames for it to (wrongly) apply it.
  holdCommand = null;
  const late = waiting.shift();
  late.deliver();
  await waitFor(() => page.evaluate((id) => window.__replies.includes(id), late.id), 20_000, 'the held reply to reach the page');
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const played = await backendCommand(page, 'library_recently_played', { limit: 100 });
  const shown = await page.locator('.track-row').evaluateAll((rows) => rows.map((r) => Number(r.dataset.trackId)));
  assert.ok(played.value.length < all.value.length, 'some tracks were never played');
  assert.deepEqual(shown, played.value.map((r) => r.id), 'the late song list was not shown');
  assert.equal(
    await page.locator('.sidebar-entry[data-view="recentlyPlayed"]').getAttribute('aria-current'),
    'page',
  );
  await page.close();
});
