// End-to-end check of the page inside the real player: start-up command
// order, language and theme changes, and a clean run under the production
// content-security policy. Drives Debian's Chromium against
// `build/kavro-player --headless` with a fresh data and runtime directory.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..');
const player = process.env.KAVRO_PLAYER ?? join(repo, 'build', 'kavro-player');
const browserPath = process.env.KAVRO_CHROMIUM ?? '/usr/bin/chromium';
const artifacts = join(repo, 'build', 'e2e-artifacts');

function missingPrerequisite() {
  if (!existsSync(browserPath)) return `${browserPath} is not installed`;
  if (!existsSync(player)) return `${player} is not built`;
  const help = execFileSync(player, ['--help'], { encoding: 'utf8' });
  if (!help.includes('--headless')) return `${player} has no --headless mode`;
  return null;
}

const skip = missingPrerequisite();
let proc = null;
let root = '';
let bridge = null;
let browser = null;

async function waitFor(check, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

before(async () => {
  if (skip) return;
  root = mkdtempSync(join(tmpdir(), 'kavro-e2e-'));
  const data = join(root, 'data');
  const runtime = join(root, 'runtime');
  mkdirSync(data);
  mkdirSync(runtime);
  chmodSync(runtime, 0o700);
  mkdirSync(artifacts, { recursive: true });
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
    throw new Error(`${e.message}\n${stderr}`);
  }
  browser = await chromium.launch({
    executablePath: browserPath,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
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

/** A page that records the commands it sends and every policy violation or page error. */
async function openPage() {
  const page = await browser.newPage({ viewport: { width: 1280, height: 820 } });
  const sent = [];
  const problems = [];
  page.on('websocket', (ws) =>
    ws.on('framesent', (f) => {
      try {
        const m = JSON.parse(String(f.payload));
        if (m && typeof m.cmd === 'string') sent.push(m);
      } catch {
        /* not a command frame */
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
  return { page, sent, problems };
}

function isSubsequence(needles, haystack) {
  let i = 0;
  for (const h of haystack) if (h === needles[i]) i++;
  return i === needles.length;
}

test('start-up sends its commands in order and runs clean under the policy', { skip: skip ?? false }, async () => {
  const { page, sent, problems } = await openPage();
  await page.goto(bridge.url);
  await page.locator('.sidebar').waitFor();
  await waitFor(() => sent.some((m) => m.cmd === 'watch_catchup'), 15_000, 'watch_catchup');
  assert.equal(new URL(page.url()).hash, '', 'the secret is removed from the address');

  const names = sent.map((m) => m.cmd);
  assert.deepEqual(names.slice(0, 6), [
    'eq_state',
    'player_multich_out',
    'player_spatial_head_tracking',
    'player_lfe_downmix_gain',
    'player_crossfeed_mode',
    'ogg_support',
  ]);
  const order = [
    'ogg_support',
    'set_menu_locale',
    'nowplaying_clear',
    'player_set_volume',
    'metadata_get_upload_pref',
    'prefs_get_online_lookups',
    'player_set_bitperfect',
    'player_set_exclusive',
    'watch_folder_list',
    'watch_catchup',
  ];
  assert.ok(isSubsequence(order, names), `start-up order: ${names.join(', ')}`);
  assert.deepEqual(sent.find((m) => m.cmd === 'set_menu_locale').args, { locale: 'en' });
  assert.deepEqual(sent.find((m) => m.cmd === 'player_set_volume').args, { volume: 100 });
  assert.deepEqual(sent.find((m) => m.cmd === 'player_set_bitperfect').args, { enabled: true });
  assert.deepEqual(sent.find((m) => m.cmd === 'player_set_exclusive').args, { enabled: false });
  assert.equal(await page.getAttribute('html', 'data-theme'), 'kavro-light');
  assert.equal(await page.getAttribute('html', 'data-uiv2'), 'on');
  assert.equal(await page.getAttribute('html', 'data-glass'), 'a');
  await page.screenshot({ path: join(artifacts, 'main-kavro-light.png') });
  assert.deepEqual(problems, []);
  await page.close();
});

test('the theme switch and Japanese texts', { skip: skip ?? false }, async () => {
  const { page, sent, problems } = await openPage();
  await page.goto(bridge.url);
  await page.locator('.sidebar').waitFor();

  await page.click('.theme-quick-toggle');
  await waitFor(async () => (await page.getAttribute('html', 'data-theme')) === 'kavro-dark', 5000, 'the dark theme');
  await waitFor(async () => (await page.getAttribute('html', 'data-theme-reveal')) === null, 5000, 'the reveal to end');
  assert.equal(await page.evaluate(() => localStorage.getItem('kavro-player-theme')), 'kavro-dark');

  // The language is a stored setting; after a reload the page starts in it
  // and pushes it to the menu.
  await page.evaluate(() => localStorage.setItem('kavro-tolvane-locale', 'ja'));
  sent.length = 0;
  await page.reload();
  await page.locator('.sidebar').waitFor();
  await waitFor(() => sent.some((m) => m.cmd === 'set_menu_locale'), 10_000, 'set_menu_locale');
  assert.deepEqual(sent.find((m) => m.cmd === 'set_menu_locale').args, { locale: 'ja' });
  assert.equal(await page.textContent('.sidebar-entry[data-view="home"] .sidebar-entry-label'), 'ホーム');
  assert.equal(await page.textContent('.content-title'), 'ホーム');
  assert.equal(await page.getAttribute('html', 'lang'), 'ja');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'kavro-dark');
  await page.screenshot({ path: join(artifacts, 'main-kavro-dark-ja.png') });
  assert.deepEqual(problems, []);
  await page.close();
});
