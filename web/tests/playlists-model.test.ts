import { describe, expect, it, vi } from 'vitest';
import { UndoManager } from '../src/lib/playlists/history';
import { addToPlaylistItems, startNewPlaylistWithTracks } from '../src/lib/playlists/trackMenu';
import {
  PlaylistModel,
  exportFileName,
  moveId,
  playlistCountLine,
  playlistPositions,
  reorderTarget,
  type FolderRow,
  type PlaylistRow,
  type PlaylistState,
} from '../src/lib/playlists/model';
import type { TrackRow } from '../src/lib/library/types';
import type { ViewName } from '../src/lib/state.svelte';

// ---------------------------------------------------------------------------
// A back end of playlists and folders held in memory, answering the commands
// as the real one does (ids never reused, names trimmed and checked).

class FakeBackEnd {
  playlists: PlaylistRow[] = [];
  folders: FolderRow[] = [];
  contents = new Map<number, number[]>();
  nextId = 1;
  calls: string[] = [];
  /** Command name → error text: the next call of it fails. */
  failOnce = new Map<string, string>();
  failAlways = new Set<string>();
  importReply: unknown = null;

  track(id: number): TrackRow {
    return { id, title: `T${id}` } as TrackRow;
  }

  row(id: number): PlaylistRow {
    const p = this.playlists.find((r) => r.id === id);
    if (!p) throw 'playlist not found';
    return { ...p, trackCount: this.contents.get(id)?.length ?? 0 };
  }

  private name(n: unknown): string {
    const name = String(n).trim();
    if (!name) throw 'name must not be empty';
    return name;
  }

  async invoke<T>(cmd: string, a: Record<string, unknown> = {}): Promise<T> {
    this.calls.push(cmd);
    const once = this.failOnce.get(cmd);
    if (once !== undefined) {
      this.failOnce.delete(cmd);
      throw once;
    }
    if (this.failAlways.has(cmd)) throw `${cmd} failed`;
    const id = a.playlistId as number;
    const r = ((): unknown => {
      switch (cmd) {
        case 'playlist_list':
          return this.playlists.map((p) => this.row(p.id));
        case 'playlist_folder_list':
          return this.folders.slice();
        case 'playlist_tracks':
          this.row(id);
          return (this.contents.get(id) ?? []).map((t) => this.track(t));
        case 'playlist_create':
        case 'playlist_create_smart': {
          const p: PlaylistRow = {
            id: this.nextId++,
            name: this.name(a.name),
            trackCount: 0,
            folderId: null,
            smartRule: cmd === 'playlist_create_smart' ? String(a.ruleJson) : null,
          };
          this.playlists.push(p);
          this.contents.set(p.id, []);
          return this.row(p.id);
        }
        case 'playlist_rename':
          this.row(id);
          this.playlists.find((p) => p.id === id)!.name = this.name(a.name);
          return this.row(id);
        case 'playlist_delete':
          this.row(id);
          this.playlists = this.playlists.filter((p) => p.id !== id);
          this.contents.delete(id);
          return null;
        case 'playlist_add_track': {
          const list = this.contents.get(id)!;
          if (!list.includes(a.trackId as number)) list.push(a.trackId as number);
          return null;
        }
        case 'playlist_add_tracks': {
          this.row(id);
          const list = this.contents.get(id)!;
          let n = 0;
          for (const t of a.trackIds as number[]) {
            if (t < 100 && !list.includes(t)) {
              list.push(t);
              n += 1;
            }
          }
          return n;
        }
        case 'playlist_remove_tracks': {
          const gone = new Set(a.trackIds as number[]);
          const list = this.contents.get(id)!;
          this.contents.set(id, list.filter((t) => !gone.has(t)));
          return list.filter((t) => gone.has(t)).length;
        }
        case 'playlist_remove_track':
          this.contents.set(id, this.contents.get(id)!.filter((t) => t !== a.trackId));
          return null;
        case 'playlist_reorder':
          this.contents.set(id, (a.orderedTrackIds as number[]).slice());
          return null;
        case 'playlist_move_to_folder':
          this.row(id);
          this.playlists.find((p) => p.id === id)!.folderId = (a.folderId as number | null) ?? null;
          return null;
        case 'playlist_folder_create': {
          const f = { id: this.nextId++, name: this.name(a.name) };
          this.folders.push(f);
          return f;
        }
        case 'playlist_freeze_smart': {
          const src = this.row(id);
          if (src.smartRule === null) throw 'not a smart playlist';
          const p: PlaylistRow = { id: this.nextId++, name: this.name(a.name), trackCount: 0, folderId: null, smartRule: null };
          this.playlists.push(p);
          this.contents.set(p.id, [4, 2]);
          return this.row(p.id);
        }
        case 'playlist_import_m3u':
          return this.importReply;
        case 'playlist_export_m3u':
          return this.contents.get(id)?.length ?? 0;
        default:
          throw `unknown command ${cmd}`;
      }
    })();
    return r as T;
  }

