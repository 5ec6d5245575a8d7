// Extension points. The shell routes menu items, keys, events and the
// start-up sequence to these operations; the features that own them (library
// views, playback, playlists, settings, …) install their implementations with
// `provideFeatures`. Until then each keeps a minimal behaviour of its own.

import type { Component } from 'svelte';
import type { ViewName, WatchFolderRow } from './state.svelte';

export interface PositionPayload {
  position: number;
  duration: number | null;
}

export interface WatchSync {
  imported: number;
  updated: number;
  relocated: number;
  missing: number;
  restored: number;
  failed: number;
  albums: number;
  tracks: number;
  missingTotal: number;
}

export interface Features {
  // library views
  switchView(view: ViewName): void | Promise<void>;
  importFolder(): void | Promise<void>;
  openFile(): void | Promise<void>;
  importDroppedFolders(paths: string[]): void | Promise<void>;
  focusSearch(): void;
  // home
  reloadHome(): void | Promise<void>;
  // playlists
  loadPlaylists(): void | Promise<void>;
  loadFolders(): void | Promise<void>;
  undoPlaylistEdit(): void | Promise<void>;
  redoPlaylistEdit(): void | Promise<void>;
  openNewPlaylistEditor(): void;
  openNewFolderEditor(): void;
  /** True when a pending playlist drag was cancelled. */
  cancelPlaylistDrag(): boolean;
  /** Asks to delete the open playlist (the playlist view with a current playlist). */
  askDeletePlaylist(): boolean;
  confirmTrackRemoval(ids: number[]): void | Promise<void>;
  // menus
  /** Closes an open track menu; true when one was open. */
  closeTrackMenu(): boolean;
  /** Closes an open playlist or folder menu; true when one was open. */
  closePlaylistMenu(): boolean;
  // playback
  refreshPlaybackStatus(): void | Promise<void>;
  /** Takes over what the engine already holds when the page opens. */
  restorePlayback(): void | Promise<void>;
  onPosition(payload: PositionPayload): void;
  handleTrackEnded(): void | Promise<void>;
  /** The engine's "av:playing" (true) and "av:paused" (false). */
  onEngineState(playing: boolean): void;
  /** The engine's "av:ended". */
  onEngineEnded(): void | Promise<void>;
  remoteCommand(code: number): void | Promise<void>;
  revealCurrentTrack(): void;
  playSelectionOrToggle(): void | Promise<void>;
  playRow(trackId: number | null): void | Promise<void>;
  stepQueue(delta: 1 | -1): void | Promise<void>;
  seekTo(seconds: number): void | Promise<void>;
  setVolume(volume: number): void;
  publishNowPlaying(): void | Promise<void>;
  // now playing
  toggleMiniPlayer(): void | Promise<void>;
  toggleSignalPath(): void;
  // settings
  openSettings(): void;
  applyWatchSync(sync: WatchSync): void | Promise<void>;
  loadWatchFolders(): Promise<WatchFolderRow[] | void>;
}

/** Components drawn in the frame's slots; a missing one leaves its slot empty. */
export interface FeatureComponents {
  views: Partial<Record<ViewName, Component>>;
  playlistSidebar?: Component;
  nowPlaying?: Component;
  overlays: Component[];
}

export const components: FeatureComponents = { views: {}, overlays: [] };

// The defaults are filled in by the shell (shell.ts), which knows the state.
export const features = {} as Features;

export function provideFeatures(impl: Partial<Features>): void {
  Object.assign(features, impl);
}

export function provideComponents(impl: Partial<FeatureComponents>): void {
  if (impl.views) Object.assign(components.views, impl.views);
  if (impl.playlistSidebar) components.playlistSidebar = impl.playlistSidebar;
  if (impl.nowPlaying) components.nowPlaying = impl.nowPlaying;
  if (impl.overlays) components.overlays.push(...impl.overlays);
}
