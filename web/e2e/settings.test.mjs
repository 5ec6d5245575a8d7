// The settings panel against the real player on virtual devices: every
// control changes the back end's state (asked back over a second
// connection), the page shows it again after a reload and after a restart of
// the player, a synced folder brings its album into the songs view, the
// catalogs fail as "offline" with the network closed, and at 420 px and
// 1440 px, light and dark, no control of any section overflows the panel.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, cpSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createServer } from 'node:net';
import { createServer as createHttpServer } from 'node:http';
import { createSocket } from 'node:dgram';
import { waitFor, backendCommand, cleanAfterFailure, frames, settled, startPlayer as sharedStartPlayer, stopPlayer, missingPrerequisite, launchBrowser, browserPath, scaled } from './support.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..');
const player = process.env.KAVRO_PLAYER ?? join(repo, 'build', 'kavro-player');
const artifacts = join(repo, 'build', 'e2e-artifacts');

const skip = missingPrerequisite(player, browserPath);
let root = '';
let synced = '';
let main = null;
let browser = null;

function writeAlbum(dir, name = 'Synced') {
  mkdirSync(dir, { recursive: true });
  for (let n = 1; n <= 3; n++) {
    execFileSync('ffmpeg', [
      '-v', 'error', '-f', 'lavfi', '-i', `sine=frequency=${400 + n * 40}:sample_rate=44100:duration=2`,
      '-ac', '2', '-sample_fmt', 's16',
      '-metadata', `artist=${name} Artist`, '-metadata', `album=${name} Album`,
      '-metadata', `track=${n}`, '-metadata', `title=${name} ${n}`,
      join(dir, `0${n}.flac`),
    ], { stdio: 'ignore' });
  }
}

// Every online request goes to a closed loopback port, so the AutoEq download
// fails as "offline"; the OPRA database comes from a loopback stub that fails
// its first request with HTTP 503.
const OFFLINE = { HTTP_PROXY: 'http://127.0.0.1:9', HTTPS_PROXY: 'http://127.0.0.1:9', http_proxy: 'http://127.0.0.1:9', https_proxy: 'http://127.0.0.1:9', NO_PROXY: '127.0.0.1', no_proxy: '127.0.0.1' };

const band = (i) => ({ type: 'peak_dip', frequency: 60 * (i + 1), gain_db: i % 2 ? -1.5 : 2, q: 0.9 });
const OPRA_DB = [
  { type: 'vendor', id: 'sennheiser', data: { name: 'Sennheiser' } },
  { type: 'product', id: 'hd600', data: { name: 'HD 600', subtype: 'over-ear', vendor_id: 'sennheiser' } },
  { type: 'product', id: 'hd650', data: { name: 'HD 650', subtype: 'over-ear', vendor_id: 'sennheiser' } },
  { type: 'eq', id: 'sennheiser::hd600::oratory1990', data: { author: 'oratory1990', details: '', product_id: 'hd600', parameters: { gain_db: -6.5, bands: Array.from({ length: 12 }, (_, i) => band(i)) } } },
  { type: 'eq', id: 'sennheiser::hd650::trelvin', data: { author: 'trelvin', details: '', product_id: 'hd650', parameters: { gain_db: -3, bands: [band(0), band(1)] } } },
].map((l) => JSON.stringify(l)).join('\n');

let opraStub = null;
let opraRequests = 0;

/** A free loopback port: the page's storage belongs to its origin, so a restart keeps the port. */
function freePort() {
  return new Promise((res, rej) => {
    const srv = createServer();
    srv.once('error', rej);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => res(port));
    });
  });
}

let port = 0;

function startPlayer() {
  return sharedStartPlayer(
    player,
    root,
    {
      KAVRO_AUDIO: 'virtual',
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(root, 'no-bus')}`, ...OFFLINE,
      KAVRO_OPRA_URL: `http://127.0.0.1:${opraStub.address().port}/opra.jsonl`,
    },
    { home: root, port },
  );
}

