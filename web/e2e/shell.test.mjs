// End-to-end check of the page inside the real player: start-up command
// order, language and theme changes, the problem report, texts from the back
// end shown as text, and a clean run under the production content-security
// policy with nothing fetched from anywhere but the player. Drives Debian's
// Chromium against `build/kavro-player --headless` with a fresh data and
// runtime directory; screenshots of the main views go to e2e/artifacts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { waitFor, cleanAfterFailure, startPlayer, stopPlayer, backendCommand, launchBrowser, browserPath } from './support.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..');
const player = process.env.KAVRO_PLAYER ?? join(repo, 'build', 'kavro-player');
const artifacts = join(here, 'artifacts');

function missingPrerequisite() {
  if (!existsSync(browserPath)) return `${browserPath} is not installed`;
  if (!existsSync(player)) return `${player} is not built`;
  const help = execFileSync(player, ['--help'], { encoding: 'utf8' });
  if (!help.includes('--headless')) return `${player} has no --headless mode`;
  return null;
}

const skip = missingPrerequisite();
let proc = null;
let shared = null;
let root = '';
let bridge = null;
let browser = null;

before(async () => {
  if (skip) return;
  root = mkdtempSync(join(tmpdir(), 'kavro-e2e-'));
  mkdirSync(artifacts, { recursive: true });
  shared = await startPlayer(player, root, { KAVRO_AUDIO: 'virtual' });
  ({ proc, bridge } = shared);
  browser = await launchBrowser(browserPath);
});

cleanAfterFailure(
  () => shared,
  async (p) => {
    ({ proc, bridge } = p);
  },
);

after(async () => {
  await browser?.close();
  await stopPlayer({ proc });
  if (root) rmSync(root, { recursive: true, force: true });
});

/**
 * A page that records the commands it sends, the replies it receives, and
 * every policy violation, page error or request that leaves the player.
 */
