// The built views against the real player: the folder dialog browses and
// reports the back end's reasons, scan progress stays in sight on every view,
// the songs table and the album cards stay readable at 960, 1100, 1280 and
// 600 px in a light and a dark theme, now-playing information goes out on
// changes only, a reloaded page (or a second one) takes over what plays, a
// player without a sound card says so, and heavy glass effects are off
// without a graphics processor.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { waitFor, backendCommand, cleanAfterFailure, settled, startPlayer, stopPlayer, missingPrerequisite, launchBrowser, browserPath, scaled } from './support.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..');
const player = process.env.KAVRO_PLAYER ?? join(repo, 'build', 'kavro-player');
const artifacts = join(repo, 'build', 'e2e-artifacts');

const WIDTHS = [960, 1100, 1280, 600];
const THEMES = ['kavro-light', 'kavro-dark'];
const ALL_THEMES = ['kavro-light', 'kavro-dark', 'light', 'dark', 'spotify', 'ableton', 'graphite', 'apple', 'macos27-light', 'macos27-dark'];
const LONG_TITLE = 'Northern Lights Over The Quiet Harbour';

// Each album folder: its files as [file name, ffmpeg output options, seconds].
const ALBUMS = [
  { folder: 'Wavelength Atlas', artist: 'Wren Halloway', files: [['01.flac', ['-ac', '2', '-ar', '44100', '-sample_fmt', 's16'], 1], ['02.flac', ['-ac', '2', '-ar', '44100', '-sample_fmt', 's16'], 1]] },
  { folder: 'High Water', artist: 'Mira Ostrand', files: [['01.flac', ['-ac', '2', '-ar', '96000', '-sample_fmt', 's32'], 1]] },
  { folder: 'Room Of Six', artist: 'Wendell Ivers', files: [['01.flac', ['-ac', '6', '-ar', '48000', '-sample_fmt', 's32'], 1]] },
  { folder: 'Small Hours', artist: 'Wes Park', files: [['01.mp3', ['-ac', '2', '-ar', '44100', '-b:a', '128k'], 1]] },
  { folder: 'Long Play', artist: 'Olin Varga', files: [['01.flac', ['-ac', '2', '-ar', '44100', '-sample_fmt', 's16'], 40]] },
];

const skip = missingPrerequisite(player, browserPath);
let root = '';
let music = '';
let main = null;
let browser = null;

function writeFixtures(dir) {
  ALBUMS.forEach((album, a) => {
    const folder = join(dir, album.folder);
    mkdirSync(folder, { recursive: true });
    album.files.forEach(([name, options, seconds], n) => {
      execFileSync(
        'ffmpeg',
        [
          '-v', 'error', '-f', 'lavfi', '-i', `sine=frequency=${330 + a * 60 + n * 20}:sample_rate=44100:duration=${seconds}`,
          ...options,
          '-metadata', `title=${n === 0 ? LONG_TITLE : `Second Light ${a}`}`,
          '-metadata', `artist=${album.artist}`,
          '-metadata', `album=${album.folder}`,
          '-metadata', `track=${n + 1}`,
          join(folder, name),
        ],
        { stdio: 'ignore' },
      );
    });
  });
}

before(async () => {
  if (skip) return;
  root = mkdtempSync(join(tmpdir(), 'kavro-e2e-page-'));
  music = join(root, 'music');
  writeFixtures(music);
  mkdirSync(artifacts, { recursive: true });
  main = await startPlayer(player, join(root, 'main'), { KAVRO_AUDIO: 'virtual' }, { home: root });
  browser = await launchBrowser(browserPath);
});

cleanAfterFailure(() => main);

after(async () => {
  await browser?.close();
  await stopPlayer(main);
  if (root) rmSync(root, { recursive: true, force: true });
});

