// The mini player's steps on the application's own window: a small window
// that stays on top, and back. Each step that fails undoes the ones before
// it, so the window is never left half changed.

export const MINI_WIDTH = 420;
export const MINI_HEIGHT = 164;

export interface WindowOps {
  outerSize(): Promise<{ width: number; height: number }>;
  scaleFactor(): Promise<number>;
  setSize(width: number, height: number): Promise<void>;
  setResizable(resizable: boolean): Promise<void>;
  setAlwaysOnTop(onTop: boolean): Promise<void>;
}

export type MiniStep = { ok: true } | { ok: false; error: unknown };

export class MiniWindow {
  /** The logical size before the mini player, restored when it ends. */
  saved: { width: number; height: number } | null = null;

  constructor(private readonly ops: WindowOps) {}

  async enter(): Promise<MiniStep> {
    let before: { width: number; height: number };
    try {
      const size = await this.ops.outerSize();
      const scale = (await this.ops.scaleFactor()) || 1;
      before = { width: Math.round(size.width / scale), height: Math.round(size.height / scale) };
    } catch (error) {
      return { ok: false, error };
    }
    const undo: (() => Promise<void>)[] = [];
    try {
      await this.ops.setSize(MINI_WIDTH, MINI_HEIGHT);
      undo.push(() => this.ops.setSize(before.width, before.height));
      await this.ops.setResizable(false);
      undo.push(() => this.ops.setResizable(true));
      await this.ops.setAlwaysOnTop(true);
    } catch (error) {
      for (const step of undo.reverse()) await step().catch(() => {});
      return { ok: false, error };
    }
    this.saved = before;
    return { ok: true };
  }

  async leave(): Promise<MiniStep> {
    try {
      await this.ops.setAlwaysOnTop(false);
      await this.ops.setResizable(true);
      if (this.saved) await this.ops.setSize(this.saved.width, this.saved.height);
    } catch (error) {
      await this.ops.setResizable(false).catch(() => {});
      await this.ops.setAlwaysOnTop(true).catch(() => {});
      return { ok: false, error };
    }
    return { ok: true };
  }
}
