// The home dashboard's records, loaded by the library views' switch before the
// view is drawn and again when the current track or the scan changes.

import { app, notify } from '../state.svelte';
import { invokeCommand } from '../runtime';
import { playbackCtl } from '../library/actions';
import type { TrackRow } from '../library/types';
import { HomeLoader, shuffleLoved, type HomeState, type Invoke } from './loaders';
import type { HomeStats } from './model';

class HomeStore implements HomeState {
  stats: HomeStats | null = $state.raw(null);
  fallback: TrackRow | null = $state.raw(null);
}

export const home = new HomeStore();

export const invoke: Invoke = invokeCommand as unknown as Invoke;

export const homeLoader = new HomeLoader(home, {
  invoke,
  viewCurrent: (generation) => app.viewGeneration === generation,
});

export function shuffleLovedNow(): Promise<void> {
  return shuffleLoved({ invoke, playFromList: (first, list) => playbackCtl.playFromList(first, list), notify });
}
