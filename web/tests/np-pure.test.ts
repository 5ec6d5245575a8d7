import { describe, expect, it, vi } from 'vitest';
import { Translator } from '../src/lib/i18n/core';
import { TABLES } from '../src/lib/i18n/tables';
import { PALETTE, chooseCover, coverAttrs, coverHash, coverHashText, cssUrl, type CoverInputs } from '../src/lib/nowplaying/covers';
import { UserImages, parseCoverFlags } from '../src/lib/nowplaying/covers.svelte';
import { dbText, levelChip, levelledVolume, levellingExplanation, type LevellingTrack } from '../src/lib/nowplaying/levelling';
import { CoverMeter, levelToDisplay, meterLevel } from '../src/lib/nowplaying/meter';
import { SeekHold, clampJump, dropIndex, dropLineX, followStatus, marqueePlan, placeModule, seekFill } from '../src/lib/nowplaying/bar';
import { canSaveTitle, discGroups, titleArgument } from '../src/lib/nowplaying/album';
import type { AlbumRow, TrackRow } from '../src/lib/library/types';

const tr = new Translator(TABLES);
const t = (key: string, values?: Record<string, unknown>) => tr.translate('en', key, values);

function row(id: number, o: Partial<TrackRow> = {}): TrackRow {
  return {
    id, path: `/m/${id}.flac`, title: `T${id}`, artist: 'A', albumId: 1, albumTitle: 'Alb', trackNo: id, duration: 60,
    sampleRate: 44100, bitDepth: 16, channels: 2, formatId: null, rating: 0, favorite: false, playCount: 0,
    lastPlayedAt: null, missing: false, genre: null, composer: null, disc: null, ...o,
  };
}

describe('cover choice', () => {
  it.each([
    // key, hash text, hash, automatic variant, palette slot, --nc-px, --nc-py
    [{ id: 42, title: 'x', artist: 'y' }, 'id:42', 1642598228, 4, 20, '46%', '28%'],
    [{ id: 1, title: null, artist: null }, 'id:1', null, 1, 13, null, null],
    [{ id: null, title: '  ', artist: '' }, 'empty', null, 5, 22, null, null],
    [{ id: 0, title: ' Blue ', artist: 'Kind ' }, 'Blue\u0000Kind', null, null, null, null, null],
  ])('hashes %j the same way every time', (key, text, hash, variant, slot, px, py) => {
    expect(coverHashText(key)).toBe(text);
    const h = coverHash(key);
    if (hash !== null) expect(h).toBe(hash);
    const choice = chooseCover({ entity: 'album', exists: true, userImage: false, builtin: null, realArt: false, collage: false, key });
    expect(choice).toMatchObject({ kind: 'builtin', trustMark: 'dashed', source: 'auto', variant: (h % 5) + 1 });
    if (variant !== null) expect(choice.variant).toBe(variant);
    const attrs = coverAttrs(choice, key);
    expect(attrs).toMatchObject({ isEmpty: true, isGenerated: true, coverSrc: 'builtin', noCover: choice.variant });
    if (slot !== null) expect(attrs.vars['--nc-hue']).toBe(String(PALETTE[slot][0]));
    if (px !== null) expect([attrs.vars['--nc-px'], attrs.vars['--nc-py']]).toEqual([px, py]);
  });

  const base: CoverInputs = { entity: 'album', exists: true, userImage: false, builtin: null, realArt: false, collage: false, key: { id: 42, title: null, artist: null } };
  it.each([
    [{ exists: false, userImage: true }, 'none', 'none'],
    [{ userImage: true, builtin: 3, realArt: true }, 'user-upload', 'solid'],
    [{ builtin: 3, realArt: true }, 'builtin', 'dashed'],
    [{ builtin: 9, realArt: true }, 'real', 'solid'],
    [{ realArt: true }, 'real', 'solid'],
    [{ entity: 'playlist', collage: true }, 'collage', 'solid'],
    [{ entity: 'playlist' }, 'none', 'none'],
    [{ entity: 'playlist_folder', realArt: true }, 'none', 'none'],
  ] as const)('first rule that matches wins: %j', (over, kind, mark) => {
    const c = chooseCover({ ...base, ...over } as CoverInputs);
    expect([c.kind, c.trustMark]).toEqual([kind, mark]);
  });

  it('a user pick uses its own palette slot, whatever the hash', () => {
    const key = { id: 42, title: null, artist: null };
    const c = chooseCover({ ...base, builtin: 3 });
    expect(c).toMatchObject({ variant: 3, source: 'user-pick' });
    expect(coverAttrs(c, key).vars['--nc-hue']).toBe(String(PALETTE[2][0]));
  });

  it('quotes the user image for the style sheet', () => {
    const c = chooseCover({ ...base, userImage: true });
    const a = coverAttrs(c, base.key, 'data:image/png;base64,AA"B\\');
    expect(a).toMatchObject({ isEmpty: false, coverSrc: 'user' });
    expect(a.vars['--cover-user']).toBe('url("data:image/png;base64,AA\\"B\\\\")');
    expect(cssUrl('a\nb')).toBe('url("ab")');
  });
});