/** A page of `bridge` that records policy violations, page errors and the commands it sends. */
async function openPage(bridge, { width = 1280, height = 820, theme = null, glass = 'off', route = null } = {}) {
  const page = await browser.newPage({ viewport: { width, height } });
  const problems = [];
  const sent = [];
  const events = [];
  const frame = (f) => {
    try {
      return JSON.parse(String(f.payload));
    } catch {
      return null; // not a frame of ours
    }
  };
  page.on('websocket', (ws) => {
    ws.on('framesent', (f) => {
      const m = frame(f);
      if (m && typeof m.cmd === 'string') sent.push({ at: Date.now(), cmd: m.cmd, args: m.args });
    });
    ws.on('framereceived', (f) => {
      const m = frame(f);
      if (m && typeof m.event === 'string') events.push({ at: Date.now(), event: m.event });
    });
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error' && /Content Security Policy|Refused to/i.test(m.text())) problems.push(m.text());
  });
  await page.addInitScript(
    ({ theme, glass }) => {
      if (theme) localStorage.setItem('kavro-player-theme', theme);
      if (glass) localStorage.setItem('kavro-player-glass', glass);
      // Every notice the page shows, in order, however briefly.
      window.__toasts = [];
      const record = () => {
        for (const sel of ['.status-toast', '.status-warning-text']) {
          const text = document.querySelector(sel)?.textContent?.trim() ?? '';
          if (text && !window.__toasts.includes(text)) window.__toasts.push(text);
        }
      };
      document.addEventListener('DOMContentLoaded', () =>
        new MutationObserver(record).observe(document.body, { subtree: true, childList: true, characterData: true }),
      );
      document.addEventListener('securitypolicyviolation', (e) => {
        console.error(`Refused to load (policy violation): ${e.violatedDirective} ${e.blockedURI}`);
      });
    },
    { theme, glass },
  );
  if (route) await route(page);
  await page.goto(bridge.url);
  await page.locator('.sidebar').waitFor();
  return { page, problems, sent, events };
}

/** Imports the fixtures through the bridge when an earlier test has not. */
async function ensureLibrary(page) {
  const all = await backendCommand(page, 'library_all_tracks');
  if (all.ok && Array.isArray(all.value) && all.value.length > 0) return;
  const r = await backendCommand(page, 'library_scan', { folder: music });
  assert.equal(r.ok, true, `library_scan: ${r.error}`);
}

async function showView(page, view) {
  await page.click(`.sidebar-entry[data-view="${view}"]`);
  await waitFor(async () => (await page.locator('.load-state').count()) === 0, 20_000, `${view} to load`);
}

