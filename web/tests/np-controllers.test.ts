import { describe, expect, it } from 'vitest';
import { Translator } from '../src/lib/i18n/core';
import { TABLES } from '../src/lib/i18n/tables';
import { PlayAccounting, countThreshold, type AccountingView } from '../src/lib/nowplaying/accounting';
import { TrackActions, copyText, favouriteTarget, nextRating } from '../src/lib/nowplaying/trackActions';
import { badgeClasses, signalPath, statusBadge, type StatusInputs } from '../src/lib/nowplaying/status';
import { levelledVolume } from '../src/lib/nowplaying/levelling';
import type { PlaybackStatus, TrackRow } from '../src/lib/library/types';

const tr = new Translator(TABLES);
const t = (key: string, values?: Record<string, unknown>) => tr.translate('en', key, values);
const tp = (key: string, n: number, values?: Record<string, unknown>) => tr.translatePlural('en', key, n, values);

function row(id: number, o: Partial<TrackRow> = {}): TrackRow {
  return {
    id, path: `/m/${id}.flac`, title: `T${id}`, artist: 'A', albumId: 1, albumTitle: 'Alb', trackNo: id, duration: 60,
    sampleRate: 44100, bitDepth: 16, channels: 2, formatId: null, rating: 0, favorite: false, playCount: 0,
    lastPlayedAt: null, missing: false, genre: null, composer: null, disc: null, ...o,
  };
}

