// The now-playing bar's size variables: the extras module's width and the
// space the cover-and-titles module's negative margins take back, for the
// bar's layout to balance its modules.

export interface BarSizeVars {
  /** "--np-extras-w", px */
  extrasWidth: number;
  /** "--np-left-margin-comp", px: the negated sum of the left module's horizontal margins, never below 0 */
  leftMarginComp: number;
}

/** Below this change of the extras width the variables stay as they are. */
export const EXTRAS_WIDTH_STEP_PX = 2;

/**
 * The variables to set after a size change, or null when nothing changed
 * enough: the width by 2 px or more, or the margin compensation at all.
 */
export function nextBarSizeVars(
  prev: BarSizeVars | null,
  extrasWidth: number,
  leftMarginLeft: number,
  leftMarginRight: number,
): BarSizeVars | null {
  const width = Number.isFinite(extrasWidth) ? Math.max(0, extrasWidth) : 0;
  const sum = (Number.isFinite(leftMarginLeft) ? leftMarginLeft : 0) + (Number.isFinite(leftMarginRight) ? leftMarginRight : 0);
  const comp = Math.max(0, -sum);
  if (prev && Math.abs(width - prev.extrasWidth) < EXTRAS_WIDTH_STEP_PX && comp === prev.leftMarginComp) return null;
  return { extrasWidth: width, leftMarginComp: comp };
}
