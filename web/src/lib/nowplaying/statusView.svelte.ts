// The badge's and the signal path's inputs, gathered from the page's state.

import { app } from '../state.svelte';
import { playback } from '../library/store.svelte';
import { levellingFor } from './actions';
import { signalPath, statusBadge, type StatusInputs } from './status';
import { translate, translatePlural } from '../i18n/index.svelte';

function inputs(): StatusInputs {
  const track = playback.currentTrack;
  return {
    track,
    status: playback.playbackStatus,
    devices: playback.outputDevices,
    volume: app.volume,
    levelling: track ? levellingFor(track) : null,
    exclusiveSetting: app.exclusive,
    crossfeedSetting: app.crossfeedMode,
    videoMode: playback.videoMode,
  };
}

class StatusView {
  badge = $derived(statusBadge(inputs(), translate));
  path = $derived(signalPath(inputs(), translate, translatePlural));
}

export const statusView = new StatusView();
