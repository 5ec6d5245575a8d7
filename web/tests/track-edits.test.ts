import { describe, expect, it } from 'vitest';
import { TrackEdits } from '../src/lib/library/edits';
import { LibraryController, type LibraryDeps } from '../src/lib/library/library';
import { library } from '../src/lib/library/store.svelte';
import { trackEdits } from '../src/lib/library/edits';
import type { TrackRow } from '../src/lib/library/types';

const track = (id: number, o: Partial<TrackRow> = {}) =>
  ({ id, path: `/m/${id}.flac`, title: `T${id}`, artist: 'A', albumId: 1, albumTitle: 'One', rating: 4, favorite: false, ...o }) as TrackRow;

function deferred() {
  let resolve!: (v?: unknown) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}
const settle = () => new Promise((r) => setTimeout(r, 0));

describe('the page’s own track changes laid on lists that may predate them', () => {
  it.each([
    // [what, steps, expected rating of track 1]
    ['a write still on its way', (e: TrackEdits, w: ReturnType<typeof deferred>) => (e.beginLoad(), e.record(1, { rating: 0 }, w.promise)), 0],
    ['a write answered after the load began', (e: TrackEdits) => (e.beginLoad(), e.record(1, { rating: 0 }, Promise.resolve())), 0],
    ['a write answered before the load began is in what it read', (e: TrackEdits) => (e.record(1, { rating: 0 }), e.beginLoad()), 4],
    ['changes in the order made, a refusal putting the old value back', (e: TrackEdits, w: ReturnType<typeof deferred>) => (e.beginLoad(), e.record(1, { rating: 2 }, w.promise), e.record(1, { rating: 4 }), e.record(1, { favorite: true })), 4],
  ] as const)('%s', async (_what, steps, rating) => {
    const edits = new TrackEdits();
    const write = deferred();
    steps(edits, write);
    await settle();
    const rows = [track(1), track(2)];
    const out = edits.replay(rows);
    expect(out[0]!.rating).toBe(rating);
    expect(out[1]).toBe(rows[1]);
  });

  it('gives the list itself back when no change concerns it', () => {
    const edits = new TrackEdits();
    edits.beginLoad();
    edits.record(9, { rating: 1 }, deferred().promise);
    const rows = [track(1)];
    expect(edits.replay(rows)).toBe(rows);
  });

  it('a rating cleared while the whole song list is still coming stays cleared when it arrives', async () => {
    // The whole list comes on a connection of its own; the back end may read
    // it before the rating's write, sent a moment earlier, is stored.
    const whole = deferred();
    const rating = deferred();
    const deps = {
      invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
        if (cmd === 'library_all_tracks' && args.limit) return [track(1), track(2)];
        if (cmd === 'track_set_rating') return rating.promise;
        return [];
      },
      invokeAside: () => ({ reply: whole.promise, cancel: () => whole.reject('cancelled') }),
      notify: () => {},
      translate: (k: string) => k,
      compare: (a: string, b: string) => a.localeCompare(b),
      clearSelection: () => {},
      clearSearch: () => {},
      scrollToTop: () => {},
      pickFolder: async () => null,
      pickAudioFile: async () => null,
      resetPlaylistEdits: () => {},
      closePlaylistPanels: () => {},
      reloadIntegrity: () => {},
      loadHome: async () => {},
      clearThumbnails: () => {},
      loadCoverFlags: async () => {},
      applyPlaylists: () => {},
      songsInListOrder: () => true,
    } as unknown as LibraryDeps;
    const ctl = new LibraryController(library, deps);
    const loading = ctl.switchView('songs');
    await settle();
    expect(library.loadStatus).toEqual({ status: 'partial' });
    expect(library.tracks[0]!.rating).toBe(4);

    // What the star does: the row shows the change at once, the write goes out.
    const write = deps.invoke('track_set_rating', { trackId: 1, rating: 0 });
    trackEdits.record(1, { rating: 0 }, write);
    library.tracks = library.tracks.map((r) => (r.id === 1 ? { ...r, rating: 0 } : r));

    whole.resolve([track(1), track(2), track(3)]);
    await loading;
    expect(library.tracks.map((r) => [r.id, r.rating])).toEqual([
      [1, 0],
      [2, 4],
      [3, 4],
    ]);

    // Answered, the change stays until the next load, which reads it stored.
    rating.resolve();
    await settle();
    library.tracks = [track(1, { rating: 0 })];
    expect(library.tracks[0]!.rating).toBe(0);
    ctl.switchView('recent');
    library.tracks = [track(1, { rating: 3 })];
    expect(library.tracks[0]!.rating).toBe(3);
  });
});
