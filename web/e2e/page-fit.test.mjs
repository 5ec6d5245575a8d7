// The page fits its window and speaks the listener's language, against the
// real player on a virtual device: at 960 and 1280 px, in English and German,
// light and dark, the header's actions keep their whole labels (a playlist's
// actions in at most two rows, a long album title beside the status badge),
// integrity badges and "Nothing playing" are not cut, and the idle cover's
// note stands out from its tile; the back end's fixed-language texts (a
// render-mode notice, an equaliser refusal, a curve out of range) reach an
// English page without a CJK character. Screenshots of each view at 600,
// 960, 1280 and 1440 px go to build/e2e-artifacts/fit-*.png.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { waitFor, backendCommand, startPlayer, stopPlayer, missingPrerequisite, launchBrowser, browserPath, scaled } from './support.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..');
const player = process.env.KAVRO_PLAYER ?? join(repo, 'build', 'kavro-player');
const artifacts = join(repo, 'build', 'e2e-artifacts');

const LONG_ALBUM = 'The Northern Harbour Sessions, Volume Two (Deluxe Remastered Edition)';
const LONG_PLAYLIST = 'Late Night Harbour Drives And Other Long Journeys Home';
const CJK = /[\u3000-\u30ff\u3400-\u9fff\uac00-\ud7af\uff00-\uffef]/;
// Every online address but the loopback stub goes to a closed port.
const OFFLINE = { http_proxy: 'http://127.0.0.1:9', https_proxy: 'http://127.0.0.1:9', HTTP_PROXY: 'http://127.0.0.1:9', HTTPS_PROXY: 'http://127.0.0.1:9', no_proxy: '127.0.0.1', NO_PROXY: '127.0.0.1' };

// The OPRA catalog: one curve the equaliser can take, one whose gain it cannot.
const band = (i, gain) => ({ type: 'peak_dip', frequency: 100 * (i + 1), gain_db: gain, q: 0.9 });
const OPRA_DB = [
  { type: 'vendor', id: 'acme', data: { name: 'Acme' } },
  { type: 'product', id: 'calm', data: { name: 'Calm One', subtype: 'over-ear', vendor_id: 'acme' } },
  { type: 'product', id: 'loud', data: { name: 'Loud One', subtype: 'over-ear', vendor_id: 'acme' } },
  { type: 'eq', id: 'acme::calm::lab', data: { author: 'lab', details: '', product_id: 'calm', parameters: { gain_db: -3, bands: [band(0, 2), band(1, -1)] } } },
  { type: 'eq', id: 'acme::loud::lab', data: { author: 'lab', details: '', product_id: 'loud', parameters: { gain_db: -3, bands: [band(0, 30)] } } },
].map((l) => JSON.stringify(l)).join('\n');

const skip = missingPrerequisite(player, browserPath);
let root = '';
let music = '';
let main = null;
let browser = null;
let opra = null;

function ffmpeg(args) {
  execFileSync('ffmpeg', ['-v', 'error', '-y', ...args], { stdio: 'ignore' });
}

