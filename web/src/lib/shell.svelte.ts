// The shell's start-up sequence and its routing of menu items, keys, remote
// commands and dropped files to the features that act on them.

import { untrack } from 'svelte';
import { app, notify, notices } from './state.svelte';
import { features, provideFeatures, type PositionPayload, type WatchSync } from './features';
import { hasBridge, hasNativeMenu, invokeCommand, listenConnection, listenEvent, emitLocalEvent } from './runtime';
import { onFileDrop } from './platform';
import { CONNECTION_LOST, type Unlisten } from './bridge';
import { browserStore, restoreSettings, writeSetting } from './storage';
import { applyGlassAttribute, applyGlassLiteAtStart, applyTheme, onThemeChange, setGlassCover } from './theme';
import { currentLocaleTag, language, translate } from './i18n/index.svelte';
import { describeKeyEvent, isMacPlatform, resolveKey, type KeyAction } from './keyboard';
import { MENU_EVENTS, acceleratorEvent, menuAction, type MenuEvent } from './menuRouting';
import { exportDiagnostics, openManual, reportProblem } from './support';
import { refreshAppMenu } from './appMenu.svelte';
import {
  crossfeedFrom,
  eqStateFrom,
  lfeGainFrom,
  multichannelFrom,
  oggSupportFrom,
} from './startupReplies';
import type { ViewName, WatchFolderRow } from './state.svelte';

export const STATUS_POLL_MS = 2000;

// ---------------------------------------------------------------------------
// Defaults of the extension points: what the page does before the features
// that own these operations are installed.

function isEditable(el: Element | null): boolean {
  return (
    !!el &&
    (el instanceof HTMLInputElement ||
      el instanceof HTMLTextAreaElement ||
      (el instanceof HTMLElement && el.isContentEditable))
  );
}

provideFeatures({
  switchView(view: ViewName) {
    app.viewGeneration += 1;
    app.currentView = view;
    app.searchText = '';
    app.selectedTrackIds.clear();
    app.selectionAnchor = null;
    app.loadStatus = { status: 'ready' };
  },
  importFolder() {},
  openFile() {},
  importDroppedFolders() {},
  focusSearch() {
    document.querySelector<HTMLInputElement>('input[data-library-search]')?.focus();
  },
  reloadHome() {},
  loadPlaylists() {},
  loadFolders() {},
  undoPlaylistEdit() {},
  redoPlaylistEdit() {},
  openNewPlaylistEditor() {},
  openNewFolderEditor() {},
  cancelPlaylistDrag() {
    const was = app.pendingPlaylistDrag;
    app.pendingPlaylistDrag = false;
    return was;
  },
  askDeletePlaylist() {
    return false;
  },
  confirmTrackRemoval() {},
  closeTrackMenu() {
    const was = app.trackMenuOpen;
    app.trackMenuOpen = false;
    return was;
  },
  closePlaylistMenu() {
    const was = app.playlistMenuOpen;
    app.playlistMenuOpen = false;
    return was;
  },
  refreshPlaybackStatus() {},
  restorePlayback() {},
  onPosition(p: PositionPayload) {
    if (typeof p?.position === 'number') app.position = p.position;
    if (typeof p?.duration === 'number' && p.duration > 0) app.duration = p.duration;
  },
  handleTrackEnded() {},
  onEngineState(playing: boolean) {
    app.isPlaying = playing;
  },
  onEngineEnded() {},
  remoteCommand() {},
  revealCurrentTrack() {},
  playSelectionOrToggle() {},
  playRow() {},
  stepQueue() {},
  seekTo() {},
  setVolume(volume: number) {
    const v = Math.min(Math.max(Number.isFinite(volume) ? volume : 100, 0), 100);
    app.volume = v;
    writeSetting(browserStore(), 'volume', v);
  },
  publishNowPlaying() {
    if (!app.currentTrack && hasBridge) invokeCommand('nowplaying_clear').catch(() => {});
  },
  // The mini player and the settings panel replace or cover the frame; until
  // their features are installed there is nothing to show, so the requests
  // are accepted without effect (an open-but-absent settings panel would also
  // hold back every information notice).
  toggleMiniPlayer() {},
  toggleSignalPath() {},
  openSettings() {},
  applyWatchSync(_sync: WatchSync) {},
  async loadWatchFolders() {
    try {
      const rows = await invokeCommand<WatchFolderRow[]>('watch_folder_list');
      app.watchFolders = Array.isArray(rows) ? rows : [];
      return app.watchFolders;
    } catch (e) {
      notify(translate('st.watchListFailed', { error: String(e) }));
    }
  },
});

