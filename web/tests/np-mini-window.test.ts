import { describe, expect, it } from 'vitest';
import { MiniWindow, type WindowOps } from '../src/lib/nowplaying/miniWindow';

/** A window that logs each operation and refuses the one named in `failOn` (once). */
function fakeWindow(failOn: string | null = null, size = { width: 2560, height: 1640 }, scale = 2) {
  const log: string[] = [];
  let refuse = failOn;
  const step = (name: string) => {
    if (refuse === name) {
      refuse = null;
      log.push(`${name} refused`);
      return Promise.reject('window system refused');
    }
    log.push(name);
    return Promise.resolve();
  };
  const ops: WindowOps = {
    outerSize: () => (failOn === 'outerSize' ? Promise.reject('no size') : Promise.resolve(size)),
    scaleFactor: () => Promise.resolve(scale),
    setSize: (w, h) => step(`size ${w}x${h}`),
    setResizable: (r) => step(`resizable ${r}`),
    setAlwaysOnTop: (t) => step(`on top ${t}`),
  };
  return { ops, log };
}

describe('the mini player on the application\'s own window', () => {
  it('enters at 420 x 164, fixed and on top, and leaves to the saved logical size', async () => {
    const w = fakeWindow();
    const mini = new MiniWindow(w.ops);
    expect(await mini.enter()).toEqual({ ok: true });
    expect(mini.saved).toEqual({ width: 1280, height: 820 });
    expect(await mini.leave()).toEqual({ ok: true });
    expect(w.log).toEqual([
      'size 420x164', 'resizable false', 'on top true',
      'on top false', 'resizable true', 'size 1280x820',
    ]);
  });

  it.each([
    ['outerSize', []],
    ['size 420x164', ['size 420x164 refused']],
    ['resizable false', ['size 420x164', 'resizable false refused', 'size 1280x820']],
    ['on top true', ['size 420x164', 'resizable false', 'on top true refused', 'resizable true', 'size 1280x820']],
  ])('a refused step %s on entering undoes the steps before it', async (failOn, log) => {
    const w = fakeWindow(failOn);
    const mini = new MiniWindow(w.ops);
    const r = await mini.enter();
    expect(r.ok).toBe(false);
    expect(w.log).toEqual(log);
    expect(mini.saved).toBeNull();
  });

  it.each([
    ['on top false', ['on top false refused', 'resizable false', 'on top true']],
    ['resizable true', ['on top false', 'resizable true refused', 'resizable false', 'on top true']],
    ['size 1280x820', ['on top false', 'resizable true', 'size 1280x820 refused', 'resizable false', 'on top true']],
  ])('a refused step %s on leaving puts the mini window back', async (failOn, log) => {
    const w = fakeWindow(failOn);
    const mini = new MiniWindow(w.ops);
    mini.saved = { width: 1280, height: 820 };
    expect((await mini.leave()).ok).toBe(false);
    expect(w.log).toEqual(log);
  });

  it('leaves without a saved size keeping the present size', async () => {
    const w = fakeWindow();
    expect(await new MiniWindow(w.ops).leave()).toEqual({ ok: true });
    expect(w.log).toEqual(['on top false', 'resizable true']);
  });
});
