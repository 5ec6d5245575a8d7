// The playback controller: starts tracks through the audio engine or, for
// local video files, in the page's video element; runs the transport, the
// end-of-track rules, the status poll and the system's now-playing
// information. The queue decisions are the pure functions of queue.ts.
//
// Replies that a newer start has overtaken are dropped: every start takes a
// token from `starts` and re-checks it after each await; a step or jump that
// failed restores the queue only when no newer step began (`steps`).

import { Generation, SingleFlight } from './generation';
import {
  decideEnd,
  decideStep,
  insertIntoQueue,
  nextRepeatMode,
  pickRows,
  playFromListPlan,
  queueAfterDelete,
  queueKey,
  reshuffledPass,
  toggleShufflePlan,
  type Random,
  type RepeatMode,
} from './queue';
import type { OutputDevice, PlaybackStatus, PositionPayload, TrackRow } from './types';
import type { InvokeCommand } from '../runtime';

export interface PlaybackState {
  currentTrack: TrackRow | null;
  queue: TrackRow[];
  baseOrder: TrackRow[];
  queueIndex: number;
  shuffleEnabled: boolean;
  repeatMode: RepeatMode;
  isPlaying: boolean;
  position: number;
  duration: number;
  videoMode: boolean;
  videoStageVisible: boolean;
  leavingVideo: boolean;
  playbackStatus: PlaybackStatus | null;
  outputDevices: OutputDevice[];
  admObjectCount: number | null;
  oggSupport: 'supported' | 'unsupported' | 'samplesUnavailable' | null;
}

/** The parts of the page's video element the controller uses. */
export interface VideoLike {
  paused: boolean;
  currentTime: number;
  duration: number;
  src: string;
  play(): Promise<void>;
  pause(): void;
  load(): void;
  removeAttribute(name: string): void;
  addEventListener(type: string, fn: () => void): void;
  removeEventListener(type: string, fn: () => void): void;
}

export interface PlaybackDeps {
  invoke: InvokeCommand;
  notify(text: string, options?: { level?: 'info' | 'warn'; persistent?: boolean }): void;
  translate(key: string, values?: Record<string, unknown>): string;
  video(): VideoLike | null;
  /** The address of a local file under the page's file-serving route. */
  assetUrl(path: string): string;
  /** The current view's track list, in its shown order. */
  viewList(): TrackRow[];
  selection(): ReadonlySet<number>;
  /** Makes one row the only selected row and the anchor. */
  selectOnly(id: number): void;
  miniMode(): boolean;
  /** Brings a track's row into view and selects it (after its album page opened, when there is one). */
  revealTrack(track: TrackRow): void | Promise<void>;
  /** Play accounting and levelling, owned elsewhere; no-ops until installed. */
  closeListeningRecord(): void;
  accountTick(source: 'audio' | 'video'): void;
  volumeFor(track: TrackRow): number;
  random?: Random;
}

export const END_PAUSE_WAIT_MS = 250;

function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

const VIDEO_EXT = /\.(mp4|m4v|mov)$/i;
const OGG_EXT = /\.(ogg|opus)$/i;

export class PlaybackController {
  readonly starts = new Generation();
  readonly steps = new Generation();
  private ending = false;
  /** Starts between their first command and their end. */
  private loading = 0;
  /** Set when the last start failed because the file could not be loaded. */
  private loadFailed = false;
  private readonly poll: SingleFlight;

  constructor(
    private readonly s: PlaybackState,
    private readonly d: PlaybackDeps,
  ) {
    this.poll = new SingleFlight(() => this.pollOnce());
  }

  private t(key: string, values?: Record<string, unknown>): string {
    return this.d.translate(key, values);
  }

  private warn(key: string): void {
    this.d.notify(this.t(key), { level: 'warn' });
  }

  // -------------------------------------------------------------------------
  // Starting a track

  async startTrack(track: TrackRow): Promise<boolean> {
    const s = this.s;
    if (s.oggSupport === 'unsupported' && OGG_EXT.test(track.path)) {
      this.warn('msg.oggUnsupported');
      return false;
    }
    const gen = this.starts.next();
    this.loading += 1;
    try {
      return await this.start(track, gen);
    } finally {
      this.loading -= 1;
    }
  }

