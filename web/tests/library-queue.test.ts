import { describe, expect, it } from 'vitest';
import {
  decideEnd,
  decideStep,
  dedupeQueue,
  insertIntoQueue,
  nextRepeatMode,
  pickRows,
  playFromListPlan,
  queueAfterDelete,
  queueKey,
  reshuffledPass,
  shuffleWithFirst,
  toggleShufflePlan,
} from '../src/lib/library/queue';

const row = (id: number, path = `/m/${id}.flac`) => ({ id, path });
const A = row(1);
const B = row(2);
const C = row(3);
const D = row(4);
const ids = (l: { id: number }[]) => l.map((r) => r.id);

/** A seeded generator so shuffles are reproducible. */
function lcg(seed: number) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

describe('queue identity', () => {
  it('keys by id and path together and keeps the first row of each key', () => {
    expect(queueKey(A)).toBe('1:/m/1.flac');
    const moved = { id: 1, path: '/elsewhere/1.flac' };
    const list = [A, B, { ...A, title: 'dup' }, moved, B];
    const out = dedupeQueue(list);
    expect(out).toHaveLength(3);
    expect(out[0]).toBe(A);
    expect(out[2]).toBe(moved);
  });
});

describe('shuffleWithFirst', () => {
  it('puts the chosen track first and every other distinct entry once, for many seeds', () => {
    const list = [A, B, C, D, B, A];
    for (let seed = 1; seed < 60; seed++) {
      const out = shuffleWithFirst(list, C, lcg(seed));
      expect(out[0]).toBe(C);
      expect(ids(out).sort()).toEqual([1, 2, 3, 4]);
    }
  });

  it('is a Fisher–Yates pass: random 0 rotates, random just under 1 keeps order', () => {
    // j = 0 every time: swaps i with 0 from the top down.
    expect(ids(shuffleWithFirst([A, B, C, D], A, () => 0))).toEqual([1, 3, 4, 2]);
    expect(ids(shuffleWithFirst([A, B, C, D], A, () => 0.999999))).toEqual([1, 2, 3, 4]);
  });

  it('starts a track that is not in the list with the list behind it', () => {
    expect(ids(shuffleWithFirst([A, B], D, () => 0.999))).toEqual([4, 1, 2]);
  });
});

describe('playFromListPlan', () => {
  it.each([
    { name: 'plain list', list: [A, B, C], track: B, shuffle: false, queue: [1, 2, 3], index: 1, base: [1, 2, 3] },
    { name: 'duplicates dropped', list: [A, B, A, C], track: C, shuffle: false, queue: [1, 2, 3], index: 2, base: [1, 2, 3] },
    { name: 'row not in list', list: [A, B], track: D, shuffle: false, queue: [1, 2], index: 0, base: [1, 2] },
    { name: 'empty list plays the track alone', list: [], track: D, shuffle: false, queue: [4], index: 0, base: [4] },
    { name: 'shuffle puts it first', list: [A, B, C], track: B, shuffle: true, queue: [2, 1, 3], index: 0, base: [1, 2, 3] },
  ])('$name', ({ list, track, shuffle, queue, index, base }) => {
    const plan = playFromListPlan(track, list, shuffle, () => 0.999);
    expect(ids(plan.queue)).toEqual(queue);
    expect(plan.index).toBe(index);
    expect(ids(plan.baseOrder)).toEqual(base);
  });
});

describe('decideStep', () => {
  it.each([
    { len: 0, index: 0, step: 1, wrap: true, shuffle: false, want: { kind: 'none' } },
    { len: 3, index: 0, step: 1, wrap: false, shuffle: false, want: { kind: 'move', target: 1 } },
    { len: 3, index: 2, step: 1, wrap: false, shuffle: false, want: { kind: 'none' } },
    { len: 3, index: 2, step: 1, wrap: true, shuffle: false, want: { kind: 'move', target: 0 } },
    { len: 3, index: 0, step: -1, wrap: false, shuffle: false, want: { kind: 'none' } },
    { len: 3, index: 0, step: -1, wrap: true, shuffle: false, want: { kind: 'move', target: 2 } },
    { len: 3, index: 2, step: 1, wrap: true, shuffle: true, want: { kind: 'reshuffle' } },
    // a backwards wrap never reshuffles
    { len: 3, index: 0, step: -1, wrap: true, shuffle: true, want: { kind: 'move', target: 2 } },
  ] as const)('len $len at $index step $step wrap $wrap shuffle $shuffle', ({ len, index, step, wrap, shuffle, want }) => {
    expect(decideStep(len, index, step, wrap, shuffle, true)).toEqual(want);
  });

  it('wraps without a reshuffle when nothing is current', () => {
    expect(decideStep(3, 2, 1, true, true, false)).toEqual({ kind: 'move', target: 0 });
  });
});