/** Routes the page's command socket so that replies to `command` wait until `release()` is called. */
function holdReplies(command) {
  const state = { held: [], hold: true, release: () => {} };
  const route = (page) =>
    page.routeWebSocket(/\/ipc\b/, (ws) => {
      const server = ws.connectToServer();
      const ids = new Set();
      ws.onMessage((text) => {
        try {
          const m = JSON.parse(String(text));
          if (state.hold && m.cmd === command) ids.add(m.id);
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
        if (m && ids.has(m.id)) {
          ids.delete(m.id);
          state.held.push(text);
          return;
        }
        ws.send(text);
      });
      state.release = () => {
        state.hold = false;
        for (const text of state.held.splice(0)) ws.send(text);
      };
    });
  return { state, route };
}

test('the folder dialog browses folders, reads "~" and shows why a path cannot be imported; progress shows on every view', { skip: skip ?? false }, async () => {
  const hold = holdReplies('library_scan');
  const { page, problems } = await openPage(main.bridge, { route: hold.route });
  await showView(page, 'albums');
  await page.click('.quick-import');

  // It opens at the home folder.
  const entries = () => page.locator('.folder-entry').allTextContents();
  await waitFor(async () => (await entries()).includes('music/'), 10_000, 'the home folder listing');
  assert.equal(await page.textContent('.folder-browser-path'), root);

  // Into a folder by clicking, up again, and by typing with "~".
  await page.click('.folder-entry:text-is("music/")');
  await waitFor(async () => (await entries()).join('|') === 'High Water/|Long Play/|Room Of Six/|Small Hours/|Wavelength Atlas/', 10_000, 'the music folders').catch(async (e) => {
    throw new Error(`${e.message}: ${(await entries()).join('|')} in ${await page.textContent('.folder-browser-path')}, ${await page.locator('.folder-browser-error').count()}`);
  });
  assert.equal(await page.inputValue('.path-dialog-input'), music);
  assert.equal(await page.locator('.folder-entry:text-is("01.flac")').count(), 0, 'files are never listed');
  await page.click('.folder-up');
  await waitFor(async () => (await page.textContent('.folder-browser-path')) === root, 10_000, 'the parent folder');
  await page.fill('.path-dialog-input', '~/music/Long Play');
  await waitFor(async () => (await page.textContent('.folder-browser-path')) === join(music, 'Long Play'), 10_000, 'the typed folder');
  assert.equal(await page.locator('.folder-list-empty').count(), 1, 'a folder without sub-folders says so');

  // A missing folder and a file are refused in the dialog with the back end's reason.
  for (const [typed, reason] of [
    ['~/music/Nowhere', `No such folder: ${join(music, 'Nowhere')}`],
    ['~/music/Long Play/01.flac', `Not a folder: ${join(music, 'Long Play', '01.flac')}`],
  ]) {
    await page.fill('.path-dialog-input', typed);
    await page.keyboard.press('Enter');
    await waitFor(async () => ((await page.locator('.folder-browser-error').textContent().catch(() => '')) ?? '') === reason, 10_000, reason);
    assert.equal(await page.locator('.dialog-panel').count(), 1, 'the dialog stays open');
  }

  // "~/music" is imported as the absolute folder; while the scan's reply is
  // held, its progress shows on a view without an import button.
  await page.fill('.path-dialog-input', '~/music');
  await page.keyboard.press('Enter');
  await waitFor(async () => (await page.locator('.dialog-panel').count()) === 0, 10_000, 'the dialog to close');
  await waitFor(() => hold.state.held.length === 1, 60_000, 'the scan to finish');
  await page.click('.sidebar-entry[data-view="home"]');
  // The scan's own pill: the start-up integrity check may show its pill of
  // the same look beside it.
  const progress = page.locator('.scan-progress:not(.integrity-progress)');
  await progress.waitFor({ state: 'visible', timeout: scaled(10_000) });
  assert.equal((await progress.locator('.scan-progress-text').textContent()).trim(), '6 / 6');
  assert.equal(await page.locator('.library-quick-actions').count(), 0, 'no library header on this view');
  hold.state.release();
  await progress.waitFor({ state: 'detached', timeout: scaled(20_000) });
  await waitFor(async () => /Imported: 6 new/.test((await page.textContent('.status-toast')) ?? ''), 20_000, 'the import notice');

  // The import command's own refusal reaches the user as its text.
  const refused = await backendCommand(page, 'folder_list', { path: join(music, 'Nowhere') });
  assert.deepEqual(refused, { id: 1, ok: false, error: `no such folder: ${join(music, 'Nowhere')}` });
  assert.deepEqual(problems, []);
  await page.close();
});

/** Songs-table layout facts read in the page, with the contrast of every shown quality label. */
async function songsLayout(page) {
  return page.evaluate(() => {
    const parse = (c) => {
      const m = c.match(/^rgba?\(([^)]+)\)$/) ?? c.match(/^color\(srgb ([^)]+)\)$/);
      if (!m) throw new Error(`unreadable colour ${c}`);
      const parts = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
      const srgb = c.startsWith('color(');
      const [r, g, b] = parts.slice(0, 3).map((v) => (srgb ? v : v / 255));
      return { r, g, b, a: parts.length > 3 ? parts[3] : 1 };
    };
    const over = (top, below) => ({
      r: top.r * top.a + below.r * (1 - top.a),
      g: top.g * top.a + below.g * (1 - top.a),
      b: top.b * top.a + below.b * (1 - top.a),
      a: 1,
    });
    const backdrop = (el) => {
      const layers = [];
      for (let e = el; e; e = e.parentElement) {
        const c = parse(getComputedStyle(e).backgroundColor);
        if (c.a > 0) layers.push(c);
        if (c.a >= 1) break;
      }
      let colour = { r: 1, g: 1, b: 1, a: 1 };
      for (const l of layers.reverse()) colour = over(l, colour);
      return colour;
    };
    const lum = ({ r, g, b }) => {
      const lin = (v) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    };
    const contrast = (el) => {
      const fg = over(parse(getComputedStyle(el).color), backdrop(el));
      const [a, b] = [lum(fg), lum(backdrop(el))].sort((x, y) => y - x);
      return (a + 0.05) / (b + 0.05);
    };
    const shown = (el) => el && getComputedStyle(el).display !== 'none' && el.getBoundingClientRect().width > 0;
    const box = (el) => el.getBoundingClientRect();

    const table = document.querySelector('.track-table');
    const heads = [...document.querySelectorAll('.track-head .cell')].filter(shown);
    const labels = heads.map((cell) => cell.querySelector('.track-head-sort') ?? cell);
    const overlaps = [];
    const clipped = [];
    for (let i = 0; i < labels.length; i++) {
      const l = labels[i];
      if (l.scrollWidth > l.clientWidth + 1) clipped.push(l.textContent.trim());
      if (i + 1 < labels.length && box(l).right > box(labels[i + 1]).left + 0.5) overlaps.push(`${l.textContent.trim()}|${labels[i + 1].textContent.trim()}`);
    }
    const rows = [...document.querySelectorAll('.track-row')].slice(0, 6);
    const timeLabel = document.querySelector('.track-head .cell-meta .track-head-sort');
    const first = rows[0];
    const time = first.querySelector('.track-time');
    const tech = first.querySelector('.track-tech');
    const pill = first.querySelector('.track-quality');
    const durations = rows.map(
      (r) => [...r.querySelectorAll('*')].filter((e) => shown(e) && e.children.length === 0 && /^\d{2}:\d{2}(:\d{2})?$/.test(e.textContent.trim())).length,
    );
    const overflow = rows.flatMap((r) =>
      [...r.querySelectorAll(':scope > .cell')].filter((c) => shown(c) && box(c).right > box(r).right + 1).map((c) => c.className),
    );
    const pills = [...document.querySelectorAll('.track-row .track-quality')].filter(shown);
    // Where the content is narrow a row's integrity badge (once the start-up
    // pass has reached the file) takes the place of its quality label.
    const unlabelled = rows
      .filter((r) => !shown(r.querySelector('.track-quality')) && !shown(r.querySelector('.integrity-badge')))
      .map((r) => r.querySelector('.track-title')?.textContent.trim());
    const pillContrast = [];
    if (pills.length) {
      const probe = pills[0];
      const original = probe.getAttribute('data-q');
      const themeBefore = document.documentElement.dataset.theme;
      for (const theme of window.__themes) {
        document.documentElement.dataset.theme = theme;
        for (const q of ['spatial', 'hires', 'cd', 'dsd', 'other']) {
          probe.setAttribute('data-q', q);
          pillContrast.push({ theme, q, ratio: contrast(probe) });
        }
      }
      probe.setAttribute('data-q', original);
      document.documentElement.dataset.theme = themeBefore;
    }
    return {
      density: table.dataset.songsDensity,
      titleWidths: rows.map((r) => r.querySelector('.track-title').clientWidth),
      overlaps,
      clipped,
      timeOverTime: !!(timeLabel && time && box(timeLabel).left < box(time).right && box(timeLabel).right > box(time).left),
      timeOverFormat: !!(timeLabel && ((shown(tech) && box(timeLabel).left < box(tech).right) || (shown(pill) && box(timeLabel).left < box(pill).right - 0.5))),
      durations,
      overflow,
      pillContrast,
      unlabelled,
      pillsShown: pills.length,
    };
  });
}