before(async () => {
  if (skip) return;
  root = mkdtempSync(join(tmpdir(), 'kavro-e2e-settings-'));
  synced = join(root, 'synced');
  writeAlbum(join(synced, 'Synced Album'));
  mkdirSync(artifacts, { recursive: true });
  port = await freePort();
  opraStub = createHttpServer((req, res) => {
    opraRequests += 1;
    if (opraRequests === 1) {
      res.writeHead(503).end();
      return;
    }
    res.writeHead(200, { 'content-type': 'application/x-ndjson' }).end(OPRA_DB);
  });
  await new Promise((r) => opraStub.listen(0, '127.0.0.1', r));
  main = await startPlayer();
  browser = await launchBrowser(browserPath);
});

cleanAfterFailure(() => main);

after(async () => {
  await browser?.close();
  await stopPlayer(main);
  opraStub?.close();
  if (root) rmSync(root, { recursive: true, force: true });
});

/** A page (fresh browser storage unless one is passed) that records policy violations, page errors and the notices. */
async function openPage({ width = 1280, height = 820, theme = 'kavro-light', locale = null, context = null } = {}) {
  const ctx = context ?? (await browser.newContext({ viewport: { width, height } }));
  const page = await ctx.newPage();
  await page.setViewportSize({ width, height });
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error' && /Content Security Policy|Refused to/i.test(m.text())) problems.push(m.text());
  });
  await ctx.addInitScript(
    ({ theme, locale }) => {
      if (!localStorage.getItem('kavro-player-theme')) localStorage.setItem('kavro-player-theme', theme);
      if (locale) localStorage.setItem('kavro-tolvane-locale', locale);
      window.__notices = [];
      document.addEventListener('DOMContentLoaded', () =>
        new MutationObserver(() => {
          for (const sel of ['.status-toast', '.status-warning-text']) {
            const text = document.querySelector(sel)?.textContent?.trim() ?? '';
            if (text && !window.__notices.includes(text)) window.__notices.push(text);
          }
        }).observe(document.body, { subtree: true, childList: true, characterData: true }),
      );
      document.addEventListener('securitypolicyviolation', (e) => console.error(`Refused (policy): ${e.violatedDirective}`));
    },
    { theme, locale },
  );
  await page.goto(main.bridge.url);
  await page.locator('.sidebar').waitFor();
  return { page, ctx, problems };
}

async function openSettings(page, section) {
  if ((await page.locator('.settings-panel').count()) === 0) {
    await page.evaluate(() => document.activeElement instanceof HTMLElement && document.activeElement.blur());
    await page.keyboard.press('Control+Comma');
    await page.locator('.settings-panel').waitFor();
  }
  await page.click(`.settings-nav-btn[aria-controls="settings-section-${section}"]`);
  await page.locator(`#settings-section-${section}.is-active`).waitFor();
}

async function value(page, cmd) {
  const r = await backendCommand(page, cmd);
  assert.equal(r.ok, true, `${cmd}: ${r.error}`);
  return r.value;
}

const until = (check, what, ms = 10_000) => waitFor(check, ms, what);
const pressed = (page, sel) => page.locator(sel).getAttribute('aria-pressed');

async function answerPathDialog(page, path) {
  const input = page.locator('.dialog-panel input.path-dialog-input');
  await input.waitFor();
  await input.fill(path);
  await page.locator('.dialog-panel .dialog-btn.is-primary').click();
  await page.locator('.dialog-overlay').waitFor({ state: 'detached' });
}

/** A UDP port on the loopback that nothing holds right now. */
async function freeUdpPort() {
  const socket = createSocket('udp4');
  await new Promise((done) => socket.bind(0, '127.0.0.1', done));
  const { port } = socket.address();
  await new Promise((done) => socket.close(done));
  return port;
}

