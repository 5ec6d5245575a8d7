// The status badge and the signal path: what the polled playback status, the
// current track and the page's own settings say about whether the file's
// signal reaches the device unchanged. Pure derivations; the badge and the
// popover only draw them.

import { dbText, levelChip, levellingExplanation, type LevellingResult } from './levelling';
import type { OutputDevice, PlaybackStatus } from '../library/types';

type Translate = (key: string, values?: Record<string, unknown>) => string;
type TranslatePlural = (key: string, n: number, values?: Record<string, unknown>) => string;

export interface Chip {
  text: string;
  title: string;
  warning?: boolean;
}

export type MatchState = 'is-matched' | 'is-mismatched' | 'is-unknown';

export interface StatusTrack {
  path: string;
  sampleRate: number;
  bitDepth: number;
  channels: number;
}

export interface StatusInputs {
  track: StatusTrack | null;
  status: PlaybackStatus | null;
  devices: readonly OutputDevice[];
  volume: number;
  levelling: LevellingResult | null;
  exclusiveSetting: boolean;
  crossfeedSetting: 'off' | 'mild' | 'medium' | 'strong';
  videoMode: boolean;
}

export interface StatusBadge {
  state: MatchState | 'video';
  text: string;
  textTitle: string | null;
  dsdCarrier: string | null;
  label: string;
  srMismatchTitle: string | null;
  renderMode: Chip | null;
  ec3CoreOnly: Chip | null;
  systemRender: Chip | null;
  coreOnlyGuidance: boolean;
  airplay: Chip | null;
  airplayDownmix: string | null;
  exclusiveText: string | null;
  locked: boolean;
  exclusiveDenied: boolean;
  exclusiveWaiting: boolean;
  eq: Chip | null;
  crossfeed: Chip | null;
  level: Chip | null;
  systemVolume: Chip | null;
  dropouts: Chip | null;
}

const DSD_BASE = 44100;

function pos(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0;
}

/** "96kHz", "44.1kHz", "DSD64"; "?kHz" without a rate. */
export function khzText(rate: number): string {
  if (!(rate > 0)) return '?kHz';
  for (const n of [64, 128, 256]) if (rate === n * DSD_BASE) return `DSD${n}`;
  const k = rate / 1000;
  return `${Number.isInteger(k) ? k.toFixed(0) : k.toFixed(1)}kHz`;
}

/** The rate text, then " · 24bit" when a bit depth is known (the device's first). */
export function rateText(rate: number, fileDepth: number | null, deviceDepth: number | null): string {
  const base = khzText(rate);
  if (base.startsWith('DSD')) return base;
  const depth = pos(deviceDepth) || pos(fileDepth);
  return depth > 0 ? `${base} · ${depth}bit` : base;
}

type DopFacts = Pick<PlaybackStatus, 'isDsd' | 'dopCarrierHz' | 'deviceSr'>;

/**
 * A DSD file is loaded for DoP, but the device does not run at its carrier
 * rate: DoP is not in use (the device refused it when play was pressed, or a
 * device without DoP was chosen since). A device rate that cannot be read
 * says nothing either way.
 */
export function dopInactive(s: DopFacts | null): boolean {
  if (!s?.isDsd) return false;
  const carrier = pos(s.dopCarrierHz);
  const device = pos(s.deviceSr);
  return carrier > 0 && device > 0 && Math.abs(device - carrier) > 0.5;
}

export function matchState(
  s: (Pick<PlaybackStatus, 'srKnown' | 'srMatched'> & DopFacts) | null,
): { state: MatchState; label: string } {
  if (dopInactive(s)) return { state: 'is-mismatched', label: 'DoP not active' };
  if (s?.isDsd) return { state: 'is-matched', label: 'bit-perfect' };
  if (s?.srKnown && s.srMatched) return { state: 'is-matched', label: 'sample rate matched' };
  if (s?.srKnown) return { state: 'is-mismatched', label: 'resampling' };
  return { state: 'is-unknown', label: 'sample rate unknown' };
}

const MISMATCH_REASONS = ['device-unsupported-rate', 'device-set-failed', 'bitperfect-off', 'external-reclock-unknown'];

