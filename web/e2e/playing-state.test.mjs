// What the page says about playback, against the real player: a video started
// while music plays reads "Pause" the whole time (the music's late pause is
// not the video's); one start is one play however many pages take it over;
// a song that ended with no page open reads "Play" at its end and plays again
// from the start. Each test stops what it started.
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

const skip = missingPrerequisite(player, browserPath);
let root = '';
let proc = null;
let bridge = null;
let browser = null;

function tone(path, title, seconds, frequency) {
  execFileSync(
    'ffmpeg',
    [
      '-v', 'error', '-f', 'lavfi', '-i', `sine=frequency=${frequency}:sample_rate=44100:duration=${seconds}`,
      '-ac', '2', '-sample_fmt', 's16', '-metadata', `title=${title}`, '-metadata', 'artist=Test Tones',
      '-metadata', 'album=Tones', path,
    ],
    { stdio: 'ignore' },
  );
}

before(async () => {
  if (skip) return;
  root = mkdtempSync(join(tmpdir(), 'kavro-e2e-playing-'));
  const music = join(root, 'music');
  mkdirSync(music);
  // 60 s: a play counts at 30 s, with time to spare for a slow page to take it over.
  tone(join(music, 'long.flac'), 'Long Tone', 60, 440);
  tone(join(music, 'short.flac'), 'Short Tone', 2, 660);
  // VP9 and Opus in MP4: codecs every Chromium build plays.
  execFileSync(
    'ffmpeg',
    [
      '-v', 'error', '-y',
      '-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=25:duration=6',
      '-f', 'lavfi', '-i', 'sine=frequency=330:sample_rate=48000:duration=6',
      '-c:v', 'libvpx-vp9', '-b:v', '200k', '-c:a', 'libopus', '-metadata', 'title=Clip Song',
      '-shortest', join(music, 'clip.mp4'),
    ],
    { stdio: 'ignore' },
  );
  ({ proc, bridge } = await startPlayer(player, root, { KAVRO_AUDIO: 'virtual' }));
  browser = await launchBrowser(browserPath, ['--autoplay-policy=no-user-gesture-required']);
  const page = await browser.newPage();
  await page.goto(bridge.url);
  await page.locator('.sidebar').waitFor();
  const r = await backendCommand(page, 'library_scan', { folder: music });
  assert.equal(r.ok, true, r.error);
  await page.close();
});

after(async () => {
  await browser?.close();
  await stopPlayer({ proc });
  if (root) rmSync(root, { recursive: true, force: true });
});

async function call(page, cmd, args = {}) {
  const r = await backendCommand(page, cmd, args);
  assert.equal(r.ok, true, `${cmd}: ${r.error}`);
  return r.value;
}

async function openPlayer() {
  const page = await browser.newPage({ viewport: { width: 1280, height: 820 } });
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  await page.goto(bridge.url);
  await page.locator('.sidebar').waitFor();
  return { page, problems };
}

async function playSong(page, title) {
  await page.click('.sidebar-entry[data-view="songs"]');
  const row = page.locator('.track-row', { hasText: title });
  await row.waitFor();
  await row.dblclick();
}

const playLabel = (page) => page.locator('.np-play').getAttribute('aria-label');

/** Commands from a page of the player's origin that runs no player page (nothing reacts to the engine there). */
async function bystander() {
  const page = await browser.newPage();
  await page.goto(new URL('/no-page-here', bridge.url).href);
  const token = new URLSearchParams(new URL(bridge.url).hash.slice(1)).get('t');
  const send = (cmd, args = {}) =>
    page.evaluate(
      ({ token, cmd, args }) =>
        new Promise((resolve) => {
          const ws = new WebSocket(`ws://${location.host}/ipc?token=${encodeURIComponent(token)}`);
          ws.onopen = () => ws.send(JSON.stringify({ id: 1, cmd, args }));
          ws.onmessage = (ev) => {
            const m = JSON.parse(ev.data);
            if (m.id !== 1) return;
            ws.close();
            resolve(m);
          };
          ws.onerror = () => resolve({ ok: false, error: 'socket error' });
        }),
      { token, cmd, args },
    );
  return { page, send };
}

