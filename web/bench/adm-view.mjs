// The visualisers against the real player on a virtual device:
//
//   node bench/adm-view.mjs [objects]       (default 128)
//
// Generates a BW64 master with that many moving ADM objects (8 kHz, so the
// file stays small), plays it and measures, in Chromium with SwiftShader's
// WebGL:
//   - the object view's script time per display frame (every
//     requestAnimationFrame callback timed in the page) over 10 s of
//     playback: mean and p95 (goal: <= 4 ms);
//   - the level ring's script time per frame over 5 s of the same playback,
//     and the frames it draws per second once paused (goal: 0);
//   - the JavaScript heap and the canvases left after 20 open/close cycles
//     of the object view, and any "Too many active WebGL contexts" warning.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, chmodSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { admMaster } from '../e2e/admFixture.mjs';
import { waitFor, backendCommand } from '../e2e/support.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const build = resolve(here, '..', '..', 'build');
const player = process.env.KAVRO_PLAYER ?? join(build, 'kavro-player');
const browserPath = process.env.KAVRO_CHROMIUM ?? '/usr/bin/chromium';
const objects = Number(process.argv[2] ?? 128);

const root = mkdtempSync(join(tmpdir(), 'kavro-bench-adm-'));
const music = join(root, 'music');
mkdirSync(music);
writeFileSync(join(music, 'objects.wav'), admMaster({ seconds: 90, objects, step: 10, rate: 8000 }));
const data = join(root, 'data');
const runtime = join(root, 'runtime');
mkdirSync(data);
mkdirSync(runtime);
chmodSync(runtime, 0o700);
const proc = spawn(player, ['--headless', '--port', '0'], {
  env: { ...process.env, XDG_DATA_HOME: data, XDG_RUNTIME_DIR: runtime, HOME: root, KAVRO_AUDIO: 'virtual' },
  stdio: ['ignore', 'ignore', 'inherit'],
});
const browser = await chromium.launch({ executablePath: browserPath, args: ['--no-sandbox', '--disable-gpu', '--enable-unsafe-swiftshader'] });

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const mean = s.reduce((a, b) => a + b, 0) / Math.max(1, s.length);
  return { frames: s.length, mean: mean.toFixed(2), p95: (s[Math.floor(s.length * 0.95)] ?? 0).toFixed(2) };
};

try {
  const file = join(runtime, 'kavro-player', 'bridge.json');
  const bridge = await waitFor(() => (existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : null), 20_000, 'bridge.json');
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  const warnings = [];
  page.on('console', (m) => /Too many active WebGL contexts/i.test(m.text()) && warnings.push(m.text()));
  await page.addInitScript(() => {
    localStorage.setItem('kavro-player-np-hint-seen', '1');
    // Every display-frame callback timed.
    const raf = window.requestAnimationFrame.bind(window);
    window.__frameTimes = [];
    window.requestAnimationFrame = (fn) =>
      raf((t) => {
        const a = performance.now();
        fn(t);
        window.__frameTimes.push(performance.now() - a);
      });
  });
  await page.goto(bridge.url);
  await page.locator('.sidebar').waitFor();
  const scan = await backendCommand(page, 'library_scan', { folder: music });
  if (!scan.ok) throw new Error(scan.error);
  await page.click('.sidebar-entry[data-view="songs"]');
  await page.dblclick('.track-row');
  await waitFor(async () => (await page.locator('.badge-adm').count()) > 0, 20_000, 'the ADM chip');

  await page.click('.badge-adm');
  await page.locator('.adm-hud').waitFor({ timeout: 30_000 });
  await page.waitForTimeout(1000);
  await page.evaluate(() => (window.__frameTimes = []));
  await page.waitForTimeout(10_000);
  const object = stats(await page.evaluate(() => window.__frameTimes));

  await page.click('.viz-theme-toggle[data-viz-theme="ring"]');
  await page.waitForTimeout(1000);
  await page.evaluate(() => (window.__frameTimes = []));
  await page.waitForTimeout(5000);
  const ring = stats(await page.evaluate(() => window.__frameTimes));
  await page.focus('.viz-overlay');
  await page.keyboard.press('Space');
  await page.waitForTimeout(4000);
  const drawn = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const ctx = document.querySelector('.viz-canvas').getContext('2d');
        const clear = ctx.clearRect.bind(ctx);
        let n = 0;
        ctx.clearRect = (...a) => (n++, clear(...a));
        setTimeout(() => resolve(n / 5), 5000);
      }),
  );
  await page.keyboard.press('Escape');

  const heap = async () => {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('HeapProfiler.collectGarbage');
    const { usedSize } = await cdp.send('Runtime.getHeapUsage');
    await cdp.detach();
    return usedSize / 1048576;
  };
  await page.click('.badge-adm');
  await page.locator('.adm-host canvas').waitFor();
  await page.keyboard.press('Escape');
  const before = await heap();
  for (let i = 0; i < 20; i++) {
    await page.click('.badge-adm');
    await page.locator('.adm-host canvas').waitFor();
    await page.keyboard.press('Escape');
  }
  const after = await heap();
  const canvases = await page.locator('canvas').count();

  console.log(`objects: ${objects}`);
  console.log(`object view script time per frame (ms): mean ${object.mean}, p95 ${object.p95} over ${object.frames} frames (goal p95 <= 4)`);
  console.log(`level ring script time per frame (ms): mean ${ring.mean}, p95 ${ring.p95} over ${ring.frames} frames`);
  console.log(`level ring frames drawn per second while paused: ${drawn} (goal 0)`);
  console.log(`heap after 1 open/close: ${before.toFixed(1)} MB; after 20 more: ${after.toFixed(1)} MB; canvases left: ${canvases}; context warnings: ${warnings.length}`);
  await backendCommand(page, 'player_stop');
} finally {
  await browser.close();
  proc.kill('SIGTERM');
  rmSync(root, { recursive: true, force: true });
}
