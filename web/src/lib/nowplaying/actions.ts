// The now-playing feature's operations over the page's stores: play
// accounting, volume and levelling, ratings and favourites, the track menu,
// the album detail page, covers, the mini player and the signal path.

import { app, notify } from '../state.svelte';
import { hasBridge, invokeCommand } from '../runtime';
import { currentWindow, hasOwnWindow } from '../platform';
import { translate, translatePlural } from '../i18n/index.svelte';
import { browserStore, writeSetting } from '../storage';
import { albumArt, libraryCtl, libraryHooks, playbackCtl, thumbnails } from '../library/actions';
import { library, playback } from '../library/store.svelte';
import { trackEdits } from '../library/edits';
import type { AlbumRow, TrackRow } from '../library/types';
import { PlayAccounting } from './accounting';
import { levelledVolume, type LevellingMode, type LevellingResult } from './levelling';
import { TrackActions, copyText } from './trackActions';
import { titleArgument } from './album';
import { coverState, parseCoverFlags, UserImages } from './covers.svelte';
import { CoverSearch } from './coverSearch';
import { Identifier, LyricsLoader } from './panelLookups';
import { np, type PanelTab, type TrackMenuState } from './store.svelte';
import { MiniWindow } from './miniWindow';

function errorText(e: unknown): string {
  return typeof e === 'string' ? e : e instanceof Error ? e.message : String(e);
}

// ---------------------------------------------------------------------------
// Changing one track everywhere it is shown

function patchRow(row: TrackRow, patch: Partial<TrackRow>): TrackRow {
  return { ...row, ...patch };
}

/** `write` is the back end's answer to the change (none: the value is already stored). */
export function patchTrack(id: number, patch: Partial<TrackRow>, write?: PromiseLike<unknown>): void {
  trackEdits.record(id, patch, write);
  if (library.tracks.some((r) => r.id === id)) library.tracks = library.tracks.map((r) => (r.id === id ? patchRow(r, patch) : r));
  const cur = playback.currentTrack;
  if (cur && cur.id === id) playbackCtl.replaceTrack(patchRow(cur, patch));
  for (const row of playback.queue) if (row.id === id) playbackCtl.replaceTrack(patchRow(row, patch));
  if (np.infoTrack?.id === id) np.infoTrack = patchRow(np.infoTrack, patch);
}

// ---------------------------------------------------------------------------
// Play accounting

export const accounting = new PlayAccounting(
  {
    get currentTrack() {
      return playback.currentTrack;
    },
    get isPlaying() {
      return playback.isPlaying;
    },
    get position() {
      return playback.position;
    },
    get duration() {
      return playback.duration;
    },
    get videoMode() {
      return playback.videoMode;
    },
    startGeneration: () => playbackCtl.starts.current(),
  },
  {
    invoke: invokeCommand,
    notify,
    translate,
    applyPlayed: (id, reply) => patchTrack(id, { playCount: reply.playCount, lastPlayedAt: reply.lastPlayedAt }),
  },
);

// ---------------------------------------------------------------------------
// Volume and levelling

function isDsdNow(): boolean {
  return playback.playbackStatus?.isDsd === true;
}

export function levellingFor(track: TrackRow | null): LevellingResult {
  return levelledVolume(app.volume, track, app.levelling, { isDsd: isDsdNow(), video: playback.videoMode });
}

export function setVolume(percent: number): void {
  const v = Math.min(Math.max(Number.isFinite(percent) ? percent : 100, 0), 100);
  app.volume = v;
  writeSetting(browserStore(), 'volume', v);
  const track = playback.currentTrack;
  if (!hasBridge || !track || playback.videoMode) return;
  invokeCommand('player_set_volume', { volume: levellingFor(track).engineVolume }).catch((e) =>
    notify(translate('err.volume', { error: errorText(e) })),
  );
}

export function setLevellingMode(mode: LevellingMode): void {
  app.levelling = mode;
  writeSetting(browserStore(), 'levelling', mode);
  const track = playback.currentTrack;
  if (!hasBridge || !track || playback.videoMode) return;
  invokeCommand('player_set_volume', { volume: levellingFor(track).engineVolume }).catch(() => {});
}

// ---------------------------------------------------------------------------
// Ratings, favourites and the track menu

export const trackActions = new TrackActions({
  invoke: invokeCommand,
  notify,
  translate,
  translatePlural,
  patchTrack,
  tracksDeleted: async (ids) => {
    const cur = playback.currentTrack;
    if (cur && ids.includes(cur.id)) accounting.closeListeningRecord();
    await playbackCtl.tracksDeleted(ids);
  },
  clearSelection: () => {
    app.selectedTrackIds.clear();
    app.selectionAnchor = null;
  },
  refreshLibrary: () => libraryCtl.refreshLibrary(),
});

