// Play accounting: a start counts as one play once the position reaches
// min(30 s, half the duration); the listening time of that play (position
// steps of up to 2.5 s while playing, so seeks and gaps do not count) is sent
// to the back end at least every 15 s and when the play closes.

import type { InvokeCommand } from '../runtime';
import type { TrackRow } from '../library/types';

export const MAX_LISTEN_STEP_S = 2.5;
export const FLUSH_EVERY_S = 15;
export const COUNT_AFTER_S = 30;

export interface AccountingView {
  currentTrack: TrackRow | null;
  isPlaying: boolean;
  position: number;
  duration: number;
  videoMode: boolean;
  /** The generation of the current start (bumped by every start). */
  startGeneration(): number;
}

export interface RecordPlayReply {
  playCount: number;
  lastPlayedAt: number | null;
  historyId: number;
  /** Set when the play was recorded by another page (before a reload, in another window). */
  listenedSeconds?: number | null;
}

export interface AccountingDeps {
  invoke: InvokeCommand;
  notify(text: string): void;
  translate(key: string, values?: Record<string, unknown>): string;
  /** Writes the new play count on the current track and on the shown rows. */
  applyPlayed(trackId: number, reply: RecordPlayReply): void;
}

/** The position at which a start counts as a play. */
export function countThreshold(duration: number): number {
  return Math.min(COUNT_AFTER_S, duration * 0.5);
}

function errorText(e: unknown): string {
  return typeof e === 'string' ? e : e instanceof Error ? e.message : String(e);
}

export class PlayAccounting {
  countedGeneration = -1;
  seconds = 0;
  lastPosition: number | null = null;
  pendingHistoryId: Promise<number | null> | null = null;
  lastFlushedSeconds = 0;

  constructor(
    private readonly v: AccountingView,
    private readonly d: AccountingDeps,
  ) {}

  accountTick(source: 'audio' | 'video'): void {
    const v = this.v;
    if (source !== (v.videoMode ? 'video' : 'audio')) return;
    const position = v.position;
    if (typeof position !== 'number' || !Number.isFinite(position) || position < 0) return;

    if (!v.isPlaying || this.lastPosition === null) {
      this.lastPosition = position;
    } else {
      const delta = position - this.lastPosition;
      if (delta > 0 && delta <= MAX_LISTEN_STEP_S) this.seconds += delta;
      this.lastPosition = position;
    }
    if (this.pendingHistoryId && this.seconds - this.lastFlushedSeconds >= FLUSH_EVERY_S) {
      this.lastFlushedSeconds = this.seconds;
      this.send(this.pendingHistoryId, this.seconds);
    }

    const track = v.currentTrack;
    const duration = v.duration;
    const gen = v.startGeneration();
    if (!track || !(Number.isFinite(duration) && duration > 0)) return;
    if (position < countThreshold(duration) || this.countedGeneration === gen) return;
    this.countedGeneration = gen;
    this.pendingHistoryId = this.record(track.id, gen, !v.videoMode);
  }

  /**
   * A file the engine plays is asked for once per load: a page that takes
   * over from another (a reload, a second window) gets the play already
   * recorded, and its listening time goes on from what was sent for it. A
   * video plays in this page alone.
   */
  private async record(trackId: number, gen: number, engine: boolean): Promise<number | null> {
    try {
      const args = engine ? { trackId, onceForLoad: true } : { trackId };
      const reply = await this.d.invoke<RecordPlayReply>('track_record_play', args);
      const same = this.v.startGeneration() === gen;
      if (same && reply && typeof reply.listenedSeconds === 'number' && Number.isFinite(reply.listenedSeconds) && reply.listenedSeconds > 0) {
        this.seconds += reply.listenedSeconds;
        this.lastFlushedSeconds += reply.listenedSeconds;
      }
      if (same && this.v.currentTrack?.id === trackId && reply) this.d.applyPlayed(trackId, reply);
      return typeof reply?.historyId === 'number' ? reply.historyId : null;
    } catch (e) {
      this.d.notify(this.d.translate('err.recordPlay', { error: errorText(e) }));
      return null;
    }
  }

  private send(historyId: Promise<number | null>, total: number): void {
    const seconds = Math.round(total * 10) / 10;
    if (!Number.isFinite(seconds) || seconds <= 0) return;
    void historyId.then((id) => {
      if (id === null) return;
      this.d.invoke('track_set_listened', { historyId: id, seconds }).catch(() => {});
    });
  }

  closeListeningRecord(): void {
    if (this.pendingHistoryId) this.send(this.pendingHistoryId, this.seconds);
    this.seconds = 0;
    this.lastPosition = null;
    this.pendingHistoryId = null;
    this.lastFlushedSeconds = 0;
  }
}
