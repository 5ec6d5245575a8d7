// The playlist model: the playlists and folders of the sidebar, their edits,
// the edits of a playlist's tracks and the history that undoes them. Every
// edit is one or more back-end commands followed by a re-read; the copies
// held here change only after the back end confirmed a command.

import type { M3uImportResultWire } from '../contract';
import type { Values } from '../i18n/core';
import { formatTime } from '../library/formats';
import type { TrackRow } from '../library/types';
import type { ViewName } from '../state.svelte';
import { UndoManager, type UndoEntry } from './history';

export interface PlaylistRow {
  id: number;
  name: string;
  trackCount: number;
  folderId: number | null;
  smartRule: string | null;
  createdAt?: number;
  updatedAt?: number;
}

export interface FolderRow {
  id: number;
  name: string;
}

/** What "playlist_import_m3u" replies. */
export type M3uImportResult = M3uImportResultWire;

export interface PlaylistState {
  readonly currentView: ViewName;
  playlists: PlaylistRow[];
  folders: FolderRow[];
  currentPlaylist: PlaylistRow | null;
  currentFolder: FolderRow | null;
  /** The tracks the playlist view shows. */
  tracks: TrackRow[];
  playlistsLoading: boolean;
  sidebarError: string | null;
  actionError: string | null;
  actionNotice: string | null;
  playlistBusy: boolean;
  newPlaylistEditorOpen: boolean;
  newPlaylistInput: string;
  newFolderEditorOpen: boolean;
  newFolderInput: string;
  renamingFolderId: number | null;
  sidebarRenamePlaylistId: number | null;
  renameInput: string;
  viewRenaming: boolean;
  confirmingDelete: boolean;
  pendingTracksForNewPlaylist: number[] | null;
  pendingPlaylistForNewFolder: number | null;
  editGeneration: number;
  playlistListGeneration: number;
}

export interface PlaylistDeps {
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  notify(text: string, level?: 'info' | 'warn'): void;
  translate(key: string, values?: Values): string;
  translatePlural(key: string, n: number, values?: Values): string;
  /** Switches to the albums view; resolves when its load settled. */
  showAlbums(): Promise<void>;
  /** The view switch into the playlist or folder view; returns the view-load generation. */
  enterView(view: 'playlist' | 'folder'): number;
  /** True while the view load of this generation is the newest. */
  viewLoadCurrent(generation: number): boolean;
  setLoadStatus(status: { status: 'loading' } | { status: 'ready' } | { status: 'error'; message: string }): void;
  pickM3uFile(): Promise<string | null>;
  pickM3uSaveTarget(defaultName: string): Promise<string | null>;
}

export interface EditToken {
  generation: number;
  view: ViewName;
  playlistId: number | null;
}

interface Snapshot {
  name: string;
  folderId: number | null;
  trackIds: number[];
  smartRule: string | null;
}

function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}

function list<T>(v: unknown): T[] {
  return Array.isArray(v) ? (v as T[]) : [];
}

export function isSmart(row: PlaylistRow): boolean {
  return row.smartRule !== null && row.smartRule !== undefined;
}

