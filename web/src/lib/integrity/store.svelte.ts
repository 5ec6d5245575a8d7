// The integrity rows the track rows read, the one open popover, and the
// progress of the integrity pass of the background analysis.

import { invokeCommand } from '../runtime';
import { IntegrityLoader, type IntegrityState, type Invoke, type PopoverState } from './loader';
import type { IntegrityRow } from './model';

class IntegrityStore implements IntegrityState {
  rows: Map<string, IntegrityRow> = $state.raw(new Map());
  popover: PopoverState | null = $state.raw(null);
  /** The integrity pass while it runs: files done and files in all. */
  progress: { processed: number; total: number } | null = $state.raw(null);
}

export const integrity = new IntegrityStore();

export const integrityLoader = new IntegrityLoader(integrity, invokeCommand as unknown as Invoke);