  private async start(track: TrackRow, gen: number): Promise<boolean> {
    const s = this.s;
    const current = () => this.starts.isCurrent(gen);
    this.loadFailed = false;
    this.d.closeListeningRecord();

    let hasVideo = false;
    if (VIDEO_EXT.test(track.path)) {
      try {
        hasVideo = (await this.d.invoke<boolean>('probe_has_video_track', { path: track.path })) === true;
      } catch {
        hasVideo = false;
      }
      if (!current()) return false;
    }

    if (hasVideo) {
      try {
        await this.d.invoke('player_pause');
      } catch {
        /* the engine may have nothing loaded */
      }
      if (!current()) return false;
      s.videoMode = true;
      s.currentTrack = track;
      s.position = 0;
      s.duration = 0;
      s.videoStageVisible = true;
      try {
        const v = this.d.video();
        if (!v) throw 'the page has no video element';
        v.src = this.d.assetUrl(track.path);
        await v.play();
      } catch (e) {
        if (current()) {
          s.isPlaying = false;
          this.d.notify(this.t('err.play', { error: errorText(e) }));
        }
      }
      return current();
    }

    const fromVideo = s.videoMode;
    if (fromVideo) {
      s.videoStageVisible = false;
      s.leavingVideo = true;
      this.releaseVideo();
    }
    let loaded: PositionPayload | null;
    try {
      loaded = await this.d.invoke<PositionPayload>('player_load', { path: track.path, fileSr: track.sampleRate });
    } catch (e) {
      if (!current()) {
        if (fromVideo) s.leavingVideo = false;
        return false;
      }
      if (fromVideo) {
        s.videoMode = false;
        s.videoStageVisible = false;
        s.leavingVideo = false;
      }
      this.loadFailed = true;
      this.showLoadError(errorText(e));
      return false;
    }
    if (!current()) {
      if (fromVideo) s.leavingVideo = false;
      return false;
    }
    s.videoMode = false;
    s.videoStageVisible = false;
    s.leavingVideo = false;
    s.currentTrack = track;
    s.playbackStatus = null;
    s.position = 0;
    s.duration = typeof loaded?.duration === 'number' && Number.isFinite(loaded.duration) ? loaded.duration : 0;

    try {
      await this.d.invoke('player_set_volume', { volume: this.d.volumeFor(track) });
    } catch {
      /* the volume stays as it was */
    }
    if (!current()) return false;

    try {
      await this.d.invoke('player_play');
    } catch (e) {
      if (!current()) return false;
      s.isPlaying = false;
      this.showPlayError('err.play', errorText(e));
      return true;
    }
    if (!current()) return false;
    void this.refreshPlaybackStatus();
    return true;
  }

  /**
   * A DSF file finds out that the device cannot take DoP only when it starts
   * playing (loading touches no device): that refusal gets the same advice as
   * at load, not the engine's own wording.
   */
  private showPlayError(key: string, text: string): void {
    if (text.includes('DSD_DEVICE_UNSUPPORTED')) this.warn('msg.dsdNoDop');
    else this.d.notify(this.t(key, { error: text }));
  }

  private showLoadError(text: string): void {
    if (text === 'ogg:unsupported') this.warn('msg.oggUnsupported');
    else if (text === 'ogg:samples-unavailable') this.warn('msg.oggUnknown');
    else if (text.includes('DSD_DEVICE_UNSUPPORTED')) this.warn('msg.dsdNoDop');
    else this.d.notify(this.t('err.load', { error: text }));
  }

  /** Stops the video element and lets go of its file. */
  private releaseVideo(): void {
    const v = this.d.video();
    if (!v) return;
    try {
      v.pause();
      v.removeAttribute('src');
      v.load();
    } catch {
      /* an element without a source has nothing to release */
    }
  }

  async playFromList(track: TrackRow, list: TrackRow[] = this.d.viewList()): Promise<void> {
    const plan = playFromListPlan(track, list, this.s.shuffleEnabled, this.d.random);
    if (!(await this.startTrack(track))) return;
    this.s.baseOrder = plan.baseOrder;
    this.s.queue = plan.queue;
    this.s.queueIndex = plan.index;
  }