function reasonText(code: string | null | undefined, t: Translate): string | null {
  if (!code) return null;
  return MISMATCH_REASONS.includes(code) ? t(`st.srMismatchReason.${code}`) : code;
}

export function mismatchTitle(s: PlaybackStatus | null, t: Translate): string | null {
  if (!s || matchState(s).state !== 'is-mismatched') return null;
  if (dopInactive(s)) return t('st.dopInactiveTitle');
  const reason = reasonText(s.srMismatchReason, t);
  return reason ? t('st.srMismatchTitle', { reason }) : null;
}

function renderModeChip(s: PlaybackStatus, coreOnly: boolean, t: Translate): Chip | null {
  const allSent = t('status.allChannelsSent');
  const sub = (title: string) => (coreOnly ? title.split(allSent).join(t('status.coreOnlyReplacement')) : title);
  switch (s.renderMode) {
    case 1:
      if (s.headTracking === 0) return { text: 'spatial · fixed', title: sub(t('status.spatialFixedTitle', { allSent })) };
      if (s.headTracking === 1) return { text: 'spatial', title: sub(t('status.spatialHtTitle', { allSent })) };
      return { text: 'spatial', title: sub(t('status.spatialPlainTitle', { allSent })) };
    case 2:
      return { text: 'binaural', title: t('status.binauralTitle') };
    case 3:
      return { text: 'downmix', title: t('status.downmixTitle') };
    default:
      return null;
  }
}

function ec3CoreOnlyApplies(s: PlaybackStatus): boolean {
  return s.fileFormatId === 'ec-3' && !(s.renderPath === 'system' && pos(s.actualChannels) > 6);
}

function systemRenderChip(s: PlaybackStatus, t: Translate): Chip | null {
  if (s.renderPath !== 'system') return null;
  const n = s.actualChannels;
  if (n === 12 || n === 16) return { text: t('warn.surroundUnfolded'), title: t('warn.surroundUnfoldedTitle') };
  if (n === 6) return { text: t('status.surroundNotUnfolded'), title: t('warn.coreOnlyTitle'), warning: true };
  return null;
}

export function isAirplayRoute(devices: readonly OutputDevice[], uid: string | null | undefined): boolean {
  const d = uid ? devices.find((x) => x.uid === uid) : devices.find((x) => x.isDefault);
  return d?.transport === 'airplay';
}

function airplayChip(s: PlaybackStatus, t: Translate): Chip {
  const rate = pos(s.deviceSr);
  let sr: string;
  if (rate > 0) {
    const k = rate / 1000;
    sr = `${Math.abs(k - Math.round(k)) < 1e-6 ? Math.round(k).toFixed(0) : k.toFixed(1)} kHz`;
  } else sr = t('status.airplaySrFixed');
  const n = pos(s.actualChannels);
  const ch = n > 0 ? `${n} ${t('status.airplayChUnit')}` : t('status.airplayChFixed');
  return { text: `airplay · ${sr} · ${ch}`, title: t('status.airplayBadgeTitle', { sr, ch }) };
}

function exclusiveState(s: PlaybackStatus | null, setting: boolean) {
  if (!setting) return { text: null, locked: false, denied: false, waiting: false };
  if (s?.hogAcquired) return { text: 'Exclusive · Locked', locked: true, denied: false, waiting: false };
  const reason = s?.hogDeniedReason ?? null;
  const text =
    reason === 'unsupported'
      ? 'Exclusive · Unavailable on this device'
      : reason === 'occupied'
        ? 'Exclusive · In use by another app'
        : reason === 'lost'
          ? 'Exclusive · Lost to another app'
          : 'Exclusive · Waiting';
  return { text, locked: false, denied: reason !== null, waiting: reason === null };
}

const CROSSFEED_NAMES = ['', 'playback.crossfeedMild', 'playback.crossfeedMedium', 'playback.crossfeedStrong'];

function crossfeedChip(s: PlaybackStatus, track: StatusTrack, t: Translate): Chip | null {
  const mode = s.crossfeedMode;
  if (!(mode >= 1 && mode <= 3) || s.renderMode !== 0 || s.renderPath !== 'engine' || s.isDsd) return null;
  if (track.channels !== 2) return null;
  const actual = s.actualChannels;
  if (actual !== null && actual !== undefined && actual !== 2) return null;
  return { text: t('st.crossfeedChip', { mode: t(CROSSFEED_NAMES[mode]) }), title: t('st.crossfeedChipTitle') };
}

