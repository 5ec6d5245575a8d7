// The covers' shared pieces: the user's cover flags per entity type, the
// uploaded images (one request per entity however many covers wait for it)
// and the reactive cover energy of the now-playing cover.

import { SvelteMap } from 'svelte/reactivity';
import type { InvokeCommand } from '../runtime';
import type { CoverEntity } from './covers';

export interface CoverFlag {
  hasUpload: boolean;
  builtin: number | null;
}

/** The reply of "user_cover_flags": [entityId, hasUpload, builtinVariant | null] triples. */
export function parseCoverFlags(reply: unknown): Map<number, CoverFlag> {
  const out = new Map<number, CoverFlag>();
  if (!Array.isArray(reply)) return out;
  for (const row of reply) {
    if (!Array.isArray(row) || typeof row[0] !== 'number') continue;
    const builtin = typeof row[2] === 'number' && row[2] >= 1 && row[2] <= 5 ? row[2] : null;
    out.set(row[0], { hasUpload: row[1] === true, builtin });
  }
  return out;
}

type Waiter = (url: string | null) => void;

/**
 * Uploaded images by entity: a stored answer is given at once (empty means
 * none), a running request gains another waiter, a forgotten entity drops its
 * waiters and ignores the answer of the request it had sent.
 */
export class UserImages {
  private readonly stored = new Map<string, string>();
  private readonly waiting = new Map<string, Waiter[]>();
  private readonly tokens = new Map<string, number>();
  private nextToken = 0;

  constructor(private readonly invoke: InvokeCommand) {}

  private key(type: CoverEntity, id: number): string {
    return `${type}:${id}`;
  }

  get(type: CoverEntity, id: number, answer: Waiter): void {
    const k = this.key(type, id);
    const have = this.stored.get(k);
    if (have !== undefined) {
      answer(have || null);
      return;
    }
    const list = this.waiting.get(k);
    if (list) {
      list.push(answer);
      return;
    }
    this.waiting.set(k, [answer]);
    const token = ++this.nextToken;
    this.tokens.set(k, token);
    this.invoke<string | null>('user_cover_get', { entityType: type, entityId: id }).then(
      (url) => {
        if (this.tokens.get(k) !== token) return;
        const value = typeof url === 'string' ? url : '';
        this.stored.set(k, value);
        const waiters = this.waiting.get(k) ?? [];
        this.waiting.delete(k);
        for (const w of waiters) w(value || null);
      },
      () => {
        if (this.tokens.get(k) !== token) return;
        this.stored.set(k, '');
        this.waiting.delete(k);
      },
    );
  }

  forget(type: CoverEntity, id: number): void {
    const k = this.key(type, id);
    this.stored.delete(k);
    this.waiting.delete(k);
    this.tokens.set(k, ++this.nextToken);
  }
}

class CoverState {
  albumFlags = new SvelteMap<number, CoverFlag>();
  /** Bumped when a cover changed, so that covers on screen load their pieces again. */
  revision = $state(0);
  energy = $state(0);
  /** A "Search again for cover" is running. */
  refetching = $state(false);
}

export const coverState = new CoverState();