test('the songs table stays readable at every width, light and dark', { skip: skip ?? false }, async () => {
  for (const theme of THEMES) {
    const { page, problems } = await openPage(main.bridge, { theme });
    await page.evaluate((t) => (window.__themes = t), ALL_THEMES);
    await ensureLibrary(page);
    await showView(page, 'songs');
    await page.locator('.track-row').first().waitFor();
    for (const width of WIDTHS) {
      await page.setViewportSize({ width, height: 820 });
      await page.waitForFunction(() => document.querySelector('.track-row') !== null);
      await settled(page, width, 820);
      const l = await songsLayout(page);
      const where = `${theme} at ${width} px (${l.density})`;
      assert.ok(Math.min(...l.titleWidths) >= 80, `${where}: titles ${l.titleWidths.join(', ')} px wide`);
      assert.deepEqual(l.overlaps, [], `${where}: header labels overlap`);
      assert.deepEqual(l.clipped, [], `${where}: header labels cut`);
      assert.ok(l.timeOverTime, `${where}: "Time" stands over the time`);
      assert.ok(!l.timeOverFormat, `${where}: "Time" stands over the format text`);
      assert.deepEqual(l.durations, l.durations.map(() => 1), `${where}: one duration per row`);
      assert.deepEqual(l.overflow, [], `${where}: cells beyond the row`);
      if (width >= 960) assert.deepEqual(l.unlabelled, [], `${where}: rows without their quality label or integrity badge`);
      if (width >= 1280) assert.ok(l.pillsShown > 0, `${where}: quality labels shown`);
      const weak = l.pillContrast.filter((p) => p.ratio < 4.5).map((p) => `${p.theme}/${p.q} ${p.ratio.toFixed(2)}`);
      assert.deepEqual(weak, [], `${where}: quality label contrast`);
      await page.screenshot({ path: join(artifacts, `songs-${theme}-${width}.png`) });
    }
    assert.deepEqual(problems, []);
    await page.close();
  }
});