/** A back end that answers from a table; a command can be made to fail. */
function fakeBridge(replies: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const sent: { cmd: string; args: Record<string, unknown> }[] = [];
  const failing = new Map<string, string>();
  const invoke = async <T,>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
    sent.push({ cmd, args });
    await Promise.resolve();
    if (failing.has(cmd)) throw failing.get(cmd);
    return (replies[cmd]?.(args) ?? null) as T;
  };
  return { sent, failing, replies, invoke: invoke as never };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('play accounting', () => {
  function setup(duration = 40) {
    let history = 100;
    const bridge = fakeBridge({ track_record_play: () => ({ playCount: 3, lastPlayedAt: 99, historyId: ++history }) });
    const notes: string[] = [];
    const played: [number, number][] = [];
    const v: AccountingView & { gen: number } = {
      currentTrack: row(7, { duration }),
      isPlaying: true,
      position: 0,
      duration,
      videoMode: false,
      gen: 1,
      startGeneration() {
        return this.gen;
      },
    };
    const acc = new PlayAccounting(v, {
      invoke: bridge.invoke,
      notify: (s) => notes.push(s),
      translate: t,
      applyPlayed: (id, r) => played.push([id, r.playCount]),
    });
    const at = (p: number, source: 'audio' | 'video' = 'audio') => {
      v.position = p;
      acc.accountTick(source);
    };
    const play = (from: number, to: number, step = 0.25) => {
      for (let p = from; p <= to + 1e-9; p += step) at(Math.round(p * 1000) / 1000);
    };
    const cmds = (name: string) => bridge.sent.filter((s) => s.cmd === name);
    return { bridge, notes, played, v, acc, at, play, cmds };
  }

  it.each([
    [40, 20],
    [600, 30],
    [4, 2],
  ])('a %d s track counts at %d s', (duration, threshold) => {
    expect(countThreshold(duration)).toBe(threshold);
  });

  it('counts once per start; pausing, seeking back and the end do not count again', async () => {
    const s = setup(40);
    s.play(0, 19.75);
    expect(s.cmds('track_record_play')).toHaveLength(0);
    s.at(20);
    s.play(20, 25);
    s.at(2);
    s.play(2, 30);
    await flush();
    expect(s.cmds('track_record_play')).toEqual([{ cmd: 'track_record_play', args: { trackId: 7, onceForLoad: true } }]);
    expect(s.played).toEqual([[7, 3]]);
    s.v.gen = 2;
    s.acc.closeListeningRecord();
    s.play(0, 21);
    await flush();
    expect(s.cmds('track_record_play')).toHaveLength(2);
  });

  it('adds only steps of up to 2.5 s while playing, flushes every 15 s and sends the total on close', async () => {
    const s = setup(40);
    s.at(0);
    s.at(25); // a seek past the threshold: counted at once, the jump is not listening
    await flush();
    expect(s.cmds('track_record_play')).toHaveLength(1);
    s.v.isPlaying = false;
    s.at(30); // paused: nothing added
    s.v.isPlaying = true;
    s.play(30, 40, 0.5);
    await flush();
    expect(s.acc.seconds).toBeCloseTo(10);
    expect(s.cmds('track_set_listened')).toHaveLength(0);
    s.at(38);
    s.play(38, 40);
    s.acc.closeListeningRecord();
    await flush();
    expect(s.cmds('track_set_listened').map((c) => c.args)).toEqual([{ historyId: 101, seconds: 12 }]);
    // a long play flushes while it runs
    s.v.gen = 2;
    s.v.duration = 600;
    s.play(0, 31, 0.5);
    await flush();
    // the time before the play was counted belongs to it too
    expect(s.cmds('track_set_listened').at(-1)!.args).toEqual({ historyId: 102, seconds: 30.5 });
    s.play(31, 45, 0.5);
    await flush();
    expect(s.cmds('track_set_listened')).toHaveLength(2);
    s.play(45.5, 46, 0.5);
    await flush();
    expect(s.cmds('track_set_listened').at(-1)!.args).toEqual({ historyId: 102, seconds: 45.5 });
  });

  it('a page taking over a play another page recorded continues its listening time; a video asks for a play of its own', async () => {
    const s = setup(40);
    s.bridge.replies.track_record_play = () => ({ playCount: 1, lastPlayedAt: 99, historyId: 55, listenedSeconds: 41.5 });
    s.play(32, 34);
    await flush();
    s.acc.closeListeningRecord();
    await flush();
    expect(s.cmds('track_set_listened').map((c) => c.args)).toEqual([{ historyId: 55, seconds: 43.5 }]);

    s.v.gen = 2;
    s.v.videoMode = true;
    for (let p = 0; p <= 21; p += 0.5) s.at(p, 'video');
    await flush();
    expect(s.cmds('track_record_play').at(-1)!.args).toEqual({ trackId: 7 });
  });

  it('ignores ticks of the other path and invalid positions', async () => {
    const s = setup(4);
    s.play(0, 3, 0.25);
    s.at(-1);
    s.at(Number.NaN);
    s.at(3.5, 'video');
    expect(s.acc.seconds).toBeCloseTo(3);
    await flush();
    expect(s.cmds('track_record_play')).toHaveLength(1);
  });

  it('a failed record says so, leaves no open play and is not retried in the same start', async () => {
    const s = setup(40);
    s.bridge.failing.set('track_record_play', 'database is locked');
    s.play(0, 21);
    await flush();
    s.play(21, 39);
    s.acc.closeListeningRecord();
    await flush();
    expect(s.notes).toEqual(['Failed to record play: database is locked']);
    expect(s.cmds('track_record_play')).toHaveLength(1);
    expect(s.cmds('track_set_listened')).toHaveLength(0);
  });

  it('listening time waits for its own play\'s history id, even after the next start', async () => {
    const s = setup(4);
    s.play(0, 4);
    s.acc.closeListeningRecord(); // before the record reply arrived
    s.v.gen = 2;
    s.play(0, 4);
    s.acc.closeListeningRecord();
    await flush();
    await flush();
    expect(s.cmds('track_set_listened').map((c) => c.args)).toEqual([
      { historyId: 101, seconds: 4 },
      { historyId: 102, seconds: 4 },
    ]);
  });
});

