// The visualiser overlay's open state and the one meter poll the page shares.

import { hasBridge, invokeCommand } from '../runtime';
import { playback } from '../library/store.svelte';
import { MeterPoll } from './meterPoll';
import type { VizTheme } from './model';

class VisualizerState {
  open = $state(false);
  /** The theme asked for by the opener ("objects" from the ADM chip); null: the stored one. */
  initialTheme: VizTheme | null = $state(null);
}

export const viz = new VisualizerState();

export const meterPoll = new MeterPoll({
  fetch: () => (hasBridge ? invokeCommand('player_meter_json') : Promise.resolve(null)),
  isPlaying: () => playback.isPlaying,
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
});

export function openVisualizer(theme: VizTheme | null): void {
  viz.initialTheme = theme;
  viz.open = true;
}

export function closeVisualizer(): void {
  viz.open = false;
  viz.initialTheme = null;
}

/**
 * The bar's visualiser button: nothing without a track or while leaving
 * video; the video overlay in video mode; else the visualiser, on the object
 * view when the file has ADM objects.
 */
export function visualizerButton(): void {
  if (!playback.currentTrack || playback.leavingVideo) return;
  if (playback.videoMode) {
    playback.videoStageVisible = !playback.videoStageVisible;
    return;
  }
  openVisualizer(playback.admObjectCount !== null ? 'objects' : null);
}

/** The status badge's ADM chip opens the object view. */
export function admChip(): void {
  if (!playback.currentTrack || playback.leavingVideo) return;
  openVisualizer('objects');
}
