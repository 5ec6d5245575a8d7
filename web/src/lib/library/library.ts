// Loading the library into the browsing views: view switches, refreshing in
// place, opening an artist or a genre/composer name, and the import actions
// with the missing-file check. Every load bumps the view generation and
// applies its answer only while the generation and the view's identity are
// unchanged; an overtaken answer is dropped without a message.

import type { LoadStatus, ViewName } from '../state.svelte';
import { artistAlbums, buildFacetRows, facetAlbums, type FacetKind, type FacetRow } from './facets';
import { withSearchKeys } from './search';
import type { AlbumRow, ArtistRow, MissingCheck, ScanSummary, TrackRow } from './types';
import { fileName } from './types';
import type { InvokeAside, InvokeCommand } from '../runtime';

export interface FacetState {
  rows: FacetRow[];
  selected: string | null;
  albums: AlbumRow[];
}

export interface LibraryState {
  currentView: ViewName;
  searchText: string;
  loadStatus: LoadStatus;
  viewGeneration: number;
  albums: AlbumRow[];
  artists: ArtistRow[];
  selectedArtist: string | null;
  artistAlbums: AlbumRow[];
  genre: FacetState;
  composer: FacetState;
  tracks: TrackRow[];
  selectedAlbum: AlbumRow | null;
  currentPlaylistId: number | null;
  scanning: boolean;
  checkingMissing: boolean;
}

export interface LibraryDeps {
  invoke: InvokeCommand;
  notify(text: string, options?: { level?: 'info' | 'warn' }): void;
  translate(key: string, values?: Record<string, unknown>): string;
  compare(a: string, b: string): number;
  clearSelection(): void;
  /** Empties the search box and cancels its pending commit. */
  clearSearch(): void;
  scrollToTop(): void;
  /** Open a folder or file picker; null when nothing was chosen. */
  pickFolder(): Promise<string | null>;
  pickAudioFile(): Promise<string | null>;
  // Neighbouring features; each is a no-op until its owner installs it.
  resetPlaylistEdits(): void;
  closePlaylistPanels(): void;
  reloadIntegrity(): void;
  loadHome(generation: number): Promise<void>;
  clearThumbnails(): void;
  loadCoverFlags(): Promise<void>;
  applyPlaylists(rows: { id: number }[]): void;
  /**
   * True when the songs view shows the list in the order the back end sends
   * it; its first rows can then be shown before the whole list has come.
   */
  songsInListOrder?(): boolean;
  /**
   * Sends a command with a large reply on a connection of its own, so that
   * the next view's replies do not queue behind it; without it, `invoke`.
   */
  invokeAside?: InvokeAside;
}

/** Rows asked for first: more than the tallest window shows. */
export const FIRST_ROWS = 300;

export const AUDIO_FILE_EXTENSIONS = ['wav', 'aiff', 'aif', 'flac', 'alac', 'm4a', 'mp4', 'mp3', 'dsf', 'dff', 'opus', 'm4v', 'mov'];

const FACET_OF: Partial<Record<ViewName, FacetKind>> = { genres: 'genre', composers: 'composer' };
const TRACK_VIEWS: ViewName[] = ['songs', 'recent', 'recentlyPlayed', 'playlist'];

function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

function list<T>(v: unknown): T[] {
  return Array.isArray(v) ? (v as T[]) : [];
}

export type RefreshResult = 'stale' | 'refreshed' | 'failed';

export class LibraryController {
  constructor(
    private readonly s: LibraryState,
    private readonly d: LibraryDeps,
  ) {}

  private t(key: string, values?: Record<string, unknown>): string {
    return this.d.translate(key, values);
  }

  /** A text whose key the tables may not hold yet: the English text stands in. */
  private tOr(key: string, english: string, values?: Record<string, unknown>): string {
    const text = this.t(key, values);
    if (text !== key) return text;
    let out = english;
    for (const [k, v] of Object.entries(values ?? {})) out = out.split(`{${k}}`).join(String(v));
    return out;
  }

  /** The whole song list still on its way for a load that is no longer current. */
  private cancelAside: (() => void) | null = null;

  private aside<T>(cmd: 'library_all_tracks'): Promise<T> {
    if (!this.d.invokeAside) return this.d.invoke<T>(cmd);
    const call = this.d.invokeAside<T>(cmd);
    const cancel = call.cancel;
    this.cancelAside = cancel;
    const done = () => {
      if (this.cancelAside === cancel) this.cancelAside = null;
    };
    call.reply.then(done, done);
    return call.reply;
  }

  /** Starts a load: a new generation, the loading state and no selection. */
  private beginLoad(): number {
    // A list still arriving for the view being left only slows the next one.
    this.cancelAside?.();
    this.cancelAside = null;
    this.s.viewGeneration += 1;
    this.s.loadStatus = { status: 'loading' };
    this.d.clearSelection();
    return this.s.viewGeneration;
  }

