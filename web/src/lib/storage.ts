// The interface settings kept in the page's local storage. Every value is
// text; a value that is missing, unreadable or outside its set reads as the
// default. Each entry knows how to read a stored text and how to write a
// value back (null removes the key).

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export const LANGUAGE_CODES = ['en', 'zh', 'cn', 'ja', 'ko', 'de', 'fr', 'es'] as const;
export type LanguageCode = (typeof LANGUAGE_CODES)[number];

export const THEME_IDS = [
  'kavro-light',
  'kavro-dark',
  'light',
  'dark',
  'spotify',
  'ableton',
  'graphite',
  'apple',
  'macos27-light',
  'macos27-dark',
] as const;
export type ThemeId = (typeof THEME_IDS)[number];

export type GlassMode = 'a' | 'off';
export interface SidebarCollapsed {
  library: boolean;
  playlists: boolean;
}
export const SORT_KEYS = ['title', 'artist', 'albumTitle', 'duration', 'rating', 'playCount', 'lastPlayedAt'] as const;
export type SortKey = (typeof SORT_KEYS)[number];
export interface SortSetting {
  key: SortKey;
  dir: 'asc' | 'desc';
}
export const BAR_MODULES = ['left', 'center', 'right', 'extras'] as const;
export type BarModule = (typeof BAR_MODULES)[number];

interface Setting<T> {
  key: string;
  fallback: () => T;
  read(raw: string): T | undefined;
  write(value: T): string | null;
}

function oneOf<T extends string>(key: string, values: readonly T[], fallback: T): Setting<T> {
  return {
    key,
    fallback: () => fallback,
    read: (raw) => ((values as readonly string[]).includes(raw) ? (raw as T) : undefined),
    write: (v) => v,
  };
}

function flag(key: string, fallback: boolean): Setting<boolean> {
  return {
    key,
    fallback: () => fallback,
    read: (raw) => (raw === '1' ? true : raw === '0' ? false : undefined),
    write: (v) => (v ? '1' : '0'),
  };
}

function parseJson(raw: string): unknown {
  try {
    return JSON.parse(raw);
  } catch {
    return undefined;
  }
}

function sortSetting(key: string): Setting<SortSetting | null> {
  return {
    key,
    fallback: () => null,
    read: (raw) => {
      const v = parseJson(raw) as Partial<SortSetting> | undefined;
      if (!v || typeof v !== 'object') return undefined;
      if (!(SORT_KEYS as readonly unknown[]).includes(v.key)) return undefined;
      if (v.dir !== 'asc' && v.dir !== 'desc') return undefined;
      return { key: v.key as SortKey, dir: v.dir };
    },
    write: (v) => (v ? JSON.stringify({ key: v.key, dir: v.dir }) : null),
  };
}

/** A finite number from its text form; blank text is not zero. */
function numberFrom(raw: string): number | undefined {
  if (raw.trim() === '') return undefined;
  const n = Number(raw);
  return Number.isFinite(n) ? n : undefined;
}

