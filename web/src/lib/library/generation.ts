// Guards against replies that arrive after something newer has started.

/** A counter; a token taken before an await is still current only if nothing newer began. */
export class Generation {
  private value = 0;

  /** Starts something new and returns its token. */
  next(): number {
    this.value += 1;
    return this.value;
  }

  /** The token of the newest start, without starting anything. */
  current(): number {
    return this.value;
  }

  isCurrent(token: number): boolean {
    return token === this.value;
  }
}

/**
 * Runs an asynchronous job so that two runs never overlap. A call made while
 * a run is in flight does not start a second one; it asks for exactly one more
 * run after the current one ends (further calls in the meantime fold into it).
 * Every caller's promise settles when the run that covers its request ends.
 */
export class SingleFlight {
  private running: Promise<void> | null = null;
  private queued: Promise<void> | null = null;

  constructor(private readonly job: () => Promise<void>) {}

  get inFlight(): boolean {
    return this.running !== null;
  }

  run(): Promise<void> {
    if (!this.running) {
      this.running = this.start();
      return this.running;
    }
    if (!this.queued) {
      const after = this.running;
      this.queued = after.then(() => {
        this.queued = null;
        // A run started in between already covers this request.
        if (!this.running) this.running = this.start();
        return this.running;
      });
    }
    return this.queued;
  }

  private async start(): Promise<void> {
    try {
      await this.job();
    } catch {
      /* the job reports its own failures */
    } finally {
      this.running = null;
    }
  }
}
