// The settings panel's operations: opening and sections, the plain setters
// with their rollback, the engine switches with their single in-flight flag,
// the privacy toggles and the client key, the synced folders and their sync
// notices, and the headphone equaliser (catalogs, preview, apply). The state
// is passed in, so the rules can be tested against a fake back end.

import type { NoticeOptions } from '../notices';
import type { InvokeCommand } from '../runtime';
import type { CrossfeedMode, LfeGain, MultichannelOutput, WatchFolderRow } from '../state.svelte';
import type { WatchSync } from '../features';
import { backendText } from '../i18n/backendTexts';
import {
  autoeqReplyFrom,
  eqParamsJson,
  failedReply,
  isOpraId,
  opraReplyFrom,
  profileFrom,
  type AutoeqCatalog,
  type CatalogReply,
  type EqProfile,
  type OpraCatalog,
} from './eq';

export const SECTIONS = ['interface', 'playback', 'library', 'autoeq'] as const;
export type SectionName = (typeof SECTIONS)[number];

export type PlaybackPath = 'idle' | 'video' | 'audio-engine';
export type EngineKind = 'bitperfect' | 'exclusive';

export type EngineResult =
  | { status: 'applied' | 'stopped-then-applied' | 'paused-video-then-applied' }
  | { status: 'reverted'; reason: 'stop-failed' | 'video-pause-failed' | 'preference-failed' }
  | { status: 'busy' };

export interface SettingsState {
  open: boolean;
  section: SectionName;
  bitPerfect: boolean;
  exclusive: boolean;
  multichannelOutput: MultichannelOutput;
  lfeDownmixGain: LfeGain;
  headTracking: boolean;
  /** The desktop head tracker's UDP port; null: no tracker. */
  headTrackerPort: number | null;
  crossfeedMode: CrossfeedMode;
  engineSwitchInFlight: boolean;
  onlineLookups: boolean;
  uploadFingerprints: boolean;
  clientKey: string;
  clientKeySaving: boolean;
  watchFolders: WatchFolderRow[];
  watchAdding: boolean;
  eqEnabled: boolean;
  activeProfileId: string | null;
  autoeqReply: CatalogReply<AutoeqCatalog> | null;
  autoeqDownloading: boolean;
  opraReply: CatalogReply<OpraCatalog> | null;
  opraDownloading: boolean;
  searchQuery: string;
  previewProfile: EqProfile | null;
  eqBusy: boolean;
}

export interface SettingsDeps {
  invoke: InvokeCommand;
  notify(text: string, options?: NoticeOptions): void;
  translate(key: string, values?: Record<string, unknown>): string;
  translatePlural(key: string, n: number, values?: Record<string, unknown>): string;
  /** Writes the stored engine preference ("kavro-player-bitperfect" / "-exclusive"). */
  storeEngine(kind: EngineKind, enabled: boolean): void;
  pollStatus(): Promise<void> | void;
  playbackPath(): PlaybackPath;
  stopPlayback(): Promise<boolean>;
  pauseVideo(): Promise<boolean>;
  pickFolder(): Promise<string | null>;
  refreshLibrary(): Promise<unknown> | void;
  /** Replaces the visible warning's text when `test` accepts it. */
  refreshWarning(text: string, test: (current: string) => boolean): boolean;
  /** The sync-banner prefix in every language of the page. */
  bannerPrefixes(): string[];
  donationUrl: string;
  /** Told when the panel closes, so that the notices that waited are shown. */
  closed(): void;
}

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}

export class SettingsController {
  constructor(
    private readonly s: SettingsState,
    private readonly d: SettingsDeps,
  ) {}

  private t(key: string, values?: Record<string, unknown>): string {
    return this.d.translate(key, values);
  }

  /** A command's error text, in the listener's language when the back end worded it in its own. */
  private errorOf(e: unknown): string {
    return backendText(errorText(e), this.d.translate);
  }

  // -------------------------------------------------------------------------
  // Dialog

  openSettings(): void {
    this.s.open = true;
    void this.loadClientKey();
    void this.loadCatalogs();
  }

  closeSettings(): void {
    if (!this.s.open) return;
    this.s.open = false;
    this.d.closed();
  }

  showSection(name: SectionName): void {
    this.s.section = name;
  }

