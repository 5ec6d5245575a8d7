// Home, statistics, integrity badges and AI Match against the real player:
// the dashboards show the figures of a seeded history as the commands give
// them and stay unclipped at 420 and 1440 px in a light and a dark theme; a
// transcoded file carries a badge whose popover shows the stored headline;
// AI Match walks from "identification is off" through the key prompt to a
// match served by a loopback stand-in for the identification services, and
// applies only the field that changed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { waitFor, backendCommand, settled, startPlayer as sharedStartPlayer, stopPlayer, missingPrerequisite, launchBrowser, browserPath, scaled } from './support.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..');
const player = process.env.KAVRO_PLAYER ?? join(repo, 'build', 'kavro-player');
const artifacts = join(repo, 'build', 'e2e-artifacts');

const skip = missingPrerequisite(player, browserPath);
let root = '';
let music = '';
let browser = null;
let services = null;
let servicesUrl = '';
const served = [];
const MBID = 'a1b2c3d4-0000-4000-8000-000000000001';

function ffmpeg(args) {
  execFileSync('ffmpeg', ['-v', 'error', '-y', ...args], { stdio: 'ignore' });
}

const tags = (title, artist, album) => ['-metadata', `title=${title}`, '-metadata', `artist=${artist}`, '-metadata', `album=${album}`];

/** A CD-quality, a hi-res and a 5.1 file, and a FLAC made from a lossy file. */
function writeFixtures(dir) {
  const folder = (name) => {
    const p = join(dir, name);
    mkdirSync(p, { recursive: true });
    return p;
  };
  const sine = (f) => ['-f', 'lavfi', '-i', `sine=frequency=${f}:sample_rate=44100:duration=3`];
  ffmpeg([...sine(440), '-ac', '2', '-ar', '44100', '-sample_fmt', 's16', ...tags('Plain Tone', 'Ada Lind', 'Clean Room'), join(folder('Clean Room'), '01.flac')]);
  ffmpeg([...sine(550), '-ac', '2', '-ar', '96000', '-sample_fmt', 's32', ...tags('High Tone', 'Ada Lind', 'Wide Room'), join(folder('Wide Room'), '01.flac')]);
  ffmpeg([...sine(660), '-ac', '6', '-ar', '48000', '-sample_fmt', 's32', ...tags('Six Tone', 'Ada Lind', 'Round Room'), join(folder('Round Room'), '01.flac')]);
  // Pink noise through Ogg Vorbis, made lossless again: the encoder's steep lowpass stays.
  const ogg = join(root, 'noise.ogg');
  const noise = (seed) => `anoisesrc=color=pink:amplitude=0.3:sample_rate=44100:duration=8:seed=${seed}`;
  ffmpeg(['-filter_complex', `${noise(1)}[l];${noise(2)}[r];[l][r]join=inputs=2:channel_layout=stereo`, '-c:a', 'libvorbis', '-q:a', '2', ogg]);
  ffmpeg(['-i', ogg, '-c:a', 'flac', '-sample_fmt', 's16', ...tags('Once Was Lossy', 'Old Name', 'Lossy Past'), join(folder('Lossy Past'), '01.flac')]);
}

/** The identification services as the player asks them: one AcoustID match, one recording. */
function startServices() {
  return new Promise((resolveStart) => {
    const server = createServer((req, res) => {
      served.push(`${req.method} ${req.url.split('?')[0]}`);
      const json = (body) => {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify(body));
      };
      if (req.url.startsWith('/v2/lookup')) {
        req.resume();
        req.on('end', () => json({ status: 'ok', results: [{ score: 0.91, recordings: [{ id: MBID }] }] }));
        return;
      }
      if (req.url.startsWith(`/ws/2/recording/${MBID}`)) {
        return json({
          id: MBID,
          title: 'Once Was Lossy',
          'artist-credit': [{ name: 'New <b>Name</b>' }],
          releases: [{ title: 'Lossy Past', date: '2001-02-03', 'release-group': { title: 'Lossy Past' } }],
        });
      }
      res.writeHead(404);
      res.end();
    });
    server.listen(0, '127.0.0.1', () => resolveStart(server));
  });
}

