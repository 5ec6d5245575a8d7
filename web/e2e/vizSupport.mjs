// The visualiser end-to-end files' shared set-up: one player on a virtual
// device with a plain stereo file and a two-object ADM master, one Chromium
// with SwiftShader's WebGL, pages that record policy violations and the
// commands they send.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { waitFor, backendCommand, cleanAfterFailure, startPlayer as sharedStartPlayer, stopPlayer, launchBrowser, browserPath } from './support.mjs';
import { admMaster, plainWav } from './admFixture.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..');
const player = process.env.KAVRO_PLAYER ?? join(repo, 'build', 'kavro-player');
export const artifacts = join(repo, 'build', 'e2e-artifacts');

export const skip = !existsSync(browserPath) ? `${browserPath} is not installed` : !existsSync(player) ? `${player} is not built` : null;
let root = '';
let music = '';
let main = null;
let browser = null;

function startPlayer(name, env) {
  return sharedStartPlayer(player, join(root, name), env, { home: root });
}

before(async () => {
  if (skip) return;
  root = mkdtempSync(join(tmpdir(), 'kavro-e2e-viz-'));
  music = join(root, 'music');
  mkdirSync(music, { recursive: true });
  writeFileSync(join(music, 'swell.wav'), plainWav(30));
  // Long enough for twenty open/close cycles on a slow machine.
  writeFileSync(join(music, 'objects.wav'), admMaster({ seconds: 150, objects: 2 }));
  mkdirSync(artifacts, { recursive: true });
  main = await startPlayer('main', { KAVRO_AUDIO: 'virtual', DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(root, 'no-bus')}` });
  // WebGL in a headless browser without a GPU comes from SwiftShader.
  browser = await launchBrowser(browserPath, ['--enable-unsafe-swiftshader']);
});

cleanAfterFailure(() => main);

after(async () => {
  await browser?.close();
  await stopPlayer(main);
  if (root) rmSync(root, { recursive: true, force: true });
});

export async function openPage({ width = 1440, height = 900, theme = 'kavro-light', storage = {} } = {}) {
  const page = await browser.newPage({ viewport: { width, height } });
  const problems = [];
  const warnings = [];
  const sent = [];
  page.on('websocket', (ws) =>
    ws.on('framesent', (f) => {
      try {
        const m = JSON.parse(String(f.payload));
        if (m && typeof m.cmd === 'string') sent.push({ cmd: m.cmd, at: Date.now() });
      } catch {
        /* not ours */
      }
    }),
  );
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error' && /Content Security Policy|Refused to/i.test(m.text())) problems.push(m.text());
    if (/Too many active WebGL contexts/i.test(m.text())) warnings.push(m.text());
  });
  await page.addInitScript(
    ({ theme, storage }) => {
      // Every command the page sends, timed by the page's own clock.
      window.__sent = [];
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function (data) {
        try {
          const m = JSON.parse(data);
          if (m && typeof m.cmd === 'string') window.__sent.push({ cmd: m.cmd, t: performance.now() });
        } catch {
          /* not a command */
        }
        return send.call(this, data);
      };
      if (sessionStorage.getItem('viz-e2e-init')) return;
      sessionStorage.setItem('viz-e2e-init', '1');
      localStorage.setItem('kavro-player-theme', theme);
      localStorage.setItem('kavro-player-glass', 'off');
      localStorage.setItem('kavro-player-np-hint-seen', '1');
      for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
      document.addEventListener('securitypolicyviolation', (e) => console.error(`Refused (policy): ${e.violatedDirective}`));
    },
    { theme, storage },
  );
  await page.goto(main.bridge.url);
  await page.locator('.sidebar').waitFor();
  return { page, problems, warnings, sent };
}

export async function ensureLibrary(page) {
  let all = await backendCommand(page, 'library_all_tracks');
  if (!(all.ok && all.value.length >= 2)) {
    const r = await backendCommand(page, 'library_scan', { folder: music });
    assert.equal(r.ok, true, `library_scan: ${r.error}`);
    all = await backendCommand(page, 'library_all_tracks');
  }
  return all.value;
}

/** Starts a file from the songs view the way a listener does. */
export async function play(page, tracks, file) {
  const track = tracks.find((t) => t.path.endsWith(file));
  await page.click('.sidebar-entry[data-view="songs"]');
  await waitFor(async () => (await page.locator('.load-state').count()) === 0, 20_000, 'the songs view');
  await page.dblclick(`.track-row:has(.track-title:text-is("${track.title}"))`);
  await waitFor(async () => (await page.getAttribute('.np-play', 'aria-label')) === 'Pause', 10_000, 'playback');
  return track;
}

