// The one AI Match dialog of the page and its wiring to the library, the
// settings and the track copies held by playback and the panels.

import { app, notify } from '../state.svelte';
import { invokeCommand } from '../runtime';
import { translate } from '../i18n/index.svelte';
import { libraryCtl } from '../library/actions';
import { closeTrackMenu, patchTrack } from '../nowplaying/actions';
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

export const identifyDialog = new IdentifyDialog(identify, {
  invoke,
  translate,
  notify,
  onlineLookups: () => app.onlineLookups,
  enableUpload,
  applied: patchTrack,
  refreshLibrary: () => libraryCtl.refreshLibrary(),
  closeTrackMenu: () => void closeTrackMenu(),
  copyText: (text) => navigator.clipboard.writeText(text),
});