/** What each control shows, read from the panel. */
async function shownSettings(page) {
  await openSettings(page, 'playback');
  const playback = {
    multich: await page.locator('#settings-section-playback .settings-row-multich .seg-btn.is-active').textContent(),
    headTracking: await page.locator('.settings-row-ht .seg-btn.is-active').textContent(),
    trackerPort: await page.locator('.settings-ht-port-input').inputValue(),
    lfe: await page.locator('.settings-lfe-select').inputValue(),
    autoSr: await page.locator('.engine-toggle[aria-label="Auto Sample Rate"]').getAttribute('aria-checked'),
    exclusive: await page.locator('.engine-toggle[aria-label="Exclusive"]').getAttribute('aria-checked'),
  };
  await openSettings(page, 'library');
  await until(async () => (await page.locator('.settings-key-input').inputValue()) !== '', 'the stored key in the field');
  const library = {
    lookups: await pressed(page, '.privacy-toggle-lookups'),
    identify: await pressed(page, '.privacy-toggle-identify'),
    key: await page.locator('.settings-key-input').inputValue(),
    folders: await page.locator('.watch-item .watch-path').allTextContents(),
  };
  await openSettings(page, 'autoeq');
  const eq = {
    eq: await pressed(page, '.privacy-toggle-eq'),
    crossfeed: await page.locator('.settings-row-crossfeed .seg-btn.is-active').textContent(),
  };
  return { ...playback, ...library, ...eq };
}