describe('reshuffledPass', () => {
  it('starts with the finished track and plays the second entry', () => {
    const r = reshuffledPass([A, B, C], [C, A, B], C, lcg(7));
    expect(r.queue[0]).toBe(C);
    expect(r.target).toBe(1);
    expect(ids(r.queue).sort()).toEqual([1, 2, 3]);
  });
  it('uses the queue when there is no base order, and target 0 for one entry', () => {
    expect(reshuffledPass([], [A], A)).toEqual({ queue: [A], target: 0 });
  });
});

describe('toggleShufflePlan', () => {
  it('switching off restores the base order with the current entry found', () => {
    const r = toggleShufflePlan(true, [B, C, A], [A, B, C], B);
    expect(ids(r.queue)).toEqual([1, 2, 3]);
    expect(r.index).toBe(1);
    expect(r.shuffleEnabled).toBe(false);
  });
  it('switching off without a base order leaves the current track alone', () => {
    expect(toggleShufflePlan(true, [B, C], [], B)).toEqual({ queue: [B], index: 0, shuffleEnabled: false });
  });
  it('switching on shuffles the queue with the current first', () => {
    const r = toggleShufflePlan(false, [A, B, C], [A, B, C], B, lcg(3));
    expect(r.queue[0]).toBe(B);
    expect(r.index).toBe(0);
    expect(r.shuffleEnabled).toBe(true);
    expect(ids(r.queue).sort()).toEqual([1, 2, 3]);
  });
});

describe('repeat and the end of a track', () => {
  it('cycles off → all → one → off', () => {
    expect(nextRepeatMode('off')).toBe('all');
    expect(nextRepeatMode('all')).toBe('one');
    expect(nextRepeatMode('one')).toBe('off');
  });

  it.each([
    { len: 3, index: 0, repeat: 'off', current: true, want: 'advance' },
    { len: 3, index: 2, repeat: 'off', current: true, want: 'rest' },
    { len: 3, index: 2, repeat: 'all', current: true, want: 'advance' },
    { len: 3, index: 0, repeat: 'one', current: true, want: 'restart' },
    { len: 3, index: 2, repeat: 'one', current: true, want: 'restart' },
    { len: 0, index: 0, repeat: 'all', current: true, want: 'rest' },
    { len: 3, index: 2, repeat: 'one', current: false, want: 'rest' },
  ] as const)('len $len index $index repeat $repeat → $want', ({ len, index, repeat, current, want }) => {
    expect(decideEnd(len, index, repeat, current)).toBe(want);
  });
});

describe('play next and add to queue', () => {
  it('picks rows in source order and inserts after the current entry or at the end', () => {
    const rows = pickRows([A, B, C, D], [4, 2]);
    expect(ids(rows)).toEqual([2, 4]);
    const next = insertIntoQueue([A, C], [A, C], 0, rows, 'next');
    expect(ids(next.queue)).toEqual([1, 2, 4, 3]);
    expect(ids(next.baseOrder)).toEqual([1, 3]);
    const end = insertIntoQueue([A, C], [A, C], 0, [A], 'end');
    expect(ids(end.queue)).toEqual([1, 3, 1]);
  });
  it('fills an empty queue without moving the index', () => {
    const r = insertIntoQueue([], [], 5, [B, C], 'next');
    expect(ids(r.queue)).toEqual([2, 3]);
    expect(ids(r.baseOrder)).toEqual([2, 3]);
    expect(r.index).toBe(0);
  });
});

describe('queueAfterDelete', () => {
  it.each([
    { name: 'current entry survives and moves', index: 2, del: [1], want: [2, 3, 4], idx: 1, gone: false },
    { name: 'current entry deleted mid-queue', index: 1, del: [2], want: [1, 3, 4], idx: 1, gone: true },
    { name: 'last entry deleted', index: 3, del: [4], want: [1, 2, 3], idx: 2, gone: true },
    { name: 'everything deleted', index: 1, del: [1, 2, 3, 4], want: [], idx: 0, gone: true },
  ])('$name', ({ index, del, want, idx, gone }) => {
    const q = [A, B, C, D];
    const r = queueAfterDelete(q, q, index, del, q[index]);
    expect(ids(r.queue)).toEqual(want);
    expect(ids(r.baseOrder)).toEqual(want);
    expect(r.index).toBe(idx);
    expect(r.currentDeleted).toBe(gone);
  });
});