function startPlayer(name) {
  return sharedStartPlayer(
    player,
    join(root, name),
    {
      KAVRO_AUDIO: 'virtual',
      KAVRO_ACOUSTID_URL: servicesUrl,
      KAVRO_MUSICBRAINZ_URL: servicesUrl,
      // Every other address goes nowhere.
      http_proxy: 'http://127.0.0.1:9',
      https_proxy: 'http://127.0.0.1:9',
      HTTPS_PROXY: 'http://127.0.0.1:9',
      no_proxy: '127.0.0.1',
      ACOUSTID_CLIENT_KEY: undefined,
    },
    { home: root },
  );
}

before(async () => {
  if (skip) return;
  root = mkdtempSync(join(tmpdir(), 'kavro-e2e-dash-'));
  music = join(root, 'music');
  writeFixtures(music);
  mkdirSync(artifacts, { recursive: true });
  services = await startServices();
  servicesUrl = `http://127.0.0.1:${services.address().port}`;
  browser = await launchBrowser(browserPath);
});

after(async () => {
  await browser?.close();
  services?.close();
  if (root) rmSync(root, { recursive: true, force: true });
});

/** A page that records policy violations, page errors, notices and the commands it sends. */
async function openPage(bridge, { width = 1280, height = 820, theme = null } = {}) {
  const page = await browser.newPage({ viewport: { width, height } });
  const problems = [];
  const sent = [];
  page.on('websocket', (ws) =>
    ws.on('framesent', (f) => {
      try {
        const m = JSON.parse(String(f.payload));
        if (m && typeof m.cmd === 'string') sent.push({ cmd: m.cmd, args: m.args });
      } catch {
        /* not a frame of ours */
      }
    }),
  );
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error' && /Content Security Policy|Refused to/i.test(m.text())) problems.push(m.text());
  });
  await page.addInitScript(({ theme }) => {
    if (theme) localStorage.setItem('kavro-player-theme', theme);
    localStorage.setItem('kavro-player-glass', 'off');
    window.__toasts = [];
    const record = () => {
      for (const sel of ['.status-toast', '.status-warning-text']) {
        const text = document.querySelector(sel)?.textContent?.trim() ?? '';
        if (text && !window.__toasts.includes(text)) window.__toasts.push(text);
      }
    };
    document.addEventListener('DOMContentLoaded', () => new MutationObserver(record).observe(document.body, { subtree: true, childList: true, characterData: true }));
    document.addEventListener('securitypolicyviolation', (e) => console.error(`Refused to load (policy violation): ${e.violatedDirective} ${e.blockedURI}`));
  }, { theme });
  await page.goto(bridge.url);
  await page.locator('.sidebar').waitFor();
  return { page, problems, sent };
}

async function command(page, cmd, args = {}) {
  const r = await backendCommand(page, cmd, args);
  assert.equal(r.ok, true, `${cmd}: ${r.error}`);
  return r.value;
}

async function showView(page, view) {
  await page.click(`.sidebar-entry[data-view="${view}"]`);
  await waitFor(async () => (await page.locator('.content').getAttribute('data-view')) === view, 10_000, `${view} view`);
}

/** Boxes whose content is wider than they are, or that stick out of the window. */
function clipped(page, selector) {
  return page.evaluate((selector) => {
    const out = [];
    const vw = document.documentElement.clientWidth;
    for (const el of document.querySelectorAll(selector)) {
      const r = el.getBoundingClientRect();
      if (r.width === 0) continue;
      if (el.scrollWidth > el.clientWidth + 1 || r.right > vw + 1 || r.left < -1) out.push(`${el.className}: ${el.scrollWidth}/${el.clientWidth} at ${Math.round(r.left)}–${Math.round(r.right)} of ${vw}`);
    }
    return out;
  }, selector);
}