// An album with a long title (two minutes a track, so that it plays through
// the checks), two plain albums, and two files made from a lossy one and
// carrying no artist, which the integrity analysis marks.
function writeFixtures(dir) {
  const folder = (name) => {
    const p = join(dir, name);
    mkdirSync(p, { recursive: true });
    return p;
  };
  const tags = (title, artist, album, track) => [
    '-metadata', `title=${title}`, ...(artist ? ['-metadata', `artist=${artist}`] : []),
    '-metadata', `album=${album}`, '-metadata', `track=${track}`,
  ];
  const sine = (f, seconds) => ['-f', 'lavfi', '-i', `sine=frequency=${f}:sample_rate=44100:duration=${seconds}`, '-ac', '2', '-sample_fmt', 's16'];
  const long = folder('Harbour');
  for (let n = 1; n <= 3; n++) ffmpeg([...sine(300 + n * 40, 120), ...tags(`Harbour Light ${n}`, 'Wren Halloway', LONG_ALBUM, n), join(long, `0${n}.flac`)]);
  for (const [name, artist] of [['Small Hours', 'Mira Ostrand'], ['Room Of Six', 'Olin Varga']]) {
    const f = folder(name);
    for (let n = 1; n <= 2; n++) ffmpeg([...sine(500 + n * 30, 1), ...tags(`${name} ${n}`, artist, name, n), join(f, `0${n}.flac`)]);
  }
  const ogg = join(root, 'noise.ogg');
  const noise = (seed) => `anoisesrc=color=pink:amplitude=0.3:sample_rate=44100:duration=8:seed=${seed}`;
  ffmpeg(['-filter_complex', `${noise(1)}[l];${noise(2)}[r];[l][r]join=inputs=2:channel_layout=stereo`, '-c:a', 'libvorbis', '-q:a', '2', ogg]);
  const lossy = folder('Lossy Past');
  for (let n = 1; n <= 2; n++) ffmpeg(['-i', ogg, '-c:a', 'flac', '-sample_fmt', 's16', ...tags(`Once Was Lossy ${n}`, null, 'Lossy Past', n), join(lossy, `0${n}.flac`)]);
}

before(async () => {
  if (skip) return;
  root = mkdtempSync(join(tmpdir(), 'kavro-e2e-fit-'));
  music = join(root, 'music');
  writeFixtures(music);
  mkdirSync(artifacts, { recursive: true });
  opra = createServer((req, res) => res.writeHead(200, { 'content-type': 'application/x-ndjson' }).end(OPRA_DB));
  await new Promise((r) => opra.listen(0, '127.0.0.1', r));
  main = await startPlayer(player, join(root, 'main'), {
    KAVRO_AUDIO: 'virtual',
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(root, 'no-bus')}`,
    ...OFFLINE,
    KAVRO_OPRA_URL: `http://127.0.0.1:${opra.address().port}/opra.jsonl`,
  }, { home: root });
  browser = await launchBrowser(browserPath);
});

after(async () => {
  await browser?.close();
  await stopPlayer(main);
  opra?.close();
  if (root) rmSync(root, { recursive: true, force: true });
});

/**
 * A page in `locale` and `theme` that records page errors, policy violations
 * and every notice it shows; `route` may route its command socket first.
 */
async function openPage({ width = 1280, height = 820, locale = 'en', theme = 'kavro-light', route = null } = {}) {
  const page = await browser.newPage({ viewport: { width, height } });
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error' && /Content Security Policy|Refused to/i.test(m.text())) problems.push(m.text());
  });
  await page.addInitScript(({ locale, theme }) => {
    localStorage.setItem('kavro-tolvane-locale', locale);
    localStorage.setItem('kavro-player-theme', theme);
    localStorage.setItem('kavro-player-glass', 'off');
    localStorage.setItem('kavro-player-np-hint-seen', '1');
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
  }, { locale, theme });
  if (route) await route(page);
  await page.goto(main.bridge.url);
  await page.locator('.sidebar').waitFor();
  return { page, problems };
}

async function command(page, cmd, args = {}) {
  const r = await backendCommand(page, cmd, args);
  assert.equal(r.ok, true, `${cmd}: ${r.error}`);
  return r.value;
}

/** Imports the fixtures, has the lossy files judged and makes the long playlist, once. */
let prepared = null;
async function prepareLibrary(page) {
  if (prepared) return prepared;
  await command(page, 'library_scan', { folder: music });
  const tracks = await command(page, 'library_all_tracks');
  for (const t of tracks.filter((t) => t.path.includes('Lossy Past'))) {
    const report = await command(page, 'library_integrity_analyze', { path: t.path });
    assert.ok(['SUSPECT', 'FAIL'].includes(report.verdict), JSON.stringify(report));
  }
  const list = await command(page, 'playlist_create', { name: LONG_PLAYLIST });
  await command(page, 'playlist_add_tracks', { playlistId: list.id, trackIds: tracks.map((t) => t.id) });
  prepared = { playlistId: list.id, tracks };
  return prepared;
}

const settle = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