test('every settings control reaches the back end and shows again after a reload and a restart; a synced folder fills the songs view', { skip: skip ?? false }, async () => {
  let { page, ctx, problems } = await openPage();

  // Playback
  await openSettings(page, 'playback');
  assert.equal(await page.locator('.settings-row-ht').count(), 0, 'head tracking is offered only for binaural and spatial');
  await page.click('.settings-row-multich .seg-btn:text-is("Binaural")');
  await until(async () => (await value(page, 'player_multich_out')) === 'binaural', 'binaural in the engine');
  await page.click('.settings-row-ht .seg-btn:text-is("Off")');
  await until(async () => (await value(page, 'player_spatial_head_tracking')) === false, 'head tracking off');
  // The head tracker's port: one that is no port is put back, a free one taken.
  const trackerPort = await freeUdpPort();
  await page.fill('.settings-ht-port-input', '70000');
  await page.press('.settings-ht-port-input', 'Enter');
  await until(async () => (await page.locator('.settings-ht-port-input').inputValue()) === '', 'the bad port put back');
  assert.equal(await value(page, 'player_head_tracker_port'), null);
  await page.fill('.settings-ht-port-input', String(trackerPort));
  await page.press('.settings-ht-port-input', 'Enter');
  await until(async () => (await value(page, 'player_head_tracker_port')) === trackerPort, 'the tracker port in the back end');
  await page.selectOption('.settings-lfe-select', '-10');
  await until(async () => String(await value(page, 'player_lfe_downmix_gain')) === '-10', 'LFE −10 dB');
  await page.click('.engine-toggle[aria-label="Auto Sample Rate"]');
  await until(async () => (await value(page, 'player_playback_status'))?.bitPerfect === false, 'Auto SR off in the engine');
  assert.equal(await page.evaluate(() => localStorage.getItem('kavro-player-bitperfect')), 'false');
  await page.click('.engine-toggle[aria-label="Exclusive"]');
  await until(async () => (await value(page, 'player_playback_status'))?.exclusive === true, 'exclusive in the engine');
  assert.equal(await page.evaluate(() => localStorage.getItem('kavro-player-exclusive')), 'true');
  await page.click('.settings-row-levelling .seg-btn:text-is("Album")');
  assert.equal(await page.evaluate(() => localStorage.getItem('kavro-player-levelling')), 'album');

  // Library & identity
  await openSettings(page, 'library');
  await page.click('.privacy-toggle-lookups');
  await until(async () => (await value(page, 'prefs_get_online_lookups')) === true, 'online lookups on');
  await page.click('.privacy-toggle-identify');
  await until(async () => (await value(page, 'metadata_get_upload_pref')) === true, 'fingerprint upload on');
  await page.fill('.settings-key-input', '  e2e-client-key  ');
  await page.click('.settings-key-form button[type="submit"]');
  await until(async () => (await value(page, 'metadata_get_client_key')) === 'e2e-client-key', 'the key stored trimmed');

  await page.click('.watch-add');
  await answerPathDialog(page, synced);
  await until(async () => (await page.locator('.watch-item .watch-path').allTextContents()).includes(synced), 'the folder in the list');
  assert.deepEqual((await value(page, 'watch_folder_list')).map((r) => r.path), [synced]);

  // Headphone EQ: crossfeed, master switch, catalogs offline
  await openSettings(page, 'autoeq');
  await page.click('.settings-row-crossfeed .seg-btn:text-is("Medium")');
  await until(async () => (await value(page, 'player_crossfeed_mode')) === 'medium', 'crossfeed medium');
  await page.click('.privacy-toggle-eq');
  await until(async () => (await value(page, 'eq_state'))?.enabled === true, 'EQ on');
  await page.locator('.eq-download-autoeq').waitFor();
  assert.equal(await page.locator('.eq-search-input').count(), 0, 'no search field without a catalog');
  await page.click('.eq-download-autoeq');
  await page.locator('.eq-notice-autoeq.eq-notice-error').waitFor({ timeout: scaled(60_000) });
  assert.equal(
    (await page.textContent('.eq-notice-autoeq')).trim(),
    'AutoEq: Download failed: Cannot connect — check the network and try again',
  );
  assert.equal(await page.locator('.eq-download-autoeq').count(), 1, 'the download is still offered');
  await page.click('.eq-download-opra');
  await page.locator('.eq-notice-opra.eq-notice-error').waitFor({ timeout: scaled(60_000) });
  assert.equal((await page.textContent('.eq-notice-opra')).trim(), 'OPRA: Download failed: The server returned an error (HTTP 503)');
  assert.equal((await page.textContent('.eq-download-opra')).trim(), 'Retry OPRA download');

  // Interface: theme and language last (texts change with the language).
  await openSettings(page, 'interface');
  await page.selectOption('#settings-section-interface select[aria-label="Theme"]', 'kavro-dark');
  await until(async () => (await page.evaluate(() => document.documentElement.dataset.theme)) === 'kavro-dark', 'the dark theme');
  await page.click('.glass-off');
  assert.deepEqual(await page.evaluate(() => [document.documentElement.dataset.glass, localStorage.getItem('kavro-player-glass')]), ['off', 'off']);

  // Closing shows the songs view with the synced album.
  await page.click('.settings-close');
  await page.locator('.settings-overlay').waitFor({ state: 'detached' });
  await page.click('.sidebar-entry[data-view="songs"]');
  await until(async () => (await page.locator('.track-title', { hasText: 'Synced 2' }).count()) === 1, 'the synced album in the songs view');

  // An album copied into the synced folder arrives by itself; a deleted file
  // raises the missing warning, and its return rewrites that warning in place.
  const staging = join(root, 'staging', 'Copied Album');
  writeAlbum(staging, 'Copied');
  cpSync(staging, join(synced, 'Copied Album'), { recursive: true });
  await until(async () => (await page.locator('.track-title', { hasText: 'Copied 3' }).count()) === 1, 'the copied album in the songs view', 30_000);
  const notices = () => page.evaluate(() => window.__notices);
  assert.ok((await notices()).includes('Synced folders updated: added 3 · 2 albums / 6 tracks in total'), JSON.stringify(await notices()));
  rmSync(join(synced, 'Copied Album', '01.flac'));
  await until(async () => (await page.textContent('.status-warning-text').catch(() => ''))?.includes('1 currently missing'), 'the missing warning', 30_000);
  cpSync(join(staging, '01.flac'), join(synced, 'Copied Album', '01.flac'));
  await until(async () => (await page.textContent('.status-warning-text').catch(() => ''))?.includes('every missing file is back'), 'the warning rewritten', 30_000);
  await page.click('.status-warning-dismiss');

  const expected = {
    multich: 'Binaural', headTracking: 'Off', trackerPort: String(trackerPort), lfe: '-10', autoSr: 'false', exclusive: 'true',
    lookups: 'true', identify: 'true', key: 'e2e-client-key', folders: [synced], eq: 'true', crossfeed: 'Medium',
  };

  // A reload of the page in the same browser profile.
  await page.reload();
  await page.locator('.sidebar').waitFor();
  assert.deepEqual(await shownSettings(page), expected);
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'kavro-dark');
  await openSettings(page, 'interface');
  assert.equal(await page.getAttribute('.glass-off', 'aria-pressed'), 'true', 'glass stays off');
  assert.deepEqual(problems, []);
  await page.close();

  // A restart of the player: the page's storage stays, the back end restores its own.
  assert.equal(main.stderr().includes('e2e-client-key'), false, 'the client key is never logged');
  await stopPlayer(main);
  main = await startPlayer();
  ({ page, problems } = await openPage({ context: ctx }));
  await until(async () => (await value(page, 'player_playback_status'))?.bitPerfect === false, 'Auto SR sent off again at start');
  assert.deepEqual(await shownSettings(page), expected);
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'kavro-dark');

  // The language last: texts change and the native menu follows.
  await openSettings(page, 'interface');
  await page.selectOption('#settings-section-interface select[aria-label="Language"]', 'ja');
  await until(async () => (await page.textContent('.settings-title')).trim() === '設定', 'the Japanese title');
  assert.deepEqual(problems, []);
  await ctx.close();
});

