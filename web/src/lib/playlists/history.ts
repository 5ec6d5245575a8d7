// The history of playlist edits. Inverse actions run with the history busy,
// so anything they would record themselves is dropped rather than
// interleaved with the step being undone.

export interface UndoEntry {
  label: string;
  /** The playlist the entry concerns, as it was when recorded. */
  playlistId: number;
  undo: () => Promise<void>;
  redo: () => Promise<void>;
}

export type StepResult =
  | { status: 'idle' }
  | { status: 'success'; entry: UndoEntry }
  | { status: 'failure'; entry: UndoEntry; error: unknown };

export const HISTORY_DEPTH = 100;

export class UndoManager {
  private undoStack: UndoEntry[] = [];
  private redoStack: UndoEntry[] = [];
  private busy = false;

  constructor(private readonly depth = HISTORY_DEPTH) {}

  push(entry: UndoEntry): boolean {
    if (this.busy) {
      console.warn(
        `undoManager: dropped push for "${entry.label}" — an inverse is in flight (busy). The mutation is not undoable. This should be prevented upstream by the busy gate.`,
      );
      return false;
    }
    this.undoStack.push(entry);
    if (this.undoStack.length > this.depth) this.undoStack.shift();
    this.redoStack = [];
    return true;
  }

  undo(): Promise<StepResult> {
    return this.step(this.undoStack, this.redoStack, 'undo');
  }

  redo(): Promise<StepResult> {
    return this.step(this.redoStack, this.undoStack, 'redo');
  }

  private async step(from: UndoEntry[], to: UndoEntry[], action: 'undo' | 'redo'): Promise<StepResult> {
    if (this.busy || from.length === 0) return { status: 'idle' };
    const entry = from.pop()!;
    this.busy = true;
    try {
      await entry[action]();
    } catch (error) {
      from.push(entry);
      this.busy = false;
      return { status: 'failure', entry, error };
    }
    this.busy = false;
    to.push(entry);
    return { status: 'success', entry };
  }

  prune(predicate: (entry: UndoEntry) => boolean): void {
    this.undoStack = this.undoStack.filter((e) => !predicate(e));
    this.redoStack = this.redoStack.filter((e) => !predicate(e));
  }

  isBusy(): boolean {
    return this.busy;
  }
  undoDepth(): number {
    return this.undoStack.length;
  }
  redoDepth(): number {
    return this.redoStack.length;
  }
  peekUndo(): UndoEntry | undefined {
    return this.undoStack.at(-1);
  }
  peekRedo(): UndoEntry | undefined {
    return this.redoStack.at(-1);
  }
  undoLabels(): string[] {
    return this.undoStack.map((e) => e.label);
  }
  redoLabels(): string[] {
    return this.redoStack.map((e) => e.label);
  }
}