async function showView(page, view) {
  await page.click(`.sidebar-entry[data-view="${view}"]`);
  await waitFor(async () => (await page.locator('.content').getAttribute('data-view')) === view && (await page.locator('.load-state').count()) === 0, 20_000, `${view} to load`);
}

async function openLongAlbum(page) {
  await showView(page, 'albums');
  await page.locator('.album-card', { hasText: 'Northern Harbour' }).first().click();
  await waitFor(async () => (await page.locator('.album-tracks .track-row').count()) === 3, 20_000, 'the long album tracks');
}

async function openPlaylist(page, id) {
  await page.click(`.playlist-entry[data-playlist-id="${id}"]`);
  await waitFor(async () => (await page.locator('.content').getAttribute('data-view')) === 'playlist' && (await page.locator('.track-row').count()) > 0, 20_000, 'the playlist');
}

/**
 * What does not fit: labels and controls whose text is cut or that stand
 * outside the window, header actions in more than two rows, and an idle
 * cover note too faint on its tile.
 */
function fitFaults(page) {
  return page.evaluate(() => {
    const out = [];
    const vw = document.documentElement.clientWidth;
    const shown = (el) => {
      const r = el.getBoundingClientRect();
      return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden';
    };
    const name = (el) => `${String(el.className).split(' ')[0]} "${el.textContent.trim().slice(0, 40)}"`;
    const whole = [
      '.content-header-actions button',
      '.playlist-view-actions button',
      '.content-header-actions .status-badge',
      '.content-header .content-title',
      '.integrity-badge-text',
      '.now-playing-bar:not(.has-track) .np-title',
    ];
    for (const el of document.querySelectorAll(whole.join(','))) {
      if (!shown(el)) continue;
      if (el.scrollWidth > el.clientWidth + 1) out.push(`cut: ${name(el)} (${el.scrollWidth} in ${el.clientWidth} px)`);
      const r = el.getBoundingClientRect();
      if (r.right > vw + 1 || r.left < -1) out.push(`outside the window: ${name(el)}`);
    }
    for (const actions of document.querySelectorAll('.content-header-actions, .playlist-view-actions')) {
      const rows = [];
      for (const c of [...actions.children].filter(shown)) {
        const mid = (c.getBoundingClientRect().top + c.getBoundingClientRect().bottom) / 2;
        if (!rows.some((m) => Math.abs(m - mid) < 12)) rows.push(mid);
      }
      if (rows.length > 2) out.push(`${actions.className} in ${rows.length} rows`);
    }
    const glyph = document.querySelector('.now-playing-bar .np-cover.is-empty .cover-glyph');
    if (glyph) {
      const rgb = (c) => {
        const m = c.match(/^rgba?\(([^)]+)\)$/) ?? c.match(/^color\(srgb ([^)]+)\)$/);
        const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
        const k = c.startsWith('color(') ? 1 : 255;
        return [p[0] / k, p[1] / k, p[2] / k, p.length > 3 ? p[3] : 1];
      };
      const lum = ([r, g, b]) => [r, g, b].map((v) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4)).reduce((s, v, i) => s + v * [0.2126, 0.7152, 0.0722][i], 0);
      let bg = [1, 1, 1, 1];
      const layers = [];
      for (let e = glyph; e; e = e.parentElement) {
        const c = rgb(getComputedStyle(e).backgroundColor);
        if (c[3] > 0) layers.push(c);
        if (c[3] >= 1) break;
      }
      for (const l of layers.reverse()) bg = bg.map((v, i) => (i < 3 ? l[i] * l[3] + v * (1 - l[3]) : 1));
      const fg = rgb(getComputedStyle(glyph).color);
      const ink = bg.map((v, i) => (i < 3 ? fg[i] * fg[3] + v * (1 - fg[3]) : 1));
      const [a, b] = [lum(ink), lum(bg)].sort((x, y) => y - x);
      const ratio = (a + 0.05) / (b + 0.05);
      const size = glyph.getBoundingClientRect().height;
      if (ratio < 3) out.push(`idle cover note contrast ${ratio.toFixed(2)}`);
      if (size < 18) out.push(`idle cover note ${size.toFixed(0)} px high`);
    }
    return out;
  });
}

