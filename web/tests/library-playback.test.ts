import { beforeEach, describe, expect, it } from 'vitest';
import { PlaybackController, headTrackingState, knownRate, type PlaybackState, type VideoLike } from '../src/lib/library/playback';
import type { TrackRow } from '../src/lib/library/types';

function track(id: number, path = `/m/${id}.flac`, o: Partial<TrackRow> = {}): TrackRow {
  return {
    id,
    path,
    title: `T${id}`,
    artist: 'Art',
    albumId: 1,
    albumTitle: 'Alb',
    trackNo: id,
    duration: 2,
    sampleRate: 44100,
    bitDepth: 16,
    channels: 2,
    formatId: null,
    rating: 0,
    favorite: false,
    playCount: 0,
    lastPlayedAt: null,
    missing: false,
    genre: null,
    composer: null,
    disc: null,
    ...o,
  };
}

interface Sent {
  cmd: string;
  args: Record<string, unknown>;
}

/** A back end whose replies can be scripted per command, or held back until released. */
class FakeBackend {
  sent: Sent[] = [];
  held = new Map<string, { resolve: (v: unknown) => void; reject: (e: unknown) => void }[]>();
  holdNext = new Set<string>();
  failures = new Map<string, string>();
  replies = new Map<string, (args: Record<string, unknown>) => unknown>([
    ['player_load', () => ({ position: 0, duration: 2 })],
    ['player_playback_status', (a) => ({ deviceSr: 48000, fileSr: a.fileSr ?? 0, headTracking: -1 })],
    ['player_list_output_devices', () => '[{"uid":"x","name":"X","transport":"usb","isDefault":true}]'],
    ['player_adm_object_count', () => null],
    ['probe_has_video_track', () => false],
  ]);

  invoke = <T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
    this.sent.push({ cmd, args });
    if (this.holdNext.has(cmd)) {
      this.holdNext.delete(cmd);
      return new Promise<T>((resolve, reject) => {
        const list = this.held.get(cmd) ?? [];
        list.push({ resolve: resolve as (v: unknown) => void, reject });
        this.held.set(cmd, list);
      });
    }
    const fail = this.failures.get(cmd);
    if (fail !== undefined) return Promise.reject(fail);
    const r = this.replies.get(cmd);
    return Promise.resolve((r ? r(args) : null) as T);
  };

  release(cmd: string, value: unknown = undefined, fail?: string) {
    const h = this.held.get(cmd)!.shift()!;
    if (fail !== undefined) h.reject(fail);
    else h.resolve(value ?? this.replies.get(cmd)?.({}) ?? null);
  }

  names() {
    return this.sent.map((s) => s.cmd);
  }
}

class FakeVideo implements VideoLike {
  paused = true;
  currentTime = 0;
  duration = NaN;
  src = '';
  log: string[] = [];
  private listeners = new Map<string, Set<() => void>>();
  async play() {
    this.paused = false;
    this.log.push('play');
    this.fire('play');
  }
  pause() {
    this.paused = true;
    this.log.push('pause');
    this.fire('pause');
  }
  load() {
    this.log.push('load');
  }
  removeAttribute(name: string) {
    if (name === 'src') this.src = '';
    this.log.push(`remove ${name}`);
  }
  addEventListener(t: string, fn: () => void) {
    if (!this.listeners.has(t)) this.listeners.set(t, new Set());
    this.listeners.get(t)!.add(fn);
  }
  removeEventListener(t: string, fn: () => void) {
    this.listeners.get(t)?.delete(fn);
  }
  fire(t: string) {
    for (const fn of [...(this.listeners.get(t) ?? [])]) fn();
  }
}

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