test('album cards show their whole text and a play mark inside its circle', { skip: skip ?? false }, async () => {
  for (const theme of THEMES) {
    const { page, problems } = await openPage(main.bridge, { theme });
    await ensureLibrary(page);
    await showView(page, 'albums');
    await page.locator('.album-card').first().waitFor();
    for (const width of WIDTHS) {
      await page.setViewportSize({ width, height: 820 });
      await settled(page, width, 820);
      const faults = await page.evaluate(() => {
        const out = [];
        const inside = (x, y, rect, radius) => {
          const cx = Math.min(Math.max(x, rect.left + radius), rect.right - radius);
          const cy = Math.min(Math.max(y, rect.top + radius), rect.bottom - radius);
          return x >= rect.left - 0.5 && x <= rect.right + 0.5 && y >= rect.top - 0.5 && y <= rect.bottom + 0.5 && (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2 + 1;
        };
        for (const card of [...document.querySelectorAll('.album-card')].slice(0, 5)) {
          const cs = getComputedStyle(card);
          // Painting is cut at the card's rounded box when its content is contained.
          const clips = cs.contentVisibility !== 'visible' || cs.overflow !== 'visible' || /paint|strict|content/.test(cs.contain);
          const radius = clips ? parseFloat(cs.borderBottomLeftRadius) || 0 : 0;
          const rect = card.getBoundingClientRect();
          for (const sel of ['.album-title', '.album-artist']) {
            const text = card.querySelector(sel)?.firstChild;
            if (!text) continue;
            const range = document.createRange();
            range.setStart(text, 0);
            range.setEnd(text, 1);
            const g = range.getBoundingClientRect();
            if (clips && !(inside(g.left, g.bottom, rect, radius) && inside(g.left, g.top, rect, radius)))
              out.push(`${sel} "${text.textContent}": first letter cut by the card's corner`);
          }
          const play = card.querySelector('.album-play');
          const mark = play?.firstChild;
          if (mark) {
            const range = document.createRange();
            range.selectNodeContents(play);
            const g = range.getBoundingClientRect();
            const b = play.getBoundingClientRect();
            if (g.left < b.left || g.right > b.right || g.top < b.top || g.bottom > b.bottom)
              out.push(`▶ ${g.width.toFixed(0)}×${g.height.toFixed(0)} outside its ${b.width}×${b.height} circle`);
          }
        }
        return out;
      });
      assert.deepEqual(faults, [], `${theme} at ${width} px`);
      await page.screenshot({ path: join(artifacts, `albums-${theme}-${width}.png`) });
    }
    assert.deepEqual(problems, []);
    await page.close();
  }
});

test('now playing goes out on changes only; a reloaded page and a second one take over what plays', { skip: skip ?? false }, async () => {
  const { page, problems, sent, events } = await openPage(main.bridge);
  await ensureLibrary(page);
  await showView(page, 'songs');
  await page.fill('input[data-library-search]', 'long play');
  await waitFor(async () => (await page.locator('.track-row').count()) === 1, 10_000, 'the long track');
  const row = page.locator('.track-row').first();
  const id = await row.getAttribute('data-track-id');
  await row.dblclick();
  await waitFor(async () => (await backendCommand(page, 'player_is_playing')).value === true, 15_000, 'playback');

  // Position ticks arrive four times a second; none of them publishes. Past
  // the start's own publications (four ticks in), ten more ticks are watched.
  const ticks = (from) => events.filter((e) => e.event === 'av:position' && e.at >= from).length;
  const playing = Date.now();
  await waitFor(() => ticks(playing) >= 4, 20_000, 'the first position ticks');
  const since = Date.now();
  await waitFor(() => ticks(since) >= 10, 30_000, 'ten position ticks');
  const published = sent.filter((s) => s.at >= since && s.cmd === 'nowplaying_update');
  assert.deepEqual(published, [], 'no publication while only the position moves');
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press('Space');
  await waitFor(() => sent.some((s) => s.at >= since && s.cmd === 'nowplaying_update' && s.args?.rate === 0), 10_000, 'a publication on pause');
  await page.keyboard.press('Space');
  await waitFor(async () => (await backendCommand(page, 'player_is_playing')).value === true, 10_000, 'playing again');

  // A reload shows the playing track and its keys act on it.
  await page.reload();
  await page.locator('.sidebar').waitFor();
  await showView(page, 'songs');
  await waitFor(async () => (await page.locator(`.track-row.is-current[data-track-id="${id}"]`).count()) === 1, 10_000, 'the playing track to be current after the reload');
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press('Space');
  await waitFor(async () => (await backendCommand(page, 'player_is_playing')).value === false, 10_000, 'Space to pause after the reload');

  // A second page sees the paused track and resumes it.
  const second = await openPage(main.bridge);
  await showView(second.page, 'songs');
  await waitFor(async () => (await second.page.locator(`.track-row.is-current[data-track-id="${id}"]`).count()) === 1, 10_000, 'the track to be current in the second page');
  await second.page.evaluate(() => document.activeElement?.blur());
  await second.page.keyboard.press('Space');
  await waitFor(async () => (await backendCommand(page, 'player_is_playing')).value === true, 10_000, 'Space in the second page to resume');

  const status = await backendCommand(page, 'player_playback_status', { fileSr: null });
  assert.equal(status.value.virtualFallback, false, 'a virtual device asked for is no fallback');
  assert.ok(!(await page.evaluate(() => window.__toasts)).some((t) => t.startsWith('No sound card')));
  await backendCommand(page, 'player_stop');
  assert.deepEqual([...problems, ...second.problems], []);
  await second.page.close();
  await page.close();
});

test('without a sound card the page says that sound goes to the virtual device', { skip: skip ?? false }, async (t) => {
  let cards = '';
  try {
    cards = readFileSync('/proc/asound/pcm', 'utf8');
  } catch {
    /* no ALSA at all */
  }
  if (/playback/.test(cards)) {
    t.skip('this machine has a sound card');
    return;
  }
  const lone = await startPlayer(player, join(root, 'no-card'), { KAVRO_AUDIO: undefined, KAVRO_VIRTUAL_DEVICES: undefined }, { home: root });
  try {
    const { page, problems } = await openPage(lone.bridge);
    const status = await backendCommand(page, 'player_playback_status', { fileSr: null });
    const toasts = () => page.evaluate(() => window.__toasts);
    await waitFor(async () => (await toasts()).some((t) => t.startsWith('No sound card was found')), 10_000, 'the notice').catch(async (e) => {
      throw new Error(`${e.message}: ${JSON.stringify(await toasts())}`);
    });
    assert.equal(status.value.virtualFallback, true);
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await stopPlayer(lone);
  }
});

test('without a graphics processor the glass surfaces are drawn solid', { skip: skip ?? false }, async () => {
  const { page, problems } = await openPage(main.bridge, { glass: 'a' });
  const look = await page.evaluate(() => ({
    glass: document.documentElement.dataset.glass,
    lite: document.documentElement.dataset.glassLite,
    content: getComputedStyle(document.querySelector('.content')).backdropFilter,
    sidebar: getComputedStyle(document.querySelector('.sidebar')).backdropFilter,
  }));
  assert.deepEqual(look, { glass: 'a', lite: 'on', content: 'none', sidebar: 'none' });
  assert.deepEqual(problems, []);
  await page.close();
});
