// The now-playing feature's reactive state: the panel, the track menu, the
// signal-path popover and the output picker.

import type { TrackRow } from '../library/types';

export type PanelTab = 'info' | 'queue';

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
  panelTab: PanelTab = $state('queue');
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