  async playRow(track: TrackRow, list: TrackRow[] = this.d.viewList()): Promise<void> {
    this.d.selectOnly(track.id);
    await this.playFromList(track, list);
  }

  async playSelectionOrToggle(): Promise<void> {
    if (this.s.currentTrack) return this.togglePlayPause();
    const list = this.d.viewList();
    const sel = this.d.selection();
    const row = (sel.size ? list.find((t) => sel.has(t.id)) : undefined) ?? list[0];
    if (row) await this.playFromList(row, list);
  }

  // -------------------------------------------------------------------------
  // Transport

  async togglePlayPause(): Promise<void> {
    try {
      if (this.s.videoMode) {
        const v = this.d.video();
        if (!v) return;
        if (v.paused) await v.play();
        else v.pause();
        return;
      }
      // A song shown stopped at its end plays again from the start.
      if (!this.s.isPlaying && atEnd(this.s.position, this.s.duration)) await this.d.invoke('player_seek', { position: 0 });
      await this.d.invoke(this.s.isPlaying ? 'player_pause' : 'player_play');
    } catch (e) {
      this.showPlayError('err.transport', errorText(e));
    }
  }

  /**
   * With `skipUnplayable` (the advance at the end of a track), an entry whose
   * file cannot be loaded is passed over, after its notice, for the next one.
   */
  async stepQueue(step: 1 | -1, wrap: boolean, skipUnplayable = false): Promise<void> {
    const s = this.s;
    const decision = decideStep(s.queue.length, s.queueIndex, step, wrap, s.shuffleEnabled, s.currentTrack !== null);
    if (decision.kind === 'none') return;
    const gen = this.steps.next();
    const previous = s.queueIndex;
    if (decision.kind === 'reshuffle') {
      const oldQueue = s.queue;
      const pass = reshuffledPass(s.baseOrder, s.queue, s.currentTrack!, this.d.random);
      s.queue = pass.queue;
      s.queueIndex = pass.target;
      const ok = await this.startTrack(pass.queue[pass.target]);
      if (!ok && this.steps.isCurrent(gen)) {
        s.queue = oldQueue;
        s.queueIndex = previous;
      }
      return;
    }
    await this.moveTo(decision.target, gen, previous, skipUnplayable ? step : 0);
  }

  async jumpToQueueEntry(index: number): Promise<void> {
    if (!Number.isInteger(index) || index < 0 || index >= this.s.queue.length) return;
    const gen = this.steps.next();
    await this.moveTo(index, gen, this.s.queueIndex);
  }

  private async moveTo(target: number, gen: number, previous: number, skip: 0 | 1 | -1 = 0): Promise<void> {
    let t = target;
    for (;;) {
      this.s.queueIndex = t;
      const ok = await this.startTrack(this.s.queue[t]);
      if (ok || !this.steps.isCurrent(gen)) return;
      const next = t + skip;
      if (skip === 0 || !this.loadFailed || next < 0 || next >= this.s.queue.length || next === previous) break;
      t = next;
    }
    this.s.queueIndex = previous;
  }

  toggleShuffle(): void {
    const s = this.s;
    if (!s.currentTrack) return;
    const plan = toggleShufflePlan(s.shuffleEnabled, s.queue, s.baseOrder, s.currentTrack, this.d.random);
    s.queue = plan.queue;
    s.queueIndex = plan.index;
    s.shuffleEnabled = plan.shuffleEnabled;
  }

  cycleRepeat(): void {
    this.s.repeatMode = nextRepeatMode(this.s.repeatMode);
  }

  async seekTo(seconds: number): Promise<void> {
    const s = this.s;
    const to = Number.isFinite(seconds) ? seconds : 0;
    s.position = to;
    if (s.videoMode) {
      const v = this.d.video();
      if (v) v.currentTime = to;
      void this.publishNowPlaying();
      return;
    }
    try {
      await this.d.invoke('player_seek', { position: to });
      void this.publishNowPlaying();
    } catch (e) {
      this.d.notify(this.t('err.seek', { error: errorText(e) }));
    }
  }