  // -------------------------------------------------------------------------
  // Plain setters

  private async plainSet<K extends 'multichannelOutput' | 'lfeDownmixGain' | 'crossfeedMode'>(
    field: K,
    value: SettingsState[K],
    cmd: 'player_set_multich_out' | 'player_set_lfe_downmix_gain' | 'player_set_crossfeed_mode',
    args: Record<string, unknown>,
    failKey: string,
  ): Promise<void> {
    if (this.s[field] === value) return;
    const old = this.s[field];
    this.s[field] = value;
    try {
      await this.d.invoke(cmd, args as never);
    } catch (e) {
      this.s[field] = old;
      this.d.notify(this.t(failKey, { error: this.errorOf(e) }));
      return;
    }
    await this.d.pollStatus();
  }

  setMultichannelOutput(mode: MultichannelOutput): Promise<void> {
    return this.plainSet('multichannelOutput', mode, 'player_set_multich_out', { mode }, 'st.multichSwitchFailed');
  }

  setLfeGain(value: LfeGain): Promise<void> {
    return this.plainSet('lfeDownmixGain', value, 'player_set_lfe_downmix_gain', { value }, 'st.lfeSwitchFailed');
  }

  setCrossfeedMode(value: CrossfeedMode): Promise<void> {
    return this.plainSet('crossfeedMode', value, 'player_set_crossfeed_mode', { value }, 'st.crossfeedSwitchFailed');
  }

  async setHeadTracking(enabled: boolean): Promise<void> {
    if (this.s.headTracking === enabled) return;
    const old = this.s.headTracking;
    this.s.headTracking = enabled;
    let reply: unknown;
    try {
      reply = await this.d.invoke('player_set_spatial_head_tracking', { enabled });
    } catch (e) {
      this.s.headTracking = old;
      this.d.notify(this.t('st.htSwitchFailed', { error: errorText(e) }));
      return;
    }
    if (typeof reply === 'string' && reply.length > 0) {
      this.d.notify(this.t('st.htSavedNotApplied', { warn: reply }));
    }
    await this.d.pollStatus();
  }

  /**
   * The head tracker's port from the settings field: empty for no tracker,
   * else a whole number from 1 to 65535. Applied at once by the back end;
   * false (the field shows the old value again) when it was not taken.
   */
  async setHeadTrackerPort(text: string): Promise<boolean> {
    const trimmed = text.trim();
    let port: number | null = null;
    if (trimmed !== '') {
      port = /^\d{1,5}$/.test(trimmed) ? Number(trimmed) : NaN;
      if (!Number.isInteger(port) || port < 1 || port > 65535) {
        this.d.notify(this.t('st.htPortInvalid'));
        return false;
      }
    }
    if (port === this.s.headTrackerPort) return true;
    try {
      await this.d.invoke('player_set_head_tracker_port', port === null ? {} : { port });
    } catch (e) {
      this.d.notify(this.t('st.htPortFailed', { error: errorText(e) }));
      return false;
    }
    this.s.headTrackerPort = port;
    await this.d.pollStatus();
    return true;
  }

  // -------------------------------------------------------------------------
  // Engine switches

  private setEngine(kind: EngineKind, enabled: boolean): void {
    if (kind === 'bitperfect') this.s.bitPerfect = enabled;
    else this.s.exclusive = enabled;
    this.d.storeEngine(kind, enabled);
  }

  async switchEngineSetting(kind: EngineKind, enabled: boolean): Promise<EngineResult> {
    if (this.s.engineSwitchInFlight) {
      this.d.notify(this.t('st.enginePrefInFlight'));
      return { status: 'busy' };
    }
    this.s.engineSwitchInFlight = true;
    try {
      const result = await this.runEngineSwitch(kind, enabled);
      if (result.status !== 'reverted') await this.d.pollStatus();
      return result;
    } finally {
      this.s.engineSwitchInFlight = false;
    }
  }