function eqChip(s: PlaybackStatus, t: Translate): Chip | null {
  if (!s.eqActive) return null;
  const name = s.eqProfileName;
  return { text: name ? `EQ · ${name}` : 'EQ', title: name ? t('status.eqTitle', { name }) : 'EQ' };
}

function systemVolumeChip(s: PlaybackStatus, t: Translate): Chip | null {
  const v = s.deviceVolume;
  if (typeof v !== 'number' || !Number.isFinite(v) || v >= 0.999) return null;
  return { text: `System volume ${Math.round(v * 100)}%`, title: t('st.systemVolumeTitle') };
}

/** The rate a badge reads: the status's file rate, else the track's. */
function sourceRate(status: PlaybackStatus | null, track: StatusTrack): number {
  return pos(status?.fileSr) || pos(track.sampleRate);
}

export function statusBadge(i: StatusInputs, t: Translate): StatusBadge | null {
  const track = i.track;
  if (!track) return null;
  const empty: StatusBadge = {
    state: 'video',
    text: t('info.videoPlayback'),
    textTitle: null,
    dsdCarrier: null,
    label: 'VIDEO',
    srMismatchTitle: null,
    renderMode: null,
    ec3CoreOnly: null,
    systemRender: null,
    coreOnlyGuidance: false,
    airplay: null,
    airplayDownmix: null,
    exclusiveText: null,
    locked: false,
    exclusiveDenied: false,
    exclusiveWaiting: false,
    eq: null,
    crossfeed: null,
    level: null,
    systemVolume: null,
    dropouts: null,
  };
  if (i.videoMode) return empty;
  const s = i.status;
  const rate = sourceRate(s, track);
  const deviceDepth = pos(s?.deviceBitDepth) || null;
  let text = '';
  if (s?.isDsd && s.dsdLabel) text = s.dsdLabel;
  else if (rate > 0) text = rateText(rate, track.bitDepth, deviceDepth);
  const fromFile = deviceDepth === null && rate > 0 && track.bitDepth > 0;
  const m = matchState(s);
  const ex = exclusiveState(s, i.exclusiveSetting);
  const badge: StatusBadge = {
    ...empty,
    state: m.state,
    text,
    textTitle: fromFile ? t('info.bitDepthFromFile') : null,
    label: m.label,
    srMismatchTitle: mismatchTitle(s, t),
    exclusiveText: ex.text,
    locked: ex.locked,
    exclusiveDenied: ex.denied,
    exclusiveWaiting: ex.waiting,
    level: levelChip(i.levelling, t),
  };
  if (!s) return badge;
  const carrier = pos(s.dopCarrierHz);
  if (s.isDsd && carrier > 0 && !dopInactive(s)) {
    const k = carrier / 1000;
    badge.dsdCarrier = `DoP ${Number.isInteger(k) ? k.toFixed(0) : k.toFixed(1)}kHz`;
  }
  const coreOnly = ec3CoreOnlyApplies(s);
  badge.renderMode = renderModeChip(s, coreOnly, t);
  badge.systemRender = systemRenderChip(s, t);
  badge.coreOnlyGuidance = s.renderPath === 'system' && s.actualChannels === 6;
  if (coreOnly && !badge.systemRender) badge.ec3CoreOnly = { text: t('status.surroundNotUnfolded'), title: t('status.ec3CoreOnlyTitle') };
  if (isAirplayRoute(i.devices, s.selectedOutputUid)) {
    badge.airplay = airplayChip(s, t);
    if (track.channels > 2) badge.airplayDownmix = t('status.airplayDownmixNotice', { n: track.channels });
  }
  badge.eq = eqChip(s, t);
  badge.crossfeed = crossfeedChip(s, track, t);
  badge.systemVolume = systemVolumeChip(s, t);
  if (s.underruns > 0) badge.dropouts = { text: `dropouts ${s.underruns}`, title: t('st.dropoutsTitle') };
  return badge;
}