  async stopActivePlayback(): Promise<boolean> {
    this.d.closeListeningRecord();
    try {
      await this.d.invoke('player_stop');
    } catch (e) {
      this.d.notify(this.t('st.stopFailedWhy', { error: errorText(e) }));
      return false;
    }
    this.s.isPlaying = false;
    this.s.currentTrack = null;
    this.s.position = 0;
    this.s.duration = 0;
    return true;
  }

  async pauseActiveVideo(): Promise<boolean> {
    const v = this.d.video();
    if (!v) return false;
    if (v.paused) return true;
    try {
      await new Promise<void>((resolve) => {
        const done = () => {
          clearTimeout(timer);
          v.removeEventListener('pause', done);
          resolve();
        };
        const timer = setTimeout(done, END_PAUSE_WAIT_MS);
        v.addEventListener('pause', done);
        v.pause();
      });
    } catch (e) {
      this.d.notify(this.t('st.pauseVideoFailedWhy', { error: errorText(e) }));
      return false;
    }
    if (!v.paused) {
      this.d.notify(this.t('st.pauseVideoNotPaused'));
      return false;
    }
    return true;
  }

  // -------------------------------------------------------------------------
  // End of a track

  async handleTrackEnded(): Promise<void> {
    this.d.closeListeningRecord();
    if (this.ending) return;
    this.ending = true;
    const s = this.s;
    try {
      const action = decideEnd(s.queue.length, s.queueIndex, s.repeatMode, s.currentTrack !== null);
      if (action === 'restart') {
        await this.seekTo(0);
        if (s.videoMode) {
          try {
            await this.d.video()?.play();
          } catch {
            /* the user can press play */
          }
        } else {
          await this.d.invoke('player_play');
        }
      } else if (action === 'advance') {
        await this.stepQueue(1, s.repeatMode === 'all', true);
      } else {
        s.isPlaying = false;
        if (s.videoMode) this.d.video()?.pause();
        else {
          try {
            await this.d.invoke('player_pause');
          } catch {
            /* already stopped */
          }
        }
        await this.seekTo(0);
      }
    } catch (e) {
      this.d.notify(this.t('err.queueTransition', { error: errorText(e) }));
    } finally {
      this.ending = false;
    }
  }

  // -------------------------------------------------------------------------
  // Play Next, Add to Queue and queue upkeep

  playNext(trackIds: number[], source: TrackRow[]): void {
    this.insert(trackIds, source, 'next');
  }

  addToQueue(trackIds: number[], source: TrackRow[]): void {
    this.insert(trackIds, source, 'end');
  }

  private insert(trackIds: number[], source: TrackRow[], where: 'next' | 'end'): void {
    const rows = pickRows(source, trackIds);
    if (rows.length === 0) return;
    const r = insertIntoQueue(this.s.queue, this.s.baseOrder, this.s.queueIndex, rows, where);
    this.s.queue = r.queue;
    this.s.baseOrder = r.baseOrder;
    this.s.queueIndex = r.index;
  }

  /** Drops deleted tracks from the queue; stops playback when the current one went. */
  async tracksDeleted(ids: number[]): Promise<void> {
    const s = this.s;
    const r = queueAfterDelete(s.queue, s.baseOrder, s.queueIndex, ids, s.currentTrack);
    s.queue = r.queue;
    s.baseOrder = r.baseOrder;
    s.queueIndex = r.index;
    if (!r.currentDeleted) return;
    this.d.closeListeningRecord();
    try {
      await this.d.invoke('player_stop');
    } catch {
      /* nothing was loaded */
    }
    s.isPlaying = false;
    s.currentTrack = null;
    s.position = 0;
    s.duration = 0;
  }

  /** An edited row replaces its old copies in the queue and as the current track. */
  replaceTrack(row: TrackRow): void {
    const s = this.s;
    const k = queueKey(row);
    const swap = (list: TrackRow[]) => (list.some((r) => queueKey(r) === k) ? list.map((r) => (queueKey(r) === k ? row : r)) : list);
    s.queue = swap(s.queue);
    s.baseOrder = swap(s.baseOrder);
    if (s.currentTrack && queueKey(s.currentTrack) === k) s.currentTrack = row;
  }

