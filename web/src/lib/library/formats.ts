// Texts of a track row: time, technical text, quality class and label, last
// played date, and the songs summary line's parts.

export interface FormatFields {
  path: string;
  duration: number;
  sampleRate: number;
  bitDepth: number;
  channels: number;
  formatId: string | null;
}

export type QualityClass = 'spatial' | 'hires' | 'cd' | 'dsd' | 'other';
export const QUALITY_ORDER: readonly QualityClass[] = ['spatial', 'hires', 'cd', 'dsd', 'other'];

/** Whether the path ends in "." and one of the lower-case extensions given, in any case. */
function hasExtension(path: string, extensions: readonly string[]): boolean {
  if (typeof path !== 'string') return false;
  const dot = path.lastIndexOf('.');
  if (dot < 0) return false;
  const ext = path.slice(dot + 1);
  // Checked per row over whole libraries (counts, filters): no regex, and
  // lower-casing only when the length could match.
  return extensions.some((e) => e.length === ext.length && (e === ext || e === ext.toLowerCase()));
}

const DSD_EXTENSIONS = ['dsf', 'dff'];
const OGG_EXTENSIONS = ['ogg', 'opus'];

export function qualityClass(t: FormatFields): QualityClass {
  if (hasExtension(t.path, DSD_EXTENSIONS)) return 'dsd';
  if (t.formatId === 'ec-3' || t.channels > 2) return 'spatial';
  if (t.bitDepth >= 24 || t.sampleRate > 48000) return 'hires';
  if (t.bitDepth === 16 && t.sampleRate > 0) return 'cd';
  return 'other';
}

function two(n: number): string {
  return String(n).padStart(2, '0');
}

/** 03:07, or 1:00:00 from one hour on; non-finite and negative count as 0. */
export function formatTime(seconds: number): string {
  const s = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  return h > 0 ? `${h}:${two(m)}:${two(sec)}` : `${two(m)}:${two(sec)}`;
}

/** "DSD64", "DSD128" or "DSD256" when the rate is that multiple of 44.1 kHz. */
export function dsdRateName(sampleRate: number): string | null {
  const ratio = sampleRate / 44100;
  return ratio === 64 || ratio === 128 || ratio === 256 ? `DSD${ratio}` : null;
}

/** The kHz value: no decimals when whole, else one. */
export function khz(sampleRate: number): string {
  const v = sampleRate / 1000;
  return Number.isInteger(v) ? String(v) : v.toFixed(1);
}

function chText(channels: number): string {
  return channels > 0 ? `${channels}ch` : '?ch';
}

export function technicalText(t: FormatFields): string {
  const dsd = dsdRateName(t.sampleRate);
  if (dsd) return `${dsd} · ${chText(t.channels)}`;
  const parts = [t.sampleRate > 0 ? `${khz(t.sampleRate)}kHz` : '?kHz'];
  if (t.bitDepth > 0) parts.push(`${t.bitDepth}bit`);
  parts.push(chText(t.channels));
  return parts.join(' · ');
}

/** "24/96", or "44.1 kHz" without a bit depth; null when the rate is unknown. */
export function rateText(t: FormatFields): string | null {
  if (!(t.sampleRate > 0)) return null;
  return t.bitDepth > 0 ? `${t.bitDepth}/${khz(t.sampleRate)}` : `${khz(t.sampleRate)} kHz`;
}

const LAYOUTS: Record<number, string> = { 6: '5.1', 8: '7.1', 12: '7.1.4', 16: '9.1.6' };

export function qualityLabel(t: FormatFields): string {
  const cls = qualityClass(t);
  const rate = rateText(t);
  switch (cls) {
    case 'dsd':
      return dsdRateName(t.sampleRate) ?? 'DSD';
    case 'spatial': {
      const name = t.formatId === 'ec-3' ? 'Rezar' : (LAYOUTS[t.channels] ?? `${t.channels} ch`);
      return rate ? `${name} · ${rate}` : name;
    }
    case 'hires':
      return rate ? `Hi-Res ${rate}` : 'Hi-Res';
    case 'cd':
      return rate ? `CD ${rate}` : 'CD';
    default:
      return rate ?? '—';
  }
}

/** The local date as yyyy-mm-dd, or "–" when absent or not positive. */
export function lastPlayedText(unixSeconds: number | null | undefined): string {
  if (typeof unixSeconds !== 'number' || !(unixSeconds > 0)) return '–';
  const d = new Date(unixSeconds * 1000);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

export interface SummaryParts {
  tracks: number;
  /** Distinct albums, 0 when none of the tracks belongs to one. */
  albums: number;
  /** The total time, or null under a minute. */
  time: { key: 'stats.h' | 'stats.hm' | 'stats.min'; h: number; m: number } | null;
}

export function summaryParts(list: readonly { albumId: number | null; duration: number }[]): SummaryParts {
  const albums = new Set<number>();
  let seconds = 0;
  let last: number | null | undefined = null;
  for (const t of list) {
    // Tracks of one album mostly come together: skip the set for a repeat.
    if (t.albumId !== last && t.albumId !== null && t.albumId !== undefined) albums.add(t.albumId);
    last = t.albumId;
    if (Number.isFinite(t.duration) && t.duration > 0) seconds += t.duration;
  }
  let time: SummaryParts['time'] = null;
  if (seconds >= 60) {
    const minutes = Math.round(seconds / 60);
    const h = Math.floor(minutes / 60);
    const m = minutes % 60;
    time = { key: h > 0 ? (m === 0 ? 'stats.h' : 'stats.hm') : 'stats.min', h, m };
  }
  return { tracks: list.length, albums: albums.size, time };
}

/** Whether the system cannot play this Ogg/Opus file. */
export function isUnplayableOgg(path: string, oggSupport: string | null): boolean {
  return oggSupport === 'unsupported' && hasExtension(path, OGG_EXTENSIONS);
}
