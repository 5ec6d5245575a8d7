// A stand-in back end for measuring the page on its own: the built page is
// served from web/dist and the command socket is answered in the browser
// driver with a generated library of any size. No player process runs.
import { readFileSync, existsSync } from 'node:fs';
import { join, extname, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const dist = resolve(here, '..', 'dist');
export const ORIGIN = 'http://kavro.bench';

// The player's production policy, so that the page is measured and tested as it runs there.
export const POLICY =
  "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; media-src 'self'; connect-src 'self'";

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.woff2': 'font/woff2', '.png': 'image/png' };

/**
 * Runs in the page before its scripts: replaces the WebSocket with one that
 * answers every command from a generated library of `n` tracks. Replies are
 * serialised once and handed over as text, so the page pays what it pays
 * with the real bridge (parsing), not the cost of building the library.
 */
export function pageBackend(n) {
  const WORDS = ['blue', 'night', 'river', 'gold', 'echo', 'velvet', 'storm', 'glass', 'signal', 'harbour', 'paper', 'ember', 'north', 'quiet', 'rush', 'silver'];
  const GENRES = ['Rock', 'Jazz', 'Pop', 'Electronic', 'Classical', 'Folk; Acoustic', 'Hip-Hop', 'Ambient'];
  const FORMATS = [
    { sampleRate: 44100, bitDepth: 16, channels: 2 },
    { sampleRate: 96000, bitDepth: 24, channels: 2 },
    { sampleRate: 48000, bitDepth: 24, channels: 6 },
    { sampleRate: 44100, bitDepth: 0, channels: 2 },
  ];

  function words(i, n) {
    const out = [];
    let x = i * 2654435761;
    for (let k = 0; k < n; k++) {
      out.push(WORDS[(x >>> (k * 4)) & 15]);
      x = (x * 1103515245 + 12345) >>> 0;
    }
    return out.join(' ');
  }

  /** A library of `n` tracks in albums of ten, ordered as the back end orders them. */
  function generateLibrary(n) {
    const albums = [];
    const tracks = [];
    const albumCount = Math.ceil(n / 10);
    for (let a = 0; a < albumCount; a++) {
      const artist = `Artist ${a % 997}`;
      albums.push({
        id: a + 1,
        title: `Album ${words(a, 2)} ${a}`,
        artist,
        year: 1960 + (a % 60),
        trackCount: Math.min(10, n - a * 10),
        hasArtwork: false,
        displayTitleOverride: null,
        maxChannels: FORMATS[a % 4].channels,
        hasEc3: false,
        hasDsd: false,
      });
    }
    for (let i = 0; i < n; i++) {
      const a = Math.floor(i / 10);
      const f = FORMATS[a % 4];
      tracks.push({
        id: i + 1,
        path: `/music/${albums[a].artist}/${albums[a].title}/${(i % 10) + 1}.flac`,
        title: `${words(i, 3)} ${i}`,
        artist: albums[a].artist,
        albumId: a + 1,
        albumTitle: albums[a].title,
        trackNo: (i % 10) + 1,
        duration: 120 + (i % 300),
        ...f,
        formatId: null,
        rating: i % 6,
        favorite: i % 7 === 0,
        playCount: i % 13,
        lastPlayedAt: i % 3 === 0 ? null : 1_700_000_000 + i * 60,
        missing: false,
        genre: GENRES[a % GENRES.length],
        composer: a % 5 === 0 ? `Composer ${a % 50}` : null,
        rgTrackGain: null,
        rgTrackPeak: null,
        rgAlbumGain: null,
        rgAlbumPeak: null,
        loudnessLufs: null,
        loudnessTp: null,
      });
    }
    const artistsMap = new Map();
    for (const t of tracks) {
      const e = artistsMap.get(t.artist) ?? { name: t.artist, albums: new Set(), trackCount: 0 };
      e.albums.add(t.albumId);
      e.trackCount++;
      artistsMap.set(t.artist, e);
    }
    const artists = [...artistsMap.values()]
      .map((e) => ({ name: e.name, albumCount: e.albums.size, trackCount: e.trackCount }))
      .sort((x, y) => x.name.localeCompare(y.name));
    return { albums, tracks, artists };
  }

  /** Answers for the commands the page sends at start and while browsing. */
  function replyFor(lib, cmd, args, counters) {
    counters[cmd] = (counters[cmd] ?? 0) + 1;
    switch (cmd) {
      case 'eq_state':
        return { enabled: false, profileId: null };
      case 'player_multich_out':
        return 'downmix';
      case 'player_spatial_head_tracking':
        return false;
      case 'player_lfe_downmix_gain':
        return '-6';
      case 'player_crossfeed_mode':
        return 'off';
      case 'ogg_support':
        return { state: 'supported' };
      case 'metadata_get_upload_pref':
      case 'prefs_get_online_lookups':
        return false;
      case 'watch_folder_list':
      case 'playlist_list':
      case 'playlist_folder_list':
      case 'library_integrity_all':
        return [];
      case 'library_albums':
        return lib.albums;
      case 'library_all_tracks':
        return lib.tracks;
      case 'library_artists':
        return lib.artists;
      case 'library_tracks':
        return lib.tracks.filter((t) => t.albumId === args.albumId);
      case 'library_recent_tracks':
      case 'library_recently_played':
        return lib.tracks.slice(0, 100);
      case 'player_list_output_devices':
        return '[]';
      default:
        return null;
    }
  }

  const lib = generateLibrary(n);
  const counters = {};
  const cache = new Map();
  // The big reply is serialised here, before the page starts, so that no
  // measured step pays for it: the real player builds it in its own process.
  cache.set('library_all_tracks {}', JSON.stringify(lib.tracks));
  window.__benchCounters = counters;
  class BenchSocket {
    constructor(url) {
      this.url = url;
      this.readyState = 0;
      this.onopen = this.onmessage = this.onclose = this.onerror = null;
      setTimeout(() => {
        this.readyState = 1;
        this.onopen?.({});
      }, 0);
    }
    send(text) {
      const m = JSON.parse(text);
      const key = m.cmd + ' ' + JSON.stringify(m.args ?? {});
      if (!cache.has(key) || m.cmd !== 'library_all_tracks') cache.set(key, JSON.stringify(replyFor(lib, m.cmd, m.args ?? {}, counters) ?? null));
      else counters[m.cmd] = (counters[m.cmd] ?? 0) + 1;
      const frame = '{"id":' + m.id + ',"ok":true,"value":' + cache.get(key) + '}';
      setTimeout(() => this.onmessage?.({ data: frame }), 0);
    }
    close() {}
  }
  window.WebSocket = BenchSocket;
}

/** Serves the built page; its command socket is the in-page stand-in above. */
export async function routeMockBackend(page, n) {
  if (!existsSync(join(dist, 'index.html'))) throw new Error('build the page first (npm run build)');
  await page.route(`${ORIGIN}/**`, (route) => {
    const url = new URL(route.request().url());
    const rel = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
    const file = resolve(dist, rel);
    if (!file.startsWith(dist) || !existsSync(file)) return route.fulfill({ status: 404, body: 'not found' });
    return route.fulfill({
      status: 200,
      contentType: TYPES[extname(file)] ?? 'application/octet-stream',
      headers: { 'Content-Security-Policy': POLICY },
      body: readFileSync(file),
    });
  });
  await page.addInitScript(pageBackend, n);
}