  order(id: number): number[] {
    return this.contents.get(id) ?? [];
  }
}

function makeState(): PlaylistState {
  return {
    currentView: 'albums' as ViewName,
    playlists: [],
    folders: [],
    currentPlaylist: null,
    currentFolder: null,
    tracks: [],
    playlistsLoading: true,
    sidebarError: null,
    actionError: null,
    actionNotice: null,
    playlistBusy: false,
    newPlaylistEditorOpen: false,
    newPlaylistInput: '',
    newFolderEditorOpen: false,
    newFolderInput: '',
    renamingFolderId: null,
    sidebarRenamePlaylistId: null,
    renameInput: '',
    viewRenaming: false,
    confirmingDelete: false,
    pendingTracksForNewPlaylist: null,
    pendingPlaylistForNewFolder: null,
    editGeneration: 0,
    playlistListGeneration: 0,
  };
}

function setup() {
  const be = new FakeBackEnd();
  const s = makeState() as PlaylistState & { currentView: ViewName };
  const notices: string[] = [];
  let viewGen = 0;
  let saveTarget: string | null = '/tmp/out.m3u8';
  const proposed: string[] = [];
  const fmt = (key: string, v?: Record<string, unknown>) =>
    key + (v ? ' ' + Object.entries(v).map(([k, x]) => `${k}=${x}`).join(' ') : '');
  const model = new PlaylistModel(s, {
    invoke: (c, a) => be.invoke(c, a),
    notify: (text) => notices.push(text),
    translate: fmt,
    translatePlural: (key, n, v) => fmt(key, { n, ...v }),
    showAlbums: async () => {
      s.currentView = 'albums';
      s.currentPlaylist = null;
      model.viewSwitched();
    },
    enterView: (view) => {
      s.currentView = view;
      return ++viewGen;
    },
    viewLoadCurrent: (g) => g === viewGen,
    setLoadStatus: () => {},
    pickM3uFile: async () => '/music/list.m3u8',
    pickM3uSaveTarget: async (name) => {
      proposed.push(name);
      return saveTarget;
    },
  });
  return {
    be,
    s,
    model,
    notices,
    proposed,
    setSaveTarget: (v: string | null) => (saveTarget = v),
    async create(name: string) {
      s.newPlaylistInput = name;
      await model.createPlaylist();
      return be.playlists.find((p) => p.name === name.trim())!;
    },
  };
}

// ---------------------------------------------------------------------------

describe('UndoManager', () => {
  const entry = (label: string, log: string[], fail = false) => ({
    label,
    playlistId: 1,
    undo: async () => {
      if (fail) throw 'nope';
      log.push(`undo ${label}`);
    },
    redo: async () => {
      log.push(`redo ${label}`);
    },
  });

  it('keeps the newest 100 entries and clears redo on a new push', async () => {
    const h = new UndoManager();
    const log: string[] = [];
    for (let i = 0; i < 101; i++) h.push(entry(`e${i}`, log));
    expect(h.undoDepth()).toBe(100);
    expect(h.undoLabels()[0]).toBe('e1');
    await h.undo();
    expect(h.redoDepth()).toBe(1);
    h.push(entry('new', log));
    expect(h.redoDepth()).toBe(0);
  });

  it('an empty history is idle; a failing undo keeps its entry; pushes while busy are dropped', async () => {
    const h = new UndoManager();
    expect(await h.undo()).toEqual({ status: 'idle' });
    const log: string[] = [];
    h.push(entry('bad', log, true));
    const r = await h.undo();
    expect(r.status).toBe('failure');
    expect(h.undoDepth()).toBe(1);
    expect(h.redoDepth()).toBe(0);

    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const nested = new UndoManager();
    nested.push({ label: 'outer', playlistId: 1, undo: async () => void nested.push(entry('inner', log)), redo: async () => {} });
    await nested.undo();
    expect(nested.undoDepth()).toBe(0);
    expect(nested.redoLabels()).toEqual(['outer']);
    expect(warn).toHaveBeenCalledOnce();
    warn.mockRestore();
  });
});