describe('track actions', () => {
  function setup() {
    const bridge = fakeBridge();
    const notes: string[] = [];
    const shown = new Map<number, Partial<TrackRow>>();
    const deleted: number[][] = [];
    let refreshed = 0;
    const a = new TrackActions({
      invoke: bridge.invoke,
      notify: (s) => notes.push(s),
      translate: t,
      translatePlural: tp,
      patchTrack: (id, p) => shown.set(id, { ...shown.get(id), ...p }),
      tracksDeleted: async (ids) => void deleted.push(ids),
      clearSelection: () => {},
      refreshLibrary: async () => void (refreshed += 1),
    });
    return { bridge, notes, shown, deleted, a, refreshed: () => refreshed };
  }

  it('rates at once and puts the old value back when the back end refuses', async () => {
    const s = setup();
    await s.a.setRating(row(1, { rating: 2 }), 4);
    expect(s.shown.get(1)).toEqual({ rating: 4 });
    s.bridge.failing.set('track_set_rating', 'no such track');
    await s.a.setRating(row(1, { rating: 4 }), 0);
    expect(s.shown.get(1)).toEqual({ rating: 4 });
    expect(s.notes).toEqual(['Could not update rating: no such track']);
    await s.a.setRating(row(1, { rating: 3 }), 3);
    expect(s.bridge.sent.filter((c) => c.cmd === 'track_set_rating')).toHaveLength(2);
    expect([nextRating(4, 4), nextRating(4, 2)]).toEqual([0, 2]);
    expect(copyText([row(1), row(2, { title: null, artist: null, path: '/m/a b.flac' })], 'Unknown Artist')).toBe('T1 — A\na b.flac — Unknown Artist');
  });

  it('the menu favourite turns all on unless all are, one after another; a failure does not stop the next', async () => {
    const s = setup();
    expect(favouriteTarget([row(1, { favorite: true }), row(2)])).toBe(true);
    expect(favouriteTarget([row(1, { favorite: true })])).toBe(false);
    s.bridge.failing.set('track_set_favorite', 'busy');
    await s.a.toggleFavourites([row(1, { favorite: true }), row(2), row(3)]);
    expect(s.bridge.sent.map((c) => c.args)).toEqual([
      { trackId: 2, favorite: true },
      { trackId: 3, favorite: true },
    ]);
    expect(s.shown.get(2)).toEqual({ favorite: false });
    expect(s.notes).toHaveLength(2);
  });

  it('deletes, repairs the queue, refreshes and says how many; a failure changes nothing', async () => {
    const s = setup();
    expect(await s.a.deleteFromLibrary([4, 5])).toBe(true);
    expect(s.deleted).toEqual([[4, 5]]);
    expect(s.refreshed()).toBe(1);
    expect(s.notes).toEqual(['Removed 2 tracks from the library']);
    s.bridge.failing.set('library_delete_tracks', 'read-only');
    expect(await s.a.deleteFromLibrary([6])).toBe(false);
    expect(s.deleted).toHaveLength(1);
    expect(s.notes.at(-1)).toBe('Delete failed: read-only');
  });

  it('shows a file in the file manager by its path; a failure is a notice', async () => {
    const s = setup();
    expect(await s.a.reveal(row(3, { path: '/m/it\'s; rm -rf.flac' }))).toBe(true);
    expect(s.bridge.sent).toEqual([{ cmd: 'reveal_in_finder', args: { path: "/m/it's; rm -rf.flac" } }]);
    expect(s.notes).toEqual([]);
    s.bridge.failing.set('reveal_in_finder', 'no file manager');
    expect(await s.a.reveal(row(3))).toBe(false);
    expect(s.notes).toEqual(['Show in file manager failed: no file manager']);
  });
});

