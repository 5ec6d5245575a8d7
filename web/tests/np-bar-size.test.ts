import { describe, expect, it } from 'vitest';
import { nextBarSizeVars, type BarSizeVars } from '../src/lib/nowplaying/barSize';

describe('the bar\'s size variables', () => {
  const prev: BarSizeVars = { extrasWidth: 200, leftMarginComp: 8 };
  it.each([
    // [previous, extras width, left margin left, right, expected]
    ['first measure', null, 180.5, 0, 0, { extrasWidth: 180.5, leftMarginComp: 0 }],
    ['negative margins are compensated', null, 100, -6, -4, { extrasWidth: 100, leftMarginComp: 10 }],
    ['positive margins give no compensation', null, 100, 6, 4, { extrasWidth: 100, leftMarginComp: 0 }],
    ['a change under 2 px is ignored', prev, 201.9, -8, 0, null],
    ['a shrink under 2 px is ignored', prev, 198.1, -4, -4, null],
    ['2 px is a change', prev, 202, -8, 0, { extrasWidth: 202, leftMarginComp: 8 }],
    ['a margin change counts at any width change', prev, 200.5, -9, 0, { extrasWidth: 200.5, leftMarginComp: 9 }],
    ['an unmeasurable margin reads as none', null, 50, Number.NaN, -3, { extrasWidth: 50, leftMarginComp: 3 }],
  ])('%s', (_what, before, width, ml, mr, want) => {
    expect(nextBarSizeVars(before as BarSizeVars | null, width as number, ml as number, mr as number)).toEqual(want);
  });
});