describe('pure helpers', () => {
  it('proposes export file names without path-hostile characters', () => {
    expect(exportFileName('Mix/Tape: Best?')).toBe('Mix_Tape_ Best_.m3u8');
    expect(exportFileName('a\\b*c"d<e>f|g')).toBe('a_b_c_d_e_f_g.m3u8');
  });

  it.each([
    // from, drop gap, target
    [0, 3, 2],
    [0, 1, null],
    [0, 0, null],
    [2, 0, 0],
    [2, 3, null],
    [1, 3, 2],
  ])('row %i dropped at gap %i lands at %s', (from, gap, target) => {
    expect(reorderTarget(from, gap)).toBe(target);
  });

  it.each([
    // durations, smart, count line
    [[245.9], false, '1 track · 04:05'],
    [[200.4, 201.7], false, '2 tracks · 06:42'],
    [[3599.5, 0.6], false, '2 tracks · 1:00:00'],
    [[], false, '0 tracks · 00:00'],
    [[30, Number.NaN, 30], true, '3 tracks · 01:00 · smart playlist'],
  ])('a playlist of %j (smart %s) reads "%s"', (durations, smart, line) => {
    const rows = durations.map((duration, i) => ({ id: i + 1, duration }) as TrackRow);
    const tp = (key: string, n: number) => `${n} ${n === 1 ? 'track' : 'tracks'}`;
    const t = (key: string) => (key === 'count.smartPlaylist' ? 'smart playlist' : key);
    expect(playlistCountLine(rows, smart, t, tp)).toBe(line);
  });

  it('numbers a playlist 1…n in its own order, also where a filter shows only some rows', () => {
    const rows = [5, 1, 2, 3, 4].map((trackNo, i) => ({ id: 10 + i, trackNo }) as TrackRow);
    const at = playlistPositions(rows);
    expect(rows.map((r) => at.get(r.id))).toEqual([1, 2, 3, 4, 5]);
  });

  it('moves one id', () => {
    expect(moveId([1, 2, 3], 0, 2)).toEqual([2, 3, 1]);
    expect(moveId([1, 2, 3], 2, 0)).toEqual([3, 1, 2]);
  });
});