  private async runEngineSwitch(kind: EngineKind, enabled: boolean): Promise<EngineResult> {
    const label = kind === 'bitperfect' ? 'Auto Sample Rate' : 'Exclusive';
    const previous = kind === 'bitperfect' ? this.s.bitPerfect : this.s.exclusive;
    const path = this.d.playbackPath();
    this.setEngine(kind, enabled);

    if (path === 'audio-engine' && !(await this.d.stopPlayback())) {
      this.setEngine(kind, previous);
      this.d.notify(this.t('msg.stopFailed'));
      return { status: 'reverted', reason: 'stop-failed' };
    }
    if (path === 'video' && !(await this.d.pauseVideo())) {
      this.setEngine(kind, previous);
      this.d.notify(this.t('msg.pauseVideoFailed'));
      return { status: 'reverted', reason: 'video-pause-failed' };
    }

    let applied = true;
    try {
      await this.d.invoke(kind === 'bitperfect' ? 'player_set_bitperfect' : 'player_set_exclusive', { enabled });
    } catch (e) {
      applied = false;
      this.d.notify(this.t(kind === 'bitperfect' ? 'err.autoSrToggle' : 'err.exclusiveToggle', { error: errorText(e) }));
    }

    if (!applied) {
      this.setEngine(kind, previous);
      const key =
        path === 'audio-engine'
          ? 'msg.stoppedButToggleFailed'
          : path === 'video'
            ? 'msg.pausedButToggleFailed'
            : 'msg.toggleFailedReverted';
      this.d.notify(this.t(key, { label }));
      return { status: 'reverted', reason: 'preference-failed' };
    }
    if (path === 'audio-engine') {
      this.d.notify(this.t('msg.stoppedApplied', { label }));
      return { status: 'stopped-then-applied' };
    }
    if (path === 'video') {
      this.d.notify(this.t('msg.pausedApplied', { label }));
      return { status: 'paused-video-then-applied' };
    }
    return { status: 'applied' };
  }

  // -------------------------------------------------------------------------
  // Library & identity

  private async toggle(
    field: 'onlineLookups' | 'uploadFingerprints' | 'eqEnabled',
    enabled: boolean,
    cmd: 'prefs_set_online_lookups' | 'metadata_set_upload_pref' | 'eq_set_enabled',
    failKey: string,
  ): Promise<boolean> {
    const old = this.s[field];
    this.s[field] = enabled;
    try {
      await this.d.invoke(cmd, { enabled });
      return true;
    } catch (e) {
      this.s[field] = old;
      this.d.notify(this.t(failKey, { error: this.errorOf(e) }));
      return false;
    }
  }

  async setOnlineLookups(enabled: boolean): Promise<void> {
    await this.toggle('onlineLookups', enabled, 'prefs_set_online_lookups', 'err.lookupsToggle');
  }

  async setUploadFingerprints(enabled: boolean): Promise<void> {
    await this.toggle('uploadFingerprints', enabled, 'metadata_set_upload_pref', 'err.identifyToggle');
  }

  async loadClientKey(): Promise<void> {
    try {
      const key = await this.d.invoke<string | null>('metadata_get_client_key');
      this.s.clientKey = typeof key === 'string' ? key : '';
    } catch {
      /* the field keeps what it shows */
    }
  }

  async saveClientKey(): Promise<void> {
    if (this.s.clientKeySaving) return;
    const key = this.s.clientKey.trim();
    this.s.clientKeySaving = true;
    try {
      await this.d.invoke('metadata_set_client_key', { key });
      this.s.clientKey = key;
      this.d.notify(this.t(key ? 'st.acoustidKeySaved' : 'st.acoustidKeyCleared'));
    } catch (e) {
      this.d.notify(this.t('st.acoustidKeySaveFailed', { error: errorText(e) }));
    } finally {
      this.s.clientKeySaving = false;
    }
  }

  async loadWatchFolders(): Promise<WatchFolderRow[] | void> {
    try {
      const rows = await this.d.invoke<WatchFolderRow[]>('watch_folder_list');
      this.s.watchFolders = Array.isArray(rows) ? rows.filter((r) => r && typeof r.path === 'string') : [];
      return this.s.watchFolders;
    } catch (e) {
      this.d.notify(this.t('st.watchListFailed', { error: errorText(e) }));
    }
  }

  async addWatchFolder(): Promise<void> {
    if (this.s.watchAdding) return;
    const path = await this.d.pickFolder();
    if (!path) return;
    this.s.watchAdding = true;
    this.d.notify(this.t('st.watchAdding'));
    try {
      const sync = await this.d.invoke<WatchSync>('watch_folder_add', { path });
      await this.loadWatchFolders();
      if (syncSummary(sync, this.d.translate, this.d.translatePlural) !== null) await this.applyWatchSync(sync);
      else this.d.notify(this.t('st.watchAdded'));
    } catch (e) {
      this.d.notify(this.t('st.watchAddFailed', { error: errorText(e) }));
    } finally {
      this.s.watchAdding = false;
    }
  }

