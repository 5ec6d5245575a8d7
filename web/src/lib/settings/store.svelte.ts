// The settings panel's state and its controller as the page uses them. The
// values other features also read (engine preferences, multichannel, EQ, the
// privacy toggles, the synced folders) stay in the root state; the panel's
// own working values live here.

import { app, noticeChannels, notices, notify, refreshWarning } from '../state.svelte';
import { features } from '../features';
import { hasBridge, invokeCommand } from '../runtime';
import { browserStore, writeSetting } from '../storage';
import { loadedTables, translate, translatePlural } from '../i18n/index.svelte';
import { lookup } from '../i18n/core';
import { openDialog } from '../platform';
import { DONATION_URL } from '../identity';
import { library } from '../library/store.svelte';
import { libraryCtl, playbackCtl } from '../library/actions';
import { SettingsController, playbackPathNow, type SectionName, type SettingsState } from './model';
import type { AutoeqCatalog, CatalogReply, EqProfile, OpraCatalog } from './eq';

class SettingsStore implements SettingsState {
  get open() {
    return app.settingsOpen;
  }
  set open(v: boolean) {
    app.settingsOpen = v;
  }
  section: SectionName = $state('interface');
  get bitPerfect() {
    return app.bitPerfect;
  }
  set bitPerfect(v) {
    app.bitPerfect = v;
  }
  get exclusive() {
    return app.exclusive;
  }
  set exclusive(v) {
    app.exclusive = v;
  }
  get multichannelOutput() {
    return app.multichannelOutput;
  }
  set multichannelOutput(v) {
    app.multichannelOutput = v;
  }
  get lfeDownmixGain() {
    return app.lfeDownmixGain;
  }
  set lfeDownmixGain(v) {
    app.lfeDownmixGain = v;
  }
  get headTracking() {
    return app.headTracking;
  }
  set headTracking(v) {
    app.headTracking = v;
  }
  get headTrackerPort() {
    return app.headTrackerPort;
  }
  set headTrackerPort(v) {
    app.headTrackerPort = v;
  }
  get crossfeedMode() {
    return app.crossfeedMode;
  }
  set crossfeedMode(v) {
    app.crossfeedMode = v;
  }
  engineSwitchInFlight = $state(false);
  get onlineLookups() {
    return app.onlineLookups;
  }
  set onlineLookups(v) {
    app.onlineLookups = v;
  }
  get uploadFingerprints() {
    return app.uploadFingerprints;
  }
  set uploadFingerprints(v) {
    app.uploadFingerprints = v;
  }
  clientKey = $state('');
  clientKeySaving = $state(false);
  get watchFolders() {
    return app.watchFolders;
  }
  set watchFolders(v) {
    app.watchFolders = v;
  }
  watchAdding = $state(false);
  get eqEnabled() {
    return app.eqEnabled;
  }
  set eqEnabled(v) {
    app.eqEnabled = v;
  }
  get activeProfileId() {
    return app.eqProfileId;
  }
  set activeProfileId(v) {
    app.eqProfileId = v;
  }
  autoeqReply: CatalogReply<AutoeqCatalog> | null = $state.raw(null);
  autoeqDownloading = $state(false);
  opraReply: CatalogReply<OpraCatalog> | null = $state.raw(null);
  opraDownloading = $state(false);
  searchQuery = $state('');
  previewProfile: EqProfile | null = $state.raw(null);
  eqBusy = $state(false);
}

export const settings = new SettingsStore();

// A banner on the page was written in a language the page has shown, whose
// table is loaded.
const bannerPrefixes = () =>
  loadedTables()
    .map((table) => lookup(table, 'msg.syncBannerPrefix'))
    .filter((p): p is string => typeof p === 'string');

export const settingsCtl = new SettingsController(settings, {
  invoke: invokeCommand,
  notify,
  translate,
  translatePlural,
  storeEngine: (kind, enabled) => writeSetting(browserStore(), kind === 'bitperfect' ? 'bitPerfect' : 'exclusive', enabled),
  pollStatus: () => features.refreshPlaybackStatus(),
  playbackPath: () => playbackPathNow(app.isPlaying, app.currentTrack !== null, app.videoMode),
  stopPlayback: () => playbackCtl.stopActivePlayback(),
  pauseVideo: () => playbackCtl.pauseActiveVideo(),
  pickFolder: async () => {
    const v = await openDialog({ directory: true, multiple: false });
    return typeof v === 'string' ? v : null;
  },
  refreshLibrary: () => libraryCtl.refreshLibrary(),
  refreshWarning,
  bannerPrefixes,
  donationUrl: DONATION_URL,
  closed: () => notices.settingsClosed(),
});

/** Opens the settings panel (the menu item, the shortcut and the bar's button all come here). */
export function openSettings(): void {
  // Without a back end (a static preview) the panel opens on its defaults and asks nothing.
  if (hasBridge) settingsCtl.openSettings();
  else settings.open = true;
}

export { library, noticeChannels };
