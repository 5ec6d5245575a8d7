import { describe, expect, it } from 'vitest';
import { correctMenuPosition, placeTooltip, submenuFlips } from '../src/lib/placement';

const win = { width: 1280, height: 820 };

describe('context menu position', () => {
  it.each([
    ['fits: stays at the pointer', { left: 100, top: 100 }, { left: 100, top: 100 }],
    ['10 px from the right edge: ends 4 px before it', { left: 1270, top: 100 }, { left: 1280 - 240 - 4, top: 100 }],
    ['near the bottom: moves up', { left: 100, top: 700 }, { left: 100, top: 820 - 300 - 4 }],
    ['both edges', { left: 1200, top: 800 }, { left: 1036, top: 516 }],
  ])('%s', (_n, at, expected) => {
    expect(correctMenuPosition(at, { width: 240, height: 300 }, win)).toEqual(expected);
  });

  it('never leaves the window on the left or top when the menu is larger than the window', () => {
    expect(correctMenuPosition({ left: 50, top: 50 }, { width: 2000, height: 2000 }, win)).toEqual({ left: 4, top: 4 });
  });

  it.each([
    [{ left: 1000, top: 100, right: 1300, bottom: 300 }, { flipX: true, flipY: false }],
    [{ left: 100, top: 700, right: 350, bottom: 900 }, { flipX: false, flipY: true }],
    [{ left: 100, top: 100, right: 350, bottom: 300 }, { flipX: false, flipY: false }],
  ])('submenu at %j flips %j', (box, flips) => {
    expect(submenuFlips(box, win)).toEqual(flips);
  });
});

describe('tooltip placement', () => {
  const bubble = { width: 200, height: 60 };

  it('opens above by default, centred on the trigger', () => {
    const p = placeTooltip({ left: 500, top: 400, right: 540, bottom: 420 }, bubble, win, 740);
    expect(p).toEqual({ side: 'above', bottom: 820 - 400 + 6, left: 420 });
  });

  it('opens below when asked to', () => {
    const p = placeTooltip({ left: 500, top: 400, right: 540, bottom: 420 }, bubble, win, 740, { flipDown: true });
    expect(p).toMatchObject({ side: 'below', top: 426 });
  });

  it('goes below when there is no room above', () => {
    expect(placeTooltip({ left: 500, top: 30, right: 540, bottom: 50 }, bubble, win, 740).side).toBe('below');
  });

  it('just above the now-playing bar opens upward even when it prefers down', () => {
    const trigger = { left: 500, top: 700, right: 540, bottom: 720 };
    expect(placeTooltip(trigger, bubble, win, 740, { flipDown: true }).side).toBe('above');
  });

  it('assumes 80 px before the bubble was measured', () => {
    const trigger = { left: 500, top: 80, right: 540, bottom: 100 };
    expect(placeTooltip(trigger, { width: 200, height: 70 }, win, 740).side).toBe('above');
    expect(placeTooltip(trigger, null, win, 740).side).toBe('below');
  });

  it.each([
    ['left edge', 0, 8],
    ['right edge', 1270, 1280 - 200 - 8],
  ])('is kept 8 px inside at the %s', (_n, x, left) => {
    expect(placeTooltip({ left: x, top: 400, right: x + 10, bottom: 420 }, bubble, win, 740).left).toBe(left);
  });

  it('anchors to the trigger’s right edge when asked', () => {
    const p = placeTooltip({ left: 1100, top: 400, right: 1200, bottom: 420 }, bubble, win, 740, { anchorRight: true });
    expect(p).toMatchObject({ right: 80 });
    expect(p.left).toBeUndefined();
  });
});
