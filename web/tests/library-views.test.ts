import { describe, expect, it } from 'vitest';
import { LibraryController, type LibraryState } from '../src/lib/library/library';
import type { AlbumRow, TrackRow } from '../src/lib/library/types';

const album = (id: number, title: string): AlbumRow => ({
  id,
  title,
  artist: 'A',
  year: null,
  trackCount: 1,
  hasArtwork: false,
  displayTitleOverride: null,
  maxChannels: 2,
  hasEc3: false,
  hasDsd: false,
});
const track = (id: number, o: Partial<TrackRow> = {}) => ({ id, path: `/m/${id}.flac`, title: `T${id}`, artist: 'A', albumId: 1, albumTitle: 'One', genre: null, composer: null, ...o }) as TrackRow;

type Reply = unknown | ((args: Record<string, unknown>) => unknown);

interface AsideRecord {
  cmd: string;
  cancelled: boolean;
  answer(): void;
}

function setup(replies: Record<string, Reply> = {}, songsInListOrder = false, withAside = false) {
  const state: LibraryState = {
    currentView: 'home',
    searchText: 'x',
    loadStatus: { status: 'loading' },
    viewGeneration: 0,
    albums: [],
    artists: [],
    selectedArtist: null,
    artistAlbums: [],
    genre: { rows: [], selected: null, albums: [] },
    composer: { rows: [], selected: null, albums: [] },
    tracks: [],
    selectedAlbum: null,
    currentPlaylistId: null,
    scanning: false,
    checkingMissing: false,
  };
  const sent: { cmd: string; args: Record<string, unknown> }[] = [];
  const held = new Map<string, ((v: unknown) => void)[]>();
  const hold = new Set<string>();
  const notes: string[] = [];
  const table: Record<string, Reply> = {
    library_albums: [album(1, 'One'), album(2, 'Two')],
    library_all_tracks: [track(1, { genre: 'Rock;Pop' }), track(2, { albumId: 2, genre: 'rock' })],
    library_artists: [{ name: 'A', albumCount: 2, trackCount: 2 }],
    library_recent_tracks: [track(2)],
    ...replies,
  };
  const asides: AsideRecord[] = [];
  const answerOf = (cmd: string, args: Record<string, unknown>) => {
    const r = table[cmd];
    return typeof r === 'function' ? (r as (a: Record<string, unknown>) => unknown)(args) : r;
  };
  let folder: string | null = '/music';
  let cleared = 0;
  const ctl = new LibraryController(state, {
    invoke: <T>(cmd: string, args: Record<string, unknown> = {}) => {
      sent.push({ cmd, args });
      if (hold.has(cmd)) {
        hold.delete(cmd);
        return new Promise<T>((resolve) => held.set(cmd, [...(held.get(cmd) ?? []), resolve as (v: unknown) => void]));
      }
      const r = table[cmd];
      if (r instanceof Error) return Promise.reject(r.message);
      return Promise.resolve(structuredClone(answerOf(cmd, args) ?? null) as T);
    },
    notify: (text) => notes.push(text),
    translate: (key, values) => (values ? `${key} ${JSON.stringify(values)}` : key),
    compare: new Intl.Collator('en').compare,
    clearSelection: () => cleared++,
    clearSearch: () => {},
    scrollToTop: () => {},
    pickFolder: async () => folder,
    pickAudioFile: async () => '/music/x.flac',
    resetPlaylistEdits: () => {},
    closePlaylistPanels: () => {},
    reloadIntegrity: () => {},
    loadHome: async () => {},
    clearThumbnails: () => {},
    loadCoverFlags: async () => {},
    applyPlaylists: () => {},
    songsInListOrder: () => songsInListOrder,
    invokeAside: withAside
      ? <T>(cmd: string) => {
          let settle!: (v: T) => void;
          let fail!: (e: string) => void;
          const reply = new Promise<T>((resolve, reject) => ((settle = resolve), (fail = reject)));
          const rec: AsideRecord = { cmd, cancelled: false, answer: () => settle(structuredClone(answerOf(cmd, {})) as T) };
          asides.push(rec);
          return {
            reply,
            cancel: () => {
              rec.cancelled = true;
              fail('the connection to the player was lost');
            },
          };
        }
      : undefined,
  });
  return {
    state,
    ctl,
    sent,
    notes,
    hold,
    table,
    release: (cmd: string, v?: unknown) => held.get(cmd)!.shift()!(v ?? table[cmd]),
    asides,
    setFolder: (f: string | null) => (folder = f),
    cleared: () => cleared,
  };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('switching views', () => {
  it.each([
    { view: 'albums', cmds: ['library_albums'], check: (s: LibraryState) => s.albums.length === 2 },
    { view: 'songs', cmds: ['library_all_tracks'], check: (s: LibraryState) => s.tracks[0].searchKey === 't1|a|one' },
    { view: 'artists', cmds: ['library_albums', 'library_artists'], check: (s: LibraryState) => s.artists.length === 1 },
    { view: 'genres', cmds: ['library_albums', 'library_all_tracks'], check: (s: LibraryState) => s.genre.rows.map((r) => r.name).join() === 'Pop,Rock' },
    { view: 'recent', cmds: ['library_recent_tracks'], check: (s: LibraryState) => s.tracks.length === 1 },
    { view: 'stats', cmds: [], check: () => true },
  ] as const)('$view loads $cmds', async ({ view, cmds, check }) => {
    const env = setup();
    await env.ctl.switchView(view);
    expect(env.sent.map((s) => s.cmd)).toEqual(cmds);
    expect(env.state.loadStatus).toEqual({ status: 'ready' });
    expect(env.state.searchText).toBe('');
    expect(check(env.state)).toBe(true);
    if (view === 'recent') expect(env.sent[0].args).toEqual({ limit: 100 });
  });

  it('songs in list order: the first screen is asked for first, then the whole list takes its place', async () => {
    const env = setup({ library_all_tracks: (a: Record<string, unknown>) => (a.limit === 300 ? [track(1)] : [track(1), track(2)]) }, true);
    await env.ctl.switchView('songs');
    expect(env.sent).toEqual([
      { cmd: 'library_all_tracks', args: { limit: 300 } },
      { cmd: 'library_all_tracks', args: {} },
    ]);
    expect(env.state.tracks.map((t) => t.id)).toEqual([1, 2]);
    expect(env.state.loadStatus).toEqual({ status: 'ready' });

    const failing = setup({ library_all_tracks: new Error('db locked') }, true);
    await failing.ctl.switchView('songs');
    expect(failing.state.loadStatus).toEqual({ status: 'error', message: 'err.loadView {"error":"db locked"}' });
    expect(failing.notes).toHaveLength(1);
  });

  it('the whole song list comes aside: the next view does not wait for it, and leaving drops it', async () => {
    const env = setup({ library_all_tracks: (a: Record<string, unknown>) => (a.limit === 300 ? [track(1)] : [track(1), track(2)]) }, true, true);
    const songs = env.ctl.switchView('songs');
    await settle();
    expect(env.sent).toEqual([{ cmd: 'library_all_tracks', args: { limit: 300 } }]);
    expect(env.asides.map((a) => a.cmd)).toEqual(['library_all_tracks']);
    expect(env.state.tracks.map((t) => t.id)).toEqual([1]);
    expect(env.state.loadStatus).toEqual({ status: 'partial' });

    await env.ctl.switchView('albums');
    expect(env.asides[0].cancelled).toBe(true);
    await songs;
    expect(env.state.albums).toHaveLength(2);
    expect(env.state.loadStatus).toEqual({ status: 'ready' });
    expect(env.notes).toEqual([]);

    // Arriving whole, it takes the first screen's place.
    const whole = env.ctl.switchView('songs');
    await settle();
    env.asides[1].answer();
    await whole;
    expect(env.asides[1].cancelled).toBe(false);
    expect(env.state.tracks.map((t) => t.id)).toEqual([1, 2]);
    expect(env.state.loadStatus).toEqual({ status: 'ready' });
  });

  it('drops an answer that arrives after the user switched again, without an error', async () => {
    const env = setup();
    env.hold.add('library_albums');
    const albums = env.ctl.switchView('albums');
    await env.ctl.switchView('songs');
    env.release('library_albums');
    await albums;
    expect(env.state.currentView).toBe('songs');
    expect(env.state.albums).toEqual([]);
    expect(env.state.tracks).toHaveLength(2);
    expect(env.state.loadStatus).toEqual({ status: 'ready' });
    expect(env.notes).toEqual([]);
  });

  it('shows a failed load as the error state and a notice; playlists are not a view of their own', async () => {
    const env = setup({ library_albums: new Error('db locked') });
    await env.ctl.switchView('albums');
    const text = 'err.loadView {"error":"db locked"}';
    expect(env.state.loadStatus).toEqual({ status: 'error', message: text });
    expect(env.notes).toEqual([text]);
    await env.ctl.switchView('playlist');
    expect(env.notes[1]).toBe('err.loadView {"error":"select a playlist from the sidebar"}');
  });

  it('opens a genre and an artist, and goes back', async () => {
    const env = setup();
    await env.ctl.switchView('genres');
    await env.ctl.openFacetName('genre', 'ROCK');
    expect(env.state.genre.albums.map((a) => a.id)).toEqual([1, 2]);
    env.ctl.goBack();
    expect(env.state.genre.selected).toBeNull();
    await env.ctl.switchView('artists');
    await env.ctl.openArtist('a');
    expect(env.state.artistAlbums.map((a) => a.id)).toEqual([1, 2]);
  });
});

describe('refreshing in place', () => {
  it('reloads the songs view and reports refreshed', async () => {
    const env = setup();
    await env.ctl.switchView('songs');
    env.sent.length = 0;
    expect(await env.ctl.refreshLibrary()).toBe('refreshed');
    expect(env.sent.map((s) => s.cmd).sort()).toEqual(['library_albums', 'library_all_tracks']);
    expect(env.state.tracks).toHaveLength(2);
  });

  it('is stale when the view changed meanwhile, and leaves the new view alone', async () => {
    const env = setup();
    await env.ctl.switchView('songs');
    env.hold.add('library_all_tracks');
    const r = env.ctl.refreshLibrary();
    await settle();
    await env.ctl.switchView('albums');
    env.release('library_all_tracks');
    expect(await r).toBe('stale');
    expect(env.state.tracks).toEqual([]);
    expect(env.state.currentView).toBe('albums');
  });

  it('fails with the refresh text when the open playlist is gone', async () => {
    const env = setup({ playlist_list: [{ id: 1 }], playlist_tracks: [] });
    env.state.currentView = 'playlist';
    env.state.currentPlaylistId = 7;
    expect(await env.ctl.refreshLibrary()).toBe('failed');
    expect(env.notes).toEqual(['err.refreshLibrary {"error":"playlist not found"}']);
  });
});

describe('importing', () => {
  it('scans the chosen folder, refreshes and reports the summary', async () => {
    const env = setup({ library_scan: { scanned: 4, skipped: 1, albums: 2, tracks: 5 } });
    await env.ctl.importFolder();
    expect(env.sent[0]).toEqual({ cmd: 'library_scan', args: { folder: '/music' } });
    expect(env.notes).toEqual(['note.scanning', 'note.imported {"scanned":4,"skipped":1,"albums":2,"tracks":5}']);
    expect(env.state.scanning).toBe(false);
  });

  it('refuses a second import while a scan runs and does not start a parallel scan', async () => {
    const env = setup({ library_scan: { scanned: 1, skipped: 0, albums: 1, tracks: 1 } });
    env.hold.add('library_scan');
    const first = env.ctl.importFolder();
    await settle();
    expect(env.state.scanning).toBe(true);
    await env.ctl.importFolder();
    expect(env.sent.filter((s) => s.cmd === 'library_scan')).toHaveLength(1);
    expect(env.notes.at(-1)).toBe('Already scanning — wait for the current import to finish.');
    env.release('library_scan');
    await first;
    expect(env.state.scanning).toBe(false);
  });

  it('does nothing when no folder is chosen, and clears scanning after a failure', async () => {
    const env = setup({ library_scan: new Error('Permission denied') });
    env.setFolder(null);
    await env.ctl.importFolder();
    expect(env.sent).toEqual([]);
    env.setFolder('/x');
    await env.ctl.importFolder();
    expect(env.notes.at(-1)).toBe('err.scan {"error":"Permission denied"}');
    expect(env.state.scanning).toBe(false);
  });

  it('goes on past a dropped path that fails and tells each failure', async () => {
    const env = setup({
      library_scan: (args: Record<string, unknown>) => {
        if (String(args.folder).startsWith('/bad')) throw new Error(`not an audio file or folder: ${args.folder}`);
        return { scanned: 1, skipped: 0, albums: 1, tracks: 5 };
      },
    });
    await env.ctl.importDroppedFolders(['/bad1', '/a/x.flac', '/bad2', '/b']);
    expect(env.sent.filter((s) => s.cmd === 'library_scan').map((s) => s.args.folder)).toEqual([
      '/bad1',
      '/a/x.flac',
      '/bad2',
      '/b',
    ]);
    expect(env.notes.slice(-2)).toEqual([
      'note.imported {"scanned":2,"skipped":0,"albums":1,"tracks":5}',
      'err.scan {"error":"not an audio file or folder: /bad1 · not an audio file or folder: /bad2"}',
    ]);
    expect(env.state.scanning).toBe(false);

    const failing = setup({ library_scan: new Error('folder not found: /gone') });
    await failing.ctl.importDroppedFolders(['/gone']);
    expect(failing.notes).toEqual(['note.scanning', 'err.scan {"error":"folder not found: /gone"}']);
  });

  it('sums dropped folders, keeps the last totals, and refuses a drop during a scan', async () => {
    let n = 0;
    const env = setup({ library_scan: () => ({ scanned: 2, skipped: 1, albums: ++n, tracks: 10 * n }) });
    await env.ctl.importDroppedFolders(['/a', '/b']);
    expect(env.notes.at(-1)).toBe('note.imported {"scanned":4,"skipped":2,"albums":2,"tracks":20}');
    env.state.scanning = true;
    await env.ctl.importDroppedFolders(['/c']);
    expect(env.notes.at(-1)).toBe('note.alreadyScanning');
    expect(env.sent.filter((s) => s.cmd === 'library_scan')).toHaveLength(2);
  });

  it.each([
    { reply: null, note: 'st.openFileFailed' },
    { reply: track(9, { title: null, path: '/music/x.flac' }), note: 'note.importedOne {"title":"x.flac"}' },
    { reply: new Error('not readable'), note: 'st.openFileFailedWhy {"error":"not readable"}' },
  ])('open file answering $reply shows $note', async ({ reply, note }) => {
    const env = setup({ library_import_file: reply });
    await env.ctl.openFile();
    expect(env.notes.at(-1)).toBe(note);
  });

  it('reports the missing-file check with both skip counts summed', async () => {
    const env = setup({
      library_check_missing: { checked: 4, newlyMissing: 1, restored: 0, missingTotal: 1, skippedUnmounted: 2, skippedUnreadable: 1 },
    });
    await env.ctl.checkMissingFiles();
    expect(env.notes).toEqual([
      'st.checkMissingRunning',
      'st.checkMissingDone {"checked":4,"newlyMissing":1,"restored":0,"skipped":3}',
    ]);
    expect(env.state.checkingMissing).toBe(false);
  });
});