/** Opens the track menu on a row: the selection when the row is in it, else the row alone. */
export function openTrackMenu(track: TrackRow, list: TrackRow[], e: MouseEvent, albumTitle: string | null = null): void {
  e.preventDefault();
  let ids: number[];
  if (app.selectedTrackIds.has(track.id)) ids = list.filter((r) => app.selectedTrackIds.has(r.id)).map((r) => r.id);
  else {
    app.selectedTrackIds.clear();
    app.selectedTrackIds.add(track.id);
    app.selectionAnchor = track.id;
    ids = [track.id];
  }
  if (ids.length === 0) ids = [track.id];
  showTrackMenu({ x: e.clientX, y: e.clientY, trackIds: ids, source: list.some((r) => r.id === track.id) ? list : [track], albumTitle });
}

export function showTrackMenu(m: TrackMenuState): void {
  np.trackMenu = m;
  app.trackMenuOpen = true;
}

export function closeTrackMenu(): boolean {
  const was = np.trackMenu !== null;
  np.trackMenu = null;
  app.trackMenuOpen = false;
  return was;
}

/** "Get Info": the panel shows this track on its Info tab. */
export function showTrackInfo(track: TrackRow): void {
  np.infoTrack = track;
  np.panelTab = 'info';
  np.panelExpanded = true;
  closeTrackMenu();
}

export function openPanelTab(tab: PanelTab): void {
  if (np.panelExpanded && np.panelTab === tab) {
    collapsePanel();
    return;
  }
  np.panelTab = tab;
  np.panelExpanded = true;
}

export function collapsePanel(): void {
  np.panelExpanded = false;
  np.infoTrack = null;
}

export const lyricsLoader = new LyricsLoader({
  invoke: invokeCommand,
  shownId: () => np.lyricsFor,
  show: (trackId, state) => (np.lyrics = { trackId, state }),
});

/** The panel shows this track (null: none) and wants its lyrics. */
export function showLyricsOf(trackId: number | null): void {
  np.lyricsFor = trackId;
  if (trackId !== null) lyricsLoader.showTrack(trackId);
}

export const identifier = new Identifier({
  invoke: invokeCommand,
  notify,
  translate,
  show: (trackId, result) => (np.identify = { trackId, result }),
  busyChanged: (busy) => (np.identifyBusy = busy),
  uploadLearnt: (on) => (app.uploadFingerprints = on),
});

export async function copyTracks(tracks: TrackRow[]): Promise<void> {
  const text = copyText(tracks, translate('common.unknownArtist'));
  try {
    await navigator.clipboard.writeText(text);
    notify(translatePlural('st.copiedN', tracks.length, { n: tracks.length }));
  } catch (e) {
    notify(translate('err.copy', { error: errorText(e) }));
  }
}

// ---------------------------------------------------------------------------
// The album detail page

export async function openAlbum(album: AlbumRow): Promise<void> {
  library.viewGeneration += 1;
  const gen = library.viewGeneration;
  const view = library.currentView;
  library.loadStatus = { status: 'loading' };
  app.selectedTrackIds.clear();
  app.selectionAnchor = null;
  library.selectedAlbum = album;
  library.tracks = [];
  document.querySelector('.content')?.scrollTo(0, 0);
  try {
    const rows = await invokeCommand<TrackRow[]>('library_tracks', { albumId: album.id });
    if (library.viewGeneration !== gen || library.currentView !== view || library.selectedAlbum?.id !== album.id) return;
    library.tracks = Array.isArray(rows) ? rows : [];
    library.loadStatus = { status: 'ready' };
  } catch (e) {
    if (library.viewGeneration !== gen) return;
    const text = translate('err.loadTracks', { error: errorText(e) });
    library.loadStatus = { status: 'error', message: text };
    notify(text);
  }
}

export function closeAlbum(): void {
  library.viewGeneration += 1;
  library.selectedAlbum = null;
  library.tracks = [];
  app.selectedTrackIds.clear();
  app.selectionAnchor = null;
  library.loadStatus = { status: 'ready' };
}

/** Saves the display title (null clears it); true when the back end took it. */
export async function saveAlbumTitle(album: AlbumRow, text: string | null, restoring: boolean): Promise<boolean> {
  const title = text === null ? null : titleArgument(text);
  try {
    const row = await invokeCommand<AlbumRow>('album_set_display_title', { albumId: album.id, title: title as string });
    if (!row || typeof row !== 'object') return true;
    library.albums = library.albums.map((a) => (a.id === row.id ? row : a));
    library.artistAlbums = library.artistAlbums.map((a) => (a.id === row.id ? row : a));
    if (library.selectedAlbum?.id === row.id) library.selectedAlbum = row;
    return true;
  } catch (e) {
    notify(translate(restoring ? 'err.restoreAlbumName' : 'err.renameAlbum', { error: errorText(e) }));
    return false;
  }
}