describe('user cover images', () => {
  it('reads the flag triples and ignores malformed rows', () => {
    const m = parseCoverFlags([[4, true, null], [5, false, 3], [6, false, 7], ['x', true, 1], null]);
    expect([...m.entries()]).toEqual([
      [4, { hasUpload: true, builtin: null }],
      [5, { hasUpload: false, builtin: 3 }],
      [6, { hasUpload: false, builtin: null }],
    ]);
    expect(parseCoverFlags(null).size).toBe(0);
  });

  it('sends one request for all waiting covers, answers later ones from memory, and drops answers after a forget', async () => {
    const replies: ((v: unknown) => void)[] = [];
    const invoke = vi.fn(() => new Promise((r) => replies.push(r)));
    const imgs = new UserImages(invoke as never);
    const got: (string | null)[] = [];
    imgs.get('album', 7, (u) => got.push(u));
    imgs.get('album', 7, (u) => got.push(u));
    expect(invoke).toHaveBeenCalledTimes(1);
    replies[0]('data:a');
    await Promise.resolve();
    await Promise.resolve();
    expect(got).toEqual(['data:a', 'data:a']);
    imgs.get('album', 7, (u) => got.push(u));
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(got).toHaveLength(3);

    imgs.forget('album', 7);
    const late: (string | null)[] = [];
    imgs.get('album', 7, (u) => late.push(u));
    imgs.forget('album', 7);
    replies[1]('data:old');
    await Promise.resolve();
    await Promise.resolve();
    expect(late).toEqual([]);
  });

  it('a failed request stores "none" and answers nobody', async () => {
    const imgs = new UserImages((() => Promise.reject('boom')) as never);
    const got: (string | null)[] = [];
    imgs.get('album', 1, (u) => got.push(u));
    await new Promise((r) => setTimeout(r, 0));
    expect(got).toEqual([]);
    imgs.get('album', 1, (u) => got.push(u));
    expect(got).toEqual([null]);
  });
});

describe('levelling', () => {
  const tag = (o: Partial<LevellingTrack>): LevellingTrack => ({ path: '/m/a.flac', ...o });
  const facts = { isDsd: false, video: false };
  it.each([
    // volume, track, mode, engine volume, reason, applied dB
    [100, tag({ rgTrackGain: -8 }), 'track', 39.81, 'applied', -8],
    [100, tag({ rgTrackGain: 3, rgTrackPeak: 1.2 }), 'track', 83.33, 'peak-limited', -1.58],
    [50, tag({ rgTrackGain: 12 }), 'track', 100, 'boost-capped', 6.02],
    [100, tag({ loudnessLufs: -12 }), 'track', 50.12, 'applied', -6],
    [100, tag({ loudnessLufs: -12, loudnessTp: -0.5, rgAlbumGain: -3 }), 'track', 70.79, 'applied', -3],
    [100, tag({ rgTrackGain: -1, rgAlbumGain: -5 }), 'album', 56.23, 'applied', -5],
    [100, tag({ rgTrackGain: -1, rgAlbumGain: -5 }), 'track', 89.13, 'applied', -1],
    [100, tag({ loudnessLufs: -30, loudnessTp: -3 }), 'track', 100, 'boost-capped', 0],
    [100, tag({}), 'track', 100, 'no-tag', null],
    [100, tag({ rgTrackGain: -8 }), 'off', 100, 'off', null],
    [100, { path: '/m/x.DSF', rgTrackGain: -8 }, 'track', 100, 'not-applicable', null],
    [0, tag({ rgTrackGain: -8 }), 'track', 0, 'applied', null],
  ] as const)('volume %d, %j, %s', (volume, track, mode, engine, reason, applied) => {
    const r = levelledVolume(volume, track, mode, facts);
    expect(r.engineVolume).toBeCloseTo(engine, 1);
    expect(r.reason).toBe(reason);
    if (applied === null) expect(r.appliedDb).toBeNull();
    else if (applied === 0) expect(r.appliedDb).toBeNull();
    else expect(r.appliedDb!).toBeCloseTo(applied, 1);
  });

  it('plays DSD and video at the plain volume', () => {
    expect(levelledVolume(70, tag({ rgTrackGain: -8 }), 'track', { isDsd: true, video: false }).reason).toBe('not-applicable');
    expect(levelledVolume(70, tag({ rgTrackGain: -8 }), 'track', { isDsd: false, video: true }).engineVolume).toBe(70);
  });

  it('writes decibels with a sign and the minus sign U+2212', () => {
    expect([dbText(3.456), dbText(-6), dbText(0), dbText(-0.01), dbText(Number.NaN)]).toEqual([
      '+3.5 dB', '\u22126.0 dB', '+0.0 dB', '+0.0 dB', '0.0 dB',
    ]);
  });

  it('explains the result and shows a chip only for a real change', () => {
    const limited = levelledVolume(100, tag({ rgTrackGain: 3, rgTrackPeak: 1.2 }), 'track', facts);
    expect(levellingExplanation(limited, t)).toMatch(/^To avoid clipping, the boost from the Track ReplayGain tag \(\+3\.0 dB\) was limited to \u22121\.6 dB\./);
    const capped = levelledVolume(50, tag({ rgTrackGain: 12 }), 'track', facts);
    expect(levelChip(capped, t)).toEqual({ text: 'Level +6.0 dB', title: levellingExplanation(capped, t) });
    expect(levellingExplanation(capped, t)).toContain('+12.0 dB');
    const analysed = levelledVolume(100, tag({ loudnessLufs: -12 }), 'album', facts);
    expect(levellingExplanation(analysed, t)).toContain('EBU R128');
    expect(levelChip(levelledVolume(100, tag({ rgTrackGain: -0.04 }), 'track', facts), t)).toBeNull();
    expect(levelChip(levelledVolume(0, tag({ rgTrackGain: -8 }), 'track', facts), t)).toBeNull();
  });
});