/** Flips the artwork-only filter and keeps the native menu's check mark in step. */
export async function toggleArtworkOnly(): Promise<void> {
  app.artworkOnly = !app.artworkOnly;
  try {
    await invokeCommand('set_artwork_only_checked', { checked: app.artworkOnly });
  } catch (e) {
    notify(translate('err.artworkFilter', { error: String(e) }));
  }
  refreshAppMenu();
}

// ---------------------------------------------------------------------------
// Start, before the first paint

/** Restores the look and the stored settings; runs while the root view is built. */
export function restoreBeforePaint(): void {
  const store = browserStore();
  const s = restoreSettings(store);
  const rootEl = document.documentElement;
  applyTheme(s.theme);
  app.theme = s.theme;
  onThemeChange((id) => (app.theme = id));
  rootEl.dataset.uiv2 = 'on';
  rootEl.dataset.coverV2 = s.coverV2;
  app.coverV2 = s.coverV2;
  applyGlassAttribute(s.glass);
  applyGlassLiteAtStart(store);
  app.glass = s.glass;
  setGlassCover(null);
  rootEl.lang = currentLocaleTag();

  app.sidebarCollapsed = s.sidebarCollapsed;
  app.sidebarRail = s.sidebarRail;
  app.sidebarWidth = s.sidebarWidth;
  app.folderCollapsed = s.folderCollapsed;
  app.albumsView = s.albumsView;
  app.albumsWallTile = s.albumsWallTile;
  app.folderView = s.folderView;
  app.songsSort = s.songsSort;
  app.albumSort = s.albumSort;
  app.songsColWidths = s.songsColWidths;
  app.barOrder = s.barOrder;
  app.npHintSeen = s.npHintSeen;
  app.visualizerTheme = s.visualizerTheme;
  app.visLabels = s.visLabels;
  app.visHead = s.visHead;
  app.volume = s.volume;
  app.levelling = s.levelling;
  app.bitPerfect = s.bitPerfect;
  app.exclusive = s.exclusive;
}

/** The first command batch, sent without waiting between requests. */
export function sendFirstBatch(): void {
  if (!hasBridge) return;
  const fail = (key: string) => (e: unknown) => notify(translate(key, { error: String(e) }));
  invokeCommand('eq_state').then((r) => {
    const eq = eqStateFrom(r);
    app.eqEnabled = eq.enabled;
    app.eqProfileId = eq.profileId;
  }, fail('err.eqRestore'));
  invokeCommand('player_multich_out').then(
    (r) => (app.multichannelOutput = multichannelFrom(r)),
    fail('st.restoreMultichFailed'),
  );
  invokeCommand('player_spatial_head_tracking').then(
    (r) => (app.headTracking = r === true),
    fail('st.restoreHtFailed'),
  );
  invokeCommand('player_head_tracker_port').then(
    (r) => (app.headTrackerPort = typeof r === 'number' ? r : null),
    fail('st.restoreHtFailed'),
  );
  invokeCommand('player_lfe_downmix_gain').then((r) => (app.lfeDownmixGain = lfeGainFrom(r)), fail('st.restoreLfeFailed'));
  invokeCommand('player_crossfeed_mode').then(
    (r) => (app.crossfeedMode = crossfeedFrom(r)),
    fail('st.restoreCrossfeedFailed'),
  );
  invokeCommand('ogg_support').then((r) => (app.oggSupport = oggSupportFrom(r)), fail('st.oggProbeFailed'));
}

// ---------------------------------------------------------------------------
// Reactions created by the root view; after the first paint they run once in
// this order, then again whenever what they read changes.

export function createRootReactions(): void {
  // The menu follows the interface language; the page's own drawing of it
  // reads the rebuilt menu.
  $effect(() => {
    const code = language();
    invokeCommand('set_menu_locale', { locale: code }).then(
      () => refreshAppMenu(),
      (e) => console.error('set_menu_locale(' + code + ') failed:', e),
    );
  });
  // The home dashboard reloads when the current track or the scanning flag
  // changes; showing the home view (the first time included) loads it already.
  let homeInputs: string | null = null;
  $effect(() => {
    const inputs = `${app.currentTrack?.id ?? ''}|${app.scanning}`;
    const changed = homeInputs !== null && inputs !== homeInputs;
    homeInputs = inputs;
    if (changed && app.currentView === 'home' && hasBridge) void features.reloadHome();
  });
  // The system's now-playing information follows the track and the play
  // state only: what publishing reads besides (position, duration) must not
  // make every position tick publish again.
  $effect(() => {
    void app.currentTrack;
    void app.isPlaying;
    if (hasBridge) untrack(() => void features.publishNowPlaying());
  });
}

