// Geometry of context menus and tooltips.

export const MENU_EDGE_MARGIN = 4;
export const TOOLTIP_GAP = 6;
export const TOOLTIP_ASSUMED_HEIGHT = 80;
export const TOOLTIP_SIDE_MARGIN = 8;

export interface Size {
  width: number;
  height: number;
}

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

/**
 * A menu opened at a pointer position keeps it unless its box passes the
 * window's right or bottom edge; then it moves back inside, 4 px from the edge.
 */
export function correctMenuPosition(
  at: { left: number; top: number },
  menu: Size,
  viewport: Size,
): { left: number; top: number } {
  let { left, top } = at;
  if (left + menu.width > viewport.width) left = Math.max(MENU_EDGE_MARGIN, viewport.width - menu.width - MENU_EDGE_MARGIN);
  if (top + menu.height > viewport.height) top = Math.max(MENU_EDGE_MARGIN, viewport.height - menu.height - MENU_EDGE_MARGIN);
  return { left, top };
}

/** Whether an opened submenu runs past the window's right or bottom edge. */
export function submenuFlips(box: Box, viewport: Size): { flipX: boolean; flipY: boolean } {
  return { flipX: box.right > viewport.width, flipY: box.bottom > viewport.height };
}

export interface TooltipPlacement {
  side: 'above' | 'below';
  top?: number;
  bottom?: number;
  left?: number;
  right?: number;
}

/**
 * Places a tooltip bubble beside its trigger: on the preferred side unless it
 * lacks room there and the other side has it. `limit` is the top of the
 * now-playing bar (or the window's height without one).
 */
export function placeTooltip(
  trigger: Box,
  bubble: Size | null,
  viewport: Size,
  limit: number,
  options: { flipDown?: boolean; anchorRight?: boolean } = {},
): TooltipPlacement {
  const height = bubble && bubble.height > 0 ? bubble.height : TOOLTIP_ASSUMED_HEIGHT;
  const width = bubble ? bubble.width : 0;
  const roomAbove = trigger.top - TOOLTIP_GAP;
  const roomBelow = limit - trigger.bottom - TOOLTIP_GAP;
  let side: 'above' | 'below' = options.flipDown ? 'below' : 'above';
  if (side === 'above' && roomAbove < height && roomBelow >= height) side = 'below';
  else if (side === 'below' && roomBelow < height && roomAbove >= height) side = 'above';
  const out: TooltipPlacement = { side };
  if (side === 'below') out.top = trigger.bottom + TOOLTIP_GAP;
  else out.bottom = viewport.height - trigger.top + TOOLTIP_GAP;
  if (options.anchorRight) {
    out.right = viewport.width - trigger.right;
  } else {
    const centre = (trigger.left + trigger.right) / 2;
    const max = viewport.width - width - TOOLTIP_SIDE_MARGIN;
    out.left = Math.min(Math.max(centre - width / 2, TOOLTIP_SIDE_MARGIN), Math.max(max, TOOLTIP_SIDE_MARGIN));
  }
  return out;
}