  private facetReset(f: FacetState): void {
    f.selected = null;
    f.albums = [];
  }

  // -------------------------------------------------------------------------
  // Switching the view

  async switchView(view: ViewName): Promise<void> {
    const s = this.s;
    this.d.resetPlaylistEdits();
    const gen = this.beginLoad();
    this.d.clearSearch();
    s.searchText = '';
    s.selectedAlbum = null;
    s.selectedArtist = null;
    s.artistAlbums = [];
    this.facetReset(s.genre);
    this.facetReset(s.composer);
    s.currentPlaylistId = null;
    this.d.closePlaylistPanels();
    s.currentView = view;
    this.d.scrollToTop();
    s.tracks = [];
    s.artists = [];
    if (view === 'albums' || view === 'artists' || view === 'genres' || view === 'composers') s.albums = [];
    this.d.reloadIntegrity();

    const current = () => s.viewGeneration === gen && s.currentView === view;
    try {
      switch (view) {
        case 'albums': {
          const albums = list<AlbumRow>(await this.d.invoke('library_albums'));
          if (!current()) return;
          s.albums = albums;
          break;
        }
        case 'songs': {
          // A large library is tens of MB of rows: the first screen is asked
          // for first, and the whole list then takes its place. The whole
          // list is asked for once the first screen is there, so the two
          // never compete for the back end.
          if (this.d.songsInListOrder?.()) {
            const rows = list<TrackRow>(await this.d.invoke('library_all_tracks', { limit: FIRST_ROWS }));
            if (!current()) return;
            s.tracks = withSearchKeys(rows);
            s.loadStatus = { status: 'partial' };
          }
          const tracks = list<TrackRow>(await this.aside('library_all_tracks'));
          if (!current()) return;
          s.tracks = withSearchKeys(tracks);
          break;
        }
        case 'artists': {
          const [albums, artists] = await Promise.all([this.d.invoke('library_albums'), this.d.invoke('library_artists')]);
          if (!current()) return;
          s.albums = list(albums);
          s.artists = list(artists);
          break;
        }
        case 'genres':
        case 'composers': {
          const kind = FACET_OF[view]!;
          const [albums, tracks] = await Promise.all([this.d.invoke('library_albums'), this.d.invoke('library_all_tracks')]);
          if (!current()) return;
          s.albums = list(albums);
          s[kind].rows = buildFacetRows(list<TrackRow>(tracks), kind, this.d.compare);
          break;
        }
        case 'recent':
        case 'recentlyPlayed': {
          const cmd = view === 'recent' ? 'library_recent_tracks' : 'library_recently_played';
          const tracks = list<TrackRow>(await this.d.invoke(cmd, { limit: 100 }));
          if (!current()) return;
          s.tracks = withSearchKeys(tracks);
          break;
        }
        case 'home':
          await this.d.loadHome(gen);
          if (!current()) return;
          break;
        case 'stats':
          break;
        default:
          throw 'select a playlist from the sidebar';
      }
      s.loadStatus = { status: 'ready' };
    } catch (e) {
      if (s.viewGeneration !== gen) return;
      const text = this.t('err.loadView', { error: errorText(e) });
      s.loadStatus = { status: 'error', message: text };
      this.d.notify(text);
    }
  }

  // -------------------------------------------------------------------------
  // Refreshing in place