describe('PlaylistModel history', () => {
  it('create → undo → redo → undo follows the re-created playlist', async () => {
    const { be, s, model, create, notices } = setup();
    await create('P');
    expect(s.playlists.map((p) => p.name)).toEqual(['P']);
    await model.undoPlaylistEdit();
    expect(be.playlists).toEqual([]);
    expect(notices.at(-1)).toBe('undo.done label=undo.createPlaylist');
    await model.redoPlaylistEdit();
    expect(be.playlists.map((p) => p.name)).toEqual(['P']);
    const reborn = be.playlists[0].id;
    expect(model.resolvePlaylistId(1)).toBe(reborn);
    await model.undoPlaylistEdit();
    expect(be.playlists).toEqual([]);
    expect(s.playlists).toEqual([]);
    expect(s.playlistBusy).toBe(false);
  });

  it('rename and move are undone and redone; a move to the same folder sends nothing', async () => {
    const { be, s, model, create } = setup();
    const p = await create('P');
    await model.renamePlaylist(p.id, 'Q');
    expect(be.row(p.id).name).toBe('Q');
    s.newFolderInput = 'F';
    await model.createFolder();
    const f = be.folders[0];
    await model.movePlaylistToFolder(p.id, f.id);
    expect(be.row(p.id).folderId).toBe(f.id);
    const before = be.calls.length;
    await model.movePlaylistToFolder(p.id, f.id);
    expect(be.calls.length).toBe(before);

    await model.undoPlaylistEdit();
    expect(be.row(p.id).folderId).toBeNull();
    expect(s.playlists[0].folderId).toBeNull();
    await model.undoPlaylistEdit();
    expect(be.row(p.id).name).toBe('P');
    await model.redoPlaylistEdit();
    await model.redoPlaylistEdit();
    expect(be.row(p.id)).toMatchObject({ name: 'Q', folderId: f.id });
  });

  it('delete is undone with name, folder and track order, and prunes the playlist’s older entries', async () => {
    const { be, s, model, create } = setup();
    const p = await create('P');
    await model.renamePlaylist(p.id, 'Keep');
    be.folders.push({ id: 99, name: 'F' });
    be.playlists[0].folderId = 99;
    be.contents.set(p.id, [5, 3]);
    await model.loadPlaylists();
    await model.openPlaylist(s.playlists[0]);
    s.confirmingDelete = true;
    await model.deleteCurrentPlaylist();
    expect(be.playlists).toEqual([]);
    expect(s.currentView).toBe('albums');
    expect(model.history.undoLabels()).toEqual(['undo.deletePlaylist']);

    await model.undoPlaylistEdit();
    const again = be.playlists[0];
    expect(again).toMatchObject({ name: 'Keep', folderId: 99 });
    expect(be.order(again.id)).toEqual([5, 3]);
    // The earlier rename and create were pruned: nothing left to undo.
    await model.undoPlaylistEdit();
    expect(be.playlists[0].name).toBe('Keep');
    await model.redoPlaylistEdit();
    expect(be.playlists).toEqual([]);
  });

  it('a delete whose track read fails still deletes and records nothing', async () => {
    const { be, s, model, create, notices } = setup();
    const p = await create('P');
    await model.openPlaylist(be.row(p.id));
    s.confirmingDelete = true;
    be.failOnce.set('playlist_tracks', 'disk');
    const depth = model.history.undoDepth();
    await model.deleteCurrentPlaylist();
    expect(be.playlists).toEqual([]);
    expect(notices).toContain('note.deleteNoUndo');
    expect(model.history.undoDepth()).toBe(depth - 1); // the create entry was pruned
  });

  it('undo and redo are ignored while an edit runs', async () => {
    const { be, s, model, create } = setup();
    await create('P');
    s.playlistBusy = true;
    await model.undoPlaylistEdit();
    expect(be.playlists.length).toBe(1);
  });

  it('a failing undo reports, keeps the entry and retries from the back end’s state', async () => {
    const { be, model, create, notices } = setup();
    await create('P');
    be.failOnce.set('playlist_delete', 'locked');
    await model.undoPlaylistEdit();
    expect(notices.at(-1)).toBe('undo.failed error=locked');
    expect(model.history.undoDepth()).toBe(1);
    await model.undoPlaylistEdit();
    expect(be.playlists).toEqual([]);
  });
});

