// Selection of track rows by id, in the list's shown order: click, toggle,
// range from the anchor, and the rubber band by row-index geometry (so rows
// scrolled out of the page during a drag are selected too).

export interface Selection {
  ids: Set<number>;
  anchor: number | null;
}

export interface ClickMods {
  /** The primary modifier (Command on a Mac, Control elsewhere). */
  toggle: boolean;
  range: boolean;
}

export function clickSelect(order: readonly number[], sel: Selection, id: number, mods: ClickMods): Selection {
  if (mods.range) {
    const a = sel.anchor === null ? -1 : order.indexOf(sel.anchor);
    const b = order.indexOf(id);
    if (a < 0 || b < 0) return { ids: new Set([id]), anchor: sel.anchor };
    const [lo, hi] = a <= b ? [a, b] : [b, a];
    return { ids: new Set(order.slice(lo, hi + 1)), anchor: sel.anchor };
  }
  if (mods.toggle) {
    const ids = new Set(sel.ids);
    if (ids.has(id)) ids.delete(id);
    else ids.add(id);
    return { ids, anchor: sel.anchor };
  }
  return { ids: new Set([id]), anchor: id };
}

/** Travel before a press on empty content becomes a rubber band. */
export const BAND_THRESHOLD_PX = 4;

/**
 * Rows of a fixed-height list that a vertical band [y0, y1] (in list
 * coordinates, 0 = top of the first row) intersects: [first, last] indices,
 * or null when it touches none.
 */
export function bandRange(y0: number, y1: number, rowHeight: number, count: number): [number, number] | null {
  if (count <= 0 || rowHeight <= 0) return null;
  const top = Math.min(y0, y1);
  const bottom = Math.max(y0, y1);
  const total = count * rowHeight;
  if (bottom <= 0 || top >= total) return null;
  const first = Math.max(0, Math.floor(top / rowHeight));
  // A row ending exactly at the band's top edge is not intersected.
  const last = Math.min(count - 1, Math.ceil(bottom / rowHeight) - 1);
  return last < first ? null : [first, last];
}

/** The band's selection: the ids of those rows; the first becomes the anchor. */
export function bandSelect(order: readonly number[], range: [number, number] | null): Selection {
  if (!range) return { ids: new Set(), anchor: null };
  const ids = order.slice(range[0], range[1] + 1);
  return { ids: new Set(ids), anchor: ids.length ? ids[0] : null };
}
