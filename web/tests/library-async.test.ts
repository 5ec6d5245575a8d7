import { describe, expect, it } from 'vitest';
import { Generation, SingleFlight } from '../src/lib/library/generation';
import { Debouncer, type TimerApi } from '../src/lib/library/debounce';
import { ThumbnailCache } from '../src/lib/library/thumbnails';

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

class FakeTimers implements TimerApi {
  now = 0;
  private next = 1;
  private readonly jobs = new Map<number, { at: number; fn: () => void }>();
  set(fn: () => void, ms: number) {
    const id = this.next++;
    this.jobs.set(id, { at: this.now + ms, fn });
    return id;
  }
  clear(h: unknown) {
    this.jobs.delete(h as number);
  }
  advance(ms: number) {
    this.now += ms;
    for (const [id, j] of [...this.jobs]) {
      if (j.at <= this.now) {
        this.jobs.delete(id);
        j.fn();
      }
    }
  }
}

describe('Generation', () => {
  it('only the newest token is current', () => {
    const g = new Generation();
    const a = g.next();
    const b = g.next();
    expect(g.isCurrent(a)).toBe(false);
    expect(g.isCurrent(b)).toBe(true);
    expect(g.current()).toBe(b);
  });
});

describe('SingleFlight', () => {
  it('never overlaps runs and folds calls made during a run into one more run', async () => {
    let active = 0;
    let maxActive = 0;
    let runs = 0;
    const gates: ReturnType<typeof deferred<void>>[] = [];
    const sf = new SingleFlight(async () => {
      active++;
      runs++;
      maxActive = Math.max(maxActive, active);
      const d = deferred<void>();
      gates.push(d);
      await d.promise;
      active--;
    });
    const p1 = sf.run();
    const p2 = sf.run();
    const p3 = sf.run();
    expect(p2).toBe(p3);
    expect(runs).toBe(1);
    gates[0].resolve();
    await p1;
    await tick();
    expect(runs).toBe(2);
    expect(sf.inFlight).toBe(true);
    gates[1].resolve();
    await p2;
    expect(maxActive).toBe(1);
    expect(sf.inFlight).toBe(false);
    // a failing run does not block the next
    const bad = new SingleFlight(async () => {
      throw new Error('x');
    });
    await bad.run();
    expect(bad.inFlight).toBe(false);
  });
});

describe('Debouncer', () => {
  it('commits the last value once the delay passes without a new one, and cancel drops it', () => {
    const timers = new FakeTimers();
    const out: string[] = [];
    const d = new Debouncer<string>(120, (v) => out.push(v), timers);
    d.push('r');
    timers.advance(100);
    d.push('ro');
    timers.advance(100);
    d.push('roc');
    timers.advance(119);
    expect(out).toEqual([]);
    timers.advance(1);
    expect(out).toEqual(['roc']);
    d.push('x');
    d.cancel();
    timers.advance(500);
    expect(out).toEqual(['roc']);
    expect(d.pending).toBe(false);
  });
});

describe('ThumbnailCache', () => {
  it('shares one request per album, evicts the least recently used, and forgets failures', async () => {
    const calls: number[] = [];
    const waiting = new Map<number, ReturnType<typeof deferred<string | null>>>();
    const cache = new ThumbnailCache((id) => {
      calls.push(id);
      const d = deferred<string | null>();
      waiting.set(id, d);
      return d.promise;
    }, 2);
    const a1 = cache.get(1);
    const a2 = cache.get(1);
    expect(a1).toBe(a2);
    expect(calls).toEqual([1]);
    waiting.get(1)!.resolve('data:1');
    expect(await a1).toBe('data:1');

    const b = cache.get(2);
    waiting.get(2)!.resolve(null);
    await b;
    await cache.get(1); // 1 is now the most recent
    const c = cache.get(3);
    waiting.get(3)!.resolve('data:3');
    await c;
    expect(cache.peek(2)).toBeUndefined();
    expect(cache.peek(1)).toBe('data:1');
    expect(cache.size).toBe(2);

    const f = cache.get(4);
    waiting.get(4)!.reject('boom');
    expect(await f).toBeNull();
    expect(cache.peek(4)).toBeUndefined();
    cache.get(4);
    expect(calls.filter((x) => x === 4)).toHaveLength(2);
  });

  it('does not store an answer that arrives after clear', async () => {
    const d = deferred<string | null>();
    const cache = new ThumbnailCache(() => d.promise);
    const p = cache.get(9);
    cache.clear();
    d.resolve('data:old');
    await p;
    expect(cache.peek(9)).toBeUndefined();
  });
});