export const SETTINGS = {
  locale: oneOf<LanguageCode>('kavro-tolvane-locale', LANGUAGE_CODES, 'en'),
  theme: oneOf<ThemeId>('kavro-player-theme', THEME_IDS, 'kavro-light'),
  glass: {
    key: 'kavro-player-glass',
    fallback: () => 'a',
    // "b" was the name of the glass look in an earlier version.
    read: (raw: string) => (raw === 'a' || raw === 'b' ? 'a' : raw === 'off' ? 'off' : undefined),
    write: (v: GlassMode) => v,
  } as Setting<GlassMode>,
  coverV2: oneOf<'on' | 'off'>('kavro-player-cover-v2', ['on', 'off'], 'on'),
  sidebarCollapsed: {
    key: 'kavro-player-sidebar-collapsed',
    fallback: () => ({ library: false, playlists: false }),
    read: (raw: string) => {
      const v = parseJson(raw);
      if (!v || typeof v !== 'object' || Array.isArray(v)) return undefined;
      const o = v as Record<string, unknown>;
      return { library: o.library === true, playlists: o.playlists === true };
    },
    write: (v: SidebarCollapsed) => JSON.stringify({ library: v.library, playlists: v.playlists }),
  } as Setting<SidebarCollapsed>,
  sidebarRail: flag('kavro-player-sidebar-rail', false),
  sidebarWidth: {
    key: 'kavro-player-sidebar-width',
    fallback: () => 280,
    // Stored widths are rounded, never clamped: an out-of-range width means
    // something else wrote the key, and the default is safer than a guess.
    read: (raw: string) => {
      const n = numberFrom(raw);
      if (n === undefined) return undefined;
      const w = Math.round(n);
      return w >= 272 && w <= 420 ? w : undefined;
    },
    write: (v: number) => String(Math.round(v)),
  } as Setting<number>,
  folderCollapsed: {
    key: 'kavro-player-folder-collapsed',
    fallback: () => [],
    read: (raw: string) => {
      const v = parseJson(raw);
      if (!Array.isArray(v)) return undefined;
      return v.filter((x): x is number => typeof x === 'number' && Number.isFinite(x));
    },
    write: (v: number[]) => JSON.stringify(v),
  } as Setting<number[]>,
  albumsView: oneOf<'grid' | 'list' | 'wall'>('kavro-player-albums-view', ['grid', 'list', 'wall'], 'grid'),
  albumsWallTile: oneOf<'150' | '220' | '300'>('kavro-player-albums-wall-tile', ['150', '220', '300'], '220'),
  folderView: oneOf<'grid' | 'list'>('kavro-player-folder-view', ['grid', 'list'], 'grid'),
  songsSort: sortSetting('kavro-player-songs-sort'),
  albumSort: sortSetting('kavro-player-album-sort'),
  songsColWidths: {
    key: 'kavro-player-songs-col-widths',
    fallback: () => null,
    read: (raw: string) => {
      const v = parseJson(raw);
      if (!v || typeof v !== 'object' || Array.isArray(v)) return undefined;
      const out: Record<string, number> = {};
      for (const [k, w] of Object.entries(v as Record<string, unknown>)) {
        if (typeof w === 'number' && Number.isFinite(w) && w > 0) out[k] = w;
      }
      return Object.keys(out).length ? out : null;
    },
    write: (v: Record<string, number> | null) => (v && Object.keys(v).length ? JSON.stringify(v) : null),
  } as Setting<Record<string, number> | null>,
  barOrder: {
    key: 'kavro-player-bar-order',
    fallback: () => [...BAR_MODULES],
    // Unknown names and repeats are dropped, missing modules follow in their
    // usual order, so the bar always shows each module exactly once.
    read: (raw: string) => {
      const v = parseJson(raw);
      if (!Array.isArray(v)) return undefined;
      const seen: BarModule[] = [];
      for (const m of v) {
        if ((BAR_MODULES as readonly unknown[]).includes(m) && !seen.includes(m as BarModule)) seen.push(m as BarModule);
      }
      for (const m of BAR_MODULES) if (!seen.includes(m)) seen.push(m);
      return seen;
    },
    write: (v: BarModule[]) => JSON.stringify(v),
  } as Setting<BarModule[]>,
  npHintSeen: {
    key: 'kavro-player-np-hint-seen',
    fallback: () => false,
    read: (raw: string) => (raw === '1' ? true : undefined),
    write: (v: boolean) => (v ? '1' : null),
  } as Setting<boolean>,
  visualizerTheme: oneOf<'ring' | 'bars' | 'pulse' | 'objects'>(
    'kavro-visualizer-theme',
    ['ring', 'bars', 'pulse', 'objects'],
    'ring',
  ),
  /** null: decided by the programme (labels on up to 16 objects). */
  visLabels: {
    key: 'kavro-vis-labels',
    fallback: () => null,
    read: (raw: string) => (raw === '1' ? true : raw === '0' ? false : undefined),
    write: (v: boolean | null) => (v === null ? null : v ? '1' : '0'),
  } as Setting<boolean | null>,
  visHead: flag('kavro-vis-head', true),
  volume: {
    key: 'kavro-player-volume',
    fallback: () => 100,
    read: (raw: string) => {
      const n = numberFrom(raw);
      return n !== undefined && n >= 0 && n <= 100 ? n : undefined;
    },
    write: (v: number) => String(v),
  } as Setting<number>,
  levelling: oneOf<'off' | 'track' | 'album'>('kavro-player-levelling', ['off', 'track', 'album'], 'off'),
  bitPerfect: {
    key: 'kavro-player-bitperfect',
    fallback: () => true,
    read: (raw: string) => raw !== 'false',
    write: (v: boolean) => (v ? 'true' : 'false'),
  } as Setting<boolean>,
  exclusive: {
    key: 'kavro-player-exclusive',
    fallback: () => false,
    read: (raw: string) => raw === 'true',
    write: (v: boolean) => (v ? 'true' : 'false'),
  } as Setting<boolean>,
} as const;