function setup() {
  const state: PlaybackState = {
    currentTrack: null,
    queue: [],
    baseOrder: [],
    queueIndex: 0,
    shuffleEnabled: false,
    repeatMode: 'off',
    isPlaying: false,
    position: 0,
    duration: 0,
    videoMode: false,
    videoStageVisible: false,
    leavingVideo: false,
    playbackStatus: null,
    outputDevices: [],
    admObjectCount: null,
    oggSupport: 'supported',
  };
  const be = new FakeBackend();
  const notices: { text: string; level?: string; persistent?: boolean }[] = [];
  const video = new FakeVideo();
  let list: TrackRow[] = [];
  const selected = new Set<number>();
  let closes = 0;
  const ctl = new PlaybackController(state, {
    invoke: be.invoke,
    notify: (text, o) => notices.push({ text, level: o?.level, ...(o?.persistent ? { persistent: true } : {}) }),
    translate: (key, values) => (values ? `${key} ${JSON.stringify(values)}` : key),
    video: () => video,
    assetUrl: (p) => `/asset${p}`,
    viewList: () => list,
    selection: () => selected,
    selectOnly: (id) => {
      selected.clear();
      selected.add(id);
    },
    miniMode: () => false,
    revealTrack: () => {},
    closeListeningRecord: () => closes++,
    accountTick: () => {},
    volumeFor: () => 80,
    random: () => 0.999,
  });
  ctl.attachVideo(video);
  return {
    state,
    be,
    notices,
    video,
    ctl,
    selected,
    setList: (l: TrackRow[]) => (list = l),
    closes: () => closes,
  };
}

const A = track(1);
const B = track(2);
const C = track(3);