test('headphone EQ: the OPRA catalog downloads, "hd 600" is found, previewed and applied; the engine keeps 10 of its 12 bands', { skip: skip ?? false }, async () => {
  const { page, ctx, problems } = await openPage();
  await openSettings(page, 'autoeq');
  if ((await pressed(page, '.privacy-toggle-eq')) === 'true') {
    await page.click('.privacy-toggle-eq');
    await until(async () => (await value(page, 'eq_state'))?.enabled === false, 'EQ off');
  }
  // A loaded track, so that the engine takes the curve now.
  const track = join(synced, 'Synced Album', '01.flac');
  assert.equal((await backendCommand(page, 'player_load', { path: track })).ok, true);

  await page.click('.eq-download-opra');
  await page.locator('.eq-search-input').waitFor({ timeout: scaled(30_000) });
  assert.match(await page.textContent('.eq-meta-row'), /2 headphones \(OPRA\) \(updated \d{4}-\d{2}-\d{2}\)/);
  await page.fill('.eq-search-input', 'hd 600');
  await until(async () => (await page.locator('.eq-result').count()) === 1, 'one match');
  assert.equal((await page.textContent('.eq-result .eq-result-source-chip')).trim(), 'OPRA');
  assert.equal((await page.textContent('.eq-result-meta')).trim(), 'oratory1990 · Over-ear');
  await page.fill('.eq-search-input', 'nothing like this');
  await page.locator('.eq-no-match').waitFor();
  await page.fill('.eq-search-input', 'HD 600');
  await page.click('.eq-result');
  await page.locator('.eq-preview-row').waitFor();
  assert.equal((await page.textContent('.eq-preview-preamp')).trim(), 'Preamp -6.5 dB');
  assert.equal(await page.locator('.eq-filters li').count(), 12);
  await page.click('.eq-apply');
  await until(async () => (await pressed(page, '.privacy-toggle-eq')) === 'true', 'the EQ switched on by the apply');
  const state = await value(page, 'eq_state');
  assert.deepEqual([state.enabled, state.profileId], [true, 'sennheiser::hd600::oratory1990']);
  // Information notices wait while the panel is open and show when it closes.
  await page.click('.settings-close');
  await until(async () => (await page.evaluate(() => window.__notices)).includes('Note: this curve has 12 bands, but the engine only applied 10'), 'the partial notice');
  await openSettings(page, 'autoeq');
  assert.match((await page.textContent('.eq-current-name')).trim(), /^(Applied: Sennheiser HD 600|Selected: Sennheiser HD 600 \(the current playback path does not support EQ\))$/);
  assert.equal(await page.locator('.eq-preview-row').count(), 0);
  assert.equal(await page.inputValue('.eq-search-input'), '');

  // A curve by the flagged measurer offers the support link.
  await page.fill('.eq-search-input', 'hd 650');
  await page.click('.eq-result');
  await page.click('.eq-apply');
  await until(async () => (await value(page, 'eq_state'))?.profileId === 'sennheiser::hd650::trelvin', 'the second curve');
  assert.equal((await page.textContent('.eq-link-btn')).trim(), 'trelvin · Ko-fi');

  await backendCommand(page, 'player_stop');
  assert.deepEqual(problems, []);
  await ctx.close();
});

