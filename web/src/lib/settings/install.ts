// Installs the settings panel: the menu item and shortcut open it, the synced
// folders' events and list go through it, and its dialog is drawn over the frame.

import { provideComponents, provideFeatures } from '../features';
import { openSettings, settingsCtl } from './store.svelte';
import SettingsDialogLoader from '../../settings/SettingsDialogLoader.svelte';

provideFeatures({
  openSettings,
  applyWatchSync: (sync) => settingsCtl.applyWatchSync(sync),
  loadWatchFolders: () => settingsCtl.loadWatchFolders(),
});

provideComponents({ overlays: [SettingsDialogLoader] });