describe('starting a track', () => {
  let env: ReturnType<typeof setup>;
  beforeEach(() => (env = setup()));

  it('loads, sets the volume, plays and polls the status for the new file', async () => {
    await env.ctl.playFromList(B, [A, B, C]);
    await flush();
    expect(env.be.names().slice(0, 3)).toEqual(['player_load', 'player_set_volume', 'player_play']);
    expect(env.be.sent[0].args).toEqual({ path: B.path, fileSr: 44100 });
    expect(env.be.sent[1].args).toEqual({ volume: 80 });
    expect(env.state.currentTrack).toBe(B);
    expect(env.state.queue.map((t) => t.id)).toEqual([1, 2, 3]);
    expect(env.state.queueIndex).toBe(1);
    expect(env.state.duration).toBe(2);
    expect(env.state.playbackStatus).toEqual({ deviceSr: 48000, fileSr: 44100, headTracking: -1 });
    expect(env.state.outputDevices).toHaveLength(1);
    expect(env.closes()).toBe(1);
  });

  it('drops a start that a newer one overtook', async () => {
    env.be.holdNext.add('player_load');
    const first = env.ctl.playFromList(A, [A, B, C]);
    await flush();
    const second = env.ctl.playFromList(B, [A, B, C]);
    await second;
    env.be.release('player_load');
    await first;
    await flush();
    expect(env.state.currentTrack).toBe(B);
    expect(env.state.queueIndex).toBe(1);
    // A's start went no further than its load
    const plays = env.be.sent.filter((s) => s.cmd === 'player_play');
    expect(plays).toHaveLength(1);
    expect(env.notices).toEqual([]);
  });

  it('ignores a status reply that arrives after a newer start', async () => {
    await env.ctl.playFromList(A, [A, B]);
    await flush();
    env.be.holdNext.add('player_playback_status');
    const poll = env.ctl.refreshPlaybackStatus();
    await flush();
    await env.ctl.playFromList(B, [A, B]);
    env.be.release('player_playback_status', { deviceSr: 11, fileSr: 11, headTracking: 0 });
    await poll;
    await flush();
    expect(env.state.playbackStatus?.fileSr).toBe(44100);
    expect(env.state.playbackStatus?.deviceSr).toBe(48000);
  });

  it('never runs two status polls at once', async () => {
    await env.ctl.playFromList(A, [A]);
    await flush();
    env.be.sent.length = 0;
    env.be.holdNext.add('player_playback_status');
    const p1 = env.ctl.refreshPlaybackStatus();
    const p2 = env.ctl.refreshPlaybackStatus();
    const p3 = env.ctl.refreshPlaybackStatus();
    await flush();
    expect(env.be.names().filter((n) => n === 'player_playback_status')).toHaveLength(1);
    env.be.release('player_playback_status');
    await Promise.all([p1, p2, p3]);
    expect(env.be.names().filter((n) => n === 'player_playback_status')).toHaveLength(2);
  });

  it.each([
    { error: 'ogg:unsupported', key: 'msg.oggUnsupported', level: 'warn' },
    { error: 'ogg:samples-unavailable', key: 'msg.oggUnknown', level: 'warn' },
    { error: 'DoP load failed (DSD_DEVICE_UNSUPPORTED): device X cannot DoP', key: 'msg.dsdNoDop', level: 'warn' },
    { error: 'bad file', key: 'err.load {"error":"bad file"}', level: undefined },
  ])('a load failing with "$error" shows $key and keeps the old queue', async ({ error, key, level }) => {
    await env.ctl.playFromList(A, [A, B]);
    env.be.failures.set('player_load', error);
    await env.ctl.playFromList(C, [C]);
    expect(env.notices).toEqual([{ text: key, level }]);
    expect(env.state.currentTrack).toBe(A);
    expect(env.state.queue.map((t) => t.id)).toEqual([1, 2]);
  });

  it('refuses Ogg files only when the system cannot play them, sending nothing', async () => {
    env.state.oggSupport = 'unsupported';
    await env.ctl.playFromList(track(9, '/m/x.OPUS'), []);
    expect(env.be.sent).toEqual([]);
    expect(env.notices).toEqual([{ text: 'msg.oggUnsupported', level: 'warn' }]);
    env.state.oggSupport = 'samplesUnavailable';
    env.be.failures.set('player_load', 'ogg:samples-unavailable');
    await env.ctl.playFromList(track(9, '/m/x.ogg'), []);
    expect(env.notices[1]).toEqual({ text: 'msg.oggUnknown', level: 'warn' });
  });

  it.each([
    { error: 'No audio file is loaded', notice: { text: 'err.play {"error":"No audio file is loaded"}', level: undefined } },
    // A device without DoP refuses a DSF file only when it is asked to play.
    {
      error: 'DoP play failed (DSD_DEVICE_UNSUPPORTED): device "Virtual DAC" cannot DoP at 176400 Hz: DoP: no format',
      notice: { text: 'msg.dsdNoDop', level: 'warn' },
    },
  ])('a play failing with "$error" keeps the track current and says so', async ({ error, notice }) => {
    env.be.failures.set('player_play', error);
    await env.ctl.playFromList(A, [A]);
    expect(env.state.currentTrack).toBe(A);
    expect(env.state.isPlaying).toBe(false);
    expect(env.notices).toEqual([notice]);
    // Pressing play again gets the same answer, not the engine's text.
    await env.ctl.togglePlayPause();
    expect(env.notices[1]).toEqual(error.includes('DSD') ? notice : { text: `err.transport {"error":"${error}"}`, level: undefined });
  });

  it('plays a video file in the page and hands back to the engine for the next audio track', async () => {
    const V = track(5, '/m/clip #1.MP4');
    env.be.replies.set('probe_has_video_track', () => true);
    await env.ctl.playFromList(V, [V, A]);
    expect(env.be.names()).toEqual(['probe_has_video_track', 'player_pause']);
    expect(env.state.videoMode).toBe(true);
    expect(env.state.videoStageVisible).toBe(true);
    expect(env.state.currentTrack).toBe(V);
    expect(env.video.src).toBe('/asset/m/clip #1.MP4');
    expect(env.state.isPlaying).toBe(true);

    env.be.sent.length = 0;
    await env.ctl.stepQueue(1, false);
    expect(env.video.log.slice(-3)).toEqual(['pause', 'remove src', 'load']);
    expect(env.video.src).toBe('');
    expect(env.state.videoMode).toBe(false);
    expect(env.state.videoStageVisible).toBe(false);
    expect(env.state.leavingVideo).toBe(false);
    expect(env.state.currentTrack).toBe(A);
    expect(env.be.names()[0]).toBe('player_load');
    // the element's pause while leaving did not count as the engine pausing
    expect(env.state.isPlaying).toBe(true);
  });

  it('keeps the video state when events of the engine it replaced arrive late', async () => {
    await env.ctl.playFromList(A, [A]);
    env.ctl.onEngineState(true);
    env.ctl.onPosition({ position: 3, duration: 9 });
    const V = track(5, '/m/clip.mp4');
    env.be.replies.set('probe_has_video_track', () => true);
    await env.ctl.playFromList(V, [V]);
    env.video.currentTime = 0.5;
    env.video.fire('timeupdate');
    expect([env.state.isPlaying, env.state.position]).toEqual([true, 0.5]);
    // The music's pause, a last position and an end, all after the video started.
    env.ctl.onEngineState(false);
    env.ctl.onPosition({ position: 3.25, duration: 9 });
    const sentBefore = env.be.sent.length;
    await env.ctl.onEngineEnded();
    expect([env.state.isPlaying, env.state.position, env.state.currentTrack]).toEqual([true, 0.5, V]);
    expect(env.be.sent.length).toBe(sentBefore);
    // The element's own pause still counts.
    env.video.pause();
    expect(env.state.isPlaying).toBe(false);
  });

  it('ignores an end the engine reports while a newer start is loading', async () => {
    await env.ctl.playFromList(A, [A, B, C]);
    env.be.holdNext.add('player_load');
    const starting = env.ctl.jumpToQueueEntry(2);
    await flush();
    await env.ctl.onEngineEnded();
    env.be.release('player_load');
    await starting;
    expect(env.state.currentTrack).toBe(C);
    expect(env.state.queueIndex).toBe(2);
    expect(env.be.names().filter((n) => n === 'player_load')).toHaveLength(2);
  });

  it('treats a failed video probe as audio', async () => {
    env.be.failures.set('probe_has_video_track', 'probe task panicked');
    await env.ctl.playFromList(track(6, '/m/a.m4v'), []);
    expect(env.state.videoMode).toBe(false);
    expect(env.be.names()).toContain('player_load');
  });
});