/** The badge element's classes. */
export function badgeClasses(b: StatusBadge): string[] {
  const out: string[] = [b.state];
  if (b.locked) out.push('bp-evidence-lock');
  if (b.exclusiveDenied) out.push('bp-evidence-denied');
  if (b.state === 'is-unknown' || b.exclusiveWaiting) out.push('bp-evidence-unverified');
  return out;
}

// ---------------------------------------------------------------------------
// Signal path

export type StageKey = 'source' | 'decode' | 'render' | 'eq' | 'crossfeed' | 'levelling' | 'volume' | 'output';
export type StageState = 'unchanged' | 'changed' | 'unknown';

export interface Stage {
  key: StageKey;
  state: StageState;
  title: string;
  detail: string;
}

export interface SignalPath {
  stages: Stage[];
  verdict: StageState;
  summary: string;
}

function extension(path: string): string | null {
  const name = path.slice(path.lastIndexOf('/') + 1);
  const dot = name.lastIndexOf('.');
  if (dot <= 0) return null;
  const ext = name.slice(dot + 1);
  return ext.length >= 1 && ext.length <= 5 ? ext.toUpperCase() : null;
}

export function signalPath(i: StatusInputs, t: Translate, _tp?: TranslatePlural): SignalPath {
  const track = i.track;
  if (!track) return { stages: [], verdict: 'unknown', summary: t('signalPath.noPlayback') };
  const s = i.status;
  const dsd = s?.isDsd === true;
  const rate = sourceRate(s, track);
  const stage = (key: StageKey, state: StageState, detail: string): Stage => ({
    key,
    state,
    title: t(`signalPath.stage.${key}`),
    detail,
  });
  const stages: Stage[] = [];

  // source
  const parts: string[] = [];
  const ext = extension(track.path);
  if (ext) parts.push(ext);
  parts.push(dsd ? (s?.dsdLabel ?? 'DSD') : rateText(rate, track.bitDepth, null));
  if (track.channels > 0) parts.push(`${track.channels}ch`);
  const sourceKnown = (dsd && !!s?.dsdLabel) || rate > 0;
  stages.push(stage('source', sourceKnown ? 'unchanged' : 'unknown', sourceKnown ? parts.join(' · ') : t('signalPath.source.unknown')));

  // decode
  const path = s?.renderPath;
  if (path === 'dop') stages.push(stage('decode', 'unchanged', t('signalPath.decode.dop')));
  else if (path === 'engine') stages.push(stage('decode', 'unchanged', t('signalPath.decode.engine')));
  else if (path === 'system') stages.push(stage('decode', 'changed', t('signalPath.decode.system')));
  else stages.push(stage('decode', 'unknown', t('signalPath.decode.unknown')));

  // render
  if (!dsd && !i.videoMode) {
    const coreOnly = s ? ec3CoreOnlyApplies(s) : false;
    if (s && path === 'system') stages.push(stage('render', 'changed', systemRenderChip(s, t)?.text ?? t('signalPath.decode.system')));
    else if (s?.renderMode === 0) stages.push(stage('render', 'unchanged', t('signalPath.render.direct')));
    else if (s && (s.renderMode === 1 || s.renderMode === 2 || s.renderMode === 3))
      stages.push(stage('render', 'changed', renderModeChip(s, coreOnly, t)?.text ?? ''));
    else stages.push(stage('render', 'unknown', t('signalPath.render.unknown')));
  }

  // eq
  if (s?.eqActive)
    stages.push(stage('eq', 'changed', s.eqProfileName ? t('signalPath.eq.on', { name: s.eqProfileName }) : t('signalPath.eq.onNoName')));
  else stages.push(stage('eq', 'unchanged', t('signalPath.eq.off')));

  // crossfeed
  const xf = s ? crossfeedChip(s, track, t) : null;
  if (xf) stages.push(stage('crossfeed', 'changed', t('signalPath.crossfeed.on', { mode: t(CROSSFEED_NAMES[s!.crossfeedMode]) })));
  else if (i.crossfeedSetting !== 'off') stages.push(stage('crossfeed', 'unchanged', t('signalPath.crossfeed.notEngaged')));
  else stages.push(stage('crossfeed', 'unchanged', t('signalPath.crossfeed.off')));

  // levelling
  const lv = i.levelling;
  if (!lv || lv.reason === 'off') stages.push(stage('levelling', 'unchanged', t('signalPath.levelling.off')));
  else if (lv.reason === 'not-applicable') stages.push(stage('levelling', 'unchanged', t('signalPath.levelling.notApplicable')));
  else if (lv.reason === 'no-tag') stages.push(stage('levelling', 'unchanged', t('signalPath.levelling.noTag')));
  else stages.push(stage('levelling', lv.appliedDb !== null ? 'changed' : 'unchanged', levellingExplanation(lv, t)));

  // volume
  const vol = i.volume;
  if (dsd) stages.push(stage('volume', 'unchanged', t('signalPath.volume.dac')));
  else if (!Number.isFinite(vol) || vol >= 99.95) stages.push(stage('volume', 'unchanged', t('signalPath.volume.unity')));
  else if (vol <= 0) stages.push(stage('volume', 'changed', t('signalPath.volume.muted')));
  else stages.push(stage('volume', 'changed', t('signalPath.volume.attenuated', { value: dbText(20 * Math.log10(vol / 100)) })));

  // output
  const out: string[] = [];
  const uid = s?.selectedOutputUid ?? null;
  const device = uid ? i.devices.find((d) => d.uid === uid) : i.devices.find((d) => d.isDefault);
  const deviceKnown = device !== undefined;
  if (device) out.push(device.name.trim() || t('signalPath.output.systemDefault'));
  else if (uid) out.push(t('signalPath.output.unknownDevice'));
  else out.push(t('signalPath.output.systemDefault'));
  const deviceSr = pos(s?.deviceSr);
  out.push(deviceSr > 0 ? rateText(deviceSr, null, pos(s?.deviceBitDepth) || null) : t('signalPath.output.srUnknown'));
  const m = matchState(s);
  const dopIdle = dopInactive(s);
  if (dopIdle) out.push(t('signalPath.output.dopInactive'));
  else if (!dsd) {
    if (m.state === 'is-mismatched') {
      const reason = reasonText(s?.srMismatchReason, t);
      out.push(reason ? t('signalPath.output.mismatched', { reason }) : t('signalPath.output.mismatchedShort'));
    } else if (m.state === 'is-unknown') out.push(t('signalPath.output.srUnknown'));
    else out.push(t('signalPath.output.aligned'));
  }
  if (!i.exclusiveSetting) out.push(t('signalPath.output.exclusiveOff'));
  else if (s?.hogAcquired) out.push(t('signalPath.output.exclusiveLocked'));
  else {
    const r = s?.hogDeniedReason;
    out.push(
      t(
        r === 'unsupported'
          ? 'signalPath.output.exclusiveUnsupported'
          : r === 'occupied'
            ? 'signalPath.output.exclusiveOccupied'
            : r === 'lost'
              ? 'signalPath.output.exclusiveLost'
              : 'signalPath.output.exclusiveWaiting',
      ),
    );
  }
  const dv = s?.deviceVolume;
  const lowSystemVolume = typeof dv === 'number' && Number.isFinite(dv) && dv < 0.999;
  if (lowSystemVolume) out.push(t('signalPath.output.systemVolume', { value: `${Math.round(dv * 100)}%` }));
  if (s && isAirplayRoute(i.devices, s.selectedOutputUid)) out.push(airplayChip(s, t).text);
  if (s && s.underruns > 0) out.push(t('signalPath.output.dropouts', { n: s.underruns }));
  const resampling = !dsd && m.state === 'is-mismatched';
  const outState: StageState =
    resampling || lowSystemVolume ? 'changed' : (!dsd && m.state === 'is-unknown') || dopIdle || !deviceKnown ? 'unknown' : 'unchanged';
  stages.push(stage('output', outState, out.join(' · ')));

  const changed = stages.filter((x) => x.state === 'changed');
  if (changed.length)
    return { stages, verdict: 'changed', summary: t('signalPath.verdictChanged', { stages: changed.map((x) => x.title).join(' · ') }) };
  if (stages.some((x) => x.state === 'unknown')) return { stages, verdict: 'unknown', summary: t('signalPath.verdictUnknown') };
  return { stages, verdict: 'unchanged', summary: t(dsd ? 'signalPath.verdictUnchangedDsd' : 'signalPath.verdictUnchanged') };
}
