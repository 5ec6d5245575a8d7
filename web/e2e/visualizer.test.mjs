// The visualiser and the three-dimensional object view against the real
// player on virtual devices: the level ring, bars and pulse move while a
// file plays and stop drawing when it pauses, on one meter poll shared with
// the bar's cover; the ADM chip opens the object view of a generated BW64
// master whose two objects move; the view gives back its canvas and WebGL
// context on every close; screenshots at 420 and 1440 px, light and dark.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, chmodSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { waitFor, backendCommand } from './support.mjs';
import { admMaster, plainWav } from './admFixture.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..');
const player = process.env.KAVRO_PLAYER ?? join(repo, 'build', 'kavro-player');
const browserPath = process.env.KAVRO_CHROMIUM ?? '/usr/bin/chromium';
const artifacts = join(repo, 'build', 'e2e-artifacts');

const skip = !existsSync(browserPath) ? `${browserPath} is not installed` : !existsSync(player) ? `${player} is not built` : null;
let root = '';
let music = '';
let main = null;
let browser = null;

async function startPlayer(name, env) {
  const base = join(root, name);
  const data = join(base, 'data');
  const runtime = join(base, 'runtime');
  mkdirSync(data, { recursive: true });
  mkdirSync(runtime, { recursive: true });
  chmodSync(runtime, 0o700);
  const proc = spawn(player, ['--headless', '--port', '0'], {
    env: { ...process.env, XDG_DATA_HOME: data, XDG_RUNTIME_DIR: runtime, HOME: root, ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  proc.stderr.on('data', (d) => (stderr += d));
  const file = join(runtime, 'kavro-player', 'bridge.json');
  try {
    const bridge = await waitFor(() => (existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : null), 20_000, 'bridge.json');
    return { proc, bridge };
  } catch (e) {
    proc.kill('SIGKILL');
    throw new Error(`${e.message}\n${stderr}`);
  }
}

async function stopPlayer(p) {
  if (!p?.proc || p.proc.exitCode !== null) return;
  p.proc.kill('SIGTERM');
  await new Promise((r) => {
    const t = setTimeout(() => {
      p.proc.kill('SIGKILL');
      r();
    }, 5000);
    p.proc.once('exit', () => {
      clearTimeout(t);
      r();
    });
  });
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
  browser = await chromium.launch({
    executablePath: browserPath,
    // WebGL in a headless browser without a GPU comes from SwiftShader.
    args: ['--no-sandbox', '--disable-gpu', '--enable-unsafe-swiftshader', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
});

after(async () => {
  await browser?.close();
  await stopPlayer(main);
  if (root) rmSync(root, { recursive: true, force: true });
});

async function openPage({ width = 1440, height = 900, theme = 'kavro-light', storage = {} } = {}) {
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

async function ensureLibrary(page) {
  let all = await backendCommand(page, 'library_all_tracks');
  if (!(all.ok && all.value.length >= 2)) {
    const r = await backendCommand(page, 'library_scan', { folder: music });
    assert.equal(r.ok, true, `library_scan: ${r.error}`);
    all = await backendCommand(page, 'library_all_tracks');
  }
  return all.value;
}

/** Starts a file from the songs view the way a listener does. */
async function play(page, tracks, file) {
  const track = tracks.find((t) => t.path.endsWith(file));
  await page.click('.sidebar-entry[data-view="songs"]');
  await waitFor(async () => (await page.locator('.load-state').count()) === 0, 20_000, 'the songs view');
  await page.dblclick(`.track-row:has(.track-title:text-is("${track.title}"))`);
  await waitFor(async () => (await page.getAttribute('.np-play', 'aria-label')) === 'Pause', 10_000, 'playback');
  return track;
}

const canvasPicture = (page, sel) => page.evaluate((s) => document.querySelector(s)?.toDataURL() ?? '', sel);

test('the level visualiser moves while playing on the shared meter poll, stops drawing when paused and closes with Escape', { skip: skip ?? false }, async () => {
  const { page, problems, sent } = await openPage();
  const tracks = await ensureLibrary(page);
  await play(page, tracks, 'swell.wav');
  assert.equal(await page.textContent('.np-viz-btn'), 'Visualiser');
  await page.click('.np-viz-btn');
  await page.locator('.viz-overlay').waitFor();
  assert.equal(await page.getAttribute('.viz-theme-toggle.is-active', 'data-viz-theme'), 'ring');
  const objects = page.locator('.viz-theme-toggle[data-viz-theme="objects"]');
  assert.equal(await objects.isDisabled(), true);
  assert.match(await objects.getAttribute('title'), /^This file has no object data/);
  assert.equal(await page.locator('.badge-adm').count(), 0);

  // It moves while playing, and the cover and the overlay share one poll.
  const a = await canvasPicture(page, '.viz-canvas');
  await page.waitForTimeout(400);
  assert.notEqual(await canvasPicture(page, '.viz-canvas'), a, 'the ring moves');
  const from = Date.now();
  await page.waitForTimeout(2000);
  const polls = sent.filter((c) => c.cmd === 'player_meter_json' && c.at >= from).length;
  assert.ok(polls >= 10 && polls <= 24, `${polls} meter polls in 2 s`);
  await page.screenshot({ path: join(artifacts, 'viz-ring-light-1440.png') });

  for (const theme of ['bars', 'pulse']) {
    await page.click(`.viz-theme-toggle[data-viz-theme="${theme}"]`);
    assert.equal(await page.evaluate(() => localStorage.getItem('kavro-visualizer-theme')), theme);
    const before = await canvasPicture(page, '.viz-canvas');
    await page.waitForTimeout(400);
    assert.notEqual(await canvasPicture(page, '.viz-canvas'), before, `${theme} moves`);
    await page.screenshot({ path: join(artifacts, `viz-${theme}-light-1440.png`) });
  }
  await page.click('.viz-theme-toggle[data-viz-theme="ring"]');

  // Paused: the levels fall to rest, then nothing more is drawn.
  await page.focus('.viz-overlay');
  await page.keyboard.press('Space');
  await waitFor(async () => (await page.getAttribute('.np-play', 'aria-label')) === 'Play', 5000, 'the pause');
  await page.waitForTimeout(3000);
  const frames = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const canvas = document.querySelector('.viz-canvas');
        const ctx = canvas.getContext('2d');
        let draws = 0;
        const clear = ctx.clearRect.bind(ctx);
        ctx.clearRect = (...args) => {
          draws++;
          return clear(...args);
        };
        setTimeout(() => {
          ctx.clearRect = clear;
          resolve(draws);
        }, 1500);
      }),
  );
  assert.equal(frames, 0, 'no frames drawn while paused');
  const still = await canvasPicture(page, '.viz-canvas');
  await page.waitForTimeout(1000);
  assert.equal(await canvasPicture(page, '.viz-canvas'), still);

  // Escape closes it; nothing polls the meter while paused.
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.viz-overlay').count(), 0);
  const after = Date.now();
  await page.waitForTimeout(600);
  assert.equal(sent.filter((c) => c.cmd === 'player_meter_json' && c.at >= after).length, 0);
  await backendCommand(page, 'player_stop');
  assert.deepEqual(problems, []);
  await page.close();
});

// Twenty WebGL contexts from a software renderer take their time.
test('the ADM chip opens the moving objects in 3-D; labels persist; twenty open/close cycles leak no context', { skip: skip ?? false, timeout: 400_000 }, async () => {
  const { page, problems, warnings } = await openPage({ width: 1024, height: 720 });
  const tracks = await ensureLibrary(page);
  await play(page, tracks, 'objects.wav');
  const chip = page.locator('.badge-adm');
  await waitFor(async () => (await chip.count()) > 0, 10_000, 'the ADM chip');
  assert.equal(await chip.textContent(), 'ADM · 2 objects');
  await chip.click();
  await page.locator('.adm-hud').waitFor({ timeout: 20_000 });
  assert.equal(await page.getAttribute('.viz-theme-toggle.is-active', 'data-viz-theme'), 'objects');
  assert.equal(await page.textContent('.adm-hud-count'), '2 obj · ▶');
  await waitFor(async () => (await page.textContent('.viz-subtitle')).endsWith(' · ADM · 2 objects'), 5000, 'the subtitle count');
  const canvas = page.locator('.adm-host canvas');
  assert.equal(await canvas.count(), 1, 'a WebGL canvas');
  const a = await canvas.screenshot();
  await page.waitForTimeout(800);
  assert.notDeepEqual(await canvas.screenshot(), a, 'the objects move');
  
  // LABELS off is stored and holds after reopening.
  assert.equal(await page.getAttribute('.adm-labels', 'aria-pressed'), 'true');
  await page.click('.adm-labels');
  assert.equal(await page.evaluate(() => localStorage.getItem('kavro-vis-labels')), '0');
  await page.keyboard.press('Escape');
  await chip.click();
  await page.locator('.adm-hud').waitFor();
  assert.equal(await page.getAttribute('.adm-labels', 'aria-pressed'), 'false');
  await page.click('.adm-labels');

  // Twenty cycles: every close takes its canvas with it.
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

test('screenshots of the ring and the object view at 420 and 1440 px, light and dark', { skip: skip ?? false }, async () => {
  for (const theme of ['kavro-light', 'kavro-dark']) {
    for (const width of [420, 1440]) {
      const storage = width < 600 ? { 'kavro-player-sidebar-rail': '1' } : {};
      const { page, problems } = await openPage({ theme, width, height: 820, storage });
      const tracks = await ensureLibrary(page);
      await play(page, tracks, 'objects.wav');
      await waitFor(async () => (await page.locator('.badge-adm').count()) > 0, 10_000, 'the ADM chip');
      await page.click('.np-viz-btn');
      await page.locator('.adm-hud').waitFor({ timeout: 20_000 });
      for (const sel of ['.viz-close', '.viz-theme-toggle[data-viz-theme="ring"]', '.adm-labels', '.adm-head']) {
        const box = await page.locator(sel).boundingBox();
        assert.ok(box && box.x >= 0 && box.x + box.width <= width, `${sel} fits ${width}px`);
      }
      await page.waitForTimeout(500);
      await page.screenshot({ path: join(artifacts, `viz-objects-${theme}-${width}.png`) });
      await page.click('.viz-theme-toggle[data-viz-theme="ring"]');
      await page.waitForTimeout(500);
      await page.screenshot({ path: join(artifacts, `viz-ring-${theme}-${width}.png`) });
      await page.keyboard.press('Escape');
      await backendCommand(page, 'player_stop');
      assert.deepEqual(problems, []);
      await page.close();
    }
  }
});