test('at 960 and 1280 px, in English and German, light and dark, nothing in the header or the bar is cut', { skip: skip ?? false }, async () => {
  const first = await openPage();
  const { playlistId } = await prepareLibrary(first.page);
  await first.page.close();
  for (const locale of ['en', 'de']) {
    for (const theme of ['kavro-light', 'kavro-dark']) {
      const { page, problems } = await openPage({ locale, theme, width: 960 });
      const where = (w, view) => `${locale} ${theme} ${w} px ${view}`;

      // Nothing plays yet: the bar's idle line and cover note.
      for (const width of [960, 1280]) {
        await page.setViewportSize({ width, height: 820 });
        await showView(page, 'songs');
        await page.locator('.track-row').first().waitFor();
        await settle(page);
        assert.deepEqual(await fitFaults(page), [], where(width, 'songs, nothing playing'));
      }

      // The long album plays: its page, the playlist and the songs with their
      // integrity badges, each with the status badge in the header.
      await openLongAlbum(page);
      // The title, not the middle of the row, where an integrity badge may sit.
      await page.locator('.album-tracks .track-row .cell-title').first().dblclick();
      await waitFor(async () => (await backendCommand(page, 'player_is_playing')).value === true, 20_000, 'playback');
      await page.locator('.content-header .status-badge').first().waitFor();
      for (const width of [960, 1280]) {
        await page.setViewportSize({ width, height: 820 });
        await openLongAlbum(page);
        await settle(page);
        assert.deepEqual(await fitFaults(page), [], where(width, 'long album'));
        await openPlaylist(page, playlistId);
        await settle(page);
        assert.deepEqual(await fitFaults(page), [], where(width, 'playlist'));
        await showView(page, 'songs');
        await page.fill('input[data-library-search]', 'lossy');
        await waitFor(async () => (await page.locator('.track-row .integrity-badge').count()) === 2, 20_000, 'the two integrity badges');
        await settle(page);
        assert.deepEqual(await fitFaults(page), [], where(width, 'songs with integrity badges'));
        await page.fill('input[data-library-search]', '');
      }
      await command(page, 'player_stop');
      await waitFor(async () => (await backendCommand(page, 'player_is_playing')).value === false, 10_000, 'stopped');
      assert.deepEqual(problems, []);
      await page.close();
    }
  }
});

test('every view is drawn at 600, 960, 1280 and 1440 px, light and dark (screenshots)', { skip: skip ?? false }, async () => {
  const first = await openPage();
  const { playlistId } = await prepareLibrary(first.page);
  await first.page.close();
  for (const theme of ['kavro-light', 'kavro-dark']) {
    const { page, problems } = await openPage({ theme, locale: 'de' });
    for (const width of [600, 960, 1280, 1440]) {
      await page.setViewportSize({ width, height: 820 });
      for (const view of ['home', 'albums', 'songs', 'artists', 'recent', 'stats']) {
        await showView(page, view);
        await settle(page);
        await page.screenshot({ path: join(artifacts, `fit-${view}-${theme}-${width}.png`) });
      }
      await openPlaylist(page, playlistId);
      await settle(page);
      await page.screenshot({ path: join(artifacts, `fit-playlist-${theme}-${width}.png`) });
      await openLongAlbum(page);
      await settle(page);
      await page.screenshot({ path: join(artifacts, `fit-album-${theme}-${width}.png`) });
      const faults = await fitFaults(page);
      if (width >= 960) assert.deepEqual(faults, [], `${theme} ${width} px album page`);
    }
    assert.deepEqual(problems, []);
    await page.close();
  }
});

/**
 * Routes the page's command socket: a reply to a command in `rewrite` is
 * replaced by what its function makes of it.
 */
