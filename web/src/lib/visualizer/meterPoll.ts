// One poll of the engine's meter for every display that follows it (the
// now-playing cover and the visualiser overlay): a single 100 ms timer while
// anyone listens, and never a second request while one is still unanswered,
// so a slow bridge does not pile requests up.

export const METER_POLL_MS = 100;

/** What each poll gives its listeners: "not playing", or the engine's answer (any value). */
export type MeterTick = { playing: false } | { playing: true; text: unknown };

export interface MeterPollDeps {
  fetch(): Promise<unknown>;
  isPlaying(): boolean;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(h: unknown): void;
}

export class MeterPoll {
  private readonly listeners = new Set<(t: MeterTick) => void>();
  private timer: unknown = null;
  private inFlight = false;

  constructor(private readonly d: MeterPollDeps) {}

  get listening(): number {
    return this.listeners.size;
  }

  /** Starts the poll with the first listener and stops it with the last. */
  subscribe(fn: (t: MeterTick) => void): () => void {
    const own = (t: MeterTick) => fn(t);
    this.listeners.add(own);
    if (this.timer === null) this.timer = this.d.setInterval(() => void this.tick(), METER_POLL_MS);
    return () => {
      if (!this.listeners.delete(own)) return;
      if (this.listeners.size === 0 && this.timer !== null) {
        this.d.clearInterval(this.timer);
        this.timer = null;
      }
    };
  }

  async tick(): Promise<void> {
    if (!this.d.isPlaying()) {
      this.emit({ playing: false });
      return;
    }
    if (this.inFlight) return;
    this.inFlight = true;
    let text: unknown;
    try {
      text = await this.d.fetch();
    } catch {
      text = null;
    } finally {
      this.inFlight = false;
    }
    // Everyone may have left while the answer was on its way.
    if (this.listeners.size > 0) this.emit({ playing: true, text });
  }

  private emit(t: MeterTick): void {
    for (const fn of [...this.listeners]) fn(t);
  }
}