describe('PlaylistModel edits and errors', () => {
  it('a refused name shows the back end’s error and leaves the editor open', async () => {
    const { s, model } = setup();
    s.newPlaylistEditorOpen = true;
    s.newPlaylistInput = '   ';
    await model.createPlaylist();
    expect(s.actionError).toBe('err.createPlaylist error=name must not be empty');
    expect(s.newPlaylistEditorOpen).toBe(true);
    expect(s.playlistBusy).toBe(false);
    expect(model.history.undoDepth()).toBe(0);
  });

  it('adds only missing tracks, with one undo entry; all present → nothing recorded', async () => {
    const { be, model, create, notices } = setup();
    const p = await create('P');
    await model.addTracksToPlaylist(p.id, [1, 2, 3]);
    expect(be.order(p.id)).toEqual([1, 2, 3]);
    expect(notices.at(-1)).toBe('note.addedTo n=3 name=P');
    const depth = model.history.undoDepth();
    await model.addTracksToPlaylist(p.id, [2, 3]);
    expect(notices.at(-1)).toBe('note.alreadyInAll name=P');
    expect(model.history.undoDepth()).toBe(depth);
    await model.undoPlaylistEdit();
    expect(be.order(p.id)).toEqual([]);
    await model.redoPlaylistEdit();
    expect(be.order(p.id)).toEqual([1, 2, 3]);
  });

  it('freezes a smart playlist into a copy; undo deletes the copy, redo makes it again', async () => {
    const { be, s, model, notices } = setup();
    await be.invoke('playlist_create_smart', { name: 'S', ruleJson: '{}' });
    await model.loadPlaylists();
    await model.freezeSmartPlaylist(s.playlists[0]);
    expect(notices.at(-1)).toBe('note.frozen n=2 name=pl.frozenName name=S');
    expect(be.playlists.length).toBe(2);
    await model.undoPlaylistEdit();
    expect(be.playlists.map((p) => p.name)).toEqual(['S']);
    await model.redoPlaylistEdit();
    await model.undoPlaylistEdit();
    expect(be.playlists.map((p) => p.name)).toEqual(['S']);
    expect(s.playlistBusy).toBe(false);
  });

  it('refuses to add to a smart playlist', async () => {
    const { be, s, model, notices } = setup();
    await be.invoke('playlist_create_smart', { name: 'S', ruleJson: '{}' });
    await model.loadPlaylists();
    await model.addTracksToPlaylist(s.playlists[0].id, [1]);
    expect(notices.at(-1)).toBe('note.smartCantAdd name=S');
    expect(be.calls).not.toContain('playlist_add_tracks');
  });

  it('reorders and removes in the open playlist; undo restores; partial failure is reported', async () => {
    const { be, s, model, create } = setup();
    const p = await create('P');
    be.contents.set(p.id, [1, 2, 3]);
    await model.openPlaylist(be.row(p.id));
    await model.moveTrackTo(0, 2);
    expect(be.order(p.id)).toEqual([2, 3, 1]);
    expect(s.tracks.map((t) => t.id)).toEqual([2, 3, 1]);
    await model.undoPlaylistEdit();
    expect(be.order(p.id)).toEqual([1, 2, 3]);
    expect(s.tracks.map((t) => t.id)).toEqual([1, 2, 3]);

    let n = 0;
    const real = be.invoke.bind(be);
    be.invoke = async <T,>(c: string, a?: Record<string, unknown>): Promise<T> => {
      if (c === 'playlist_remove_track' && n++ > 0) throw 'busy';
      return real<T>(c, a);
    };
    await model.removeTracksFromCurrent([1, 2, 3]);
    expect(be.order(p.id)).toEqual([2, 3]);
    expect(s.actionError).toBe('note.removePartial n=3 done=1 total=3 failed=2');
    expect(model.history.peekUndo()?.label).toBe('undo.removeSongs n=1');
    be.invoke = real;
    await model.undoPlaylistEdit();
    expect(be.order(p.id)).toEqual([1, 2, 3]);
  });

  it('undo after the library deleted one of the songs brings the others back in their order', async () => {
    const { be, model, create } = setup();
    const p = await create('P');
    // The fake library refuses ids from 100 on, as if they were deleted.
    be.contents.set(p.id, [3, 150, 1]);
    await model.openPlaylist(be.row(p.id));
    await model.removeTracksFromCurrent([3, 150, 1]);
    expect(be.order(p.id)).toEqual([]);
    await model.undoPlaylistEdit();
    expect(be.order(p.id)).toEqual([3, 1]);
    expect(be.calls.filter((c) => c === 'playlist_add_tracks')).toHaveLength(1);
  });

  it('import: summary, undo deletes, redo re-imports; nothing imported → error and no entry', async () => {
    const { be, s, model, notices } = setup();
    be.importReply = { playlistId: 0, added: 0, duplicate: [], ambiguousBasename: [], notFound: ['a', 'b'], unparseable: [] };
    await model.importM3uPlaylist();
    expect(s.actionError).toBe('pl.importedN n=0; pl.importSkip.notFound n=2.');
    expect(model.history.undoDepth()).toBe(0);

    const made = await be.invoke<PlaylistRow>('playlist_create', { name: 'list' });
    be.contents.set(made.id, [7, 8]);
    be.importReply = { playlistId: made.id, added: 2, duplicate: [], ambiguousBasename: ['x'], notFound: ['y'], unparseable: ['z'] };
    await model.importM3uPlaylist();
    expect(notices.at(-1)).toBe(
      'pl.importedN n=2; pl.importSkip.ambiguous n=1, pl.importSkip.notFound n=1, pl.importSkip.unparseable n=1.',
    );
    expect(s.playlists.map((p) => p.id)).toEqual([made.id]);
    await model.undoPlaylistEdit();
    expect(be.playlists).toEqual([]);
  });

  it('export proposes a sanitised name and reports the count; a cancelled dialog sends nothing', async () => {
    const { be, model, create, notices, proposed, setSaveTarget } = setup();
    const p = await create('Mix/Tape: Best?');
    be.contents.set(p.id, [1, 2]);
    await model.exportM3uPlaylist(p.id);
    expect(proposed).toEqual(['Mix_Tape_ Best_.m3u8']);
    expect(notices.at(-1)).toBe('note.exported n=2 destination=/tmp/out.m3u8');
    setSaveTarget(null);
    const before = be.calls.length;
    await model.exportM3uPlaylist(p.id);
    expect(be.calls.length).toBe(before);
  });

  it('drops an older playlist-list answer', async () => {
    const { be, s, model } = setup();
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const real = be.invoke.bind(be);
    let first = true;
    be.invoke = async <T,>(c: string, a?: Record<string, unknown>): Promise<T> => {
      if (c === 'playlist_list' && first) {
        first = false;
        await gate;
        return [{ id: 42, name: 'old', trackCount: 0, folderId: null, smartRule: null }] as T;
      }
      return real<T>(c, a);
    };
    const slow = model.loadPlaylists();
    await be.invoke('playlist_create', { name: 'new' });
    await model.loadPlaylists();
    release();
    expect(await slow).toBe(false);
    expect(s.playlists.map((p) => p.name)).toEqual(['new']);
  });
});