describe('the transport', () => {
  let env: ReturnType<typeof setup>;
  beforeEach(async () => {
    env = setup();
    await env.ctl.playFromList(A, [A, B, C]);
    await flush();
  });

  async function at(index: number) {
    await env.ctl.jumpToQueueEntry(index);
    await flush();
    env.be.sent.length = 0;
  }

  it.each([
    { name: 'next on the last stays with repeat off', from: 2, step: 1, wrap: false, current: 3 },
    { name: 'next on the last wraps with repeat all', from: 2, step: 1, wrap: true, current: 1 },
    { name: 'previous on the first wraps with repeat all', from: 0, step: -1, wrap: true, current: 3 },
    { name: 'previous on the first stays with repeat off', from: 0, step: -1, wrap: false, current: 1 },
  ] as const)('$name', async ({ from, step, wrap, current }) => {
    await at(from);
    await env.ctl.stepQueue(step, wrap);
    expect(env.state.currentTrack?.id).toBe(current);
  });

  it('restores the index after a failed step unless a newer step began', async () => {
    env.be.failures.set('player_load', 'gone');
    await env.ctl.stepQueue(1, false);
    expect(env.state.queueIndex).toBe(0);

    env.be.failures.delete('player_load');
    env.be.holdNext.add('player_load');
    const slow = env.ctl.stepQueue(1, false); // to index 1, held
    await flush();
    await env.ctl.jumpToQueueEntry(2); // newer step succeeds
    env.be.release('player_load', undefined, 'late failure');
    await slow;
    expect(env.state.queueIndex).toBe(2);
    expect(env.state.currentTrack?.id).toBe(3);
  });

  it('with shuffle and repeat all, wrapping builds a new pass starting with the finished track', async () => {
    env.ctl.toggleShuffle();
    expect(env.state.queue[0]).toBe(A);
    await at(2);
    const finished = env.state.currentTrack!;
    await env.ctl.stepQueue(1, true);
    expect(env.state.queue[0]).toBe(finished);
    expect(env.state.queueIndex).toBe(1);
    expect(env.state.currentTrack).toBe(env.state.queue[1]);
    expect(env.state.queue.map((t) => t.id).sort()).toEqual([1, 2, 3]);
  });

  it('puts back the old queue when the start of a reshuffled pass fails', async () => {
    env.ctl.toggleShuffle();
    await at(2);
    const before = env.state.queue;
    env.be.failures.set('player_load', 'x');
    await env.ctl.stepQueue(1, true);
    expect(env.state.queue).toBe(before);
    expect(env.state.queueIndex).toBe(2);
  });

  it('shuffle off restores the base order with the current track found', async () => {
    await at(1);
    env.ctl.toggleShuffle();
    expect(env.state.queue[0]).toBe(B);
    env.ctl.toggleShuffle();
    expect(env.state.queue.map((t) => t.id)).toEqual([1, 2, 3]);
    expect(env.state.queueIndex).toBe(1);
  });

  it.each([
    { name: 'repeat off, last track ends', repeat: 'off', from: 2, sent: ['player_pause', 'player_seek'], current: 3, index: 2 },
    { name: 'repeat all, last track ends', repeat: 'all', from: 2, sent: ['player_load'], current: 1, index: 0 },
    { name: 'repeat off, middle track ends', repeat: 'off', from: 1, sent: ['player_load'], current: 3, index: 2 },
    { name: 'repeat one restarts in place', repeat: 'one', from: 0, sent: ['player_seek', 'player_play'], current: 1, index: 0 },
  ] as const)('$name', async ({ repeat, from, sent, current, index }) => {
    await at(from);
    env.state.repeatMode = repeat;
    env.state.isPlaying = true;
    await env.ctl.handleTrackEnded();
    const names = env.be.names().filter((n) => !n.startsWith('nowplaying_'));
    expect(names.slice(0, sent.length)).toEqual(sent);
    expect(env.state.currentTrack?.id).toBe(current);
    expect(env.state.queueIndex).toBe(index);
    if (repeat === 'off' && from === 2) {
      expect(env.state.isPlaying).toBe(false);
      expect(env.state.position).toBe(0);
      expect(env.be.sent.find((s) => s.cmd === 'player_seek')?.args).toEqual({ position: 0 });
    }
  });

  it('passes over entries whose file cannot be loaded, each with its notice, at the end of a track', async () => {
    const D = track(4);
    env.state.queue = [A, B, C, D];
    env.state.baseOrder = [A, B, C, D];
    await at(0);
    env.be.replies.set('player_load', (a) => {
      if (a.path === B.path || a.path === C.path) throw 'no such file';
      return { position: 0, duration: 2 };
    });
    env.notices.length = 0;
    await env.ctl.handleTrackEnded();
    expect(env.state.currentTrack?.id).toBe(4);
    expect(env.state.queueIndex).toBe(3);
    expect(env.notices.map((n) => n.text)).toEqual(['err.load {"error":"no such file"}', 'err.load {"error":"no such file"}']);
    // With nothing playable after it, the queue stays where it was.
    env.state.queue = [D, B];
    env.state.baseOrder = [D, B];
    env.state.queueIndex = 0;
    await env.ctl.handleTrackEnded();
    expect([env.state.queueIndex, env.state.currentTrack?.id]).toEqual([0, 4]);
  });

  it('ignores a second end while the first is handled', async () => {
    env.be.sent.length = 0;
    env.be.holdNext.add('player_load');
    const first = env.ctl.handleTrackEnded();
    await flush();
    await env.ctl.handleTrackEnded();
    env.be.release('player_load');
    await first;
    expect(env.be.names().filter((n) => n === 'player_load')).toHaveLength(1);
    expect(env.state.currentTrack?.id).toBe(2);
  });

  it('reports a failed restart as a queue transition failure', async () => {
    env.state.repeatMode = 'one';
    env.be.failures.set('player_play', 'engine gone');
    await env.ctl.handleTrackEnded();
    expect(env.notices.at(-1)?.text).toBe('err.queueTransition {"error":"engine gone"}');
  });

  it.each([
    { code: 0, playing: false, sent: ['player_play'] },
    { code: 1, playing: true, sent: ['player_pause'] },
    { code: 2, playing: true, sent: ['player_pause'] },
    { code: 2, playing: false, sent: ['player_play'] },
    { code: 3, playing: true, sent: ['player_load'] },
    { code: 4, playing: true, sent: [] },
    { code: 9, playing: true, sent: [] },
  ])('remote command $code (playing $playing) sends $sent', async ({ code, playing, sent }) => {
    env.be.sent.length = 0;
    env.state.isPlaying = playing;
    await env.ctl.remoteCommand(code);
    expect(env.be.names().slice(0, sent.length)).toEqual(sent);
    if (sent.length === 0) expect(env.be.sent).toEqual([]);
  });

  it('publishes the now-playing information and clears it without a track', async () => {
    env.state.isPlaying = true;
    env.state.position = 1.5;
    await env.ctl.publishNowPlaying();
    expect(env.be.sent.at(-1)).toEqual({
      cmd: 'nowplaying_update',
      args: { title: 'T1', artist: 'Art', album: 'Alb', duration: 2, elapsed: 1.5, rate: 1 },
    });
    await env.ctl.stopActivePlayback();
    await env.ctl.publishNowPlaying();
    expect(env.be.sent.at(-1)).toEqual({ cmd: 'nowplaying_clear', args: {} });
  });

  it('deleting the current track stops playback and keeps a valid index', async () => {
    await at(1);
    await env.ctl.tracksDeleted([2]);
    expect(env.state.queue.map((t) => t.id)).toEqual([1, 3]);
    expect(env.state.queueIndex).toBe(1);
    expect(env.state.currentTrack).toBeNull();
    expect(env.be.names()).toContain('player_stop');
  });

  it('Play Next inserts after the current entry; on an empty queue it starts nothing', async () => {
    const D = track(4);
    env.ctl.playNext([4], [D]);
    expect(env.state.queue.map((t) => t.id)).toEqual([1, 4, 2, 3]);
    const fresh = setup();
    fresh.ctl.playNext([1, 2], [A, B]);
    expect(fresh.state.queue.map((t) => t.id)).toEqual([1, 2]);
    expect(fresh.be.sent).toEqual([]);
  });
});

