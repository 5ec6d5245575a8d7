// Which picture an album, playlist or folder cover shows: an image the user
// set, a built-in placeholder the user picked, the album's own artwork, or a
// placeholder derived from a hash of the entity so that the same album looks
// the same in every view and after every restart.

export type CoverEntity = 'album' | 'playlist' | 'playlist_folder';
export type CoverKind = 'real' | 'user-upload' | 'builtin' | 'collage' | 'none';

export interface CoverChoice {
  kind: CoverKind;
  trustMark: 'solid' | 'dashed' | 'none';
  variant: number | null;
  source: 'user-pick' | 'auto' | null;
}

export interface CoverKey {
  id: number | null;
  title: string | null;
  artist: string | null;
}

export interface CoverInputs {
  entity: CoverEntity;
  exists: boolean;
  /** A stored user image that has loaded. */
  userImage: boolean;
  /** The user's built-in pick, 1 … 5, or null. */
  builtin: number | null;
  realArt: boolean;
  collage: boolean;
  key: CoverKey;
}

/** (hue, saturation %) of the 24 placeholder slots. */
export const PALETTE: readonly (readonly [number, number])[] = [
  [7, 86], [32, 78], [58, 70], [119, 62], [169, 72], [198, 80], [238, 74], [266, 66],
  [295, 82], [324, 70], [101, 55], [216, 45], [18, 72], [45, 84], [75, 58], [140, 66],
  [184, 76], [210, 62], [252, 70], [281, 74], [310, 66], [340, 78], [128, 48], [230, 58],
];

/** 32-bit FNV-1a over the UTF-16 code units of `text`. */
export function fnv1a(text: string): number {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h >>> 0;
}

export function coverHashText(key: CoverKey): string {
  if (typeof key.id === 'number' && Number.isFinite(key.id) && key.id > 0) return `id:${key.id}`;
  const title = (key.title ?? '').trim();
  const artist = (key.artist ?? '').trim();
  if (!title && !artist) return 'empty';
  return `${title}\u0000${artist}`;
}

export function coverHash(key: CoverKey): number {
  return fnv1a(coverHashText(key));
}

function validVariant(v: number | null): v is number {
  return typeof v === 'number' && Number.isInteger(v) && v >= 1 && v <= 5;
}

export function chooseCover(i: CoverInputs): CoverChoice {
  if (!i.exists) return { kind: 'none', trustMark: 'none', variant: null, source: null };
  if (i.userImage) return { kind: 'user-upload', trustMark: 'solid', variant: null, source: null };
  if (validVariant(i.builtin)) return { kind: 'builtin', trustMark: 'dashed', variant: i.builtin, source: 'user-pick' };
  if (i.entity === 'album' && i.realArt) return { kind: 'real', trustMark: 'solid', variant: null, source: null };
  if (i.entity === 'album') {
    return { kind: 'builtin', trustMark: 'dashed', variant: (coverHash(i.key) % 5) + 1, source: 'auto' };
  }
  if (i.entity === 'playlist' && i.collage) return { kind: 'collage', trustMark: 'solid', variant: null, source: null };
  return { kind: 'none', trustMark: 'none', variant: null, source: null };
}

/** What the cover element carries for a choice: classes, data attributes and style variables. */
export interface CoverAttrs {
  isEmpty: boolean;
  isGenerated: boolean;
  noCover: number | null;
  coverSrc: 'user' | 'builtin' | null;
  vars: Record<string, string>;
}

/** A data URL inside `url("…")`, with the characters that would end it escaped. */
export function cssUrl(url: string): string {
  return `url("${url.replace(/\\/g, '\\\\').replace(/"/g, '\\"').replace(/[\n\r]/g, '')}")`;
}

export function coverAttrs(choice: CoverChoice, key: CoverKey, userUrl: string | null = null): CoverAttrs {
  const out: CoverAttrs = {
    isEmpty: choice.kind !== 'real' && choice.kind !== 'user-upload',
    isGenerated: choice.trustMark === 'dashed',
    noCover: choice.kind === 'builtin' ? choice.variant : null,
    coverSrc: choice.kind === 'user-upload' ? 'user' : choice.kind === 'builtin' ? 'builtin' : null,
    vars: {},
  };
  if (choice.kind === 'user-upload' && userUrl) out.vars['--cover-user'] = cssUrl(userUrl);
  if (choice.kind === 'builtin') {
    const h = coverHash(key);
    const slot = choice.source === 'user-pick' && choice.variant !== null ? choice.variant - 1 : h % 24;
    const [hue, sat] = PALETTE[slot];
    out.vars['--nc-hue'] = String(hue);
    out.vars['--nc-sat'] = `${sat}%`;
    out.vars['--nc-px'] = `${22 + ((h >>> 5) % 46)}%`;
    out.vars['--nc-py'] = `${24 + ((h >>> 13) % 44)}%`;
  }
  return out;
}