test('switching Auto SR while a track plays stops it first and says so; with nothing playing it applies silently', { skip: skip ?? false }, async () => {
  const { page, ctx, problems } = await openPage();
  await page.click('.sidebar-entry[data-view="songs"]');
  const row = page.locator('.track-row:has(.track-title:text-is("Synced 1"))');
  await row.waitFor({ timeout: scaled(20_000) });
  await row.dblclick();
  await until(async () => (await value(page, 'player_is_playing')) === true, 'playback');
  await openSettings(page, 'playback');
  await page.click('.engine-toggle[aria-label="Auto Sample Rate"]');
  await until(async () => (await page.getAttribute('.engine-toggle[aria-label="Auto Sample Rate"]', 'aria-checked')) === 'false', 'the switch off');
  await until(async () => (await value(page, 'player_playback_status'))?.bitPerfect === false, 'Auto SR off in the engine');
  assert.equal(await value(page, 'player_is_playing'), false, 'playback was stopped, not restarted');
  assert.equal(await page.evaluate(() => localStorage.getItem('kavro-player-bitperfect')), 'false');
  await page.click('.settings-close');
  const stopped = 'Playback was stopped and Auto Sample Rate has been applied. Press play to continue.';
  await until(async () => (await page.evaluate(() => window.__notices)).includes(stopped), 'the notice after the panel closed');

  // Nothing plays now: back on without a notice.
  await openSettings(page, 'playback');
  await page.click('.engine-toggle[aria-label="Auto Sample Rate"]');
  await until(async () => (await value(page, 'player_playback_status'))?.bitPerfect === true, 'Auto SR on again');
  await page.click('.settings-close');
  await frames(page, 30);
  assert.deepEqual((await page.evaluate(() => window.__notices)).filter((n) => n.includes('Auto Sample Rate')), [stopped]);
  assert.deepEqual(problems, []);
  await ctx.close();
});