describe('play selection or toggle', () => {
  it('plays the first selected row of the view list, else its first row', async () => {
    const env = setup();
    env.setList([A, B, C]);
    env.selected.add(3);
    env.selected.add(2);
    await env.ctl.playSelectionOrToggle();
    expect(env.state.currentTrack).toBe(B);
    const env2 = setup();
    env2.setList([A, B]);
    await env2.ctl.playSelectionOrToggle();
    expect(env2.state.currentTrack).toBe(A);
    const env3 = setup();
    await env3.ctl.playSelectionOrToggle();
    expect(env3.be.sent).toEqual([]);
  });
});

describe('status values', () => {
  it('reads 0 rates and −1 head tracking as unknown', () => {
    expect(knownRate(0)).toBeNull();
    expect(knownRate(48000)).toBe(48000);
    expect(knownRate(null)).toBeNull();
    expect(headTrackingState(-1)).toBeNull();
    expect(headTrackingState(1)).toBe('on');
    expect(headTrackingState(0)).toBe('off');
  });
});

describe('a page opened while the engine holds a file', () => {
  it('takes over the held track, its position and play state; a file outside the library gets a row of its path', async () => {
    for (const [held, expected] of [
      [B, B],
      [null, null],
    ] as const) {
      const env = setup();
      env.be.replies.set('player_playback_status', () => ({ deviceSr: 44100, fileSr: 0, headTracking: -1, loadedPath: '/m/2.flac', loadedTrack: held }));
      env.be.replies.set('player_position', () => ({ position: 1.25, duration: 2 }));
      env.be.replies.set('player_is_playing', () => true);
      await env.ctl.restoreFromEngine();
      expect(env.state.currentTrack?.path).toBe('/m/2.flac');
      if (expected) expect(env.state.currentTrack).toBe(expected);
      else expect(env.state.currentTrack?.id).toBe(-1);
      expect([env.state.queue.length, env.state.queueIndex, env.state.position, env.state.duration, env.state.isPlaying]).toEqual([1, 0, 1.25, 2, true]);

      // The transport now acts on it.
      await env.ctl.togglePlayPause();
      expect(env.be.names().at(-1)).toBe('player_pause');
    }
  });

  it('shows a song that ended with no page open as stopped at its end; Play starts it again', async () => {
    const env = setup();
    env.be.replies.set('player_playback_status', () => ({ deviceSr: 44100, fileSr: 0, headTracking: -1, loadedPath: '/m/2.flac', loadedTrack: B }));
    env.be.replies.set('player_position', () => ({ position: 2, duration: 2 }));
    env.be.replies.set('player_is_playing', () => true);
    await env.ctl.restoreFromEngine();
    expect([env.state.currentTrack, env.state.isPlaying, env.state.position]).toEqual([B, false, 2]);
    // The engine is told, so that it does not go on reporting a play.
    expect(env.be.names().at(-1)).toBe('player_pause');

    env.be.sent.length = 0;
    await env.ctl.togglePlayPause();
    expect(env.be.names()).toEqual(['player_seek', 'player_play']);
    expect(env.be.sent[0].args).toEqual({ position: 0 });

    // Short of its end it is still playing.
    const mid = setup();
    mid.be.replies.set('player_playback_status', () => ({ deviceSr: 44100, fileSr: 0, headTracking: -1, loadedPath: '/m/2.flac', loadedTrack: B }));
    mid.be.replies.set('player_position', () => ({ position: 1.5, duration: 2 }));
    mid.be.replies.set('player_is_playing', () => true);
    await mid.ctl.restoreFromEngine();
    expect(mid.state.isPlaying).toBe(true);
    expect(mid.be.names()).not.toContain('player_pause');
  });

  it('leaves the page alone when nothing is held or a start came first', async () => {
    const idle = setup();
    idle.be.replies.set('player_playback_status', () => ({ deviceSr: 0, fileSr: 0, headTracking: -1, loadedPath: null, loadedTrack: null }));
    await idle.ctl.restoreFromEngine();
    expect(idle.state.currentTrack).toBeNull();
    expect(idle.be.names()).toEqual(['player_playback_status']);

    const raced = setup();
    raced.be.replies.set('player_playback_status', () => ({ deviceSr: 0, fileSr: 0, headTracking: -1, loadedPath: '/m/2.flac', loadedTrack: B }));
    raced.be.holdNext.add('player_playback_status');
    const restoring = raced.ctl.restoreFromEngine();
    await raced.ctl.playRow(A, [A, C]);
    raced.be.release('player_playback_status');
    await restoring;
    expect(raced.state.currentTrack).toBe(A);
    expect(raced.state.queue).toEqual([A, C]);
  });

  it('says once that sound goes to the virtual device when no sound card was found', async () => {
    const env = setup();
    env.be.replies.set('player_playback_status', () => ({ deviceSr: 44100, fileSr: 0, headTracking: -1, virtualFallback: true }));
    await env.ctl.restoreFromEngine();
    await env.ctl.playRow(A, [A]);
    await env.ctl.refreshPlaybackStatus();
    expect(env.notices.filter((n) => n.text === 'st.virtualOutput')).toEqual([{ text: 'st.virtualOutput', level: 'warn', persistent: true }]);

    const real = setup();
    await real.ctl.restoreFromEngine();
    expect(real.notices).toEqual([]);
  });
});
