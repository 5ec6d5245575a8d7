// The window of a fixed-row-height list that the page renders: the rows that
// intersect the scroller's viewport plus a margin above and below.

export interface WindowInput {
  /** Scroll offset of the scrolling element. */
  scrollTop: number;
  viewportHeight: number;
  /** Offset of the list's first row inside the scrolled content. */
  listTop: number;
  rowHeight: number;
  count: number;
  /** Extra rows rendered on each side. */
  overscan: number;
}

export interface RowWindow {
  start: number;
  /** One past the last rendered row. */
  end: number;
  /** Space kept above and below the rendered rows, in pixels. */
  before: number;
  after: number;
}

export function rowWindow(w: WindowInput): RowWindow {
  if (w.count <= 0 || !(w.rowHeight > 0)) return { start: 0, end: 0, before: 0, after: 0 };
  const top = w.scrollTop - w.listTop;
  const bottom = top + Math.max(0, w.viewportHeight);
  let start = Math.floor(top / w.rowHeight) - w.overscan;
  let end = Math.ceil(bottom / w.rowHeight) + w.overscan;
  start = Math.min(Math.max(0, start), w.count);
  end = Math.min(Math.max(start, end), w.count);
  return { start, end, before: start * w.rowHeight, after: (w.count - end) * w.rowHeight };
}

/** Scroll offset that puts row `index` in the middle of the viewport. */
export function centreOffset(index: number, rowHeight: number, listTop: number, viewportHeight: number): number {
  return Math.max(0, listTop + index * rowHeight + rowHeight / 2 - viewportHeight / 2);
}