// ---------------------------------------------------------------------------
// The mount block

export function runMountBlock(): () => void {
  const unlisteners: Unlisten[] = [];
  let disposed = false;
  const keep = (p: Promise<Unlisten>) =>
    p.then((u) => {
      if (disposed) u();
      else unlisteners.push(u);
    });

  if (hasBridge) {
    void Promise.resolve(features.switchView('home'));
    void features.loadPlaylists();
    void features.loadFolders();
    invokeCommand('player_set_volume', { volume: app.volume }).catch(() => {});
    void features.restorePlayback();
  }

  window.addEventListener('keydown', onKeyDown);

  // A page left open after the player stopped would otherwise go on showing
  // a frozen position and fail each click with a separate notice.
  if (hasBridge) {
    let lostText: string | null = null;
    unlisteners.push(
      listenConnection((up) => {
        if (!up) {
          lostText = translate('st.playerStopped');
          notify(lostText, { level: 'warn', persistent: true });
          app.isPlaying = false;
        } else if (lostText !== null) {
          if (notices.channels.warningVisible && notices.channels.warningText === lostText) notices.dismissWarning();
          lostText = null;
        }
      }),
    );
  }

  let timer: ReturnType<typeof setInterval> | null = null;
  if (hasBridge) {
    invokeCommand('metadata_get_upload_pref').then((v) => (app.uploadFingerprints = v === true), () => {});
    invokeCommand('prefs_get_online_lookups').then((v) => (app.onlineLookups = v === true), () => {});
    invokeCommand('player_set_bitperfect', { enabled: app.bitPerfect }).catch(() => {});
    invokeCommand('player_set_exclusive', { enabled: app.exclusive }).catch(() => {});
    // The artwork-only flag starts off with every page, and the menu's mark
    // outlives a reload of the page: it follows the page's flag from the start.
    invokeCommand('set_artwork_only_checked', { checked: app.artworkOnly }).then(
      () => refreshAppMenu(),
      () => {},
    );

    timer = setInterval(() => {
      if (app.currentTrack) void features.refreshPlaybackStatus();
    }, STATUS_POLL_MS);

    keep(listenEvent<PositionPayload>('av:position', (p) => features.onPosition(p)));
    keep(listenEvent('av:playing', () => features.onEngineState(true)));
    keep(listenEvent('av:paused', () => features.onEngineState(false)));
    keep(listenEvent('av:ended', () => void features.onEngineEnded()));
    keep(
      listenEvent<{ processed: number; total: number }>('scan:progress', (p) => {
        if (p && typeof p === 'object') {
          app.scanProgress = { processed: Number(p.processed) || 0, total: Number(p.total) || 0 };
        }
      }),
    );
    keep(listenEvent<WatchSync>('watch:sync', (p) => void features.applyWatchSync(p)));
    // Said once per page: every query that meets the damage reports it again.
    let libraryDamageShown = false;
    keep(
      listenEvent<{ path?: unknown }>('library:damaged', (p) => {
        if (libraryDamageShown) return;
        libraryDamageShown = true;
        const path = p && typeof p === 'object' && typeof p.path === 'string' ? p.path : '';
        notify(translate('st.libraryDamaged', { path }), { level: 'warn', persistent: true });
      }),
    );
    keep(
      listenEvent<string>('watch:error', (p) =>
        notify(translate('st.watchSyncFailed', { error: String(p) }), { level: 'warn', persistent: true }),
      ),
    );

    // A catch-up cut off by a lost connection is not a failed sync: the
    // lost-connection warning says what happened and stays.
    const watchDone = () =>
      invokeCommand('watch_catchup').catch((e) => {
        if (String(e).startsWith(CONNECTION_LOST)) return;
        notify(translate('st.watchReconcileFailed', { error: String(e) }), { level: 'warn', persistent: true });
      });
    Promise.resolve(features.loadWatchFolders()).then(watchDone, watchDone);

    keep(
      onFileDrop((ev) => {
        if (ev.type === 'enter' || ev.type === 'over') app.dropTarget = true;
        else if (ev.type === 'leave') app.dropTarget = false;
        else if (ev.type === 'drop') {
          app.dropTarget = false;
          void features.importDroppedFolders(Array.isArray(ev.paths) ? ev.paths : []);
        }
      }),
    );

    for (const name of MENU_EVENTS) keep(listenEvent(name, () => routeMenuEvent(name)));
    keep(
      listenEvent<number>('kavro://remote-command', (code) => {
        if (typeof code === 'number') void features.remoteCommand(code);
      }),
    );
  }

  return () => {
    disposed = true;
    for (const u of unlisteners.splice(0)) u();
    if (timer !== null) clearInterval(timer);
    window.removeEventListener('keydown', onKeyDown);
    notices.dispose();
  };
}

