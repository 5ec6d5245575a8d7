import { describe, expect, it } from 'vitest';
import { MeterPoll, type MeterTick } from '../src/lib/visualizer/meterPoll';
import {
  MeterFollower,
  VizFrames,
  coreOnly,
  decayedHold,
  effectiveTheme,
  parseMeterSample,
  placeChannels,
  visibleChannels,
  type MeterChannel,
} from '../src/lib/visualizer/model';
import { fitBackingStore } from '../src/lib/visualizer/draw';
import {
  FrameClock,
  PlayClock,
  admToScene,
  fitDistance,
  labelScale,
  labelsShownAtStart,
  objectPositionAt,
  pushTrail,
  readAdmVisual,
  zoomLimits,
} from '../src/lib/visualizer/objects';

const meter = (sequence: number, channels: [string, number, number][]) =>
  JSON.stringify({ available: true, sequence, channels: channels.map(([label, rms, peak]) => ({ label, rms, peak })) });

describe('shared meter poll', () => {
  function fakeBridge() {
    const timers = new Map<number, () => void>();
    let ids = 0;
    let resolveFetch: ((v: unknown) => void) | null = null;
    let fetches = 0;
    let playing = true;
    const poll = new MeterPoll({
      fetch: () => {
        fetches++;
        return new Promise((r) => (resolveFetch = r));
      },
      isPlaying: () => playing,
      setInterval: (fn) => (timers.set(++ids, fn), ids),
      clearInterval: (h) => timers.delete(h as number),
    });
    return {
      poll,
      timers,
      get fetches() {
        return fetches;
      },
      answer: async (v: unknown) => {
        resolveFetch?.(v);
        resolveFetch = null;
        await new Promise((r) => setTimeout(r, 0));
      },
      fire: () => [...timers.values()].forEach((fn) => fn()),
      setPlaying: (p: boolean) => (playing = p),
    };
  }

  it('runs one timer for every listener, one request at a time, and stops with the last listener', async () => {
    const b = fakeBridge();
    const cover: MeterTick[] = [];
    const overlay: MeterTick[] = [];
    const offCover = b.poll.subscribe((t) => cover.push(t));
    const offOverlay = b.poll.subscribe((t) => overlay.push(t));
    expect(b.timers.size).toBe(1);
    b.fire();
    b.fire(); // the first answer is still out: no second request
    expect(b.fetches).toBe(1);
    await b.answer('x');
    expect(cover).toEqual([{ playing: true, text: 'x' }]);
    expect(overlay).toEqual(cover);
    b.setPlaying(false);
    b.fire();
    expect(overlay.at(-1)).toEqual({ playing: false });
    expect(b.fetches).toBe(1);
    offOverlay();
    expect(b.timers.size).toBe(1);
    offCover();
    offCover();
    expect(b.timers.size).toBe(0);
  });

  it('hands an answer that arrives after everyone left to nobody', async () => {
    const b = fakeBridge();
    const got: MeterTick[] = [];
    const off = b.poll.subscribe((t) => got.push(t));
    b.fire();
    off();
    await b.answer('late');
    expect(got).toEqual([]);
  });
});

describe('meter samples', () => {
  it.each([
    ['', null],
    ['nope', null],
    [null, null],
    [42, null],
    ['null', null],
    ['{"available":false,"channels":[]}', null],
    ['{"available":true}', null],
    ['{"available":true,"sequence":3,"channels":[]}', { sequence: 3, channels: [] }],
    [
      '{"available":true,"sequence":1,"channels":[{"label":"L","rms":0.5,"peak":"x"},7,{"rms":-1,"peak":0.2}]}',
      { sequence: 1, channels: [{ label: 'L', rms: 0.5, peak: 0 }, { label: '', rms: 0, peak: 0.2 }] },
    ],
  ])('reads %j', (text, want) => {
    expect(parseMeterSample(text)).toEqual(want);
  });

  it('falls by a quarter when the sequence repeats or nothing plays, and ignores unusable answers', () => {
    const f = new MeterFollower();
    f.take({ playing: true, text: meter(1, [['L', 0.5, 1]]) });
    f.take({ playing: true, text: meter(1, [['L', 0.1, 0.1]]) });
    expect(f.sample!.channels[0]).toEqual({ label: 'L', rms: 0.375, peak: 0.75 });
    f.take({ playing: true, text: 'garbage' });
    expect(f.sample!.channels[0].rms).toBe(0.375);
    f.take({ playing: false });
    expect(f.sample!.channels[0].rms).toBeCloseTo(0.28125);
    f.take({ playing: true, text: meter(2, [['R', 0.3, 0.4]]) });
    expect(f.sample!.channels).toEqual([{ label: 'R', rms: 0.3, peak: 0.4 }]);
  });
});

