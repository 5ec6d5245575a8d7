// The play queue: entry identity, shuffling with the chosen track first, and
// the decisions of the transport (step, shuffle, repeat, end of track, queue
// insertions and upkeep). Pure functions; the playback controller applies them.

export interface QueueEntry {
  id: number;
  path: string;
}

export type RepeatMode = 'off' | 'all' | 'one';
export type Random = () => number;

/** Two rows are the same queue entry when id and path are equal. */
export function queueKey(track: QueueEntry): string {
  return `${track.id}:${track.path}`;
}

/** Keeps the first row of each entry, in order. */
export function dedupeQueue<T extends QueueEntry>(list: readonly T[]): T[] {
  const seen = new Set<string>();
  const out: T[] = [];
  for (const row of list) {
    const k = queueKey(row);
    if (seen.has(k)) continue;
    seen.add(k);
    out.push(row);
  }
  return out;
}

/** `first`, then every other distinct entry of `list` once, in Fisher–Yates order. */
export function shuffleWithFirst<T extends QueueEntry>(list: readonly T[], first: T, random: Random = Math.random): T[] {
  const firstKey = queueKey(first);
  const rest = dedupeQueue(list).filter((r) => queueKey(r) !== firstKey);
  for (let i = rest.length - 1; i >= 1; i--) {
    const j = Math.floor(random() * (i + 1));
    const tmp = rest[i];
    rest[i] = rest[j];
    rest[j] = tmp;
  }
  return [first, ...rest];
}

export function indexOfKey<T extends QueueEntry>(list: readonly T[], track: QueueEntry): number {
  const k = queueKey(track);
  return list.findIndex((r) => queueKey(r) === k);
}

/** The queue a play from a list installs once its start succeeded. */
export function playFromListPlan<T extends QueueEntry>(
  track: T,
  list: readonly T[],
  shuffle: boolean,
  random: Random = Math.random,
): { baseOrder: T[]; queue: T[]; index: number } {
  let rows = dedupeQueue(list);
  if (rows.length === 0) rows = [track];
  const order = shuffle ? shuffleWithFirst(rows, track, random) : rows;
  return { baseOrder: rows, queue: order, index: Math.max(0, indexOfKey(order, track)) };
}

export type StepDecision =
  | { kind: 'none' }
  | { kind: 'reshuffle' }
  | { kind: 'move'; target: number };

/** What a step of +1 or −1 does from `index` in a queue of `length` entries. */
export function decideStep(
  length: number,
  index: number,
  step: 1 | -1,
  wrap: boolean,
  shuffle: boolean,
  hasCurrent: boolean,
): StepDecision {
  if (length === 0) return { kind: 'none' };
  let target = index + step;
  const out = target < 0 || target >= length;
  if (out && !wrap) return { kind: 'none' };
  if (out && step === 1 && shuffle && hasCurrent) return { kind: 'reshuffle' };
  if (out) target = step === 1 ? 0 : length - 1;
  return { kind: 'move', target };
}

/** A new shuffled pass that starts with the finished track and plays its second entry. */
export function reshuffledPass<T extends QueueEntry>(
  baseOrder: readonly T[],
  queue: readonly T[],
  current: T,
  random: Random = Math.random,
): { queue: T[]; target: number } {
  const order = shuffleWithFirst(baseOrder.length ? baseOrder : queue, current, random);
  return { queue: order, target: order.length > 1 ? 1 : 0 };
}

/** Shuffle switched on or off with a current track; `baseOrder` stays as it is. */
export function toggleShufflePlan<T extends QueueEntry>(
  wasOn: boolean,
  queue: readonly T[],
  baseOrder: readonly T[],
  current: T,
  random: Random = Math.random,
): { queue: T[]; index: number; shuffleEnabled: boolean } {
  if (wasOn) {
    const q = baseOrder.length ? [...baseOrder] : [current];
    return { queue: q, index: Math.max(0, indexOfKey(q, current)), shuffleEnabled: false };
  }
  return { queue: shuffleWithFirst(queue.length ? queue : [current], current, random), index: 0, shuffleEnabled: true };
}

export function nextRepeatMode(mode: RepeatMode): RepeatMode {
  return mode === 'off' ? 'all' : mode === 'all' ? 'one' : 'off';
}

export type EndAction = 'restart' | 'advance' | 'rest';

/** What the end of the current track does. */
export function decideEnd(length: number, index: number, repeat: RepeatMode, hasCurrent: boolean): EndAction {
  if (repeat === 'one' && hasCurrent) return 'restart';
  const atEnd = index >= length - 1;
  if (length > 0 && (!atEnd || repeat === 'all')) return 'advance';
  return 'rest';
}

/** The rows of `source` whose id is listed, in `source` order. */
export function pickRows<T extends QueueEntry>(source: readonly T[], ids: readonly number[]): T[] {
  const wanted = new Set(ids);
  return source.filter((r) => wanted.has(r.id));
}

/** Play Next (after the current entry) or Add to Queue (at the end). */
export function insertIntoQueue<T extends QueueEntry>(
  queue: readonly T[],
  baseOrder: readonly T[],
  index: number,
  rows: readonly T[],
  where: 'next' | 'end',
): { queue: T[]; baseOrder: T[]; index: number } {
  if (rows.length === 0) return { queue: [...queue], baseOrder: [...baseOrder], index };
  if (queue.length === 0) return { queue: [...rows], baseOrder: [...rows], index: 0 };
  const q = [...queue];
  if (where === 'next') q.splice(index + 1, 0, ...rows);
  else q.push(...rows);
  return { queue: q, baseOrder: [...baseOrder], index };
}

/** The queue after tracks were deleted from the library. */
export function queueAfterDelete<T extends QueueEntry>(
  queue: readonly T[],
  baseOrder: readonly T[],
  index: number,
  deletedIds: readonly number[],
  current: QueueEntry | null,
): { queue: T[]; baseOrder: T[]; index: number; currentDeleted: boolean } {
  const gone = new Set(deletedIds);
  const entry = queue[index];
  const q = queue.filter((r) => !gone.has(r.id));
  const b = baseOrder.filter((r) => !gone.has(r.id));
  let i: number;
  if (entry && !gone.has(entry.id)) {
    i = Math.max(0, q.indexOf(entry));
  } else {
    i = Math.min(index, Math.max(0, q.length - 1));
  }
  return { queue: q, baseOrder: b, index: i, currentDeleted: !!current && gone.has(current.id) };
}
