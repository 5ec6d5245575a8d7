// The library records the page receives from the back end.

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
  /** The disc of a multi-disc album; null when the file names none. */
  disc: number | null;
  /** Lower-cased "title|artist|album", set when the list is stored. */
  searchKey?: string;
  [key: string]: unknown;
}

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
export interface PlaybackStatus {
  deviceSr: number;
  fileSr: number;
  headTracking: number;
  [key: string]: unknown;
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