  async removeWatchFolder(path: string): Promise<void> {
    try {
      await this.d.invoke('watch_folder_remove', { path });
    } catch (e) {
      this.d.notify(this.t('st.watchRemoveFailed', { error: errorText(e) }));
      return;
    }
    await this.loadWatchFolders();
    this.d.notify(this.t('st.watchRemoved'));
  }

  async applyWatchSync(sync: WatchSync): Promise<void> {
    const summary = syncSummary(sync, this.d.translate, this.d.translatePlural);
    if (summary === null) return;
    try {
      await this.d.refreshLibrary();
    } catch {
      /* the view reports its own load failure */
    }
    this.d.notify(summary);
    const line = missingLine(sync, this.d.translate, this.d.translatePlural);
    if (count(sync.missing) > 0) {
      this.d.notify(line, { level: 'warn', persistent: true });
      return;
    }
    const prefixes = this.d.bannerPrefixes().filter((p) => p.length > 0);
    this.d.refreshWarning(line, (current) => prefixes.some((p) => current.startsWith(p)));
  }

  // -------------------------------------------------------------------------
  // Headphone EQ

  async setEqEnabled(enabled: boolean): Promise<void> {
    if (await this.toggle('eqEnabled', enabled, 'eq_set_enabled', 'err.eqToggle')) await this.d.pollStatus();
  }

  /** Reads each catalog once per page life unless a download replaced it. */
  async loadCatalogs(): Promise<void> {
    const jobs: Promise<void>[] = [];
    if (!this.s.autoeqReply && !this.s.autoeqDownloading) {
      jobs.push(
        this.d.invoke('autoeq_catalog').then(
          (r) => {
            if (!this.s.autoeqDownloading) this.s.autoeqReply = autoeqReplyFrom(r);
          },
          (e) => {
            if (!this.s.autoeqDownloading) this.s.autoeqReply = failedReply(errorText(e));
          },
        ),
      );
    }
    if (!this.s.opraReply && !this.s.opraDownloading) {
      jobs.push(
        this.d.invoke('opra_catalog').then(
          (r) => {
            if (!this.s.opraDownloading) this.s.opraReply = opraReplyFrom(r);
          },
          (e) => {
            if (!this.s.opraDownloading) this.s.opraReply = failedReply(errorText(e));
          },
        ),
      );
    }
    await Promise.all(jobs);
  }

  async downloadAutoeqCatalog(): Promise<void> {
    if (this.s.autoeqDownloading || this.s.eqBusy) return;
    this.s.autoeqDownloading = true;
    try {
      this.s.autoeqReply = autoeqReplyFrom(await this.d.invoke('autoeq_catalog', { download: true }));
    } catch (e) {
      this.s.autoeqReply = failedReply(errorText(e));
    } finally {
      this.s.autoeqDownloading = false;
    }
  }

  async downloadOpraCatalog(): Promise<void> {
    if (this.s.opraDownloading || this.s.eqBusy) return;
    this.s.opraDownloading = true;
    try {
      this.s.opraReply = opraReplyFrom(await this.d.invoke('opra_catalog', { download: true }));
    } catch (e) {
      this.s.opraReply = failedReply(errorText(e));
    } finally {
      this.s.opraDownloading = false;
    }
  }

  async previewEqProfile(id: string): Promise<void> {
    if (this.s.eqBusy) return;
    this.s.eqBusy = true;
    try {
      const reply = await this.d.invoke(isOpraId(id) ? 'opra_profile' : 'autoeq_profile', { profileId: id });
      const profile = profileFrom(reply);
      if (!profile) throw new Error('the curve could not be read');
      this.s.previewProfile = profile;
    } catch (e) {
      this.d.notify(this.t('st.eqReadFailed', { error: this.errorOf(e) }));
    } finally {
      this.s.eqBusy = false;
    }
  }

  cancelPreview(): void {
    if (!this.s.eqBusy) this.s.previewProfile = null;
  }

