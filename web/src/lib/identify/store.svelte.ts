// The one AI Match dialog of the page and its wiring to the library, the
// settings and the track copies held by playback and the panels.

import { app, notify } from '../state.svelte';
import { invokeCommand } from '../runtime';
import { translate } from '../i18n/index.svelte';
import { libraryCtl } from '../library/actions';
import { closeTrackMenu, patchTrack } from '../nowplaying/actions';
import { playlists } from '../playlists/store.svelte';
import type { TrackRow } from '../library/types';
import { IdentifyDialog, emptyIdentifyState, type Invoke } from './dialog';

export const identify = $state(emptyIdentifyState());

const invoke = invokeCommand as unknown as Invoke;

/** The settings' fingerprint-upload setter: shown at once, restored when the back end refuses. */
async function enableUpload(): Promise<boolean> {
  const before = app.uploadFingerprints;
  app.uploadFingerprints = true;
  try {
    await invoke('metadata_set_upload_pref', { enabled: true });
    return true;
  } catch (e) {
    app.uploadFingerprints = before;
    notify(translate('err.identifyToggle', { error: typeof e === 'string' ? e : String(e) }));
    return false;
  }
}

/** The applied fields reach every copy of the track, the add-songs list of a playlist included. */
function applied(id: number, patch: Partial<TrackRow>): void {
  patchTrack(id, patch);
  if (playlists.addSongsTracks.some((r) => r.id === id)) {
    playlists.addSongsTracks = playlists.addSongsTracks.map((r) => (r.id === id ? { ...r, ...patch } : r));
  }
}

export const identifyDialog = new IdentifyDialog(identify, {
  invoke,
  translate,
  notify,
  onlineLookups: () => app.onlineLookups,
  enableUpload,
  applied,
  refreshLibrary: () => libraryCtl.refreshLibrary(),
  closeTrackMenu: () => void closeTrackMenu(),
  copyText: (text) => navigator.clipboard.writeText(text),
});
