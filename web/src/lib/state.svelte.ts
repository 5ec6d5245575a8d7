// State shared by the features of the page. Each value has one writer (named
// beside it); the others only read it. Large lists are held raw and replaced
// whole, so that a 100k-track library is not wrapped in reactive proxies.

import { SvelteSet } from 'svelte/reactivity';
import { NoticeCenter, emptyChannels, type NoticeOptions } from './notices';
import type { BarModule, SidebarCollapsed, SortSetting } from './storage';
import type { TrackRow } from './library/types';
import { trackEdits } from './library/edits';
import { sidebarForm, type SidebarForm } from './startupReplies';

export const VIEWS = [
  'home',
  'albums',
  'songs',
  'artists',
  'genres',
  'composers',
  'recent',
  'recentlyPlayed',
  'stats',
  'playlist',
  'folder',
] as const;
export type ViewName = (typeof VIEWS)[number];

/** 'partial': the view shows its first rows while the rest is on its way. */
export type LoadStatus =
  | { status: 'loading' }
  | { status: 'partial' }
  | { status: 'ready' }
  | { status: 'error'; message: string };

/** A track row as the back end returns it. */
export type TrackRowLike = TrackRow;

export type OggSupport = 'supported' | 'unsupported' | 'samplesUnavailable' | null;
export type MultichannelOutput = 'downmix' | 'binaural' | 'spatial';
export type LfeGain = 'off' | '0' | '-3' | '-6' | '-10';
export type CrossfeedMode = 'off' | 'mild' | 'medium' | 'strong';

export interface WatchFolderRow {
  path: string;
  addedAt: number;
}

class RootState {
  // library browsing (switchView and the loaders)
  currentView: ViewName = $state('home');
  searchText = $state('');
  loadStatus: LoadStatus = $state({ status: 'loading' });
  #viewGeneration = $state(0);
  /** Bumped by every load of the browsing views; an answer for an older one is dropped. */
  get viewGeneration(): number {
    return this.#viewGeneration;
  }
  set viewGeneration(v: number) {
    this.#viewGeneration = v;
    trackEdits.beginLoad();
  }
  visibleTracks: TrackRowLike[] = $state.raw([]);
  selectedTrackIds = new SvelteSet<number>();
  selectionAnchor: number | null = $state(null);
  scanning = $state(false);
  scanProgress = $state({ processed: 0, total: 0 });
  playlistBusy = $state(false);
  artworkOnly = $state(false);
  currentPlaylistId: number | null = $state(null);
  pendingPlaylistDrag = $state(false);
  trackMenuOpen = $state(false);
  playlistMenuOpen = $state(false);

  // playback
  currentTrack: TrackRowLike | null = $state.raw(null);
  isPlaying = $state(false);
  position = $state(0);
  duration = $state(0);
  videoMode = $state(false);
  videoStageVisible = $state(false);
  oggSupport: OggSupport = $state(null);
  volume = $state(100);
  levelling: 'off' | 'track' | 'album' = $state('off');

  // window and frame
  settingsOpen = $state(false);
  miniMode = $state(false);
  dropTarget = $state(false);
  sidebarCollapsed: SidebarCollapsed = $state({ library: false, playlists: false });
  sidebarRail = $state(false);
  sidebarWidth = $state(280);
  /** The window is too narrow for the full sidebar beside the content. */
  narrowWindow = $state(false);
  /** In a narrow window, the full sidebar is opened over the content. */
  sidebarOpenedNarrow = $state(false);
  /** The form the sidebar is drawn in now (the stored form, or the rail of a narrow window). */
  get sidebarShown(): SidebarForm {
    return sidebarForm(this.sidebarRail, this.sidebarWidth, this.narrowWindow, this.sidebarOpenedNarrow);
  }
  resizingSidebar = $state(false);
  theme = $state('kavro-light');
  glass: 'a' | 'off' = $state('a');
  coverV2: 'on' | 'off' = $state('on');

  // settings restored at start and held for the settings panel
  eqEnabled = $state(false);
  eqProfileId: string | null = $state(null);
  multichannelOutput: MultichannelOutput = $state('downmix');
  headTracking = $state(true);
  headTrackerPort: number | null = $state(null);
  lfeDownmixGain: LfeGain = $state('-6');
  crossfeedMode: CrossfeedMode = $state('off');
  uploadFingerprints = $state(false);
  onlineLookups = $state(false);
  bitPerfect = $state(true);
  exclusive = $state(false);
  watchFolders: WatchFolderRow[] = $state.raw([]);

  // stored layout choices of the library views
  albumsView: 'grid' | 'list' | 'wall' = $state('grid');
  albumsWallTile: '150' | '220' | '300' = $state('220');
  folderView: 'grid' | 'list' = $state('grid');
  folderCollapsed: number[] = $state([]);
  songsSort: SortSetting | null = $state(null);
  albumSort: SortSetting | null = $state(null);
  songsColWidths: Record<string, number> | null = $state(null);
  barOrder: BarModule[] = $state(['left', 'center', 'right', 'extras']);
  npHintSeen = $state(false);
  visualizerTheme: 'ring' | 'bars' | 'pulse' | 'objects' = $state('ring');
  visLabels: boolean | null = $state(null);
  visHead = $state(true);
}

export const app = new RootState();

/** What the notice area shows: toast, warning and the last message with its level. */
export const noticeChannels = $state(emptyChannels());

export const notices = new NoticeCenter(noticeChannels, () => app.settingsOpen);

/** Shows a notice; every feature reports through this. */
export function notify(text: string, options?: NoticeOptions): void {
  notices.notify(text, options);
}

export function refreshWarning(text: string, test: (current: string) => boolean): boolean {
  return notices.refreshWarning(text, test);
}

/** Opens or closes the settings panel; closing shows the information notice that waited. */
export function setSettingsOpen(open: boolean): void {
  if (app.settingsOpen === open) return;
  app.settingsOpen = open;
  if (!open) notices.settingsClosed();
}