const kpi = (page, name) => page.locator(`.dash-kpi[data-kpi="${name}"] .dash-kpi-value`).textContent();
const tz = () => -new Date().getTimezoneOffset();

test('the dashboards show the seeded history as the commands count it, unclipped at 420 and 1440 px', { skip: skip ?? false }, async () => {
  const main = await startPlayer('main');
  try {
    const { page, problems } = await openPage(main.bridge);
    // A fresh library: the welcome card with its import button.
    await page.locator('.dash-empty:has-text("Your listening room is ready")').waitFor({ timeout: scaled(10_000) });
    assert.equal(await page.locator('.dash-empty button:has-text("Import Folder…")').count(), 1);

    await command(page, 'library_scan', { folder: music });
    const tracks = await command(page, 'library_all_tracks');
    const byTitle = Object.fromEntries(tracks.map((t) => [t.title, t]));
    // One play each of a CD, a hi-res and a 5.1 file, the hi-res one last.
    for (const title of ['Six Tone', 'Plain Tone', 'High Tone']) await command(page, 'track_record_play', { trackId: byTitle[title].id });

    await showView(page, 'albums');
    await showView(page, 'home');
    const home = await command(page, 'library_home_stats', { tzOffsetMinutes: tz() });
    await waitFor(async () => (await kpi(page, 'plays')) === String(home.playsThisMonth), 10_000, 'plays this month');
    assert.equal(home.playsThisMonth, 3);
    assert.equal(await kpi(page, 'streak'), String(home.streakDays));
    assert.match(await page.textContent('.dash-hero-status'), /Last played/);
    const [last] = await command(page, 'library_recently_played', { limit: 1 });
    assert.equal(await page.textContent('.dash-hero-title'), last.title);
    assert.deepEqual(await page.locator('.dash-mix-legend li').allTextContents(), [
      'Spatial (Rezar / ADM / multichannel)34%',
      'Hi-Res stereo33%',
      'CD quality33%',
    ]);
    assert.equal(await page.locator('.dash-bar.is-today:not(.is-empty)').count(), 1, "today's bar is drawn");

    await page.click('.dash-link');
    await page.locator('.stats-tab').first().waitFor();
    const overview = await command(page, 'library_stats_overview', { tzOffsetMinutes: tz() });
    assert.equal(await kpi(page, 'plays'), String(overview.plays30d));
    assert.equal(await kpi(page, 'artists'), String(overview.artists30d));
    assert.equal(await page.locator('.stats-dot').count(), overview.weeks.length);
    assert.equal(await page.locator('.stats-top[data-top="artists"] li').count(), overview.topArtists.length);

    // History: one group for today with the three plays, newest first; then the end.
    await page.click('#stats-tab-history');
    await page.locator('.stats-entry').first().waitFor();
    assert.deepEqual(await page.locator('.stats-entry-title').allTextContents(), ['High Tone', 'Plain Tone', 'Six Tone']);
    await page.locator('.stats-history-end').waitFor();
    // Arrow keys move between the tabs.
    await page.focus('#stats-tab-history');
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'stats-tab-streak');
    assert.equal(await kpi(page, 'current'), String(overview.streakDays));
    assert.equal(await page.locator('.stats-cell.is-on.is-today').count(), 1);

    for (const theme of ['kavro-light', 'kavro-dark']) {
      for (const width of [420, 1440]) {
        await page.setViewportSize({ width, height: 900 });
        // A listener in a narrow window folds the sidebar to its rail.
        const expanded = (await page.getAttribute('.sidebar-collapse-btn', 'aria-expanded')) === 'true';
        if (expanded === (width === 420)) await page.click('.sidebar-collapse-btn');
        await page.evaluate((theme) => document.documentElement.setAttribute('data-theme', theme), theme);
        for (const [view, tab] of [['home', null], ['stats', 'overview'], ['stats', 'history'], ['stats', 'streak']]) {
          await showView(page, view);
          if (tab) {
            await page.click(`#stats-tab-${tab}`);
            await page.locator(`[role="tabpanel"][aria-labelledby="stats-tab-${tab}"]`).waitFor();
            await settled(page);
          } else {
            await page.locator('.dash-kpi').first().waitFor();
          }
          const bad = await clipped(page, '.dash-kpi, .dash-card, .dash-hero, .stats-tabs, .stats-entry, .content-header');
          assert.deepEqual(bad, [], `${view}/${tab ?? ''} at ${width} px in ${theme}`);
          await page.screenshot({ path: join(artifacts, `dash-${view}${tab ? `-${tab}` : ''}-${width}-${theme}.png`), fullPage: false });
        }
      }
    }
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await stopPlayer(main);
  }
});