describe('cover meter', () => {
  it.each([
    [0.5, 0.888],
    [0.001, 0],
    [1, 1],
    [0, 0],
    [Number.NaN, 0],
    [10 ** (-36 / 20), 3 / 9],
  ])('maps level %d to %d', (level, shown) => {
    expect(levelToDisplay(level)).toBeCloseTo(shown, 3);
  });

  it('reads the loudest channel and refuses unusable answers', () => {
    expect(meterLevel('{"available":true,"sequence":4,"channels":[{"rms":0.2,"peak":0.5},{"rms":0.7,"peak":0.1}]}')).toEqual({ sequence: 4, level: 0.7 });
    for (const bad of ['', 'nope', '{"available":false,"channels":[]}', '{"available":true}', null]) expect(meterLevel(bad)).toBeNull();
  });

  it('lets the level fall by a quarter when the sequence repeats, and settles at 0 without frames', async () => {
    const frames: (() => void)[] = [];
    let reply = '{"available":true,"sequence":1,"channels":[{"rms":0.5,"peak":0.5}]}';
    let playing = true;
    const published: number[] = [];
    const m = new CoverMeter({
      fetch: async () => reply,
      isPlaying: () => playing,
      publish: (v) => published.push(v),
      setInterval: () => 0,
      clearInterval: () => {},
      requestFrame: (fn) => frames.push(fn),
      cancelFrame: () => {},
    });
    await m.tick();
    expect(m.raw).toBe(0.5);
    await m.tick();
    expect(m.raw).toBeCloseTo(0.375);
    reply = '{"available":true,"sequence":2,"channels":[{"rms":0.9,"peak":0.2}]}';
    await m.tick();
    expect(m.raw).toBe(0.9);
    playing = false;
    for (let i = 0; i < 200; i++) await m.tick();
    while (frames.length) frames.shift()!();
    expect(m.displayed).toBe(0);
    expect(published.at(-1)).toBe(0);
  });
});