/** The file name proposed for an exported playlist. */
export function exportFileName(name: string): string {
  return name.replace(/[\\/:*?"<>|]/g, '_') + '.m3u8';
}

/**
 * The playlist header's count line: "{n} tracks · total" (the total of the
 * rows' durations in whole seconds, as H:MM:SS from one hour on, else
 * MM:SS), then " · smart playlist" for a smart one.
 */
export function playlistCountLine(
  tracks: readonly TrackRow[],
  smart: boolean,
  t: (key: string) => string,
  tp: (key: string, n: number) => string,
): string {
  let seconds = 0;
  for (const tr of tracks) if (Number.isFinite(tr.duration) && tr.duration > 0) seconds += tr.duration;
  const parts = [tp('count.tracks', tracks.length), formatTime(seconds)];
  if (smart) parts.push(t('count.smartPlaylist'));
  return parts.join(' · ');
}

/** Each row's place in the playlist, counted from 1. */
export function playlistPositions(tracks: readonly TrackRow[]): Map<number, number> {
  const at = new Map<number, number>();
  tracks.forEach((tr, i) => at.set(tr.id, i + 1));
  return at;
}

/** Where a row dropped at `dropIndex` (a gap 0..n) lands, or null when it stays put. *//** Where a row dropped at `dropIndex` (a gap 0..n) lands, or null when it stays put. */
export function reorderTarget(from: number, dropIndex: number): number | null {
  const target = dropIndex > from ? dropIndex - 1 : dropIndex;
  return target === from ? null : target;
}

/** `ids` with the id at `from` moved to `to`. */
export function moveId(ids: number[], from: number, to: number): number[] {
  const out = ids.slice();
  const [id] = out.splice(from, 1);
  out.splice(to, 0, id);
  return out;
}

export class PlaylistModel {
  readonly history = new UndoManager();
  /** Old id of a playlist that undo or redo re-created → its new id. */
  readonly redirects = new Map<number, number>();

  constructor(
    readonly s: PlaylistState,
    private readonly d: PlaylistDeps,
  ) {}

  private t(key: string, values?: Values): string {
    return this.d.translate(key, values);
  }

  // -------------------------------------------------------------------------
  // Tokens, redirects, the gate

  beginPlaylistEdit(): EditToken {
    const s = this.s;
    s.editGeneration += 1;
    s.playlistBusy = true;
    s.actionError = null;
    s.actionNotice = null;
    return { generation: s.editGeneration, view: s.currentView, playlistId: s.currentPlaylist?.id ?? null };
  }

  isEditCurrent(token: EditToken): boolean {
    const s = this.s;
    return (
      token.generation === s.editGeneration &&
      token.view === s.currentView &&
      token.playlistId === (s.currentPlaylist?.id ?? null)
    );
  }

  /** Every view switch: an edit that is still running no longer writes into the page. */
  viewSwitched(): void {
    const s = this.s;
    s.editGeneration += 1;
    s.playlistBusy = false;
    s.actionError = null;
    s.actionNotice = null;
  }

  resolvePlaylistId(id: number): number {
    const seen = new Set<number>();
    let cur = id;
    while (this.redirects.has(cur) && !seen.has(cur)) {
      seen.add(cur);
      cur = this.redirects.get(cur)!;
    }
    return cur;
  }

  private redirect(holder: { id: number }, newId: number): void {
    if (holder.id !== newId) this.redirects.set(holder.id, newId);
    holder.id = newId;
  }

  putRow(row: PlaylistRow): void {
    const rows = this.s.playlists.filter((p) => p.id !== row.id);
    rows.push(row);
    this.s.playlists = rows;
  }

  private patchRow(id: number, patch: Partial<PlaylistRow>): void {
    this.s.playlists = this.s.playlists.map((p) => (p.id === id ? { ...p, ...patch } : p));
    if (this.s.currentPlaylist?.id === id) this.s.currentPlaylist = { ...this.s.currentPlaylist, ...patch };
  }

  // -------------------------------------------------------------------------
  // Loading

  async loadPlaylists(showError = true): Promise<boolean> {
    const s = this.s;
    const g = ++s.playlistListGeneration;
    s.playlistsLoading = true;
    try {
      const rows = list<PlaylistRow>(await this.d.invoke('playlist_list'));
      if (g !== s.playlistListGeneration) return false;
      this.applyPlaylists(rows);
      s.sidebarError = null;
      return true;
    } catch (e) {
      if (g === s.playlistListGeneration && showError) {
        s.sidebarError = this.t('err.loadPlaylists', { error: errorText(e) });
      }
      return false;
    } finally {
      if (g === s.playlistListGeneration) s.playlistsLoading = false;
    }
  }

  applyPlaylists(rows: PlaylistRow[]): void {
    const s = this.s;
    s.playlists = rows;
    if (s.currentPlaylist) {
      const row = rows.find((p) => p.id === s.currentPlaylist!.id);
      if (row) s.currentPlaylist = row;
    }
  }

  async loadFolders(showError = true): Promise<boolean> {
    const s = this.s;
    try {
      const rows = list<FolderRow>(await this.d.invoke('playlist_folder_list'));
      s.folders = rows;
      if (s.currentFolder) s.currentFolder = rows.find((f) => f.id === s.currentFolder!.id) ?? s.currentFolder;
      return true;
    } catch (e) {
      if (showError) s.sidebarError = this.t('err.loadFolders', { error: errorText(e) });
      return false;
    }
  }

  async refreshPlaylistAndTracks(playlistId: number, token: EditToken): Promise<boolean> {
    const s = this.s;
    const g = ++s.playlistListGeneration;
    const [rows, tracks] = await Promise.allSettled([
      this.d.invoke('playlist_list'),
      this.d.invoke('playlist_tracks', { playlistId }),
    ]);
    if (g === s.playlistListGeneration) {
      if (rows.status === 'fulfilled') {
        s.playlists = list<PlaylistRow>(rows.value);
        s.sidebarError = null;
      } else if (this.isEditCurrent(token)) {
        s.sidebarError = this.t('note.savedCountsNoRefresh', { error: errorText(rows.reason) });
      }
      s.playlistsLoading = false;
    }
    if (this.isEditCurrent(token) && token.playlistId === playlistId) {
      if (rows.status === 'fulfilled') {
        const row = list<PlaylistRow>(rows.value).find((p) => p.id === playlistId);
        if (row) s.currentPlaylist = row;
      }
      if (tracks.status === 'fulfilled') s.tracks = list<TrackRow>(tracks.value);
    }
    return rows.status === 'fulfilled' && tracks.status === 'fulfilled';
  }

  private async trackIds(playlistId: number): Promise<number[]> {
    return list<TrackRow>(await this.d.invoke('playlist_tracks', { playlistId })).map((t) => t.id);
  }

  async restorePlaylistContents(playlistId: number, targetIds: number[]): Promise<void> {
    const current = await this.trackIds(playlistId);
    const target = new Set(targetIds);
    const have = new Set(current);
    // Whole lists in one command each: a thousand songs are one transaction, not a thousand.
    const gone = current.filter((id) => !target.has(id));
    if (gone.length) await this.d.invoke('playlist_remove_tracks', { playlistId, trackIds: gone });
    const back = targetIds.filter((id) => !have.has(id));
    if (back.length) await this.d.invoke('playlist_add_tracks', { playlistId, trackIds: back });
    // Songs the library deleted since cannot come back; the rest take their order.
    if (back.length) {
      const present = new Set(await this.trackIds(playlistId));
      targetIds = targetIds.filter((id) => present.has(id));
    }
    if (targetIds.length) await this.d.invoke('playlist_reorder', { playlistId, orderedTrackIds: targetIds });
    if (this.s.currentPlaylist?.id === playlistId) {
      const token = this.beginPlaylistEdit();
      await this.refreshPlaylistAndTracks(playlistId, token);
      this.s.playlistBusy = false;
    } else {
      await this.loadPlaylists(false);
    }
  }

  // -------------------------------------------------------------------------
  // Direct operations: no gate, no history (the inverse actions use these)

  async renamePlaylistDirect(id: number, name: string): Promise<void> {
    const row = await this.d.invoke<PlaylistRow>('playlist_rename', { playlistId: id, name });
    this.s.playlists = this.s.playlists.map((p) => (p.id === id ? row : p));
    if (this.s.currentPlaylist?.id === id) this.s.currentPlaylist = row;
  }

  async deletePlaylistDirect(id: number): Promise<void> {
    await this.d.invoke('playlist_delete', { playlistId: id });
    this.s.playlists = this.s.playlists.filter((p) => p.id !== id);
    if (this.s.currentPlaylist?.id === id) await this.d.showAlbums();
    await this.loadPlaylists(false);
  }

  async movePlaylistDirect(id: number, folderId: number | null): Promise<void> {
    await this.d.invoke('playlist_move_to_folder', { playlistId: id, folderId });
    this.patchRow(id, { folderId });
    await this.loadPlaylists(false);
  }

  async recreatePlaylist(snap: Snapshot): Promise<number> {
    const row =
      snap.smartRule !== null
        ? await this.d.invoke<PlaylistRow>('playlist_create_smart', { name: snap.name, ruleJson: snap.smartRule })
        : await this.d.invoke<PlaylistRow>('playlist_create', { name: snap.name });
    if (snap.folderId !== null) {
      await this.d.invoke('playlist_move_to_folder', { playlistId: row.id, folderId: snap.folderId });
    }
    if (snap.smartRule === null && snap.trackIds.length) await this.restorePlaylistContents(row.id, snap.trackIds);
    await this.loadPlaylists(false);
    return row.id;
  }

  // -------------------------------------------------------------------------
  // History

  async undoPlaylistEdit(): Promise<void> {
    await this.historyStep('undo');
  }

  async redoPlaylistEdit(): Promise<void> {
    await this.historyStep('redo');
  }

  private async historyStep(which: 'undo' | 'redo'): Promise<void> {
    const s = this.s;
    if (s.playlistBusy || this.history.isBusy()) return;
    s.playlistBusy = true;
    try {
      const r = which === 'undo' ? await this.history.undo() : await this.history.redo();
      if (r.status === 'success') {
        this.d.notify(this.t(which === 'undo' ? 'undo.done' : 'undo.redone', { label: r.entry.label }));
      } else if (r.status === 'failure') {
        this.d.notify(this.t(which === 'undo' ? 'undo.failed' : 'undo.redoFailed', { error: errorText(r.error) }));
      }
    } finally {
      s.playlistBusy = false;
    }
  }

  /** Records the creation of a playlist: undo deletes it, redo makes it again. */
  pushCreated(label: string, id: number, recreate: () => Promise<PlaylistRow>): void {
    const holder = { id };
    this.history.push({
      label,
      playlistId: id,
      undo: () => this.deletePlaylistDirect(this.resolvePlaylistId(holder.id)),
      redo: async () => {
        const row = await recreate();
        this.redirect(holder, row.id);
        this.putRow(row);
        await this.loadPlaylists(false);
      },
    });
  }

  /** Records an edit of a playlist's track list: both sides are whole id lists. */
  private pushContents(label: string, playlistId: number, before: number[], after: number[]): void {
    const holder = { id: playlistId };
    this.history.push({
      label,
      playlistId,
      undo: () => this.restorePlaylistContents(this.resolvePlaylistId(holder.id), before),
      redo: () => this.restorePlaylistContents(this.resolvePlaylistId(holder.id), after),
    });
  }

  // -------------------------------------------------------------------------
  // Opening

  async openPlaylist(row: PlaylistRow): Promise<void> {
    const s = this.s;
    this.viewSwitched();
    const gen = this.d.enterView('playlist');
    s.currentFolder = null;
    s.currentPlaylist = row;
    s.tracks = [];
    s.viewRenaming = false;
    s.confirmingDelete = false;
    this.d.setLoadStatus({ status: 'loading' });
    const stale = () => !this.d.viewLoadCurrent(gen) || s.currentView !== 'playlist' || s.currentPlaylist?.id !== row.id;
    try {
      const tracks = list<TrackRow>(await this.d.invoke('playlist_tracks', { playlistId: row.id }));
      if (stale()) return;
      s.tracks = tracks;
      this.d.setLoadStatus({ status: 'ready' });
    } catch (e) {
      if (stale()) return;
      this.d.setLoadStatus({ status: 'error', message: this.t('err.loadPlaylist', { error: errorText(e) }) });
    }
  }

  openFolder(row: FolderRow): void {
    const s = this.s;
    this.viewSwitched();
    this.d.enterView('folder');
    s.currentPlaylist = null;
    s.viewRenaming = false;
    s.confirmingDelete = false;
    s.tracks = [];
    s.currentFolder = row;
    this.d.setLoadStatus({ status: 'ready' });
  }

  // -------------------------------------------------------------------------
  // Creating

  async createPlaylist(): Promise<void> {
    const s = this.s;
    if (s.playlistBusy) return;
    const token = this.beginPlaylistEdit();
    const name = s.newPlaylistInput;
    let row: PlaylistRow;
    try {
      row = await this.d.invoke<PlaylistRow>('playlist_create', { name });
    } catch (e) {
      if (this.isEditCurrent(token)) {
        s.actionError = this.t('err.createPlaylist', { error: errorText(e) });
        s.playlistBusy = false;
      }
      return;
    }
    this.putRow(row);
    this.pushCreated(this.t('undo.createPlaylist'), row.id, () =>
      this.d.invoke<PlaylistRow>('playlist_create', { name: row.name }),
    );
    const ok = await this.loadPlaylists(false);
    if (!this.isEditCurrent(token)) return;
    s.newPlaylistInput = '';
    s.newPlaylistEditorOpen = false;
    s.playlistBusy = false;
    if (!ok) s.sidebarError = this.t('note.playlistCreatedNoRefresh');
    const pending = s.pendingTracksForNewPlaylist;
    s.pendingTracksForNewPlaylist = null;
    if (pending) await this.addTracksToPlaylist(row.id, pending);
  }

  async createFolder(): Promise<void> {
    const s = this.s;
    if (s.playlistBusy) return;
    s.playlistBusy = true;
    s.actionError = null;
    try {
      const row = await this.d.invoke<FolderRow>('playlist_folder_create', { name: s.newFolderInput });
      s.folders = [...s.folders.filter((f) => f.id !== row.id), row];
      s.newFolderInput = '';
      s.newFolderEditorOpen = false;
      await this.loadFolders(false);
      s.playlistBusy = false;
      const pending = s.pendingPlaylistForNewFolder;
      s.pendingPlaylistForNewFolder = null;
      if (pending !== null) await this.movePlaylistToFolder(pending, row.id);
    } catch (e) {
      s.actionError = this.t('err.createFolder', { error: errorText(e) });
    } finally {
      s.playlistBusy = false;
    }
  }

  // -------------------------------------------------------------------------
  // Folders (not recorded in the history)

  async renameFolder(id: number, name: string): Promise<void> {
    const s = this.s;
    if (s.playlistBusy) return;
    s.playlistBusy = true;
    s.actionError = null;
    try {
      const row = await this.d.invoke<FolderRow>('playlist_folder_rename', { folderId: id, name });
      s.folders = s.folders.map((f) => (f.id === id ? row : f));
      if (s.currentFolder?.id === id) s.currentFolder = row;
      s.renamingFolderId = null;
      await this.loadFolders(false);
    } catch (e) {
      s.actionError = this.t('err.renameFolder', { error: errorText(e) });
    } finally {
      s.playlistBusy = false;
    }
  }

  async deleteFolder(id: number): Promise<void> {
    const s = this.s;
    if (s.playlistBusy) return;
    s.playlistBusy = true;
    s.actionError = null;
    try {
      await this.d.invoke('playlist_folder_delete', { folderId: id });
      s.folders = s.folders.filter((f) => f.id !== id);
      s.playlists = s.playlists.map((p) => (p.folderId === id ? { ...p, folderId: null } : p));
      if (s.currentView === 'folder' && s.currentFolder?.id === id) {
        s.currentFolder = null;
        void this.d.showAlbums();
      }
      await this.loadFolders(false);
      await this.loadPlaylists(false);
    } catch (e) {
      s.actionError = this.t('err.deleteFolder', { error: errorText(e) });
    } finally {
      s.playlistBusy = false;
    }
  }

  async movePlaylistToFolder(playlistId: number, folderId: number | null): Promise<void> {
    const s = this.s;
    if (s.playlistBusy) return;
    const previous = s.playlists.find((p) => p.id === playlistId)?.folderId ?? null;
    // Moving to where it already is would record an edit that changes nothing.
    if (previous === folderId) return;
    s.playlistBusy = true;
    s.actionError = null;
    try {
      await this.d.invoke('playlist_move_to_folder', { playlistId, folderId });
      this.patchRow(playlistId, { folderId });
      const holder = { id: playlistId };
      this.history.push({
        label: this.t('undo.movePlaylist'),
        playlistId,
        undo: () => this.movePlaylistDirect(this.resolvePlaylistId(holder.id), previous),
        redo: () => this.movePlaylistDirect(this.resolvePlaylistId(holder.id), folderId),
      });
      await this.loadPlaylists(false);
    } catch (e) {
      s.actionError = this.t('err.movePlaylist', { error: errorText(e) });
    } finally {
      s.playlistBusy = false;
    }
  }

  // -------------------------------------------------------------------------
  // Renaming and deleting a playlist

  async renameCurrentPlaylist(): Promise<void> {
    const s = this.s;
    const current = s.currentPlaylist;
    if (!current || s.playlistBusy) return;
    await this.renamePlaylist(current.id, s.renameInput);
  }

  /** Renames a playlist (the view's editor or the sidebar's). */
  async renamePlaylist(id: number, name: string): Promise<void> {
    const s = this.s;
    if (s.playlistBusy) return;
    const oldName = s.playlists.find((p) => p.id === id)?.name ?? s.currentPlaylist?.name ?? '';
    const token = this.beginPlaylistEdit();
    let row: PlaylistRow;
    try {
      row = await this.d.invoke<PlaylistRow>('playlist_rename', { playlistId: id, name });
    } catch (e) {
      if (this.isEditCurrent(token)) {
        s.actionError = this.t('err.renamePlaylist', { error: errorText(e) });
        s.playlistBusy = false;
      }
      return;
    }
    s.playlists = s.playlists.map((p) => (p.id === id ? row : p));
    if (this.isEditCurrent(token)) {
      if (s.currentPlaylist?.id === id) s.currentPlaylist = row;
      s.viewRenaming = false;
      s.sidebarRenamePlaylistId = null;
    }
    const holder = { id };
    this.history.push({
      label: this.t('undo.renamePlaylist'),
      playlistId: id,
      undo: () => this.renamePlaylistDirect(this.resolvePlaylistId(holder.id), oldName),
      redo: () => this.renamePlaylistDirect(this.resolvePlaylistId(holder.id), row.name),
    });
    const ok = await this.refreshPlaylistAndTracks(id, token);
    if (this.isEditCurrent(token)) {
      if (!ok && token.playlistId === id) s.actionNotice = this.t('note.playlistRenamedNoRefresh');
      s.playlistBusy = false;
    }
  }

  async deleteCurrentPlaylist(): Promise<void> {
    const s = this.s;
    const current = s.currentPlaylist;
    if (!current || s.playlistBusy || !s.confirmingDelete) return;
    const token = this.beginPlaylistEdit();
    const id = current.id;
    let trackIds: number[] = [];
    let undoable = true;
    try {
      trackIds = await this.trackIds(id);
    } catch {
      undoable = false;
    }
    const snapshot: Snapshot = { name: current.name, folderId: current.folderId ?? null, trackIds, smartRule: current.smartRule ?? null };
    try {
      await this.d.invoke('playlist_delete', { playlistId: id });
    } catch (e) {
      if (token.generation === s.editGeneration) {
        s.playlistBusy = false;
        s.confirmingDelete = false;
      }
      if (this.isEditCurrent(token)) s.actionError = this.t('err.deletePlaylist', { error: errorText(e) });
      return;
    }
    s.playlistListGeneration += 1;
    s.playlists = s.playlists.filter((p) => p.id !== id);
    const gone = this.resolvePlaylistId(id);
    this.history.prune((e) => this.resolvePlaylistId(e.playlistId) === gone);
    if (undoable) {
      const holder = { id };
      this.history.push({
        label: this.t('undo.deletePlaylist'),
        playlistId: id,
        undo: async () => this.redirect(holder, await this.recreatePlaylist(snapshot)),
        redo: () => this.deletePlaylistDirect(this.resolvePlaylistId(holder.id)),
      });
    } else {
      this.d.notify(this.t('note.deleteNoUndo'));
    }
    const switched = this.isEditCurrent(token);
    if (switched) await this.d.showAlbums();
    const ok = await this.loadPlaylists(false);
    if (!ok && s.currentView === 'albums') s.sidebarError = this.t('note.playlistDeletedNoRefresh');
    if (!switched && token.generation === s.editGeneration) {
      s.playlistBusy = false;
      s.confirmingDelete = false;
    }
  }

  /** Copies a smart playlist's current tracks into a new ordinary playlist. */
  async freezeSmartPlaylist(playlist: PlaylistRow): Promise<void> {
    const s = this.s;
    if (s.playlistBusy || !isSmart(playlist)) return;
    const name = this.t('pl.frozenName', { name: playlist.name });
    const token = this.beginPlaylistEdit();
    let copy: PlaylistRow;
    try {
      copy = await this.d.invoke<PlaylistRow>('playlist_freeze_smart', { playlistId: playlist.id, name });
    } catch (e) {
      this.d.notify(this.t('err.freezeSmart', { error: errorText(e) }), 'warn');
      if (token.generation === s.editGeneration) s.playlistBusy = false;
      return;
    }
    this.putRow(copy);
    const source = { id: playlist.id };
    const holder = { id: copy.id };
    this.history.push({
      label: this.t('undo.freezeSmart'),
      playlistId: copy.id,
      undo: () => this.deletePlaylistDirect(this.resolvePlaylistId(holder.id)),
      redo: async () => {
        const row = await this.d.invoke<PlaylistRow>('playlist_freeze_smart', {
          playlistId: this.resolvePlaylistId(source.id),
          name,
        });
        this.redirect(holder, row.id);
        this.putRow(row);
        await this.loadPlaylists(false);
      },
    });
    await this.loadPlaylists(false);
    if (token.generation === s.editGeneration) s.playlistBusy = false;
    this.d.notify(this.d.translatePlural('note.frozen', copy.trackCount, { name: copy.name }));
  }

  // -------------------------------------------------------------------------
  // M3U

  importSummary(r: M3uImportResult): string {
    const head = this.d.translatePlural('pl.importedN', r.added);
    const parts: string[] = [];
    if (r.duplicate?.length) parts.push(this.t('pl.importSkip.duplicate', { n: r.duplicate.length }));
    if (r.ambiguousBasename?.length) parts.push(this.t('pl.importSkip.ambiguous', { n: r.ambiguousBasename.length }));
    if (r.notFound?.length) parts.push(this.t('pl.importSkip.notFound', { n: r.notFound.length }));
    if (r.unparseable?.length) parts.push(this.d.translatePlural('pl.importSkip.unparseable', r.unparseable.length));
    return parts.length ? `${head}; ${parts.join(', ')}.` : `${head}.`;
  }

  async importM3uPlaylist(): Promise<void> {
    const s = this.s;
    if (s.playlistBusy) return;
    const path = await this.d.pickM3uFile();
    if (!path || s.playlistBusy) return;
    s.playlistBusy = true;
    s.actionError = null;
    s.actionNotice = null;
    try {
      let r: M3uImportResult;
      try {
        r = await this.d.invoke<M3uImportResult>('playlist_import_m3u', { path });
      } catch (e) {
        s.actionError = this.t('err.importPlaylist', { error: errorText(e) });
        this.d.notify(s.actionError, 'warn');
        return;
      }
      if (!r.playlistId) {
        s.actionError = this.importSummary(r);
        this.d.notify(s.actionError, 'warn');
        return;
      }
      try {
        await this.trackIds(r.playlistId);
        const holder = { id: r.playlistId };
        this.history.push({
          label: this.t('undo.importPlaylist'),
          playlistId: r.playlistId,
          undo: () => this.deletePlaylistDirect(this.resolvePlaylistId(holder.id)),
          redo: async () => {
            const again = await this.d.invoke<M3uImportResult>('playlist_import_m3u', { path });
            if (again.playlistId) {
              this.redirect(holder, again.playlistId);
              await this.loadPlaylists(false);
            }
          },
        });
      } catch {
        // Without the track list the import cannot be undone: it is simply not recorded.
      }
      await this.loadPlaylists(false);
      this.d.notify(this.importSummary(r));
    } finally {
      s.playlistBusy = false;
    }
  }

  async exportM3uPlaylist(playlistId: number): Promise<void> {
    const row = this.s.playlists.find((p) => p.id === playlistId);
    if (!row) return;
    const path = await this.d.pickM3uSaveTarget(exportFileName(row.name));
    if (!path) return;
    try {
      const n = Number(await this.d.invoke('playlist_export_m3u', { playlistId, path })) || 0;
      this.d.notify(this.d.translatePlural('note.exported', n, { destination: path }));
    } catch (e) {
      this.d.notify(this.t('err.export', { error: errorText(e) }), 'warn');
    }
  }

  // -------------------------------------------------------------------------
  // Track edits

  /** Adds tracks to an ordinary playlist; those already in it are left out. */
  async addTracksToPlaylist(playlistId: number, trackIds: number[]): Promise<void> {
    const s = this.s;
    if (s.playlistBusy) return;
    const row = s.playlists.find((p) => p.id === playlistId);
    if (!row) return;
    if (isSmart(row)) {
      this.d.notify(this.t('note.smartCantAdd', { name: row.name }));
      return;
    }
    let before: number[] | null = null;
    try {
      before = await this.trackIds(playlistId);
    } catch {
      before = null;
    }
    const present = new Set(before ?? []);
    const wanted = [...new Set(trackIds)].filter((id) => !present.has(id));
    if (before && wanted.length === 0) {
      this.d.notify(this.t(trackIds.length === 1 ? 'note.alreadyIn' : 'note.alreadyInAll', { name: row.name }));
      return;
    }
    let added = 0;
    let lastError: unknown = null;
    try {
      added = Number(await this.d.invoke('playlist_add_tracks', { playlistId, trackIds: wanted })) || 0;
    } catch (e) {
      lastError = e;
    }
    if (added === 0) {
      if (lastError !== null) this.d.notify(this.t('err.addSong', { error: errorText(lastError) }), 'warn');
      return;
    }
    let after: number[] | null = null;
    try {
      after = await this.trackIds(playlistId);
    } catch {
      after = null;
    }
    if (before && after) {
      this.pushContents(this.d.translatePlural('undo.addSongs', added), playlistId, before, after);
    }
    this.d.notify(this.d.translatePlural('note.addedTo', added, { name: row.name }));
    if (s.currentPlaylist?.id === playlistId && s.currentView === 'playlist') {
      const token = { generation: s.editGeneration, view: s.currentView, playlistId };
      await this.refreshPlaylistAndTracks(playlistId, token);
    } else {
      const ok = await this.loadPlaylists(false);
      if (!ok) this.d.notify(this.t('note.songsAddedCountNoRefresh', { error: '' }));
    }
  }

  /** Removes tracks from the open playlist; one history entry for what was removed. */
  async removeTracksFromCurrent(trackIds: number[]): Promise<void> {
    const s = this.s;
    const current = s.currentPlaylist;
    if (!current || s.playlistBusy || isSmart(current) || trackIds.length === 0) return;
    const token = this.beginPlaylistEdit();
    const playlistId = current.id;
    const before = s.tracks.map((t) => t.id);
    let done = 0;
    let lastError: unknown = null;
    for (const trackId of trackIds) {
      try {
        await this.d.invoke('playlist_remove_track', { playlistId, trackId });
        done += 1;
      } catch (e) {
        lastError = e;
      }
    }
    const failed = trackIds.length - done;
    if (done > 0) {
      const removed = new Set(trackIds);
      const after = before.filter((id) => !removed.has(id));
      this.pushContents(this.d.translatePlural('undo.removeSongs', done), playlistId, before, after);
    }
    const ok = await this.refreshPlaylistAndTracks(playlistId, token);
    if (token.generation === s.editGeneration) s.playlistBusy = false;
    if (!this.isEditCurrent(token)) return;
    if (failed > 0) {
      if (done === 0) {
        s.actionError = failed === 1 ? this.t('note.removeOneFailed') : this.t('note.removeAllFailed', { n: failed });
        console.warn('playlist_remove_track failed:', errorText(lastError));
      } else {
        s.actionError = this.d.translatePlural('note.removePartial', trackIds.length, { done, total: trackIds.length, failed });
      }
    } else if (!ok) {
      s.actionNotice = this.t('note.songsRemovedNoRefresh');
    }
  }

  /** Moves the track at `from` to `to` in the open playlist. */
  async moveTrackTo(from: number, to: number): Promise<void> {
    const s = this.s;
    const current = s.currentPlaylist;
    if (!current || s.playlistBusy || isSmart(current)) return;
    const before = s.tracks.map((t) => t.id);
    if (from < 0 || from >= before.length || to < 0 || to >= before.length || from === to) return;
    const after = moveId(before, from, to);
    const token = this.beginPlaylistEdit();
    const playlistId = current.id;
    try {
      await this.d.invoke('playlist_reorder', { playlistId, orderedTrackIds: after });
    } catch (e) {
      if (token.generation === s.editGeneration) s.playlistBusy = false;
      if (this.isEditCurrent(token)) s.actionError = this.t('err.reorderPlaylist', { error: errorText(e) });
      return;
    }
    // Shown at once; the re-read below confirms it.
    if (this.isEditCurrent(token)) {
      const byId = new Map(s.tracks.map((t) => [t.id, t]));
      s.tracks = after.map((id) => byId.get(id)!);
    }
    this.pushContents(this.t('undo.reorderPlaylist'), playlistId, before, after);
    const ok = await this.refreshPlaylistAndTracks(playlistId, token);
    if (token.generation === s.editGeneration) s.playlistBusy = false;
    if (this.isEditCurrent(token) && !ok) s.actionNotice = this.t('note.playlistReorderedNoRefresh');
  }

  moveTrackByStep(index: number, step: 1 | -1): Promise<void> {
    return this.moveTrackTo(index, index + step);
  }
}

export type { UndoEntry };