export type SettingName = keyof typeof SETTINGS;
export type SettingValue<N extends SettingName> = (typeof SETTINGS)[N] extends Setting<infer T> ? T : never;

export function readSetting<N extends SettingName>(store: KeyValueStore | null, name: N): SettingValue<N> {
  const s = SETTINGS[name] as unknown as Setting<SettingValue<N>>;
  let raw: string | null = null;
  try {
    raw = store?.getItem(s.key) ?? null;
  } catch {
    raw = null;
  }
  if (raw === null) return s.fallback();
  const v = s.read(raw);
  return v === undefined ? s.fallback() : v;
}

export function writeSetting<N extends SettingName>(
  store: KeyValueStore | null,
  name: N,
  value: SettingValue<N>,
): void {
  const s = SETTINGS[name] as unknown as Setting<SettingValue<N>>;
  const text = s.write(value);
  try {
    if (text === null) store?.removeItem(s.key);
    else store?.setItem(s.key, text);
  } catch {
    /* a full or blocked storage loses the setting, nothing else */
  }
}

/**
 * Settings that are written back at start, so that afterwards each key holds
 * the value in force. The others are written only when the user changes them
 * (language, glass, sidebar width, the two engine switches, sorts, column
 * widths, the hint flag and the 3-D view toggles).
 */
export const WRITTEN_AT_START: readonly SettingName[] = [
  'theme',
  'coverV2',
  'sidebarCollapsed',
  'sidebarRail',
  'folderCollapsed',
  'albumsView',
  'albumsWallTile',
  'folderView',
  'barOrder',
  'visualizerTheme',
  'volume',
  'levelling',
];

export type StoredSettings = { [N in SettingName]: SettingValue<N> };

/** Reads every setting once and writes back what the start-up rule asks for. */
export function restoreSettings(store: KeyValueStore | null): StoredSettings {
  const out = {} as Record<SettingName, unknown>;
  for (const name of Object.keys(SETTINGS) as SettingName[]) out[name] = readSetting(store, name);
  for (const name of WRITTEN_AT_START) writeSetting(store, name, out[name] as never);
  // An old glass value is rewritten in its current form; otherwise glass is
  // written only when the user changes it.
  let rawGlass: string | null = null;
  try {
    rawGlass = store?.getItem(SETTINGS.glass.key) ?? null;
  } catch {
    rawGlass = null;
  }
  if (rawGlass === 'b') writeSetting(store, 'glass', 'a');
  return out as StoredSettings;
}

export function browserStore(): KeyValueStore | null {
  try {
    return typeof localStorage !== 'undefined' ? localStorage : null;
  } catch {
    return null;
  }
}
