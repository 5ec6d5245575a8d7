// Volume levelling: the engine volume for the user's volume and a track, from
// its ReplayGain tags or else its measured loudness (target −18 LUFS), never
// above 100 % and never into clipping when the peak is known; and the texts
// that explain what was done.

export type LevellingMode = 'off' | 'track' | 'album';
export type LevellingReason = 'off' | 'not-applicable' | 'no-tag' | 'applied' | 'peak-limited' | 'boost-capped';

export interface LevellingResult {
  engineVolume: number;
  reason: LevellingReason;
  source: 'track' | 'album' | 'analysis' | null;
  tagGainDb: number | null;
  appliedDb: number | null;
}

export interface LevellingTrack {
  path: string;
  rgTrackGain?: number | null;
  rgTrackPeak?: number | null;
  rgAlbumGain?: number | null;
  rgAlbumPeak?: number | null;
  loudnessLufs?: number | null;
  loudnessTp?: number | null;
}

export const LOUDNESS_TARGET_LUFS = -18;

function finite(v: unknown): v is number {
  return typeof v === 'number' && Number.isFinite(v);
}

function plain(volume: number, reason: LevellingReason): LevellingResult {
  return { engineVolume: volume, reason, source: null, tagGainDb: null, appliedDb: null };
}

export function levelledVolume(
  volume: number,
  track: LevellingTrack | null,
  mode: LevellingMode,
  facts: { isDsd: boolean; video: boolean },
): LevellingResult {
  if (mode === 'off' || !track) return plain(volume, 'off');
  if (facts.isDsd || facts.video || /\.dsf$/i.test(track.path)) return plain(volume, 'not-applicable');
  const trackTag = finite(track.rgTrackGain) ? { gain: track.rgTrackGain, peak: track.rgTrackPeak, source: 'track' as const } : null;
  const albumTag = finite(track.rgAlbumGain) ? { gain: track.rgAlbumGain, peak: track.rgAlbumPeak, source: 'album' as const } : null;
  const tag = mode === 'album' ? (albumTag ?? trackTag) : (trackTag ?? albumTag);
  let source: LevellingResult['source'];
  let gainDb: number;
  let peak: number | null;
  if (tag) {
    source = tag.source;
    gainDb = tag.gain;
    peak = finite(tag.peak) ? tag.peak : null;
  } else {
    if (!finite(track.loudnessLufs)) return plain(volume, 'no-tag');
    source = 'analysis';
    gainDb = LOUDNESS_TARGET_LUFS - track.loudnessLufs;
    peak = finite(track.loudnessTp) ? 10 ** (track.loudnessTp / 20) : null;
  }
  let factor = 10 ** (gainDb / 20);
  let reason: LevellingReason = 'applied';
  if (peak !== null && peak > 0 && factor * peak > 1) {
    factor = 1 / peak;
    reason = 'peak-limited';
  }
  let v = volume * factor;
  if (v > 100) {
    v = 100;
    reason = 'boost-capped';
  }
  const appliedDb = volume > 0 && v !== volume ? 20 * Math.log10(v / volume) : null;
  return { engineVolume: v, reason, source, tagGainDb: gainDb, appliedDb };
}

/** "+3.5", "−6.0" (with U+2212); "0.0" for a non-finite value. */
export function signedDb(value: number | null): string {
  if (value === null || !Number.isFinite(value)) return '0.0';
  const text = Math.abs(value).toFixed(1);
  // A value that rounds to zero reads as +0.0, never as −0.0.
  return value >= 0 || text === '0.0' ? `+${text}` : `\u2212${text}`;
}

export function dbText(value: number | null): string {
  return `${signedDb(value)} dB`;
}

type Translate = (key: string, values?: Record<string, unknown>) => string;

export function levellingExplanation(r: LevellingResult, t: Translate): string {
  const gainSource =
    r.source === 'analysis'
      ? t('st.levelTitle.analysisSource')
      : t('st.levelTitle.tagSource', { source: t(r.source === 'album' ? 'playback.levellingAlbum' : 'playback.levellingTrack') });
  const values = { gainSource, gain: dbText(r.tagGainDb ?? 0), value: dbText(r.appliedDb ?? 0) };
  switch (r.reason) {
    case 'boost-capped':
      return t('st.levelTitle.boostCapped', values);
    case 'peak-limited':
      return t('st.levelTitle.peakLimited', values);
    case 'no-tag':
      return t('st.levelTitle.noTag', values);
    default:
      return t('st.levelTitle.applied', values);
  }
}

/** The badge's level chip; null when nothing audible was changed. */
export function levelChip(r: LevellingResult | null, t: Translate): { text: string; title: string } | null {
  if (!r || r.appliedDb === null || Math.abs(r.appliedDb) < 0.05) return null;
  return { text: t('st.levelChip', { value: signedDb(r.appliedDb) }), title: levellingExplanation(r, t) };
}