describe('bar rules', () => {
  it('clamps jumps and the seek fill', () => {
    expect(clampJump(5, -10, 100)).toBe(0);
    expect(clampJump(95, 10, 100)).toBe(100);
    expect(clampJump(95, 10, 0)).toBe(105);
    expect([seekFill(30, 60), seekFill(80, 60), seekFill(10, 0), seekFill(Number.NaN, 10)]).toEqual([50, 100, 0, 0]);
  });

  function timers() {
    let now = 0;
    const pending: { at: number; every: number | null; fn: () => void; id: number }[] = [];
    let ids = 0;
    return {
      t: {
        now: () => now,
        setTimeout: (fn: () => void, ms: number) => (pending.push({ at: now + ms, every: null, fn, id: ++ids }), ids),
        clearTimeout: (h: unknown) => pending.splice(pending.findIndex((p) => p.id === h) >>> 0, pending.some((p) => p.id === h) ? 1 : 0),
        setInterval: (fn: () => void, ms: number) => (pending.push({ at: now + ms, every: ms, fn, id: ++ids }), ids),
        clearInterval: (h: unknown) => pending.splice(pending.findIndex((p) => p.id === h) >>> 0, pending.some((p) => p.id === h) ? 1 : 0),
      },
      advance(ms: number) {
        const end = now + ms;
        for (;;) {
          pending.sort((a, b) => a.at - b.at);
          const next = pending[0];
          if (!next || next.at > end) break;
          now = next.at;
          if (next.every === null) pending.shift();
          else next.at += next.every;
          next.fn();
        }
        now = end;
      },
    };
  }

  it('a short press jumps 10 s; a second back click within 320 ms goes to the start', () => {
    const clock = timers();
    const jumps: (number | 'start')[] = [];
    const back = new SeekHold(-1, (d) => jumps.push(d), clock.t);
    back.press();
    clock.advance(100);
    back.release();
    clock.advance(200);
    back.press();
    clock.advance(50);
    back.release();
    clock.advance(1000);
    back.press();
    back.release();
    expect(jumps).toEqual([-10, 'start', -10]);
  });

  it('a held press jumps 2 s at 400 ms and every 150 ms, with no click on release; cancel ends it silently', () => {
    const clock = timers();
    const jumps: (number | 'start')[] = [];
    const fwd = new SeekHold(1, (d) => jumps.push(d), clock.t);
    fwd.press();
    clock.advance(400 + 150 * 2);
    fwd.release();
    clock.advance(1000);
    expect(jumps).toEqual([2, 2, 2]);
    fwd.press();
    clock.advance(100);
    fwd.cancel();
    clock.advance(1000);
    expect(jumps).toEqual([2, 2, 2]);
  });

  it('rearranges modules by the pointer over the others\' midpoints', () => {
    const order = ['left', 'center', 'right', 'extras'];
    expect(dropIndex([100, 300, 500], 50)).toBe(0);
    expect(dropIndex([100, 300, 500], 320)).toBe(2);
    expect(dropIndex([100, 300, 500], 900)).toBe(3);
    expect(placeModule(order, 'left', 2)).toEqual(['center', 'right', 'left', 'extras']);
    expect(placeModule(order, 'extras', 0)).toEqual(['extras', 'left', 'center', 'right']);
    const boxes = [{ left: 0, right: 80 }, { left: 100, right: 180 }];
    expect([dropLineX(boxes, 0), dropLineX(boxes, 1), dropLineX(boxes, 2), dropLineX([], 0)]).toEqual([-10, 90, 190, null]);
  });

  it('scrolls only overflowing titles, by their width plus the gap, at 35 px/s between the holds', () => {
    expect(marqueePlan(200, 200)).toBeNull();
    const p = marqueePlan(240, 200)!;
    expect(p.distance).toBe(280);
    expect(p.seconds).toBeCloseTo(280 / 35 / 0.76, 6);
  });

  it('the output picker follows the status unless a chosen device is still pending', () => {
    expect(followStatus({ selectedUid: null, pending: null }, 'a')).toEqual({ selectedUid: 'a', pending: null });
    expect(followStatus({ selectedUid: 'b', pending: { uid: 'b' } }, 'a')).toEqual({ selectedUid: 'b', pending: { uid: 'b' } });
    expect(followStatus({ selectedUid: 'b', pending: { uid: 'b' } }, 'b')).toEqual({ selectedUid: 'b', pending: null });
    expect(followStatus({ selectedUid: 'b', pending: null }, undefined)).toEqual({ selectedUid: null, pending: null });
  });
});

describe('album detail rules', () => {
  const album = (o: Partial<AlbumRow> = {}): AlbumRow => ({
    id: 1, title: 'T', artist: null, year: null, trackCount: 1, hasArtwork: false, displayTitleOverride: null,
    maxChannels: 2, hasEc3: false, hasDsd: false, ...o,
  });
  it('Save needs text unless it clears an override; blank text clears', () => {
    expect(canSaveTitle('  ', album())).toBe(false);
    expect(canSaveTitle('  ', album({ displayTitleOverride: 'X' }))).toBe(true);
    expect([titleArgument('  a b '), titleArgument('   ')]).toEqual(['a b', null]);
  });

  it('groups tracks by disc only when there is more than one disc', () => {
    expect(discGroups([row(1), row(2)]).map((g) => g.disc)).toEqual([null]);
    const g = discGroups([row(1, { disc: 2 }), row(2, { disc: 1 }), row(3, { disc: null }), row(4, { disc: 1 })]);
    expect(g.map((x) => [x.disc, x.tracks.map((r) => r.id)])).toEqual([
      [1, [2, 4]],
      [2, [1]],
      [null, [3]],
    ]);
  });
});
