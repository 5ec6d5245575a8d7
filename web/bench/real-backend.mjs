// The library views against the real player with a seeded library:
//
//   node bench/real-backend.mjs [tracks ...]      (default 20000 100000)
//
// For each size: seeds a library (build/bench/bench_seed_library), starts
// build/kavro-player --headless on it with a virtual audio device, opens the
// page in Chromium and measures, three runs each, the time from the click on
// Songs, Albums and Artists to their first rows on screen and to the whole
// view loaded (its header shows its counts); the scroll frame
// time of the songs list (p95 over two seconds of scrolling); Albums clicked
// while the rest of the songs list is still on its way; the JavaScript
// heap with the songs list shown; and where the time of the songs view's
// whole list goes (its first rows come from a first slice of the list):
//   back end  - from the request to the first byte of the reply (a plain
//               socket client outside the browser),
//   transfer  - the rest of the time until the page holds the whole reply,
//   parse     - JSON.parse of the reply in the page,
//   render    - the rest of the time from the click to the whole view.
// Goals: Songs <= 1.5 s and Albums <= 1 s at 100k; Songs <= 600 ms at 20k.
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, chmodSync } from 'node:fs';
import { connect } from 'node:net';
import { randomBytes } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const build = resolve(here, '..', '..', 'build');
const player = process.env.KAVRO_PLAYER ?? join(build, 'kavro-player');
const seeder = join(build, 'bench', 'bench_seed_library');
const browserPath = process.env.KAVRO_CHROMIUM ?? '/usr/bin/chromium';
const sizes = process.argv.slice(2).map(Number).filter((n) => n > 0);
const RUNS = 3;
const GOALS = { 20000: { songs: 600 }, 100000: { songs: 1500, albums: 1000, albumsAfterSongs: 1000 } };

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function waitFor(check, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/**
 * One command over a plain WebSocket client: milliseconds to the first byte
 * of the reply and to its last byte, and its size.
 */
function timeCommand(port, token, cmd) {
  return new Promise((resolvePromise, reject) => {
    const sock = connect(port, '127.0.0.1');
    let buf = Buffer.alloc(0);
    // Received bytes not joined yet: a long frame is joined once, when whole.
    let pending = [];
    let pendingBytes = 0;
    let need = 1;
    let upgraded = false;
    let sent = 0;
    let first = 0;
    let reply = null;
    sock.on('error', reject);
    sock.on('connect', () => {
      sock.write(
        `GET /ipc?token=${encodeURIComponent(token)} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
          `Sec-WebSocket-Key: ${randomBytes(16).toString('base64')}\r\nSec-WebSocket-Version: 13\r\n\r\n`,
      );
    });
    sock.on('data', (d) => {
      if (upgraded && !first) first = performance.now();
      pending.push(d);
      pendingBytes += d.length;
      if (buf.length + pendingBytes < need) return;
      buf = Buffer.concat([buf, ...pending]);
      pending = [];
      pendingBytes = 0;
      need = 1;
      if (!upgraded) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        if (!/^HTTP\/1\.1 101/.test(buf.toString('latin1', 0, 12))) return reject(new Error(buf.toString('latin1', 0, end)));
        upgraded = true;
        buf = buf.subarray(end + 4);
        const payload = Buffer.from(JSON.stringify({ id: 1, cmd, args: {} }));
        const mask = randomBytes(4);
        const frameHead = payload.length < 126 ? Buffer.from([0x81, 0x80 | payload.length]) : Buffer.from([0x81, 0x80 | 126, payload.length >> 8, payload.length & 255]);
        const body = Buffer.from(payload.map((b, i) => b ^ mask[i % 4]));
        sent = performance.now();
        sock.write(Buffer.concat([frameHead, mask, body]));
        return;
      }
      // Events may come before the reply; a long reply comes in fragments.
      for (;;) {
        need = 2;
        if (buf.length < 2) return;
        let len = buf[1] & 127;
        let at = 2;
        if (len === 126) {
          if (buf.length < 4) return;
          len = buf.readUInt16BE(2);
          at = 4;
        } else if (len === 127) {
          if (buf.length < 10) return;
          len = Number(buf.readBigUInt64BE(2));
          at = 10;
        }
        need = at + len;
        if (buf.length < need) return;
        const fin = (buf[0] & 0x80) !== 0;
        const opcode = buf[0] & 0x0f;
        const head = buf.toString('utf8', at, Math.min(at + len, at + 8));
        buf = buf.subarray(at + len);
        if (opcode === 1 && head.startsWith('{"id":1,')) reply = { bytes: 0 };
        if (reply && (opcode === 1 || opcode === 0)) {
          reply.bytes += len;
          if (fin) {
            const done = performance.now();
            sock.destroy();
            return resolvePromise({ firstByte: first - sent, whole: done - sent, bytes: reply.bytes });
          }
        }
      }
    });
  });
}

async function startPlayer(root) {
  const data = join(root, 'data');
  const runtime = join(root, 'runtime');
  mkdirSync(runtime, { recursive: true });
  chmodSync(runtime, 0o700);
  const proc = spawn(player, ['--headless', '--port', '0'], {
    env: { ...process.env, XDG_DATA_HOME: data, XDG_RUNTIME_DIR: runtime, HOME: root, KAVRO_AUDIO: 'virtual' },
    stdio: ['ignore', 'ignore', 'ignore'],
  });
  const file = join(runtime, 'kavro-player', 'bridge.json');
  const bridge = await waitFor(() => (existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : null), 30_000, 'bridge.json');
  return { proc, bridge };
}

/**
 * Click → the first rows of a view painted, and → the view fully loaded (its
 * header shows its counts), in the page's clock. The next click waits for the
 * second, as a listener would who looks at the view before leaving it.
 */
async function clickToRows(page, view, rowSelector) {
  await page.click('.sidebar-entry[data-view="home"]');
  await page.waitForTimeout(300);
  return page.evaluate(
    ({ view, rowSelector }) =>
      new Promise((done) => {
        const t0 = performance.now();
        let first = 0;
        document.querySelector(`.sidebar-entry[data-view="${view}"]`).click();
        const tick = () => {
          if (!first && document.querySelector(rowSelector)) first = performance.now() - t0;
          if (first && document.querySelector('.library-header-detail')) {
            requestAnimationFrame(() => done({ first, whole: performance.now() - t0 }));
          } else requestAnimationFrame(tick);
        };
        tick();
      }),
    { view, rowSelector },
  );
}

/**
 * Click on Albums as soon as the first rows of Songs show, while the rest of
 * the song list is still on its way → the first album cards on screen.
 */
async function albumsRightAfterSongs(page) {
  await page.click('.sidebar-entry[data-view="home"]');
  await page.waitForTimeout(300);
  return page.evaluate(
    () =>
      new Promise((done) => {
        document.querySelector('.sidebar-entry[data-view="songs"]').click();
        const songs = () => {
          if (!document.querySelector('.track-row')) return requestAnimationFrame(songs);
          const t0 = performance.now();
          document.querySelector('.sidebar-entry[data-view="albums"]').click();
          const albums = () => (document.querySelector('.album-card') ? done(performance.now() - t0) : requestAnimationFrame(albums));
          albums();
        };
        songs();
      }),
  );
}

/** The songs reply through the page's own kind of socket: time to the whole message, then JSON.parse. */
function pageReceiveAndParse(page, cmd) {
  return page.evaluate(
    (cmd) =>
      new Promise((done) => {
        const token = sessionStorage.getItem('kavro-bridge-token');
        const ws = new WebSocket(`ws://${location.host}/ipc?token=${encodeURIComponent(token)}`);
        let sent = 0;
        ws.onopen = () => {
          sent = performance.now();
          ws.send(JSON.stringify({ id: 1, cmd, args: {} }));
        };
        ws.onmessage = (ev) => {
          if (!String(ev.data).startsWith('{"id":1,')) return;
          const received = performance.now();
          JSON.parse(ev.data);
          const parsed = performance.now();
          ws.close();
          done({ receive: received - sent, parse: parsed - received });
        };
      }),
    cmd,
  );
}

async function scrollP95(page) {
  return page.evaluate(
    () =>
      new Promise((done) => {
        const content = document.querySelector('.content');
        const frames = [];
        let last = performance.now();
        const end = last + 2000;
        const step = (now) => {
          frames.push(now - last);
          last = now;
          content.scrollTop += 600;
          if (now < end) requestAnimationFrame(step);
          else {
            frames.sort((a, b) => a - b);
            done(frames[Math.floor(frames.length * 0.95)]);
          }
        };
        requestAnimationFrame(step);
      }),
  );
}

async function measure(tracks, browser) {
  const root = mkdtempSync(join(tmpdir(), 'kavro-bench-page-'));
  try {
    execFileSync(seeder, [join(root, 'data'), String(tracks)], { stdio: 'ignore' });
    const { proc, bridge } = await startPlayer(root);
    try {
      const page = await browser.newPage({ viewport: { width: 1280, height: 820 } });
      await page.addInitScript(() => localStorage.setItem('kavro-player-glass', 'off'));
      await page.goto(bridge.url);
      await page.locator('.sidebar').waitFor();
      await page.waitForTimeout(1000);
      const out = { tracks };
      for (const [view, sel] of [
        ['songs', '.track-row'],
        ['albums', '.album-card'],
        ['artists', '.name-row'],
      ]) {
        const runs = [];
        for (let i = 0; i < RUNS; i++) runs.push(await clickToRows(page, view, sel));
        out[view] = median(runs.map((r) => r.first));
        out[`${view}Whole`] = median(runs.map((r) => r.whole));
      }
      const after = [];
      for (let i = 0; i < RUNS; i++) after.push(await albumsRightAfterSongs(page));
      out.albumsAfterSongs = median(after);
      await clickToRows(page, 'songs', '.track-row');
      out.scrollP95 = await scrollP95(page);
      const cdp = await page.context().newCDPSession(page);
      await cdp.send('HeapProfiler.collectGarbage');
      out.heapMB = (await cdp.send('Runtime.getHeapUsage')).usedSize / 1e6;
      const backend = [];
      const inPage = [];
      for (let i = 0; i < RUNS; i++) {
        backend.push(await timeCommand(bridge.port, bridge.token, 'library_all_tracks'));
        inPage.push(await pageReceiveAndParse(page, 'library_all_tracks'));
      }
      const b = median(backend.map((r) => r.firstByte));
      const receive = median(inPage.map((r) => r.receive));
      const parse = median(inPage.map((r) => r.parse));
      out.replyMB = backend[0].bytes / 1e6;
      out.parts = { backend: b, transfer: Math.max(0, receive - b), parse, render: Math.max(0, out.songsWhole - receive - parse) };
      await page.close();
      return out;
    } finally {
      proc.kill('SIGTERM');
      await new Promise((r) => proc.once('exit', r));
    }
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
}

if (!existsSync(player) || !existsSync(seeder)) {
  console.error(`needs ${player} and ${seeder} (build the player with its benchmarks)`);
  process.exit(1);
}
const browser = await chromium.launch({ executablePath: browserPath, args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
let allMet = true;
for (const n of sizes.length ? sizes : [20000, 100000]) {
  const r = await measure(n, browser);
  const share = (v) => `${v.toFixed(0)} ms (${((v / r.songsWhole) * 100).toFixed(0)} %)`;
  console.log(`\n${n} tracks (songs reply ${r.replyMB.toFixed(1)} MB)`);
  console.log(`  click → first rows: songs ${r.songs.toFixed(0)} ms, albums ${r.albums.toFixed(0)} ms, artists ${r.artists.toFixed(0)} ms`);
  console.log(`  albums clicked as soon as songs shows its first rows → first cards: ${r.albumsAfterSongs.toFixed(0)} ms`);
  console.log(`  click → whole view loaded: songs ${r.songsWhole.toFixed(0)} ms, albums ${r.albumsWhole.toFixed(0)} ms, artists ${r.artistsWhole.toFixed(0)} ms`);
  console.log(`  songs view, whole list: back end ${share(r.parts.backend)}, transfer ${share(r.parts.transfer)}, parse ${share(r.parts.parse)}, render ${share(r.parts.render)}`);
  console.log(`  scroll frame p95 ${r.scrollP95.toFixed(1)} ms; JS heap ${r.heapMB.toFixed(1)} MB`);
  for (const [view, goal] of Object.entries(GOALS[n] ?? {})) {
    const met = r[view] <= goal;
    allMet &&= met;
    console.log(`  goal ${view} <= ${goal} ms: ${met ? 'met' : 'NOT met'}`);
  }
}
await browser.close();
process.exitCode = allMet ? 0 : 1;
