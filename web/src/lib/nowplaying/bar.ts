// Rules of the now-playing bar that do not need the page: the seek buttons'
// click-or-hold gesture, the jump clamp and the output picker following the
// polled status.

export const HOLD_DELAY_MS = 400;
export const HOLD_REPEAT_MS = 150;
export const HOLD_STEP_S = 2;
export const CLICK_STEP_S = 10;
export const DOUBLE_BACK_MS = 320;

/** A jump from `position` by `delta`, kept inside 0 … duration (no upper bound while unknown). */
export function clampJump(position: number, delta: number, duration: number): number {
  const to = (Number.isFinite(position) ? position : 0) + delta;
  const upper = Number.isFinite(duration) && duration > 0 ? duration : Infinity;
  return Math.min(Math.max(0, to), upper);
}

/** The seek bar's fill, 0 … 100 %. */
export function seekFill(position: number, duration: number): number {
  if (!(Number.isFinite(duration) && duration > 0) || !Number.isFinite(position)) return 0;
  return Math.min(100, Math.max(0, (position / duration) * 100));
}

export interface Timers {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(h: unknown): void;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(h: unknown): void;
}

/**
 * One seek button: a press shorter than 400 ms is a click (±10 s, or back to
 * 0 for a second back-click within 320 ms); a longer press jumps ±2 s at once
 * and every 150 ms until released.
 */
export class SeekHold {
  private delay: unknown = null;
  private repeat: unknown = null;
  private holding = false;
  private lastBackClick = -Infinity;

  constructor(
    private readonly direction: 1 | -1,
    private readonly jump: (delta: number | 'start') => void,
    private readonly timers: Timers,
  ) {}

  press(): void {
    this.cancel();
    this.delay = this.timers.setTimeout(() => {
      this.delay = null;
      this.holding = true;
      this.jump(this.direction * HOLD_STEP_S);
      this.repeat = this.timers.setInterval(() => this.jump(this.direction * HOLD_STEP_S), HOLD_REPEAT_MS);
    }, HOLD_DELAY_MS);
  }

  release(): void {
    const wasHold = this.holding;
    const pressed = this.delay !== null;
    this.cancel();
    if (wasHold || !pressed) return;
    if (this.direction === -1) {
      const now = this.timers.now();
      const second = now - this.lastBackClick <= DOUBLE_BACK_MS;
      this.lastBackClick = second ? -Infinity : now;
      if (second) {
        this.jump('start');
        return;
      }
    }
    this.jump(this.direction * CLICK_STEP_S);
  }

  /** Pointer cancel or leaving the button: the hold ends without a click. */
  cancel(): void {
    if (this.delay !== null) this.timers.clearTimeout(this.delay);
    if (this.repeat !== null) this.timers.clearInterval(this.repeat);
    this.delay = null;
    this.repeat = null;
    this.holding = false;
  }
}

export interface OutputSelection {
  selectedUid: string | null;
  pending: { uid: string | null } | null;
}

/** The picker's selection after a status poll (no switch in flight). */
export function followStatus(sel: OutputSelection, statusUid: string | null | undefined): OutputSelection {
  const uid = statusUid ?? null;
  if (sel.pending) {
    if (sel.pending.uid !== uid) return sel;
    return { selectedUid: uid, pending: null };
  }
  return sel.selectedUid === uid ? sel : { selectedUid: uid, pending: null };
}

/** Travel before a press on a module's handle becomes a drag. */
export const DRAG_THRESHOLD_PX = 6;

/**
 * Where a dragged module lands: the index, among the other modules, of the
 * first whose horizontal midpoint lies right of the pointer (their count when none does).
 */
export function dropIndex(otherMidpoints: readonly number[], x: number): number {
  const i = otherMidpoints.findIndex((m) => m > x);
  return i < 0 ? otherMidpoints.length : i;
}

/** The order with `moved` taken out and put back at `index` among the others. */
export function placeModule<T>(order: readonly T[], moved: T, index: number): T[] {
  const rest = order.filter((m) => m !== moved);
  const at = Math.min(Math.max(0, index), rest.length);
  return [...rest.slice(0, at), moved, ...rest.slice(at)];
}

/**
 * The drop line's x: 10 px before the first module, 10 px after the last, or
 * midway between the two modules around the drop position.
 */
export function dropLineX(others: readonly { left: number; right: number }[], index: number): number | null {
  if (others.length === 0) return null;
  if (index <= 0) return others[0].left - 10;
  if (index >= others.length) return others[others.length - 1].right + 10;
  return (others[index - 1].right + others[index].left) / 2;
}

export const MARQUEE_GAP_PX = 40;
export const MARQUEE_SPEED_PX_S = 35;
export const MARQUEE_HOLD = 0.12;

/** The scroll of a title line that overflows its box: distance and duration, or null when it fits. */
export function marqueePlan(textWidth: number, boxWidth: number): { distance: number; seconds: number } | null {
  if (!(textWidth > boxWidth)) return null;
  const distance = textWidth + MARQUEE_GAP_PX;
  return { distance, seconds: distance / MARQUEE_SPEED_PX_S / (1 - 2 * MARQUEE_HOLD) };
}