  // -------------------------------------------------------------------------
  // Events

  // The engine's events describe the engine alone: while the page's video
  // element plays, a late pause, position or end of the music it replaced
  // says nothing about what plays now.

  onPosition(p: PositionPayload): void {
    if (!p || typeof p.position !== 'number' || this.s.videoMode) return;
    this.s.position = p.position;
    if (typeof p.duration === 'number' && p.duration > 0) this.s.duration = p.duration;
    this.d.accountTick('audio');
  }

  onEngineState(playing: boolean): void {
    if (this.s.videoMode) return;
    this.s.isPlaying = playing;
  }

  /** An end reported while a newer start loads belongs to the file it replaces. */
  async onEngineEnded(): Promise<void> {
    if (this.s.videoMode || this.loading > 0) return;
    await this.handleTrackEnded();
  }

  /** Subscribes to the video element; returns the function that unsubscribes. */
  attachVideo(v: VideoLike): () => void {
    const s = this.s;
    const live = () => s.videoMode && !s.leavingVideo;
    const handlers: [string, () => void][] = [
      [
        'timeupdate',
        () => {
          if (!live()) return;
          s.position = v.currentTime;
          this.d.accountTick('video');
        },
      ],
      ['durationchange', () => live() && Number.isFinite(v.duration) && (s.duration = v.duration)],
      ['loadedmetadata', () => live() && Number.isFinite(v.duration) && (s.duration = v.duration)],
      ['play', () => live() && (s.isPlaying = true)],
      ['pause', () => live() && (s.isPlaying = false)],
      ['ended', () => live() && void this.handleTrackEnded()],
    ];
    for (const [type, fn] of handlers) v.addEventListener(type, fn);
    return () => {
      for (const [type, fn] of handlers) v.removeEventListener(type, fn);
    };
  }

  async remoteCommand(code: number): Promise<void> {
    const s = this.s;
    try {
      switch (code) {
        case 0:
          if (!s.currentTrack) return this.playSelectionOrToggle();
          if (s.videoMode) await this.d.video()?.play().catch(() => {});
          else await this.d.invoke('player_play');
          return;
        case 1:
          if (!s.currentTrack) return;
          if (s.videoMode) this.d.video()?.pause();
          else await this.d.invoke('player_pause');
          return;
        case 2:
          return s.currentTrack ? this.togglePlayPause() : this.playSelectionOrToggle();
        case 3:
          return this.stepQueue(1, false);
        case 4:
          return this.stepQueue(-1, false);
      }
    } catch (e) {
      this.d.notify(this.t('err.remoteCommand', { error: errorText(e) }));
    }
  }

  revealCurrentTrack(): void {
    if (this.d.miniMode() || !this.s.currentTrack) return;
    void this.d.revealTrack(this.s.currentTrack);
  }

  // -------------------------------------------------------------------------
  // A page opened while the engine holds a file

  /**
   * Takes over what the engine holds when the page opens (a reload, a second
   * window): the track, its position and whether it plays, so that the
   * transport acts on it. A start made meanwhile wins.
   */
  async restoreFromEngine(): Promise<void> {
    const gen = this.starts.current();
    const superseded = () => !this.starts.isCurrent(gen) || this.s.currentTrack !== null;
    let status: PlaybackStatus | null;
    try {
      const r = await this.d.invoke<PlaybackStatus>('player_playback_status', { fileSr: null });
      status = r && typeof r === 'object' ? r : null;
    } catch {
      return;
    }
    this.tellVirtualOutput(status);
    if (superseded() || !status) return;
    const path = status.loadedPath;
    if (typeof path !== 'string' || path === '') return;
    const [position, playing] = await Promise.all([
      this.d.invoke<PositionPayload | null>('player_position').catch(() => null),
      this.d.invoke<boolean>('player_is_playing').catch(() => false),
    ]);
    if (superseded()) return;
    const track = loadedRow(status.loadedTrack, path);
    const s = this.s;
    s.videoMode = false;
    s.queue = [track];
    s.baseOrder = [track];
    s.queueIndex = 0;
    s.currentTrack = track;
    s.position = typeof position?.position === 'number' ? position.position : 0;
    s.duration = typeof position?.duration === 'number' && position.duration > 0 ? position.duration : track.duration;
    s.playbackStatus = status;
    // A song that ended with no page open is still "playing" at its end for
    // the engine (only a page moves on at an end): it shows stopped there,
    // and the engine is paused to agree.
    const finished = playing === true && atEnd(s.position, s.duration);
    s.isPlaying = playing === true && !finished;
    if (finished) await this.d.invoke('player_pause').catch(() => {});
  }

