// The library records the page receives from the back end. Their keys are
// held to the generated wire records (contract.ts): a key the back end does
// not send fails the type check.

import type { AlbumRowWire, PlaybackStatusWire, TrackRowWire } from '../contract';

/** True when A and B have the same keys. */
type SameKeys<A, B> = [Exclude<keyof A, keyof B>, Exclude<keyof B, keyof A>] extends [never, never] ? true : false;
type Holds<T extends true> = T;

export interface TrackRow {
  id: number;
  path: string;
  title: string | null;
  artist: string | null;
  albumId: number | null;
  albumTitle: string | null;
  trackNo: number | null;
  duration: number;
  sampleRate: number;
  bitDepth: number;
  channels: number;
  formatId: string | null;
  rating: number;
  favorite: boolean;
  playCount: number;
  lastPlayedAt: number | null;
  missing: boolean;
  genre: string | null;
  composer: string | null;
  rgTrackGain?: number | null;
  rgTrackPeak?: number | null;
  rgAlbumGain?: number | null;
  rgAlbumPeak?: number | null;
  loudnessLufs?: number | null;
  loudnessTp?: number | null;
  /** The disc of a multi-disc album; null when the file names none. */
  disc: number | null;
  /** Lower-cased "title|artist|album", set when the list is stored (the page's own key). */
  searchKey?: string;
}
// The gain and loudness keys are optional here: the page does not read them yet.
export type TrackRowHoldsWire = Holds<SameKeys<Omit<TrackRow, 'searchKey'>, TrackRowWire>>;

export interface AlbumRow {
  id: number;
  title: string;
  artist: string | null;
  year: number | null;
  trackCount: number;
  hasArtwork: boolean;
  displayTitleOverride: string | null;
  maxChannels: number | null;
  hasEc3: boolean;
  hasDsd: boolean;
}
export type AlbumRowHoldsWire = Holds<SameKeys<AlbumRow, AlbumRowWire>>;

export interface ArtistRow {
  name: string;
  albumCount: number;
  trackCount: number;
}

export interface ScanSummary {
  scanned: number;
  skipped: number;
  albums: number;
  tracks: number;
}

export interface MissingCheck {
  checked: number;
  newlyMissing: number;
  restored: number;
  missingTotal: number;
  skippedUnmounted?: number;
  skippedUnreadable?: number;
}

export interface PositionPayload {
  position: number;
  duration: number | null;
}

/** The playback status the badge and the signal path read; 0 rates mean unknown. */
export interface PlaybackStatus extends Omit<PlaybackStatusWire, 'deviceSr' | 'fileSr'> {
  deviceSr: number;
  fileSr: number;
}

export interface OutputDevice {
  uid: string;
  name: string;
  transport: string;
  isDefault: boolean;
}

export function albumShownTitle(a: AlbumRow): string {
  return a.displayTitleOverride ?? a.title;
}

/** The last "/"-separated part of a path. */
export function fileName(path: string): string {
  const i = path.lastIndexOf('/');
  return i >= 0 ? path.slice(i + 1) : path;
}
