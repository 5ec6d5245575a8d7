// A restartable timer: the last value pushed is committed once no new value
// has arrived for the delay.

export interface TimerApi {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

export const browserTimers: TimerApi = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export class Debouncer<T> {
  private handle: unknown = null;

  constructor(
    private readonly ms: number,
    private readonly commit: (value: T) => void,
    private readonly timers: TimerApi = browserTimers,
  ) {}

  get pending(): boolean {
    return this.handle !== null;
  }

  push(value: T): void {
    this.cancel();
    this.handle = this.timers.set(() => {
      this.handle = null;
      this.commit(value);
    }, this.ms);
  }

  cancel(): void {
    if (this.handle !== null) this.timers.clear(this.handle);
    this.handle = null;
  }
}

export const SEARCH_DEBOUNCE_MS = 120;