  async refreshLibrary(): Promise<RefreshResult> {
    const s = this.s;
    this.d.clearThumbnails();
    const view = s.currentView;
    const albumId = s.selectedAlbum?.id ?? null;
    const artist = s.selectedArtist;
    const playlistId = s.currentPlaylistId;
    const kind = FACET_OF[view] ?? null;
    const facetName = kind ? s[kind].selected : null;
    const gen = this.beginLoad();
    this.d.reloadIntegrity();

    s.albums = [];
    if (albumId !== null || TRACK_VIEWS.includes(view)) s.tracks = [];
    if (view === 'artists') s.artists = [];
    if (artist !== null) s.artistAlbums = [];
    if (kind) {
      s[kind].rows = [];
      if (facetName !== null) s[kind].albums = [];
    }

    const same = () =>
      s.viewGeneration === gen &&
      s.currentView === view &&
      (s.selectedAlbum?.id ?? null) === albumId &&
      s.selectedArtist === artist &&
      s.currentPlaylistId === playlistId &&
      (kind ? s[kind].selected : null) === facetName;

    const all = () => this.d.invoke<TrackRow[]>('library_all_tracks').then((v) => list<TrackRow>(v));
    try {
      const albumsP = this.d.invoke('library_albums').then((v) => list<AlbumRow>(v));
      let apply: (albums: AlbumRow[]) => void;
      if (albumId !== null && view === 'artists' && artist !== null) {
        const [tracks, artists, everything] = await Promise.all([
          this.d.invoke('library_tracks', { albumId }),
          this.d.invoke('library_artists'),
          all(),
        ]);
        apply = (albums) => {
          s.selectedAlbum = albums.find((a) => a.id === albumId) ?? null;
          s.tracks = withSearchKeys(list(tracks));
          s.artists = list(artists);
          s.artistAlbums = artistAlbums(albums, everything, artist);
        };
      } else if (albumId !== null) {
        const [tracks, everything] = await Promise.all([
          this.d.invoke('library_tracks', { albumId }),
          kind && facetName !== null ? all() : Promise.resolve(null),
        ]);
        apply = (albums) => {
          s.selectedAlbum = albums.find((a) => a.id === albumId) ?? null;
          s.tracks = withSearchKeys(list(tracks));
          if (kind && facetName !== null && everything) this.applyFacet(kind, facetName, albums, everything);
        };
      } else if (view === 'songs') {
        const tracks = await all();
        apply = () => (s.tracks = withSearchKeys(tracks));
      } else if (view === 'artists') {
        const [artists, everything] = await Promise.all([
          this.d.invoke('library_artists'),
          artist !== null ? all() : Promise.resolve(null),
        ]);
        apply = (albums) => {
          s.artists = list(artists);
          if (artist !== null && everything) s.artistAlbums = artistAlbums(albums, everything, artist);
        };
      } else if (kind) {
        const everything = await all();
        apply = (albums) => this.applyFacet(kind, facetName, albums, everything);
      } else if (view === 'playlist' && playlistId !== null) {
        const [rows, tracks] = await Promise.all([
          this.d.invoke('playlist_list'),
          this.d.invoke('playlist_tracks', { playlistId }),
        ]);
        const playlists = list<{ id: number }>(rows);
        if (!playlists.some((p) => p.id === playlistId)) throw 'playlist not found';
        apply = () => {
          this.d.applyPlaylists(playlists);
          s.tracks = withSearchKeys(list(tracks));
        };
      } else if (view === 'recent' || view === 'recentlyPlayed') {
        const cmd = view === 'recent' ? 'library_recent_tracks' : 'library_recently_played';
        const tracks = list<TrackRow>(await this.d.invoke(cmd, { limit: 100 }));
        apply = () => (s.tracks = withSearchKeys(tracks));
      } else if (view === 'home') {
        await this.d.loadHome(gen);
        apply = () => {};
      } else {
        apply = () => {};
      }
      const albums = await albumsP;
      if (!same()) return 'stale';
      s.albums = albums;
      apply(albums);
      this.d.loadCoverFlags().catch(() => console.warn('loadCoverFlags(album) failed; covers fall back to auto'));
      s.loadStatus = { status: 'ready' };
      return 'refreshed';
    } catch (e) {
      if (!same()) return 'stale';
      const text = this.t('err.refreshLibrary', { error: errorText(e) });
      s.loadStatus = { status: 'error', message: text };
      this.d.notify(text);
      return 'failed';
    }
  }

  private applyFacet(kind: FacetKind, name: string | null, albums: AlbumRow[], tracks: TrackRow[]): void {
    this.s[kind].rows = buildFacetRows(tracks, kind, this.d.compare);
    if (name !== null) this.s[kind].albums = facetAlbums(albums, tracks, kind, name);
  }

  // -------------------------------------------------------------------------
  // Opening an artist or a genre/composer name, and going back

  async openArtist(name: string): Promise<void> {
    const s = this.s;
    this.d.resetPlaylistEdits();
    const gen = this.beginLoad();
    s.selectedArtist = name;
    s.artistAlbums = [];
    try {
      const tracks = list<TrackRow>(await this.d.invoke('library_all_tracks'));
      if (s.viewGeneration !== gen || s.currentView !== 'artists' || s.selectedArtist !== name) return;
      s.artistAlbums = artistAlbums(s.albums, tracks, name);
      s.loadStatus = { status: 'ready' };
    } catch (e) {
      if (s.viewGeneration !== gen) return;
      const text = this.t('err.loadArtistAlbums', { error: errorText(e) });
      s.loadStatus = { status: 'error', message: text };
      this.d.notify(text);
    }
  }

  async openFacetName(kind: FacetKind, name: string): Promise<void> {
    const s = this.s;
    const view: ViewName = kind === 'genre' ? 'genres' : 'composers';
    this.d.resetPlaylistEdits();
    const gen = this.beginLoad();
    s[kind].selected = name;
    s[kind].albums = [];
    try {
      const tracks = list<TrackRow>(await this.d.invoke('library_all_tracks'));
      if (s.viewGeneration !== gen || s.currentView !== view || s[kind].selected !== name) return;
      s[kind].albums = facetAlbums(s.albums, tracks, kind, name);
      s.loadStatus = { status: 'ready' };
    } catch (e) {
      if (s.viewGeneration !== gen) return;
      const text = this.t('err.loadFacetAlbums', { error: errorText(e) });
      s.loadStatus = { status: 'error', message: text };
      this.d.notify(text);
    }
  }