async function openPage(setup) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 820 } });
  const sent = [];
  const received = [];
  const problems = [];
  if (setup) await setup(page);
  page.on('websocket', (ws) => {
    ws.on('framesent', (f) => {
      try {
        const m = JSON.parse(String(f.payload));
        if (m && typeof m.cmd === 'string') sent.push(m);
      } catch {
        /* not a command frame */
      }
    });
    ws.on('framereceived', (f) => {
      try {
        received.push(JSON.parse(String(f.payload)));
      } catch {
        /* not JSON */
      }
    });
  });
  const origin = new URL(bridge.url).origin;
  page.on('request', (r) => {
    const url = r.url();
    if (!url.startsWith(`${origin}/`) && !url.startsWith('data:')) problems.push(`request outside the player: ${url}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error' && /Content Security Policy|Refused to/i.test(m.text())) problems.push(m.text());
  });
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`Refused to load (policy violation): ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  return { page, sent, received, problems };
}

/** Opens the in-page menu's top-level menu `title`; with `id`, chooses that item. */
async function chooseInPageMenu(page, title, id = null) {
  if ((await page.locator('.app-menu-list').count()) === 0) await page.click('.app-menu-button');
  await page.click(`.app-menu-top[data-menu-title="${title}"] .context-menu-submenu-trigger`);
  if (id) await page.click(`.app-menu-top[data-menu-title="${title}"] [data-menu-id="${id}"]`);
}

/** The entries of the opened top-level menu `title`, as the page shows them. */
function inPageMenuEntries(page, title) {
  return page.$$eval(`.app-menu-top[data-menu-title="${title}"] .context-submenu > *`, (els) =>
    els.map((e) => (e.classList.contains('context-menu-sep') ? '─' : e.textContent.replace(/\s+/g, ' ').trim())),
  );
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
  assert.deepEqual(names.slice(0, 7), [
    'eq_state',
    'player_multich_out',
    'player_spatial_head_tracking',
    'player_head_tracker_port',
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
  assert.deepEqual(problems, []);
  await page.close();
});

test('the theme switch and Japanese texts', { skip: skip ?? false }, async () => {
  const { page, sent, problems } = await openPage();
  await page.goto(bridge.url);
  await page.locator('.sidebar').waitFor();

  await page.click('.theme-quick-toggle');
  // The reveal is a view transition of the whole window, drawn in software
  // here: on a loaded machine its half-second animation takes seconds of
  // frames, so the bounds are generous; the waits end as soon as it is done.
  await waitFor(async () => (await page.getAttribute('html', 'data-theme')) === 'kavro-dark', 30_000, 'the dark theme');
  await waitFor(async () => (await page.getAttribute('html', 'data-theme-reveal')) === null, 30_000, 'the reveal to end');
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
  // Home greets by the hour, in the stored language.
  assert.ok(['おはようございます', 'こんにちは', 'こんばんは', '深夜のリスニング'].includes(await page.textContent('.content-title')));
  assert.equal(await page.getAttribute('html', 'lang'), 'ja');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'kavro-dark');
  assert.deepEqual(problems, []);
  await page.close();
});

const MARKUP = '<img src=x onerror="window.__injected=1"><b>bold</b>';

test('texts from the back end are shown as text, never as markup', { skip: skip ?? false }, async () => {
  // Every error reply and one event carry markup, as a hostile file name or
  // server text would; the page must show the characters and build nothing.
  let pageSide = null;
  const { page, sent, problems } = await openPage(async (p) => {
    await p.routeWebSocket(/\/ipc\?/, (ws) => {
      pageSide = ws;
      const server = ws.connectToServer();
      // The watch folder list is made to fail, so that a start-up command
      // surely reports an error whatever the back end can do.
      const failing = new Set();
      ws.onMessage((m) => {
        try {
          const request = JSON.parse(String(m));
          if (request && request.cmd === 'watch_folder_list') failing.add(request.id);
        } catch {
          // not a request of ours to look at
        }
        server.send(m);
      });
      server.onMessage((m) => {
        let frame;
        try {
          frame = JSON.parse(String(m));
        } catch {
          ws.send(m);
          return;
        }
        if (frame && failing.has(frame.id)) {
          frame = { id: frame.id, ok: false, error: 'database is locked' };
        }
        if (frame && frame.ok === false) frame.error = `${MARKUP} ${frame.error}`;
        ws.send(JSON.stringify(frame));
      });
    });
  });
  await page.goto(bridge.url);
  await page.locator('.sidebar').waitFor();
  await waitFor(() => sent.some((m) => m.cmd === 'watch_catchup'), 15_000, 'watch_catchup');

  // A notice of a failed start-up command.
  const toast = page.locator('.status-toast');
  await waitFor(async () => ((await toast.textContent()) ?? '').includes(MARKUP), 5000, 'the toast with the error text');
  assert.equal(await toast.locator('*').count(), 0, 'the toast holds text only');

  // An event whose text the warning bar shows.
  pageSide.send(JSON.stringify({ event: 'watch:error', payload: MARKUP }));
  const warning = page.locator('.status-warning-text');
  await waitFor(async () => ((await warning.textContent().catch(() => '')) ?? '').includes(MARKUP), 5000, 'the warning');
  assert.equal(await warning.locator('*').count(), 0, 'the warning holds text only');
  await page.screenshot({ path: join(artifacts, 'notices-markup-as-text.png') });

  const made = await page.evaluate(
    () => [...document.querySelectorAll('img, b')].filter((e) => e.getAttribute('src') === 'x' || e.textContent === 'bold').length,
  );
  assert.equal(made, 0, 'no element was made from the texts');
  assert.equal(await page.evaluate(() => window.__injected), undefined, 'no handler ran');
  assert.deepEqual(problems, []);
  await page.close();
});

test('the problem report carries the system facts from the back end', { skip: skip ?? false }, async () => {
  const { page, sent, received, problems } = await openPage(async (p) => {
    // Keep the mail address instead of handing it to a mail program.
    await p.addInitScript(() => {
      const click = HTMLAnchorElement.prototype.click;
      HTMLAnchorElement.prototype.click = function () {
        if (this.href.startsWith('mailto:')) {
          window.__mailto = this.href;
          return;
        }
        click.call(this);
      };
    });
  });
  await page.goto(bridge.url);
  await page.locator('.sidebar').waitFor();
  await chooseInPageMenu(page, 'Help', 'kavro-menu-report-problem');
  const mailto = await waitFor(() => page.evaluate(() => window.__mailto), 10_000, 'the report mail');

  const request = sent.find((m) => m.cmd === 'bug_report_metadata');
  assert.ok(request, 'the page asks the back end');
  const reply = received.find((m) => m.id === request.id);
  assert.equal(reply?.ok, true, JSON.stringify(reply));
  const facts = reply.value;
  assert.deepEqual(Object.keys(facts), ['appDisplayName', 'version', 'build', 'macOSVersion', 'architecture']);
  const pkg = JSON.parse(readFileSync(join(here, '..', 'package.json'), 'utf8'));
  assert.equal(facts.appDisplayName, 'KAVRO Player Tolvane');
  assert.equal(facts.version, pkg.version, 'the player and its page carry one version');
  assert.equal(facts.build, 'unknown');
  assert.equal(facts.architecture, execFileSync('uname', ['-m'], { encoding: 'utf8' }).trim());
  const osRelease = existsSync('/etc/os-release') ? readFileSync('/etc/os-release', 'utf8') : '';
  const pretty = /^PRETTY_NAME=(["']?)(.*)\1\s*$/m.exec(osRelease);
  if (pretty) assert.equal(facts.macOSVersion, pretty[2]);

  assert.ok(!mailto.includes('+'), 'spaces are %20');
  const query = new URLSearchParams(mailto.slice(mailto.indexOf('?') + 1));
  assert.equal(query.get('subject'), `[Beta Bug] ${facts.appDisplayName} ${facts.version}`);
  const lines = query.get('body').split('\n');
  assert.equal(lines.length, 19);
  assert.equal(lines[15], `OS: ${facts.macOSVersion}`);
  assert.equal(lines[16], `Architecture: ${facts.architecture}`);
  assert.equal(lines[17], 'Language: en');
  assert.deepEqual(problems, []);
  await page.close();
});

test('the main views in a light and a dark theme, fonts from the player only', { skip: skip ?? false }, async () => {
  const { page, problems } = await openPage();
  await page.goto(bridge.url);
  await page.locator('.sidebar').waitFor();
  for (const theme of ['kavro-light', 'kavro-dark']) {
    await page.evaluate((id) => localStorage.setItem('kavro-player-theme', id), theme);
    await page.reload();
    await page.locator('.sidebar').waitFor();
    assert.equal(await page.getAttribute('html', 'data-theme'), theme);
    const families = await page.evaluate(async () => {
      await document.fonts.ready;
      return [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family.replace(/["']/g, ''));
    });
    assert.ok(families.includes('Outfit'), `title font loaded: ${families.join(', ')}`);
    assert.ok(families.includes('KAVRO Display'), `display font loaded: ${families.join(', ')}`);
    for (const view of ['home', 'albums', 'songs', 'stats']) {
      await page.click(`.sidebar-entry[data-view="${view}"]`);
      await waitFor(async () => (await page.getAttribute('.content', 'data-view')) === view, 5000, `the ${view} view`);
      await page.screenshot({ path: join(artifacts, `${view}-${theme}.png`) });
    }
  }
  assert.deepEqual(problems, []);
  await page.close();
});

test('the sidebar resizes by its handle, turns into the rail below 180 and keeps its width', { skip: skip ?? false }, async () => {
  const { page, problems } = await openPage();
  await page.goto(bridge.url);
  await page.locator('.sidebar').waitFor();
  const width = () => page.evaluate(() => getComputedStyle(document.querySelector('.app')).getPropertyValue('--sidebar-w').trim());
  assert.equal(await width(), '280px');

  const left = await page.evaluate(() => document.querySelector('.sidebar-shell').getBoundingClientRect().left);
  const drag = async (x) => {
    const handle = await page.locator('.sidebar-resize-handle').boundingBox();
    await page.mouse.move(handle.x + handle.width / 2, handle.y + 200);
    await page.mouse.down();
    await page.mouse.move(left + x, handle.y + 210, { steps: 4 });
    await page.mouse.up();
  };

  await drag(500);
  assert.equal(await width(), '420px', 'clamped to 420');
  await drag(179);
  assert.equal(await width(), '64px', 'the rail form');
  assert.equal(await page.locator('.sidebar.is-rail').count(), 1);
  await drag(333.4);
  assert.equal(await width(), '333px');
  assert.equal(await page.locator('.sidebar.is-rail').count(), 0);

  await page.reload();
  await page.locator('.sidebar').waitFor();
  assert.equal(await width(), '333px', 'the width survives a reload');
  assert.equal(await page.evaluate(() => localStorage.getItem('kavro-player-sidebar-width')), '333');
  assert.deepEqual(problems, []);
  await page.close();
});

test('the in-page menu is the back end\'s menu: its labels, shortcuts, mark and events', { skip: skip ?? false }, async () => {
  const { page, sent, received, problems } = await openPage();
  await page.goto(bridge.url);
  await page.locator('.sidebar').waitFor();
  await page.click('.app-menu-button');
  await page.locator('.app-menu-top').first().waitFor();
  const titles = await page.$$eval('.app-menu-list > .app-menu-top', (els) => els.map((e) => e.dataset.menuTitle));
  // The Window menu has nothing a browser tab can carry out.
  assert.deepEqual(titles, ['KAVRO Player Tolvane', 'File', 'Edit', 'View', 'Help']);
  await chooseInPageMenu(page, 'File');
  assert.deepEqual(await inPageMenuEntries(page, 'File'), [
    'New Playlist Ctrl+N', 'New Playlist Folder Ctrl+Shift+N', '─', 'Open File… Ctrl+O', 'Add Folder to Library… Ctrl+Shift+O',
  ]);
  await chooseInPageMenu(page, 'Edit');
  assert.deepEqual(await inPageMenuEntries(page, 'Edit'), ['Undo Ctrl+Z', 'Redo Ctrl+Shift+Z', '─', 'Cut', 'Copy', 'Select All']);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.app-menu-list').count(), 0);

  // An item goes to the back end by id and comes back as its event.
  await chooseInPageMenu(page, 'View', 'kavro-menu-toggle-mini');
  await page.locator('.app.is-mini .mini-player').waitFor();
  const activate = sent.find((m) => m.cmd === 'app_menu_activate');
  assert.deepEqual(activate.args, { id: 'kavro-menu-toggle-mini' });
  assert.ok(received.some((m) => m.event === 'kavro://toggle-mini'), 'the event came from the player');
  await page.click('.mini-exit');
  await waitFor(async () => (await page.locator('.app.is-mini').count()) === 0, 5000, 'leaving the mini player');

  // The check item: the page flips its flag, the back end's mark follows,
  // and a new menu language keeps it.
  await chooseInPageMenu(page, 'View', 'kavro-menu-show-artwork-only');
  await waitFor(() => sent.some((m) => m.cmd === 'set_artwork_only_checked' && m.args.checked === true), 5000, 'the mark');
  assert.equal((await backendCommand(page, 'set_menu_locale', { locale: 'de' })).ok, true);
  await chooseInPageMenu(page, 'Darstellung');
  const view = '.app-menu-top[data-menu-title="Darstellung"]';
  await waitFor(
    async () => (await page.getAttribute(`${view} [data-menu-id="kavro-menu-show-artwork-only"]`, 'aria-checked')) === 'true',
    5000,
    'the mark in German',
  );
  assert.deepEqual(await inPageMenuEntries(page, 'Darstellung'), [
    'Mini Player', 'Zum aktuellen Titel Ctrl+L', '✓ Nur Alben mit Cover anzeigen', '─', 'Vollbildmodus aktivieren',
  ]);
  await page.screenshot({ path: join(artifacts, 'in-page-menu-de.png') });
  await page.keyboard.press('Escape');
  assert.deepEqual(problems, []);
  await page.close();
});