describe('status badge and signal path', () => {
  function status(o: Partial<PlaybackStatus> = {}): PlaybackStatus {
    return {
      deviceSr: 96000, fileSr: 96000, srKnown: true, bitPerfect: true, exclusive: false, srMatched: true, hogAcquired: false,
      selectedOutputUid: null, hogDeniedReason: null, srMismatchReason: null, deviceVolume: 1, deviceBitDepth: 24,
      underruns: 0, deviceGeneration: 1, eqActive: false, eqProfileName: null, renderMode: 0, renderModeNotice: null,
      fileFormatId: 'flac', headTracking: -1, isDsd: false, dsdLabel: null, dopCarrierHz: null, renderPath: 'engine',
      actualChannels: 2, crossfeedMode: 0, loadedPath: null, loadedTrack: false, virtualFallback: false, ...o,
    };
  }
  const devices = [
    { uid: 'virtual-dac', name: 'Virtual DAC', transport: 'virtual', isDefault: true },
    { uid: 'air', name: 'Living room', transport: 'airplay', isDefault: false },
  ];
  function inputs(o: Partial<StatusInputs> = {}): StatusInputs {
    return {
      track: row(1, { sampleRate: 96000, bitDepth: 24, path: '/m/a.flac' }),
      status: status(),
      devices,
      volume: 100,
      levelling: null,
      exclusiveSetting: false,
      crossfeedSetting: 'off',
      videoMode: false,
      ...o,
    };
  }

  it('a matched 96 kHz file on the engine path at full volume: unchanged everywhere', () => {
    const b = statusBadge(inputs(), t)!;
    expect([b.text, b.label, b.state]).toEqual(['96kHz · 24bit', 'sample rate matched', 'is-matched']);
    const p = signalPath(inputs(), t);
    expect(p.stages.map((s) => s.key)).toEqual(['source', 'decode', 'render', 'eq', 'crossfeed', 'levelling', 'volume', 'output']);
    expect(p.stages.map((s) => s.state)).toEqual(Array(8).fill('unchanged'));
    expect(p.summary).toBe(t('signalPath.verdictUnchanged'));
    expect(p.stages[0].detail).toBe('FLAC · 96kHz · 24bit · 2ch');
    expect(p.stages[7].detail).toBe('Virtual DAC · 96kHz · 24bit · Sample rate aligned · Exclusive off');
  });

  it('44.1 kHz on a 48 kHz device with bit-perfect off reads "resampling" and changes the output stage', () => {
    const i = inputs({
      track: row(1, { sampleRate: 44100, bitDepth: 16 }),
      status: status({ fileSr: 44100, deviceSr: 48000, srMatched: false, srMismatchReason: 'bitperfect-off' }),
    });
    const b = statusBadge(i, t)!;
    expect(b.label).toBe('resampling');
    expect(b.srMismatchTitle).toBe('Resampling — Auto Sample Rate is off (turn it on to match the file\'s rate)');
    expect(badgeClasses(b)).toEqual(['is-mismatched']);
    const p = signalPath(i, t);
    expect(p.stages.find((s) => s.key === 'output')!.state).toBe('changed');
    expect(p.verdict).toBe('changed');
    expect(p.summary).toBe('The signal is changed in these places: Output device.');
  });

  it('volume 50 is a digital attenuation; levelling shows its chip and stage', () => {
    const levelling = levelledVolume(100, row(1, { rgTrackGain: -8 }), 'track', { isDsd: false, video: false });
    const p = signalPath(inputs({ volume: 50, levelling }), t);
    expect(p.stages.find((s) => s.key === 'volume')).toMatchObject({ state: 'changed', detail: 'Digital attenuation \u22126.0 dB.' });
    expect(p.stages.find((s) => s.key === 'levelling')!.state).toBe('changed');
    expect(statusBadge(inputs({ levelling }), t)!.level!.text).toBe('Level \u22128.0 dB');
    expect(signalPath(inputs({ volume: 0 }), t).stages.find((s) => s.key === 'volume')!.detail).toBe(t('signalPath.volume.muted'));
  });

  it('a stereo DSF read as DSD64 over DoP', () => {
    const i = inputs({
      track: row(1, { path: '/m/a.dsf', sampleRate: 2822400, bitDepth: 1 }),
      status: status({ isDsd: true, dsdLabel: 'DSD64', dopCarrierHz: 176400, renderPath: 'dop', fileSr: 2822400, deviceSr: 176400 }),
    });
    const b = statusBadge(i, t)!;
    expect([b.text, b.dsdCarrier, b.label]).toEqual(['DSD64', 'DoP 176.4kHz', 'bit-perfect']);
    const p = signalPath(i, t);
    expect(p.stages.map((s) => s.key)).not.toContain('render');
    expect(p.stages[0].detail).toBe('DSF · DSD64 · 2ch');
    expect(p.stages.find((s) => s.key === 'decode')!.detail).toBe(t('signalPath.decode.dop'));
    expect(p.stages.find((s) => s.key === 'volume')!.detail).toBe('The volume is controlled by the DAC.');
    expect(p.summary).toBe(t('signalPath.verdictUnchangedDsd'));
  });

  it.each([
    // The device refused DoP when play was pressed (or one without DoP was chosen since).
    { name: 'a device left at 44.1 kHz', deviceSr: 44100, carrier: null, label: 'DoP not active', state: 'is-mismatched', output: 'unknown' },
    { name: 'a device at the carrier rate', deviceSr: 176400, carrier: 'DoP 176.4kHz', label: 'bit-perfect', state: 'is-matched', output: 'unchanged' },
    { name: 'a device rate that cannot be read', deviceSr: 0, carrier: 'DoP 176.4kHz', label: 'bit-perfect', state: 'is-matched', output: 'unchanged' },
  ])('a DSF loaded for DoP on $name', ({ deviceSr, carrier, label, state, output }) => {
    const i = inputs({
      track: row(1, { path: '/m/a.dsf', sampleRate: 2822400, bitDepth: 1 }),
      status: status({ isDsd: true, dsdLabel: 'DSD64', dopCarrierHz: 176400, renderPath: 'dop', fileSr: 2822400, deviceSr, srMatched: false }),
    });
    const b = statusBadge(i, t)!;
    expect([b.text, b.dsdCarrier, b.label, b.state]).toEqual(['DSD64', carrier, label, state]);
    expect(b.srMismatchTitle).toBe(state === 'is-mismatched' ? t('st.dopInactiveTitle') : null);
    const stage = signalPath(i, t).stages.find((s) => s.key === 'output')!;
    expect(stage.state).toBe(output);
    expect(stage.detail.includes(t('signalPath.output.dopInactive'))).toBe(output === 'unknown');
  });

  it.each([
    [0.9995, null],
    [0.9985, 'System volume 100%'],
    [0.95, 'System volume 95%'],
  ])('device volume %d', (v, text) => {
    const i = inputs({ status: status({ deviceVolume: v }) });
    expect(statusBadge(i, t)!.systemVolume?.text ?? null).toBe(text);
    expect(signalPath(i, t).stages[7].state).toBe(text ? 'changed' : 'unchanged');
  });

  it('E-AC-3: unfolded on 12 system channels, core only with guidance on 6, core-only chip on the engine path', () => {
    const twelve = statusBadge(inputs({ status: status({ fileFormatId: 'ec-3', renderPath: 'system', actualChannels: 12 }) }), t)!;
    expect([twelve.systemRender?.text, twelve.ec3CoreOnly]).toEqual(['Surround unfolded', null]);
    const six = statusBadge(inputs({ status: status({ fileFormatId: 'ec-3', renderPath: 'system', actualChannels: 6 }) }), t)!;
    expect([six.systemRender?.text, six.systemRender?.warning, six.coreOnlyGuidance, six.ec3CoreOnly]).toEqual([
      'Surround not unfolded', true, true, null,
    ]);
    const engine = statusBadge(inputs({ status: status({ fileFormatId: 'ec-3', renderMode: 1, headTracking: 0 }) }), t)!;
    expect(engine.ec3CoreOnly?.text).toBe('Surround not unfolded');
    expect(engine.renderMode!.text).toBe('spatial · fixed');
    expect(engine.renderMode!.title).toContain(t('status.coreOnlyReplacement'));
    expect(engine.renderMode!.title).not.toContain(t('status.allChannelsSent'));
  });

  it('exclusive access, crossfeed, EQ, AirPlay and dropouts', () => {
    const b = statusBadge(
      inputs({
        exclusiveSetting: true,
        track: row(1, { channels: 6, sampleRate: 48000 }),
        status: status({ hogDeniedReason: 'occupied', eqActive: true, eqProfileName: 'HD 600', selectedOutputUid: 'air', underruns: 3, deviceSr: 44100, actualChannels: null }),
      }),
      t,
    )!;
    expect([b.exclusiveText, b.exclusiveDenied, b.eq!.text, b.airplay!.text, b.dropouts!.text]).toEqual([
      'Exclusive · In use by another app', true, 'EQ · HD 600', 'airplay · 44.1 kHz · stereo', 'dropouts 3',
    ]);
    expect(b.airplayDownmix).toContain('6 channels');
    expect(badgeClasses(b)).toEqual(['is-matched', 'bp-evidence-denied']);
    const waiting = statusBadge(inputs({ exclusiveSetting: true }), t)!;
    expect(badgeClasses(waiting)).toEqual(['is-matched', 'bp-evidence-unverified']);
    const xf = inputs({ crossfeedSetting: 'mild', status: status({ crossfeedMode: 1 }) });
    expect(statusBadge(xf, t)!.crossfeed!.text).toBe('Crossfeed · Mild');
    expect(signalPath(xf, t).stages.find((s) => s.key === 'crossfeed')!.state).toBe('changed');
    const notEngaged = inputs({ crossfeedSetting: 'mild', status: status({ crossfeedMode: 1, actualChannels: 6 }) });
    expect(signalPath(notEngaged, t).stages.find((s) => s.key === 'crossfeed')!.detail).toBe(t('signalPath.crossfeed.notEngaged'));
  });

  it('no track: no badge and "Nothing is playing."; video: the video badge; no status: unknown', () => {
    expect(statusBadge(inputs({ track: null }), t)).toBeNull();
    expect(signalPath(inputs({ track: null }), t)).toEqual({ stages: [], verdict: 'unknown', summary: 'Nothing is playing.' });
    expect(statusBadge(inputs({ videoMode: true }), t)).toMatchObject({ state: 'video', label: 'VIDEO' });
    const none = inputs({ status: null });
    expect(statusBadge(none, t)!.label).toBe('sample rate unknown');
    expect(signalPath(none, t).verdict).toBe('unknown');
    const gone = inputs({ status: status({ selectedOutputUid: 'unplugged' }) });
    expect(signalPath(gone, t).stages[7]).toMatchObject({ state: 'unknown' });
    expect(signalPath(gone, t).stages[7].detail.startsWith(t('signalPath.output.unknownDevice'))).toBe(true);
  });
});