describe('channel placement', () => {
  it('puts stereo on the outer ring at ±30°', () => {
    expect(placeChannels(['L', 'R'])).toEqual([
      { label: 'L', angleDeg: -30, ring: 'outer' },
      { label: 'R', angleDeg: 30, ring: 'outer' },
    ]);
  });

  it('puts 7.1.4 heights inside, LFE in the centre and the bed outside', () => {
    const slots = placeChannels(['L', 'R', 'C', 'LFE', 'Ls', 'Rs', 'Lrs', 'Rrs', 'Ltf', 'Rtf', 'Ltr', 'Rtr']);
    expect(slots.filter((s) => s.ring === 'inner').map((s) => [s.label, s.angleDeg])).toEqual([
      ['Ltf', -45],
      ['Rtf', 45],
      ['Ltr', -135],
      ['Rtr', 135],
    ]);
    expect(slots.find((s) => s.label === 'LFE')).toEqual({ label: 'LFE', angleDeg: null, ring: 'center' });
    expect(slots.filter((s) => s.ring === 'outer').map((s) => s.angleDeg)).toEqual([-30, 30, 0, -110, 110, -150, 150]);
  });

  it('spreads unknown labels evenly and reads heights in any case', () => {
    expect(placeChannels(['X', 'lfe2', 'Y', 'LTM', 'Z', 'Ltq']).map((s) => [s.ring, s.angleDeg])).toEqual([
      ['outer', -180],
      ['center', null],
      ['outer', -90],
      ['inner', -90],
      ['outer', 0],
      ['outer', 90],
    ]);
  });

  it.each([
    ['ec-3', 'engine', 6, true],
    ['ec-3', 'system', 6, true],
    ['ec-3', 'system', 12, false],
    ['ec-3', 'engine', 12, true],
    ['flac', 'engine', 6, false],
    [null, null, null, false],
  ])('core-only for %s on %s with %s channels: %s', (format, path, actual, want) => {
    expect(coreOnly(format, path, actual)).toBe(want);
  });

  it('keeps only the core channels of an unfolded-less E-AC-3 file', () => {
    const chans = ['L', 'R', 'C', 'LFE', 'Ls', 'Rs', 'Ltf', 'Lrs'].map((label) => ({ label, rms: 0, peak: 0 }));
    expect(visibleChannels(chans, true).map((c) => c.label)).toEqual(['L', 'R', 'C', 'LFE', 'Ls', 'Rs']);
    expect(visibleChannels(chans, false)).toHaveLength(8);
  });

  it('shows "objects" only for a file with ADM objects', () => {
    expect(effectiveTheme('objects', null)).toBe('ring');
    expect(effectiveTheme('objects', 2)).toBe('objects');
    expect(effectiveTheme('bars', null)).toBe('bars');
  });
});