// ---------------------------------------------------------------------------
// Menu items

export function routeMenuEvent(event: MenuEvent): void {
  const action = menuAction(event, app.miniMode);
  switch (action) {
    case null:
      return;
    case 'import':
      features.openSettings();
      if (!app.scanning) void features.importFolder();
      return;
    case 'openFile':
      void features.openFile();
      return;
    case 'toggleMini':
      void features.toggleMiniPlayer();
      return;
    case 'gotoCurrent':
      features.revealCurrentTrack();
      return;
    case 'toggleArtworkOnly':
      void toggleArtworkOnly();
      return;
    case 'undo':
      if (isEditable(document.activeElement)) document.execCommand('undo');
      else void features.undoPlaylistEdit();
      return;
    case 'redo':
      if (isEditable(document.activeElement)) document.execCommand('redo');
      else void features.redoPlaylistEdit();
      return;
    case 'newPlaylist':
      features.openNewPlaylistEditor();
      return;
    case 'newFolder':
      features.openNewFolderEditor();
      return;
    case 'settings':
      features.openSettings();
      return;
    case 'manual':
      void openManual();
      return;
    case 'reportProblem':
      void reportProblem();
      return;
    case 'exportDiagnostics':
      void exportDiagnostics();
      return;
  }
}

// ---------------------------------------------------------------------------
// Keys

const mac = isMacPlatform();

function onKeyDown(e: KeyboardEvent): void {
  if (e.defaultPrevented || e.isComposing) return;
  const input = describeKeyEvent(e);

  // Without a native menu bar the page answers the menu's accelerators itself;
  // text undo and redo inside a field stay with the field.
  if (hasBridge && !hasNativeMenu) {
    const primary = mac ? e.metaKey : e.ctrlKey;
    const accel = acceleratorEvent({ key: e.key, code: e.code, shift: e.shiftKey, alt: e.altKey, primary });
    if (accel && !(input.inText && (accel === 'kavro://menu-undo' || accel === 'kavro://menu-redo'))) {
      e.preventDefault();
      emitLocalEvent(accel);
      return;
    }
  }

  const action = resolveKey(input, {
    mac,
    hasCurrentTrack: app.currentTrack !== null,
    position: app.position,
    duration: app.duration,
    selectionSize: app.selectedTrackIds.size,
    view: app.currentView,
    hasCurrentPlaylist: app.currentPlaylistId !== null,
    playlistBusy: app.playlistBusy,
    pendingPlaylistDrag: app.pendingPlaylistDrag,
    videoStageVisible: app.videoStageVisible,
    trackMenuOpen: app.trackMenuOpen,
    playlistMenuOpen: app.playlistMenuOpen,
  });
  if (!action) return;
  if (runKeyAction(action)) e.preventDefault();
}

/** Performs a key action; true when the key's default action must be suppressed. */
export function runKeyAction(action: KeyAction): boolean {
  switch (action.kind) {
    case 'cancelPlaylistDrag':
      features.cancelPlaylistDrag();
      return false;
    case 'hideVideo':
      app.videoStageVisible = false;
      return false;
    case 'closeTrackMenu':
      features.closeTrackMenu();
      return false;
    case 'closePlaylistMenu':
      features.closePlaylistMenu();
      return false;
    case 'clearSelection':
      app.selectedTrackIds.clear();
      app.selectionAnchor = null;
      return false;
    case 'focusSearch':
      features.focusSearch();
      return true;
    case 'volume':
      features.setVolume(app.volume + action.delta);
      return true;
    case 'toggleMini':
      void features.toggleMiniPlayer();
      return true;
    case 'signalPath':
      features.toggleSignalPath();
      return true;
    case 'playSelectionOrToggle':
      void features.playSelectionOrToggle();
      return true;
    case 'playRow': {
      let id = action.trackId;
      if (id === null) id = app.visibleTracks.find((t) => app.selectedTrackIds.has(t.id))?.id ?? null;
      if (id === null) return false;
      void features.playRow(id);
      return true;
    }
    case 'stepQueue':
      void features.stepQueue(action.delta);
      return true;
    case 'seek':
      void features.seekTo(action.to);
      return true;
    case 'deletePlaylist':
      return features.askDeletePlaylist();
    case 'removeSelection':
      void features.confirmTrackRemoval([...app.selectedTrackIds]);
      return true;
  }
}