describe('track menu: Add to Playlist', () => {
  const row = (id: number, smartRule: string | null = null): PlaylistRow => ({ id, name: `P${id}`, trackCount: 0, folderId: null, smartRule });

  it.each([
    { rows: [], ids: [], note: 'menu.noPlaylistsYet' },
    { rows: [row(1, '{}'), row(2, '{}')], ids: [], note: 'menu.noPlaylistsToAdd' },
    { rows: [row(3), row(1, '{}'), row(2)], ids: [3, 2], note: null },
  ])('offers the ordinary playlists in order ($ids)', ({ rows, ids, note }) => {
    const items = addToPlaylistItems(rows);
    expect(items.targets.map((p) => p.id)).toEqual(ids);
    expect(items.emptyNote).toBe(note);
  });

  it('adds the menu tracks to the chosen playlist through the bridge', async () => {
    const { be, s, model, create } = setup();
    const a = await create('a');
    const [target] = addToPlaylistItems(s.playlists).targets;
    expect(target.id).toBe(a.id);
    await model.addTracksToPlaylist(target.id, [4, 5]);
    expect(be.order(a.id)).toEqual([4, 5]);
  });

  it('New Playlist… opens an empty editor and adds the tracks once created', async () => {
    const { be, s, model } = setup();
    s.newPlaylistInput = 'left over';
    s.newFolderEditorOpen = true;
    s.actionError = 'old error';
    startNewPlaylistWithTracks(s, [7, 8]);
    expect(s).toMatchObject({
      newPlaylistEditorOpen: true,
      newFolderEditorOpen: false,
      newPlaylistInput: '',
      actionError: null,
      pendingTracksForNewPlaylist: [7, 8],
    });
    s.newPlaylistInput = 'fresh';
    await model.createPlaylist();
    const p = be.playlists.find((r) => r.name === 'fresh')!;
    expect(be.order(p.id)).toEqual([7, 8]);
    expect(s.pendingTracksForNewPlaylist).toBeNull();
    expect(s.newPlaylistEditorOpen).toBe(false);
  });
});