describe('visualiser frames', () => {
  const loud: MeterChannel[] = [
    { label: 'L', rms: 0.5, peak: 0.9 },
    { label: 'R', rms: 0.4, peak: 0.8 },
    { label: 'LFE', rms: 0.3, peak: 0.3 },
  ];
  const quiet = (c: MeterChannel[], k: number) => c.map((x) => ({ ...x, rms: x.rms * k, peak: x.peak * k }));

  it.each(['ring', 'bars', 'pulse'] as const)('%s: stops drawing once everything has come to rest, and draws again on news', (theme) => {
    const f = new VizFrames();
    let now = 0;
    let chans = loud;
    expect(f.step(now, 800, 600, chans, theme)).not.toBeNull();
    // Paused: every poll takes a quarter off; frames run at 60 per second.
    let drawn = 0;
    let lastDrawn = 0;
    for (let i = 1; i <= 600; i++) {
      now += 16;
      if (i % 6 === 0) chans = quiet(chans, 0.75);
      if (f.step(now, 800, 600, chans, theme)) {
        drawn++;
        lastDrawn = i;
      }
    }
    expect(drawn).toBeGreaterThan(10);
    expect(lastDrawn).toBeLessThan(500);
    for (let i = 0; i < 30; i++) expect(f.step((now += 16), 800, 600, chans, theme)).toBeNull();
    expect(f.step((now += 16), 801, 600, chans, theme)).not.toBeNull();
    expect(f.step((now += 16), 801, 600, loud, theme)).not.toBeNull();
  });

  it('skips a canvas without size and draws nothing but a clear for the object view', () => {
    const f = new VizFrames();
    expect(f.step(0, 0, 600, loud, 'ring')).toBeNull();
    const p = f.step(0, 400, 300, loud, 'objects')!;
    expect(p.dots).toEqual([]);
    f.step(16, 400, 300, loud, 'objects');
    expect(f.step(32, 400, 300, loud, 'objects')).toBeNull();
    expect(f.step(48, 400, 300, loud, 'objects')).toBeNull();
  });

  it('places ring dots on the speaker rays and derives the centre from the LFE', () => {
    const f = new VizFrames();
    const p = f.step(0, 1000, 500, loud, 'ring')!;
    expect(p.R).toBeCloseTo(170);
    const l = p.dots.find((d) => d.label === 'L')!;
    expect(l.x).toBeCloseTo(500 - 170 * Math.sin(Math.PI / 6));
    expect(l.y).toBeCloseTo(250 - 170 * Math.cos(Math.PI / 6));
    expect(p.dots).toHaveLength(2);
    expect(p.hasLfe).toBe(true);
    expect(p.centreLevel).toBeGreaterThan(0);
    const noLfe = new VizFrames().step(0, 1000, 500, loud.slice(0, 2), 'ring')!;
    expect(noLfe.centreLevel).toBeCloseTo(noLfe.avg * 0.6);
  });

  it('keeps the last six trail points, and none with reduced motion', () => {
    const f = new VizFrames();
    let p = f.step(0, 400, 400, loud, 'ring')!;
    for (let i = 1; i < 10; i++) p = f.step(i * 16, 400, 400, loud, 'ring')!;
    expect(p.dots[0].trail).toHaveLength(6);
    const r = new VizFrames();
    for (let i = 0; i < 10; i++) p = r.step(i * 16, 400, 400, loud, 'ring', true)!;
    expect(p.dots[0].trail).toHaveLength(1);
  });

  it('lets a peak hold fall to nothing in one second', () => {
    expect(decayedHold({ value: 0.8, time: 1000 }, 1500)).toBeCloseTo(0.4);
    expect(decayedHold({ value: 0.8, time: 1000 }, 2500)).toBe(0);
    const f = new VizFrames();
    for (let i = 0; i < 40; i++) f.step(i * 16, 400, 400, loud, 'bars');
    const silent = loud.map((c) => ({ ...c, rms: 0, peak: 0 }));
    const p = f.step(700, 400, 400, silent, 'bars')!;
    // The smoothed peak falls by a quarter per frame; the hold keeps the mark up.
    expect(p.bars[0].mark).toBeGreaterThan(p.bars[0].rms);
  });

  it('starts a ripple when a peak rises above 0.7, at most five, each for 900 ms', () => {
    const f = new VizFrames();
    const many = Array.from({ length: 8 }, (_, i) => ({ label: `X${i}`, rms: 1, peak: 1 }));
    let p = f.step(0, 400, 400, many, 'pulse')!;
    for (let i = 1; i < 20; i++) p = f.step(i * 16, 400, 400, many, 'pulse')!;
    expect(p.ripples).toHaveLength(5);
    p = f.step(1000, 400, 400, many, 'pulse')!;
    expect(p.ripples).toHaveLength(0);
    const calm = new VizFrames();
    for (let i = 0; i < 20; i++) p = calm.step(i * 16, 400, 400, many, 'pulse', true)!;
    expect(p.ripples).toHaveLength(0);
  });

  it('survives a meter with no channels', () => {
    const f = new VizFrames();
    for (const theme of ['ring', 'bars', 'pulse'] as const) {
      const p = f.step(0, 400, 300, [], theme);
      expect(p?.dots ?? []).toEqual([]);
    }
  });

  it('resizes the backing store only when the size changes', () => {
    const c = { width: 0, height: 0 };
    expect(fitBackingStore(c, 400.4, 300, 2)).toBe(true);
    expect(c).toEqual({ width: 801, height: 600 });
    expect(fitBackingStore(c, 400.4, 300, 2)).toBe(false);
  });
});

