// The now-playing feature's reactive state: the panel, the track menu, the
// signal-path popover, the output picker and the panel's look-ups.

import type { TrackRow } from '../library/types';
import type { IdentifyResult, LyricsState } from './panelLookups';

export type PanelTab = 'lyrics' | 'info' | 'queue';

export interface TrackMenuState {
  x: number;
  y: number;
  trackIds: number[];
  /** The list the menu's tracks come from, in its order. */
  source: TrackRow[];
  /** Set when the menu was opened from an album. */
  albumTitle: string | null;
}

class NowPlayingStore {
  panelExpanded = $state(false);
  panelTab: PanelTab = $state('lyrics');
  /** The track whose lyrics the panel shows, and what it shows of them. */
  lyricsFor: number | null = null;
  lyrics: { trackId: number; state: LyricsState } | null = $state.raw(null);
  identify: { trackId: number; result: IdentifyResult } | null = $state.raw(null);
  identifyBusy = $state(false);
  infoTrack: TrackRow | null = $state.raw(null);
  trackMenu: TrackMenuState | null = $state.raw(null);
  signalOpen = $state(false);
  /** The element the popover returns focus to. */
  signalOpener: HTMLElement | null = null;
  /** The output picker's choice (null = system default) and a choice still waiting for the status. */
  selectedUid: string | null = $state(null);
  pendingUid: { uid: string | null } | null = $state.raw(null);
  switchInFlight = $state(false);
}

export const np = new NowPlayingStore();
