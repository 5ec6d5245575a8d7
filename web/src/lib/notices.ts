// The notice function: a short-lived toast for information and a warning
// bar that may stay until dismissed. Information notices wait while the
// settings panel is open and the last of them is shown when it closes.

export const TOAST_MS = 3000;
export const WARNING_MS = 5000;

export type NoticeLevel = 'info' | 'warn';

export interface NoticeOptions {
  level?: NoticeLevel;
  persistent?: boolean;
}

export interface NoticeChannels {
  toastText: string;
  toastVisible: boolean;
  warningText: string;
  warningVisible: boolean;
  lastMessage: string;
  lastLevel: NoticeLevel;
}

export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

export const realTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export function emptyChannels(): NoticeChannels {
  return {
    toastText: '',
    toastVisible: false,
    warningText: '',
    warningVisible: false,
    lastMessage: '',
    lastLevel: 'info',
  };
}

export class NoticeCenter {
  private infoSeq = 0;
  private lastShownSeq = 0;
  private pending: { text: string; seq: number } | null = null;
  private toastTimer: unknown = null;
  private warningTimer: unknown = null;

  /**
   * @param channels the state the notice area renders (a reactive object in the page)
   * @param settingsOpen whether the settings panel is open right now
   */
  constructor(
    readonly channels: NoticeChannels,
    private readonly settingsOpen: () => boolean,
    private readonly timers: Timers = realTimers,
  ) {}

  notify(text: string, options: NoticeOptions = {}): void {
    const level = options.level ?? 'info';
    this.channels.lastMessage = text;
    this.channels.lastLevel = level;
    if (level === 'warn') {
      this.channels.warningText = text;
      this.channels.warningVisible = true;
      this.cancelWarningTimer();
      if (!options.persistent) {
        const shown = text;
        this.warningTimer = this.timers.set(() => {
          this.warningTimer = null;
          if (this.channels.warningVisible && this.channels.warningText === shown) {
            this.channels.warningVisible = false;
          }
        }, WARNING_MS);
      }
      return;
    }
    this.infoSeq += 1;
    if (this.settingsOpen()) {
      this.pending = { text, seq: this.infoSeq };
      return;
    }
    this.showToast(text, this.infoSeq);
  }

  /** Replaces the visible warning's text when `test` accepts it; its timer keeps running. */
  refreshWarning(text: string, test: (current: string) => boolean): boolean {
    if (!this.channels.warningVisible || !test(this.channels.warningText)) return false;
    this.channels.warningText = text;
    return true;
  }

  dismissWarning(): void {
    this.channels.warningVisible = false;
    this.cancelWarningTimer();
  }

  /** Call when the settings panel closes: shows the notice that waited, if it is still new. */
  settingsClosed(): void {
    const p = this.pending;
    this.pending = null;
    if (p && p.seq > this.lastShownSeq) this.showToast(p.text, p.seq);
  }

  dispose(): void {
    this.cancelWarningTimer();
    if (this.toastTimer !== null) this.timers.clear(this.toastTimer);
    this.toastTimer = null;
  }

  private showToast(text: string, seq: number): void {
    this.channels.toastText = text;
    this.channels.toastVisible = true;
    this.lastShownSeq = seq;
    if (this.toastTimer !== null) this.timers.clear(this.toastTimer);
    this.toastTimer = this.timers.set(() => {
      this.toastTimer = null;
      this.channels.toastVisible = false;
    }, TOAST_MS);
  }

  private cancelWarningTimer(): void {
    if (this.warningTimer !== null) this.timers.clear(this.warningTimer);
    this.warningTimer = null;
  }
}