  /** The header's back button from an artist or a genre/composer name. */
  goBack(): void {
    const s = this.s;
    s.viewGeneration += 1;
    this.d.clearSelection();
    s.selectedArtist = null;
    s.artistAlbums = [];
    this.facetReset(s.genre);
    this.facetReset(s.composer);
    s.loadStatus = { status: 'ready' };
  }

  // -------------------------------------------------------------------------
  // Importing

  async importFolder(): Promise<void> {
    const s = this.s;
    // Two scans at once would interleave their progress and race on the
    // scanning flag, so a second import waits for the first to end.
    if (s.scanning) {
      this.d.notify(this.tOr('note.alreadyScanningImport', 'Already scanning — wait for the current import to finish.'));
      return;
    }
    const folder = await this.d.pickFolder();
    if (!folder) return;
    if (s.scanning) {
      this.d.notify(this.tOr('note.alreadyScanningImport', 'Already scanning — wait for the current import to finish.'));
      return;
    }
    s.scanning = true;
    this.d.notify(this.t('note.scanning'));
    try {
      const summary = await this.d.invoke<ScanSummary>('library_scan', { folder });
      if ((await this.refreshLibrary()) !== 'failed') this.d.notify(this.importedText(summary));
    } catch (e) {
      this.d.notify(this.t('err.scan', { error: errorText(e) }));
    } finally {
      s.scanning = false;
    }
  }

  async importDroppedFolders(paths: string[]): Promise<void> {
    const s = this.s;
    if (!Array.isArray(paths) || paths.length === 0) return;
    if (s.scanning) {
      this.d.notify(this.t('note.alreadyScanning'));
      return;
    }
    s.scanning = true;
    this.d.notify(this.t('note.scanning'));
    try {
      // Folders and audio files alike; one that cannot be scanned does not
      // stop the others, and each failure is told (its text names the path).
      const total: ScanSummary = { scanned: 0, skipped: 0, albums: 0, tracks: 0 };
      const failures: string[] = [];
      let done = 0;
      for (const folder of paths) {
        try {
          const r = await this.d.invoke<ScanSummary>('library_scan', { folder });
          total.scanned += Number(r?.scanned) || 0;
          total.skipped += Number(r?.skipped) || 0;
          total.albums = Number(r?.albums) || 0;
          total.tracks = Number(r?.tracks) || 0;
          done += 1;
        } catch (e) {
          failures.push(errorText(e));
        }
      }
      if (done > 0 && (await this.refreshLibrary()) !== 'failed') this.d.notify(this.importedText(total));
      if (failures.length > 0) {
        this.d.notify(this.t('err.scan', { error: failures.join(' · ') }), { level: 'warn' });
      }
    } finally {
      s.scanning = false;
    }
  }

  private importedText(r: ScanSummary): string {
    return this.t('note.imported', {
      scanned: Number(r?.scanned) || 0,
      skipped: Number(r?.skipped) || 0,
      albums: Number(r?.albums) || 0,
      tracks: Number(r?.tracks) || 0,
    });
  }

  async openFile(): Promise<void> {
    const path = await this.d.pickAudioFile();
    if (!path) return;
    try {
      const row = await this.d.invoke<TrackRow | null>('library_import_file', { path });
      if (!row) {
        this.d.notify(this.t('st.openFileFailed'));
        return;
      }
      if ((await this.refreshLibrary()) === 'failed') return;
      const title = row.title || fileName(row.path || path) || this.t('common.untitledTrack');
      this.d.notify(this.t('note.importedOne', { title }));
    } catch (e) {
      this.d.notify(this.t('st.openFileFailedWhy', { error: errorText(e) }));
    }
  }

  async checkMissingFiles(): Promise<void> {
    const s = this.s;
    if (s.checkingMissing) return;
    s.checkingMissing = true;
    this.d.notify(this.t('st.checkMissingRunning'));
    try {
      const r = await this.d.invoke<MissingCheck>('library_check_missing');
      await this.refreshLibrary();
      const skipped = (Number(r?.skippedUnmounted) || 0) + (Number(r?.skippedUnreadable) || 0);
      this.d.notify(
        this.t('st.checkMissingDone', {
          checked: Number(r?.checked) || 0,
          newlyMissing: Number(r?.newlyMissing) || 0,
          restored: Number(r?.restored) || 0,
          skipped,
        }),
      );
    } catch (e) {
      this.d.notify(this.t('st.checkMissingFailed', { error: errorText(e) }));
    } finally {
      s.checkingMissing = false;
    }
  }
}