  async applyEqProfile(): Promise<void> {
    const profile = this.s.previewProfile;
    if (!profile || this.s.eqBusy) return;
    this.s.eqBusy = true;
    try {
      const r = await this.d.invoke('eq_apply', {
        profileId: profile.id,
        paramsJson: eqParamsJson(profile),
      });
      this.s.activeProfileId = profile.id;
      if (!this.s.eqEnabled) {
        await this.d.invoke('eq_set_enabled', { enabled: true });
        this.s.eqEnabled = true;
      }
      this.s.previewProfile = null;
      this.s.searchQuery = '';
      await this.d.pollStatus();
      const requested = Number(r?.requested) || 0;
      const applied = Number(r?.applied) || 0;
      // With nothing loaded the engine installs nothing yet (the curve is kept
      // for the next track), which is not a curve cut short.
      const reachedEngine = r?.appliedNow === true || applied > 0;
      if (reachedEngine && applied < requested) this.d.notify(this.t('st.eqPartial', { requested, applied }));
    } catch (e) {
      this.d.notify(this.t('st.eqApplyFailed', { error: this.errorOf(e) }));
    } finally {
      this.s.eqBusy = false;
    }
  }

  async openSupportLink(): Promise<void> {
    try {
      await this.d.invoke('open_donation_url', { url: this.d.donationUrl });
    } catch (e) {
      this.d.notify(this.t('st.donationLinkFailed', { error: errorText(e) }));
    }
  }
}

// ---------------------------------------------------------------------------
// Sync notices

const count = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0);

type T = (key: string, values?: Record<string, unknown>) => string;
type TP = (key: string, n: number, values?: Record<string, unknown>) => string;

function totals(sync: WatchSync, t: T, tp: TP): string {
  return t('msg.syncTotals', {
    albums: tp('content.albumsCount', count(sync.albums)),
    tracks: tp('count.tracks', count(sync.tracks)),
  });
}

/** The info line of a sync, or null when the sync changed nothing. */
export function syncSummary(sync: WatchSync | null | undefined, t: T, tp: TP): string | null {
  if (!sync || typeof sync !== 'object') return null;
  if (
    count(sync.imported) + count(sync.updated) + count(sync.relocated) + count(sync.missing) + count(sync.restored) ===
    0
  ) {
    return null;
  }
  const parts: string[] = [];
  const add = (n: unknown, key: string) => {
    if (count(n) > 0) parts.push(t(key, { n: count(n) }));
  };
  add(sync.imported, 'msg.syncImported');
  add(sync.updated, 'msg.syncUpdated');
  add(sync.relocated, 'msg.syncRelocated');
  add(sync.restored, 'msg.syncRestored');
  add(sync.missing, 'msg.syncMissing');
  add(sync.failed, 'msg.syncFailed');
  parts.push(totals(sync, t, tp));
  return t('msg.syncBannerPrefix') + parts.join(' · ');
}

/** The warning line about what is missing now. */
export function missingLine(sync: WatchSync, t: T, tp: TP): string {
  const state =
    count(sync.missingTotal) > 0 ? t('msg.syncMissingTotal', { n: count(sync.missingTotal) }) : t('msg.syncAllBack');
  return `${t('msg.syncBannerPrefix')}${state} · ${totals(sync, t, tp)}`;
}

// ---------------------------------------------------------------------------
// Availability of the multichannel controls

export type MultichannelNotice = null | 'msg.multichSystemPath' | 'msg.multichDsdPath' | 'msg.multichUnknownPath';

export function multichannelAvailability(
  hasTrack: boolean,
  renderPath: string | null | undefined,
): { enabled: boolean; notice: MultichannelNotice } {
  if (!hasTrack || renderPath === 'engine') return { enabled: true, notice: null };
  if (renderPath === 'system') return { enabled: false, notice: 'msg.multichSystemPath' };
  if (renderPath === 'dop') return { enabled: false, notice: 'msg.multichDsdPath' };
  return { enabled: false, notice: 'msg.multichUnknownPath' };
}

export function playbackPathNow(isPlaying: boolean, hasTrack: boolean, videoMode: boolean): PlaybackPath {
  if (!isPlaying || !hasTrack) return 'idle';
  return videoMode ? 'video' : 'audio-engine';
}