describe('object positions', () => {
  const times = [0, 10, 20];
  const pos = [-1, 0, 0, 0, 0, 0, 1, 0, 0];

  it.each([
    [5, -0.5],
    [25, 1],
    [-3, -1],
    [0, -1],
    [20, 1],
    [15, 0.5],
  ])('at %d s the object is at x = %d', (t, x) => {
    expect(objectPositionAt(times, pos, 1, 0, t)![0]).toBeCloseTo(x);
  });

  it('takes the second of two keyframes at the same time', () => {
    const t2 = [0, 10, 10, 20];
    const p2 = [0, 0, 0, 0.2, 0, 0, 0.7, 0, 0, 1, 0, 0];
    expect(objectPositionAt(t2, p2, 1, 0, 10)![0]).toBeCloseTo(0.7);
  });

  it('reads each object of an interleaved keyframe list and missing numbers as 0', () => {
    // two objects, two keyframes
    const p = [0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 1];
    expect(objectPositionAt([0, 2], p, 2, 1, 1)).toEqual([1, 0.5, 0]);
    expect(objectPositionAt([], p, 2, 0, 1)).toBeNull();
    expect(objectPositionAt([0], p, 0, 0, 1)).toBeNull();
    expect(objectPositionAt([5], p, 2, 0, 1)).toEqual([0, 0, 0]);
  });

  it('maps ADM coordinates into the room: up is z scaled to its height, the front at depth −1', () => {
    expect(admToScene([0.5, -1, 1])).toEqual([0.5, 1.1, -1]);
  });

  it('reads the engine reply defensively', () => {
    expect(readAdmVisual(null)).toBeNull();
    expect(readAdmVisual({ objects: [] })).toBeNull();
    expect(readAdmVisual({ objects: [{ track_index: 3 }, 'x'], keyframe_times: [0, 'a'], positions: [1, null] })).toEqual({
      objects: [
        { track_index: 3, name: '' },
        { track_index: 2, name: '' },
      ],
      times: [0, 0],
      positions: [1, 0],
    });
  });

  it('shifts a trail in place', () => {
    const t = new Float32Array([1, 1, 1, 2, 2, 2, 3, 3, 3]);
    pushTrail(t, [4, 5, 6]);
    expect([...t]).toEqual([2, 2, 2, 3, 3, 3, 4, 5, 6]);
  });

  it('shows names for up to 16 objects unless a choice is stored', () => {
    expect([labelsShownAtStart(null, 16), labelsShownAtStart(null, 17), labelsShownAtStart(true, 17), labelsShownAtStart(false, 2)]).toEqual([
      true,
      false,
      true,
      false,
    ]);
  });

  it('fits the room to wide and narrow views and scales labels within bounds', () => {
    const wide = fitDistance(16 / 9);
    const narrow = fitDistance(0.5);
    expect(narrow).toBeCloseTo(2 * fitDistance(1));
    expect(wide).toBeCloseTo(fitDistance(1));
    expect(zoomLimits(wide)).toEqual({ min: Math.max(1.2, 0.55 * wide), max: 1.6 * wide });
    expect([labelScale(1, 4), labelScale(4, 4), labelScale(20, 4)]).toEqual([0.55, 1, 1.6]);
  });
});

describe('object view clock', () => {
  it('follows the engine: small differences are eased in, large ones and pauses jump', () => {
    const c = new PlayClock(10);
    c.correct({ position: 2, duration: 30 }, true);
    expect([c.clock, c.duration, c.correction]).toEqual([2, 30, 0]);
    c.correct({ position: 2.2, duration: 0 }, true);
    expect(c.clock).toBe(2);
    expect(c.correction).toBeCloseTo(0.2);
    expect(c.duration).toBe(30);
    c.advance(0.05);
    expect(c.clock).toBeCloseTo(2 + 0.05 + 0.2 * 0.12);
    expect(c.correction).toBeCloseTo(0.2 * 0.88);
    c.correct({ position: 9, duration: null }, true);
    expect([c.clock, c.correction]).toEqual([9, 0]);
    c.correct({ position: 9.1, duration: null }, false);
    expect([c.clock, c.playing]).toEqual([9.1, false]);
    c.advance(0.05);
    expect(c.clock).toBe(9.1);
    c.correct(null, true);
    expect(c.playing).toBe(true);
  });

  it('takes at most a tenth of a second per frame and never passes the end', () => {
    const c = new PlayClock(1);
    c.correct({ position: 0.95, duration: null }, true);
    c.advance(5);
    expect(c.clock).toBeCloseTo(1);
    const d = new PlayClock(0);
    d.correct({ position: 0, duration: null }, true);
    d.advance(5);
    expect(d.clock).toBeCloseTo(0.1);
  });

  it('restarts the frame clock after the page was hidden', () => {
    const f = new FrameClock();
    expect(f.tick(1000)).toBe(0);
    expect(f.tick(1016)).toBeCloseTo(0.016);
    f.restart();
    expect(f.tick(9000)).toBe(0);
  });
});