test('a refused change puts each control back with its notice; a second engine click while one runs is refused', { skip: skip ?? false }, async () => {
  const { page, ctx, problems } = await openPage();
  // Refuse the named commands in the page's own connection; hold back others.
  const refuse = new Set();
  const hold = new Set();
  const held = [];
  // Requests not answered yet (held ones aside): a control read before the
  // page has its stored value would show the default.
  const unanswered = new Set();
  await page.routeWebSocket(/\/ipc/, (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((msg) => {
      let m = null;
      try {
        m = JSON.parse(String(msg));
      } catch {
        /* not a command */
      }
      if (m && refuse.has(m.cmd)) ws.send(JSON.stringify({ id: m.id, ok: false, error: 'injected' }));
      else if (m && hold.has(m.cmd)) held.push(() => server.send(msg));
      else {
        if (m?.id !== undefined) unanswered.add(m.id);
        server.send(msg);
      }
    });
    server.onMessage((msg) => {
      const id = /^\{"id":(\d+),/.exec(String(msg))?.[1];
      if (id !== undefined) unanswered.delete(Number(id));
      ws.send(msg);
    });
  });
  const answered = async () => {
    await until(async () => unanswered.size === 0, 'the page\'s requests to be answered');
    await frames(page, 2);
  };
  await page.reload();
  await page.locator('.sidebar').waitFor();

  const CASES = [
    { section: 'playback', cmd: 'player_set_multich_out', click: '.settings-row-multich .seg-btn:text-is("Spatial")', shown: '.settings-row-multich .seg-btn.is-active', notice: 'Could not switch the multichannel output: injected' },
    { section: 'playback', cmd: 'player_set_spatial_head_tracking', click: '.settings-row-ht .seg-btn:text-is("On")', shown: '.settings-row-ht .seg-btn.is-active', notice: 'Could not switch head tracking: injected' },
    { section: 'playback', cmd: 'player_set_lfe_downmix_gain', select: ['.settings-lfe-select', '-3'], shown: '.settings-lfe-select', notice: 'Could not switch the LFE gain: injected' },
    { section: 'playback', cmd: 'player_set_exclusive', click: '.engine-toggle[aria-label="Exclusive"]', shown: '.engine-toggle[aria-label="Exclusive"]', notice: 'Exclusive could not be switched; the preference has been rolled back.' },
    { section: 'library', cmd: 'prefs_set_online_lookups', click: '.privacy-toggle-lookups', shown: '.privacy-toggle-lookups', notice: 'Online-lookups toggle failed: injected' },
    { section: 'library', cmd: 'metadata_set_upload_pref', click: '.privacy-toggle-identify', shown: '.privacy-toggle-identify', notice: 'Online-identify toggle failed: injected' },
    { section: 'autoeq', cmd: 'eq_set_enabled', click: '.privacy-toggle-eq', shown: '.privacy-toggle-eq', notice: 'EQ toggle failed: injected' },
    { section: 'autoeq', cmd: 'player_set_crossfeed_mode', click: '.settings-row-crossfeed .seg-btn:text-is("Strong")', shown: '.settings-row-crossfeed .seg-btn.is-active', notice: 'Could not switch the crossfeed mode: injected' },
  ];
  const read = async (sel) =>
    page.locator(sel).evaluate((el) => (el instanceof HTMLSelectElement ? el.value : `${el.textContent.trim()}|${el.getAttribute('aria-pressed') ?? el.getAttribute('aria-checked')}`));
  for (const c of CASES) {
    refuse.clear();
    refuse.add(c.cmd);
    await openSettings(page, c.section);
    await answered();
    const before = await read(c.shown);
    if (c.select) await page.selectOption(...c.select);
    else await page.click(c.click);
    await page.click('.settings-close');
    await until(async () => (await page.evaluate(() => window.__notices)).includes(c.notice), `the notice of ${c.cmd}`);
    await openSettings(page, c.section);
    await answered();
    assert.equal(await read(c.shown), before, `${c.cmd} shows the value from before`);
  }
  refuse.clear();
  assert.equal(await page.evaluate(() => localStorage.getItem('kavro-player-exclusive')), 'false', 'the stored preference rolled back');

  // Hold the exclusive reply back and click twice.
  hold.add('player_set_exclusive');
  await openSettings(page, 'playback');
  await page.click('.engine-toggle[aria-label="Exclusive"]');
  await until(async () => held.length === 1, 'the first change to be held');
  await page.click('.engine-toggle[aria-label="Exclusive"]');
  assert.equal(await page.getAttribute('.engine-toggle[aria-label="Exclusive"]', 'aria-checked'), 'true', 'the second click changed nothing');
  assert.equal(held.length, 1, 'the second click sent nothing');
  hold.clear();
  for (const send of held.splice(0)) send();
  await until(async () => (await value(page, 'player_playback_status'))?.exclusive === true, 'the first change applied');
  await page.click('.settings-close');
  await until(async () => (await page.evaluate(() => window.__notices)).includes('An Engine preference change is in progress; please wait a moment before clicking again.'), 'the in-flight notice');
  await openSettings(page, 'playback');
  await page.click('.engine-toggle[aria-label="Exclusive"]');
  await until(async () => (await value(page, 'player_playback_status'))?.exclusive === false, 'exclusive off again');
  assert.deepEqual(problems, []);
  await ctx.close();
});

test('the settings panel fits at 420 px and 1440 px, light and dark, in every section', { skip: skip ?? false }, async () => {
  const RUNS = [
    [420, 760, 'kavro-light', null], [420, 760, 'kavro-dark', null], [1440, 900, 'kavro-light', null], [1440, 900, 'kavro-dark', null],
    // Longer texts: German and French at the narrow width.
    [420, 760, 'kavro-light', 'de'], [420, 760, 'kavro-dark', 'fr'],
  ];
  for (const [width, height, theme, locale] of RUNS) {
    {
      const { page, ctx, problems } = await openPage({ width, height, theme, locale });
      for (const section of ['interface', 'playback', 'library', 'autoeq']) {
        await openSettings(page, section);
        // With the catalog from the test before: results and a preview on screen.
        if (section === 'autoeq' && (await page.locator('.eq-search-input').count()) === 1) {
          await page.fill('.eq-search-input', 'hd');
          await page.locator('.eq-result').first().click();
          await page.locator('.eq-preview-row').waitFor();
        }
        await settled(page);
        const issues = await page.evaluate(() => {
          const out = [];
          const panel = document.querySelector('.settings-panel').getBoundingClientRect();
          if (panel.right > window.innerWidth + 0.5 || panel.bottom > window.innerHeight + 0.5) out.push('panel leaves the window');
          const body = document.querySelector('.settings-body');
          if (body.scrollWidth > body.clientWidth + 1) out.push(`body scrolls sideways (${body.scrollWidth} > ${body.clientWidth})`);
          const bodyBox = body.getBoundingClientRect();
          const controls = [...document.querySelectorAll('.settings-section.is-active :is(button, select, input, .settings-label, .settings-desc)')];
          for (const el of controls) {
            const r = el.getBoundingClientRect();
            if (r.width === 0) continue;
            if (r.left < bodyBox.left - 0.5 || r.right > bodyBox.right + 0.5) out.push(`${el.className || el.tagName} leaves the pane`);
            if (el.matches('button, select') && el.scrollWidth > el.clientWidth + 1) out.push(`${el.className} clips its text`);
          }
          // Sibling controls of one row must not overlap each other.
          for (const row of document.querySelectorAll('.settings-section.is-active .settings-seg, .settings-section.is-active .settings-row')) {
            const kids = [...row.children].map((c) => c.getBoundingClientRect()).filter((r) => r.width > 0);
            for (let i = 0; i < kids.length; i++)
              for (let j = i + 1; j < kids.length; j++) {
                const a = kids[i];
                const b = kids[j];
                if (a.left < b.right - 1 && b.left < a.right - 1 && a.top < b.bottom - 1 && b.top < a.bottom - 1) out.push(`overlap in ${row.className}`);
              }
          }
          return out;
        });
        assert.deepEqual(issues, [], `${width}px ${theme} ${locale ?? 'en'} ${section}`);
        await page.screenshot({ path: join(artifacts, `settings-${section}-${width}-${theme}${locale ? `-${locale}` : ''}.png`) });
      }
      assert.deepEqual(problems, []);
      await ctx.close();
    }
  }
});