  private toldVirtualOutput = false;

  /** Without a sound card the sound goes nowhere audible: said once per page. */
  private tellVirtualOutput(status: PlaybackStatus | null): void {
    if (this.toldVirtualOutput || status?.virtualFallback !== true) return;
    this.toldVirtualOutput = true;
    this.d.notify(this.t('st.virtualOutput'), { level: 'warn', persistent: true });
  }

  // -------------------------------------------------------------------------
  // Status poll and now-playing information

  /** Never overlaps itself: a call during a poll asks for one more poll after it. */
  refreshPlaybackStatus(): Promise<void> {
    return this.poll.run();
  }

  private async pollOnce(): Promise<void> {
    const gen = this.starts.current();
    const stale = () => !this.starts.isCurrent(gen);
    const track = this.s.currentTrack;
    let status: PlaybackStatus | null;
    try {
      const r = await this.d.invoke<PlaybackStatus>('player_playback_status', { fileSr: track ? track.sampleRate : null });
      status = r && typeof r === 'object' ? r : null;
    } catch {
      status = null;
    }
    this.tellVirtualOutput(status);
    if (stale()) return;
    this.s.playbackStatus = status;
    try {
      const text = await this.d.invoke<string>('player_list_output_devices');
      const list: unknown = JSON.parse(typeof text === 'string' ? text : '');
      if (!stale() && Array.isArray(list)) this.s.outputDevices = list as OutputDevice[];
    } catch {
      /* keep the old list */
    }
    let count: number | null;
    try {
      const n = await this.d.invoke<number | null>('player_adm_object_count');
      count = typeof n === 'number' && n > 0 ? n : null;
    } catch {
      count = null;
    }
    if (!stale()) this.s.admObjectCount = count;
  }

  async publishNowPlaying(): Promise<void> {
    const s = this.s;
    const t = s.currentTrack;
    try {
      if (!t) await this.d.invoke('nowplaying_clear');
      else
        await this.d.invoke('nowplaying_update', {
          title: t.title ?? null,
          artist: t.artist ?? null,
          album: t.albumTitle ?? null,
          duration: s.duration,
          elapsed: s.position,
          rate: s.isPlaying ? 1 : 0,
        });
    } catch {
      /* the system's display is best effort */
    }
  }
}

/**
 * The row of the file the engine holds: the library's row, or one made from
 * the path alone for a file the library does not know.
 */
export function loadedRow(row: unknown, path: string): TrackRow {
  if (row && typeof row === 'object' && (row as TrackRow).path === path && typeof (row as TrackRow).id === 'number') {
    return row as TrackRow;
  }
  return {
    id: -1,
    path,
    title: null,
    artist: null,
    albumId: null,
    albumTitle: null,
    trackNo: null,
    disc: null,
    duration: 0,
    sampleRate: 0,
    bitDepth: 0,
    channels: 0,
    formatId: null,
    rating: 0,
    favorite: false,
    playCount: 0,
    lastPlayedAt: null,
    missing: false,
    genre: null,
    composer: null,
  };
}

/** Within this much of its end a song counts as played through (the engine's own window). */
export const END_WINDOW_S = 0.1;

export function atEnd(position: number, duration: number): boolean {
  return Number.isFinite(position) && Number.isFinite(duration) && duration > 0 && position >= duration - END_WINDOW_S;
}

/** A rate of the status; 0 means the back end does not know it. */
export function knownRate(v: unknown): number | null {
  return typeof v === 'number' && v > 0 ? v : null;
}

/** Head tracking of the status: −1 (or anything else) means unknown. */
export function headTrackingState(v: unknown): 'on' | 'off' | null {
  return v === 1 ? 'on' : v === 0 ? 'off' : null;
}