test('a video started while music plays reads Pause the whole time', { skip: skip ?? false }, async () => {
  const { page, problems } = await openPlayer();
  try {
    await playSong(page, 'Long Tone');
    await waitFor(async () => (await playLabel(page)) === 'Pause', 15_000, 'the music to play');
    await waitFor(async () => (await call(page, 'player_position'))?.position > 0.5, 15_000, 'the engine to move');

    await page.locator('.track-row', { hasText: 'Clip Song' }).locator('.cell-title').dblclick();
    // From the moment the video plays until it is 3 s in, the control reads Pause every time it is looked at.
    const seen = new Set();
    await waitFor(
      async () => {
        const v = await page.evaluate(() => {
          const el = document.querySelector('video.video-stage-el');
          return el ? { time: el.currentTime, paused: el.paused, error: el.error?.code ?? null } : null;
        });
        if (!v || v.paused || v.time === 0) return false;
        assert.equal(v.error, null);
        seen.add(await playLabel(page));
        return v.time > 3;
      },
      20_000,
      'the video to play 3 s',
    );
    assert.deepEqual([...seen], ['Pause']);
    assert.equal(await call(page, 'player_is_playing'), false, 'the music is paused');
    assert.deepEqual(problems, []);
  } finally {
    await page.evaluate(() => document.querySelector('video.video-stage-el')?.pause());
    await call(page, 'player_stop');
    await page.close();
  }
});

test('one start is one play, across a reopened page and a second page', { skip: skip ?? false }, async () => {
  const first = await openPlayer();
  const song = (await call(first.page, 'library_all_tracks')).find((t) => t.title === 'Long Tone');
  const playsOf = async (page) => (await call(page, 'library_all_tracks')).find((t) => t.id === song.id).playCount;
  const before = await playsOf(first.page);
  const pages = [first.page];
  try {
    await playSong(first.page, 'Long Tone');
    await waitFor(async () => (await playLabel(first.page)) === 'Pause', 15_000, 'the song to play');
    // Just short of the counting point: the page counts it at a tick after 30 s.
    await call(first.page, 'player_seek', { position: 29 });
    await waitFor(async () => (await playsOf(first.page)) === before + 1, 20_000, 'the play to count');
    await first.page.close();
    pages.shift();

    // A page opened after the counting point takes the play over: it asks, and is told it is counted.
    for (let i = 0; i < 2; i++) {
      const page = await browser.newPage({ viewport: { width: 1280, height: 820 } });
      pages.push(page);
      let asked = false;
      let answered = false;
      page.on('websocket', (ws) => {
        let id = null;
        ws.on('framesent', (f) => {
          const m = JSON.parse(f.payload);
          if (m.cmd === 'track_record_play') {
            asked = true;
            id = m.id;
          }
        });
        ws.on('framereceived', (f) => {
          if (id !== null && JSON.parse(f.payload).id === id) answered = true;
        });
      });
      await page.goto(bridge.url);
      await page.locator('.np-title', { hasText: 'Long Tone' }).first().waitFor();
      await waitFor(() => asked && answered, 20_000, `page ${i + 2} to account its play`);
      assert.equal(await playsOf(page), before + 1);
    }
    const history = await call(pages[0], 'library_play_history', { limit: 50 });
    assert.equal(history.entries.filter((e) => e.trackId === song.id).length, 1);
    assert.deepEqual(first.problems, []);
  } finally {
    await call(pages[0], 'player_stop');
    for (const p of pages) await p.close();
  }
});

test('a song that ended with no page open reads Play at its end, and Play starts it again', { skip: skip ?? false }, async () => {
  const { page: starter } = await openPlayer();
  await playSong(starter, 'Short Tone');
  await waitFor(async () => (await playLabel(starter)) === 'Pause', 15_000, 'the song to start');
  await starter.close();

  const probe = await bystander();
  let page = null;
  try {
    // The engine plays the song to its end with nobody listening to its events.
    await waitFor(
      async () => {
        const r = await probe.send('player_position');
        return r.ok && r.value && r.value.position >= r.value.duration - 0.1;
      },
      20_000,
      'the song to reach its end',
    );

    ({ page } = await openPlayer());
    await page.locator('.np-title', { hasText: 'Short Tone' }).first().waitFor();
    await waitFor(async () => (await playLabel(page)) === 'Play', 10_000, 'the finished song to read Play');
    await waitFor(async () => (await probe.send('player_is_playing')).value === false, 10_000, 'the engine to agree');

    await page.click('.np-play');
    await waitFor(async () => (await playLabel(page)) === 'Pause', 10_000, 'Play to start the song again');
    const pos = await probe.send('player_position');
    assert.ok(pos.value.position < 1.9, `playing again from the start (at ${pos.value.position})`);
  } finally {
    await probe.send('player_stop');
    await probe.page.close();
    await page?.close();
  }
});
