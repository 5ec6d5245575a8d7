// The now-playing cover's "breathing": the engine's meter polled every
// 100 ms, mapped to a 0 … 1 display scale through fixed decibel knots and
// smoothed on display frames (fast up, slow down).

export const KNOTS_DB = [-60, -54, -45, -36, -27, -24, -18, -9, -6, -1] as const;
export const METER_POLL_MS = 100;

export function levelToDisplay(level: number): number {
  if (typeof level !== 'number' || !Number.isFinite(level) || level <= 0) return 0;
  const db = 20 * Math.log10(level);
  if (db <= KNOTS_DB[0]) return 0;
  if (db >= KNOTS_DB[KNOTS_DB.length - 1]) return 1;
  for (let k = 0; k < KNOTS_DB.length - 1; k++) {
    if (db <= KNOTS_DB[k + 1]) {
      const v = (k + (db - KNOTS_DB[k]) / (KNOTS_DB[k + 1] - KNOTS_DB[k])) / 9;
      return Math.min(1, Math.max(0, v));
    }
  }
  return 1;
}

/** The loudest rms or peak of a meter answer; null when it carries nothing usable. */
export function meterLevel(text: unknown): { sequence: number; level: number } | null {
  if (typeof text !== 'string' || text === '') return null;
  let m: unknown;
  try {
    m = JSON.parse(text);
  } catch {
    return null;
  }
  const o = m as { available?: unknown; sequence?: unknown; channels?: unknown };
  if (!o || o.available !== true || !Array.isArray(o.channels)) return null;
  let level = 0;
  for (const c of o.channels as { rms?: unknown; peak?: unknown }[]) {
    for (const v of [c?.rms, c?.peak]) if (typeof v === 'number' && Number.isFinite(v) && v > level) level = v;
  }
  return { sequence: typeof o.sequence === 'number' ? o.sequence : -1, level };
}

/** One smoothing step toward the target; below 0.001 the value settles at 0. */
export function smoothStep(displayed: number, target: number): number {
  const next = displayed + (target - displayed) * (target > displayed ? 0.35 : 0.08);
  return next < 0.001 ? 0 : next;
}

export interface CoverMeterDeps {
  fetch(): Promise<unknown>;
  isPlaying(): boolean;
  publish(value: number): void;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(h: unknown): void;
  requestFrame(fn: () => void): unknown;
  cancelFrame(h: unknown): void;
}

export class CoverMeter {
  raw = 0;
  displayed = 0;
  lastSequence = -1;
  private timer: unknown = null;
  private frame: unknown = null;
  private inFlight = false;

  constructor(private readonly d: CoverMeterDeps) {}

  start(): void {
    if (this.timer !== null) return;
    this.timer = this.d.setInterval(() => void this.tick(), METER_POLL_MS);
  }

  stop(): void {
    if (this.timer !== null) this.d.clearInterval(this.timer);
    if (this.frame !== null) this.d.cancelFrame(this.frame);
    this.timer = null;
    this.frame = null;
  }

  async tick(): Promise<void> {
    if (!this.d.isPlaying()) {
      this.idle();
      return;
    }
    // A slow answer is not stacked under the next poll.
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
    this.take(text);
  }

  /** A poll while nothing plays: the level falls by a quarter. */
  idle(): void {
    this.raw *= 0.75;
    this.animate();
  }

  /** The engine's answer to one poll while playing. */
  take(text: unknown): void {
    const m = meterLevel(text);
    if (!m) return;
    if (m.sequence === this.lastSequence) this.raw *= 0.75;
    else {
      this.lastSequence = m.sequence;
      this.raw = m.level;
    }
    this.animate();
  }

  private animate(): void {
    if (this.frame !== null) return;
    const step = () => {
      this.frame = null;
      const target = levelToDisplay(this.raw);
      this.displayed = smoothStep(this.displayed, target);
      this.d.publish(this.displayed);
      if (this.displayed > 0.001 || target > 0.001) this.frame = this.d.requestFrame(step);
    };
    this.frame = this.d.requestFrame(step);
  }
}