/** Switches to the albums view and opens a track's album. */
export async function showAlbumOf(track: TrackRow): Promise<boolean> {
  if (track.albumId === null) {
    notify(translate('note.notInAlbum'));
    return false;
  }
  await libraryCtl.switchView('albums');
  const album = library.albums.find((a) => a.id === track.albumId);
  if (!album) {
    notify(translate('note.albumNotFound'));
    return false;
  }
  await openAlbum(album);
  return true;
}

// ---------------------------------------------------------------------------
// Covers

export const userImages = new UserImages(invokeCommand);

export async function loadCoverFlags(): Promise<void> {
  const reply = await invokeCommand('user_cover_flags', { entityType: 'album' });
  const flags = parseCoverFlags(reply);
  coverState.albumFlags.clear();
  for (const [id, f] of flags) coverState.albumFlags.set(id, f);
}

let flagsAsked = false;

/** The first cover on screen asks for the flags; later refreshes reload them. */
export function ensureCoverFlags(): void {
  if (flagsAsked || !hasBridge) return;
  flagsAsked = true;
  loadCoverFlags().catch(() => (flagsAsked = false));
}

/** After a cover edit: the album's cached pictures are forgotten and every cover of it redraws. */
export async function afterCoverEdit(albumId: number): Promise<void> {
  userImages.forget('album', albumId);
  thumbnails.forget(albumId);
  albumArt.forget(albumId);
  try {
    await loadCoverFlags();
  } catch {
    /* the covers keep their last flags */
  }
  coverState.revision += 1;
}

export const coverSearch = new CoverSearch({
  invoke: invokeCommand,
  notify,
  translate,
  forgetArt: (albumId) => {
    thumbnails.forget(albumId);
    albumArt.forget(albumId);
  },
  coversChanged: () => (coverState.revision += 1),
  lookupsLearnt: (on) => (app.onlineLookups = on),
  busyChanged: (busy) => (coverState.refetching = busy),
});

// ---------------------------------------------------------------------------
// Mini player and signal path

const miniWindow = new MiniWindow(currentWindow);
let miniBusy = false;

/**
 * Enters or leaves the mini player. In the application's own window the
 * window becomes 420 × 164, fixed and on top (and back); a browser tab only
 * changes the layout. A toggle while the previous one runs is ignored.
 */
export async function toggleMiniPlayer(): Promise<void> {
  if (miniBusy) return;
  miniBusy = true;
  try {
    if (!app.miniMode) {
      if (hasOwnWindow) {
        const step = await miniWindow.enter();
        if (!step.ok) {
          notify(translate('st.miniToggleFailed', { error: errorText(step.error) }));
          return;
        }
      }
      if (np.panelExpanded) collapsePanel();
      app.miniMode = true;
      requestAnimationFrame(() => document.querySelector<HTMLElement>('.mini-player')?.focus());
    } else {
      if (hasOwnWindow) {
        const step = await miniWindow.leave();
        if (!step.ok) {
          notify(translate('st.miniToggleFailed', { error: errorText(step.error) }));
          return;
        }
      }
      app.miniMode = false;
      requestAnimationFrame(() => document.querySelector<HTMLElement>('.content')?.focus());
    }
  } finally {
    miniBusy = false;
  }
}

export function toggleSignalPath(opener: HTMLElement | null = null): void {
  if (np.signalOpen) {
    closeSignalPath();
    return;
  }
  np.signalOpener = opener ?? (document.activeElement instanceof HTMLElement ? document.activeElement : null);
  np.signalOpen = true;
}

export function closeSignalPath(): void {
  if (!np.signalOpen) return;
  np.signalOpen = false;
  const back = np.signalOpener;
  np.signalOpener = null;
  if (back?.isConnected) back.focus();
}

// ---------------------------------------------------------------------------
// The output picker

export async function listOutputDevices(): Promise<{ uid: string; name: string; isDefault: boolean; transport: string }[]> {
  try {
    const text = await invokeCommand<string>('player_list_output_devices');
    const list: unknown = JSON.parse(typeof text === 'string' ? text : '');
    return Array.isArray(list) ? list : [];
  } catch (e) {
    if (e instanceof SyntaxError) return [];
    notify(translate('err.outputDevices', { error: errorText(e) }));
    return [];
  }
}

let outputRequests = 0;

export async function chooseOutputDevice(uid: string | null): Promise<void> {
  const mine = ++outputRequests;
  np.switchInFlight = true;
  try {
    await invokeCommand('player_set_output_device', { uid });
    if (mine === outputRequests) {
      np.selectedUid = uid;
      np.pendingUid = { uid };
    }
  } catch (e) {
    np.pendingUid = null;
    notify(translate('err.outputSwitch', { error: errorText(e) }));
  } finally {
    if (mine === outputRequests) np.switchInFlight = false;
  }
}

export { libraryHooks };
