import { describe, expect, it } from 'vitest';
import { Translator } from '../src/lib/i18n/core';
import { TABLES } from '../src/lib/i18n/tables';
import { COVER_FETCH_LIMIT, CoverSearch } from '../src/lib/nowplaying/coverSearch';

const tr = new Translator(TABLES);
const t = (key: string, values?: Record<string, unknown>) => tr.translate('en', key, values);

/** A back end whose replies the test releases one by one. */
function slowBridge(reply: (cmd: string, args: Record<string, unknown>) => unknown) {
  const sent: { cmd: string; args: Record<string, unknown> }[] = [];
  const held: (() => void)[] = [];
  const invoke = (cmd: string, args: Record<string, unknown> = {}) => {
    sent.push({ cmd, args });
    return new Promise((resolve, reject) =>
      held.push(() => {
        const r = reply(cmd, args);
        if (r instanceof Error) reject(r.message);
        else resolve(r);
      }),
    );
  };
  const releaseAll = async () => {
    while (held.length) {
      held.shift()!();
      await new Promise((r) => setTimeout(r, 0));
    }
  };
  return { sent, held, invoke: invoke as never, releaseAll };
}

function setup(reply: (cmd: string, args: Record<string, unknown>) => unknown) {
  const b = slowBridge(reply);
  const notes: string[] = [];
  const forgotten: number[] = [];
  const busy: boolean[] = [];
  let lookups: boolean | null = null;
  let changed = 0;
  const s = new CoverSearch({
    invoke: b.invoke,
    notify: (x) => notes.push(x),
    translate: t,
    forgetArt: (id) => forgotten.push(id),
    coversChanged: () => (changed += 1),
    lookupsLearnt: (on) => (lookups = on),
    busyChanged: (x) => busy.push(x),
  });
  return { b, s, notes, forgotten, busy, lookups: () => lookups, changed: () => changed };
}

describe('online cover search', () => {
  it('searches each album once, a few at a time, and drops searches whose cover has gone', async () => {
    const c = setup((_cmd, a) => ({ status: a.albumId === 2 ? 'found' : 'notfound' }));
    const gone = new Set<number>();
    const results = [1, 2, 3, 4, 2].map((id) => c.s.fetchOnce(id, () => !gone.has(id)));
    expect(c.b.sent).toHaveLength(COVER_FETCH_LIMIT);
    gone.add(3);
    await c.b.releaseAll();
    expect(await Promise.all(results)).toEqual([false, true, false, false, false]);
    expect(c.b.sent.map((x) => x.args.albumId)).toEqual([1, 2, 4]);
    // album 3 left the screen before it was asked: it is asked when it comes back
    const again = c.s.fetchOnce(3);
    expect(await c.s.fetchOnce(1)).toBe(false);
    await c.b.releaseAll();
    expect(await again).toBe(false);
    expect(c.b.sent.map((x) => x.args.albumId)).toEqual([1, 2, 4, 3]);
  });

  it('a failed search is silent and frees its place', async () => {
    const c = setup(() => new Error('database is locked'));
    const r = [5, 6, 7].map((id) => c.s.fetchOnce(id));
    await c.b.releaseAll();
    expect(await Promise.all(r)).toEqual([false, false, false]);
    expect(c.notes).toEqual([]);
  });

  it.each([
    [{ status: 'found', source: 'itunes' }, 'found', 'Cover search: found a new image'],
    [{ status: 'notfound' }, 'notfound', 'Cover search: confirmed this album has no cover'],
    [{ status: 'offline' }, 'offline', 'Cover search: iTunes is temporarily unavailable, try again shortly'],
    [new Error('database is locked'), 'error', 'Cover search failed: database is locked'],
  ])('search again: %j', async (reply, want, note) => {
    const c = setup((cmd) => (cmd === 'prefs_get_online_lookups' ? true : reply));
    const p = c.s.refetch(9);
    expect(c.s.busy).toBe(true);
    expect(await c.s.refetch(9)).toBeNull();
    await c.b.releaseAll();
    expect(await p).toBe(want);
    expect(c.notes).toEqual([note]);
    expect(c.busy).toEqual([true, false]);
    expect(c.forgotten).toEqual(want === 'error' ? [] : [9]);
    expect(c.b.sent.map((x) => x.cmd)).toEqual(['prefs_get_online_lookups', 'cover_refetch']);
  });

  it('search again with look-ups off says so and sends no search; a found cover is searched afresh', async () => {
    const off = setup(() => false);
    const p = off.s.refetch(9);
    await off.b.releaseAll();
    expect(await p).toBe('off');
    expect(off.lookups()).toBe(false);
    expect(off.b.sent.map((x) => x.cmd)).toEqual(['prefs_get_online_lookups']);
    expect(off.notes).toEqual(['Online lookups are off (Settings → Online lookups).']);

    const on = setup((cmd) => (cmd === 'prefs_get_online_lookups' ? true : { status: 'found', source: 'caa' }));
    const first = on.s.fetchOnce(9);
    await on.b.releaseAll();
    expect(await first).toBe(true);
    const re = on.s.refetch(9);
    await on.b.releaseAll();
    await re;
    expect(on.changed()).toBe(1);
    const after = on.s.fetchOnce(9);
    await on.b.releaseAll();
    expect(await after).toBe(true);
    expect(on.b.sent.map((x) => x.cmd)).toEqual(['cover_fetch', 'prefs_get_online_lookups', 'cover_refetch', 'cover_fetch']);
  });
});