function rewriting(rewrite) {
  return (page) =>
    page.routeWebSocket(/\/ipc\b/, (ws) => {
      const server = ws.connectToServer();
      const ids = new Map();
      ws.onMessage((text) => {
        try {
          const m = JSON.parse(String(text));
          if (rewrite[m.cmd]) ids.set(m.id, m.cmd);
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
          const cmd = ids.get(m.id);
          ids.delete(m.id);
          ws.send(JSON.stringify(rewrite[cmd](m)));
          return;
        }
        ws.send(text);
      });
    });
}

/** The page's text outside the language list (whose entries name themselves). */
const pageText = (page) =>
  page.evaluate(() => {
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    let text = '';
    for (let n = walker.nextNode(); n; n = walker.nextNode()) if (!n.parentElement?.closest('select')) text += `${n.textContent}\n`;
    return text;
  });

test('the back end\'s own texts reach an English page in English: render-mode notice, EQ refusal, a curve out of range', { skip: skip ?? false }, async () => {
  const first = await openPage();
  await prepareLibrary(first.page);
  await first.page.close();
  // The engine's refusals as the back end words them, put into its replies:
  // a virtual device takes every render mode and every curve.
  const NOTICE = '這次沒有用 Binaural：channel mismatch。已改用 Downmix';
  const REFUSAL = '目前的播放路徑不支援 EQ';
  for (const width of [960, 1280]) {
    const { page, problems } = await openPage({
      width,
      route: rewriting({
        player_playback_status: (m) => (m.ok && m.value ? { ...m, value: { ...m.value, renderModeNotice: NOTICE } } : m),
        eq_apply: (m) => ({ id: m.id, ok: false, error: REFUSAL }),
      }),
    });
    await openLongAlbum(page);
    // The title, not the middle of the row, where an integrity badge may sit.
    await page.locator('.album-tracks .track-row .cell-title').first().dblclick();
    await waitFor(async () => (await page.evaluate(() => window.__notices)).some((n) => n.startsWith('Binaural was not used')), 20_000, 'the render-mode notice').catch(async (e) => {
      throw new Error(`${e.message}: ${JSON.stringify(await page.evaluate(() => window.__notices))}`);
    });

    // The curve out of range is refused by the back end itself. Notices wait
    // while the settings are open, so the panel closes after each step.
    const notices = () => page.evaluate(() => window.__notices);
    const noticed = (text) =>
      waitFor(async () => (await notices()).includes(text), 10_000, `the notice "${text}"`).catch(async (e) => {
        throw new Error(`${e.message}: ${JSON.stringify(await notices())}`);
      });
    const openEq = async () => {
      await page.evaluate(() => document.activeElement instanceof HTMLElement && document.activeElement.blur());
      await page.keyboard.press('Control+Comma');
      await page.locator('.settings-panel').waitFor();
      await page.click('.settings-nav-btn[aria-controls="settings-section-autoeq"]');
      if ((await page.locator('.eq-search-input').count()) === 0) await page.click('.eq-download-opra');
      await page.locator('.eq-search-input').waitFor({ timeout: scaled(30_000) });
    };
    const pick = async (name) => {
      await page.fill('.eq-search-input', name);
      await waitFor(async () => (await page.locator('.eq-result').count()) === 1, 10_000, name);
      await page.click('.eq-result');
    };
    await openEq();
    await pick('loud one');
    const panel = await pageText(page);
    await page.click('.settings-close');
    await noticed("Could not read the curve: The headphone curve's gain is beyond the equaliser's range (±24 dB)");
    await openEq();
    await pick('calm one');
    await page.locator('.eq-preview-row').waitFor();
    await page.click('.eq-apply');
    await page.click('.settings-close');
    await noticed('Could not apply the EQ: The current playback path does not support EQ');
    assert.deepEqual((await notices()).filter((n) => CJK.test(n)), [], `${width} px: notices with CJK characters`);
    assert.equal(CJK.test(panel), false, `${width} px: the settings panel: ${panel.match(new RegExp(`.{0,40}${CJK.source}.{0,40}`))}`);
    assert.equal(CJK.test(await pageText(page)), false, `${width} px: the page`);
    await command(page, 'player_stop');
    assert.deepEqual(problems, []);
    await page.close();
  }
});