test('a transcoded file shows its badge and headline; AI Match applies only what changed', { skip: skip ?? false }, async () => {
  // The start-up analysis of this second run judges the files the first run imported.
  const main = await startPlayer('main');
  try {
    const { page, problems, sent } = await openPage(main.bridge, { width: 1280 });
    await showView(page, 'songs');
    const row = page.locator('.track-row', { hasText: 'Once Was Lossy' });
    await row.waitFor();
    // The badge shows once the integrity pass has judged the file.
    const badge = row.locator('.integrity-badge');
    await waitFor(async () => (await badge.count()) === 1, 90_000, 'the integrity badge of the transcoded file');
    const rows = await command(page, 'library_integrity_all');
    const stored = rows.find((r) => r.path.endsWith('Lossy Past/01.flac'));
    assert.equal(stored.verdict, 'FAIL', JSON.stringify(stored));
    assert.equal(stored.codes[0], 'transcode', JSON.stringify(stored));
    assert.equal(await badge.textContent(), stored.codes.length > 1 ? `Steep lowpass +${stored.codes.length - 1}` : 'Steep lowpass');
    const report = await command(page, 'library_integrity_detail', { path: stored.path });
    // Every row carries a badge exactly when its stored verdict is suspect or
    // failed. The pass may still be judging the other files: the page has to
    // agree with the store once it has caught up.
    const tracks0 = await command(page, 'library_all_tracks');
    let disagree = [];
    await waitFor(async () => {
      const now = await command(page, 'library_integrity_all');
      disagree = [];
      for (const t of tracks0) {
        const verdict = now.find((r) => r.path === t.path)?.verdict ?? null;
        const shown = await page.locator(`.track-row[data-track-id="${t.id}"] .integrity-badge`).count();
        if (shown !== (verdict === 'SUSPECT' || verdict === 'FAIL' ? 1 : 0)) disagree.push(`${t.title}: ${verdict}, ${shown} badge(s)`);
      }
      return disagree.length === 0;
    }, 60_000, 'the badges to match the stored verdicts').catch((e) => {
      throw new Error(`${e.message}: ${disagree.join('; ')}`);
    });

    await badge.click();
    const pop = page.locator('.integrity-popover');
    await pop.locator('.integrity-headline').waitFor();
    assert.equal(await pop.locator('.integrity-headline').textContent(), report.headline);
    assert.equal(await pop.locator('.integrity-verdict').textContent(), 'Failed');
    assert.match(await pop.locator('.integrity-footnote').textContent(), /PASS is not proof of provenance/);
    assert.equal(await page.locator('.track-row.is-selected').count(), 0, 'the badge click does not select the row');
    await page.keyboard.press('Escape');
    await waitFor(async () => (await pop.count()) === 0, 5000, 'the popover to close');

    // In a narrow window, light and dark, the badge and its popover stay inside the window.
    await page.setViewportSize({ width: 420, height: 900 });
    await page.click('.sidebar-collapse-btn');
    for (const theme of ['kavro-light', 'kavro-dark']) {
      await page.evaluate((theme) => document.documentElement.setAttribute('data-theme', theme), theme);
      await badge.click();
      await pop.locator('.integrity-headline').waitFor();
      assert.deepEqual(await clipped(page, '.integrity-popover, .integrity-badge, .track-row .cell-meta'), [], `popover at 420 px in ${theme}`);
      const box = await pop.boundingBox();
      assert.ok(box.y >= 0 && box.y + box.height <= 900, `the popover stays inside the window's height: ${JSON.stringify(box)}`);
      await page.screenshot({ path: join(artifacts, `integrity-popover-420-${theme}.png`) });
      await page.keyboard.press('Escape');
      await waitFor(async () => (await pop.count()) === 0, 5000, 'the popover to close');
    }
    await page.click('.sidebar-collapse-btn');
    await page.setViewportSize({ width: 1280, height: 820 });

    // AI Match: identification is off until turned on.
    await row.click({ button: 'right' });
    await page.click('.context-menu-item:has-text("AI Match…")');
    const dialog = page.locator('.ai-panel');
    await dialog.locator('text=Online identification is off.').waitFor({ timeout: scaled(15_000) });
    await dialog.locator('button:has-text("Turn on online identification")').click();
    // No key yet: the prompt, and the text search says online lookups are off.
    await dialog.locator('text=No AcoustID client key is set yet').waitFor({ timeout: scaled(15_000) });
    await dialog.locator('text=Online lookups are off (Settings → Online lookups).').waitFor({ timeout: scaled(10_000) });
    assert.equal(await command(page, 'metadata_get_upload_pref'), true, 'the setting was turned on');

    await dialog.locator('.ai-key-input').fill('  test-key  ');
    await dialog.locator('button:has-text("Save")').click();
    await dialog.locator('.ai-compare').waitFor({ timeout: scaled(30_000) }).catch(async (e) => {
      throw new Error(`${e.message}\n${await dialog.locator('.ai-body').textContent()}\nserved: ${served.join(', ')}`);
    });
    assert.equal(await command(page, 'metadata_get_client_key'), 'test-key');
    assert.ok(served.includes('POST /v2/lookup') && served.includes(`GET /ws/2/recording/${MBID}`), served.join(', '));
    assert.equal(await dialog.locator('.ai-confidence').textContent(), '91% confidence');
    assert.deepEqual(await dialog.locator('tr.is-changed').evaluateAll((rows) => rows.map((r) => r.dataset.field)), ['artist']);
    // Remote text is shown as text.
    assert.equal(await dialog.locator('tr[data-field="artist"] td').last().textContent(), 'New <b>Name</b>');

    for (const theme of ['kavro-light', 'kavro-dark']) {
      for (const width of [420, 1440]) {
        await page.setViewportSize({ width, height: 900 });
        await page.evaluate((theme) => document.documentElement.setAttribute('data-theme', theme), theme);
        assert.deepEqual(await clipped(page, '.ai-panel, .ai-compare-wrap, .dialog-actions'), [], `AI Match at ${width} px in ${theme}`);
        await page.screenshot({ path: join(artifacts, `ai-match-${width}-${theme}.png`) });
      }
    }
    const before = sent.length;
    await dialog.locator('.ai-apply').click();
    await waitFor(async () => (await dialog.count()) === 0, 10_000, 'the dialog to close');
    const apply = sent.slice(before).find((m) => m.cmd === 'track_apply_metadata');
    assert.deepEqual(Object.keys(apply.args).sort(), ['artist', 'trackId']);
    assert.equal(apply.args.artist, 'New <b>Name</b>');
    await waitFor(async () => (await page.evaluate(() => window.__toasts)).includes('Match result applied'), 5000, 'the notice');
    await page.locator('.track-row', { hasText: 'New <b>Name</b>' }).first().waitFor({ timeout: scaled(10_000) });
    const tracks = await command(page, 'library_all_tracks');
    assert.equal(tracks.find((t) => t.title === 'Once Was Lossy').artist, 'New <b>Name</b>');
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await stopPlayer(main);
  }
});
