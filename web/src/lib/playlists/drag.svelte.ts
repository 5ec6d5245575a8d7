// The two pointer drags of the playlist section: songs from any track list
// onto an ordinary playlist, and a playlist onto a folder or back to the top
// level. A press becomes a drag only past a few pixels, so a plain click
// still selects the row or opens the playlist.

import { app } from '../state.svelte';
import { translatePlural } from '../i18n/index.svelte';
import { isSmart, type PlaylistModel } from './model';
import type { PlaylistState } from './model';

export const DRAG_THRESHOLD_PX = 6;
export const GHOST_OFFSET_PX = 12;

/** Where a drag would drop: a playlist (songs), a folder or the top level (a playlist). */
export type DropTarget = { kind: 'playlist'; id: number } | { kind: 'folder'; id: number } | { kind: 'root' } | null;

export const dragView = $state({
  active: false,
  label: '',
  x: 0,
  y: 0,
  target: null as DropTarget,
});

interface Pending {
  pointer: number;
  x0: number;
  y0: number;
  started: boolean;
  what: { kind: 'tracks'; ids: number[] } | { kind: 'playlist'; id: number };
}

/** The drop target under a point for what is dragged; null when there is none. */
export function dropTargetAt(
  el: Element | null,
  what: Pending['what'],
  s: Pick<PlaylistState, 'playlists'>,
): DropTarget {
  if (!el) return null;
  if (what.kind === 'tracks') {
    const entry = el.closest<HTMLElement>('.playlist-entry[data-playlist-id]');
    if (!entry) return null;
    const id = Number(entry.dataset.playlistId);
    const row = s.playlists.find((p) => p.id === id);
    return row && !isSmart(row) ? { kind: 'playlist', id } : null;
  }
  const folder = el.closest<HTMLElement>('.playlist-folder-entry[data-folder-id]');
  if (folder) return { kind: 'folder', id: Number(folder.dataset.folderId) };
  if (el.closest('.sidebar-playlists')) return { kind: 'root' };
  return null;
}

export function installPlaylistDrags(model: PlaylistModel): () => void {
  const s = model.s;
  let pending: Pending | null = null;

  function cancel(): boolean {
    const was = pending?.started ?? false;
    pending = null;
    dragView.active = false;
    dragView.target = null;
    app.pendingPlaylistDrag = false;
    document.documentElement.classList.remove('is-dragging-items');
    return was;
  }

  function onDown(e: PointerEvent) {
    if (e.button !== 0 || e.shiftKey || e.ctrlKey || e.metaKey || e.altKey || app.playlistBusy) return;
    const target = e.target as Element | null;
    if (!target || target.closest('button:not(.playlist-entry), input, a, select')) return;
    const row = target.closest<HTMLElement>('.track-row[data-track-id]');
    if (row) {
      const id = Number(row.dataset.trackId);
      const ids = app.selectedTrackIds.has(id)
        ? app.visibleTracks.filter((t) => app.selectedTrackIds.has(t.id)).map((t) => t.id)
        : [id];
      pending = { pointer: e.pointerId, x0: e.clientX, y0: e.clientY, started: false, what: { kind: 'tracks', ids } };
      return;
    }
    const entry = target.closest<HTMLElement>('.playlist-entry[data-playlist-id]');
    if (entry) {
      const id = Number(entry.dataset.playlistId);
      pending = { pointer: e.pointerId, x0: e.clientX, y0: e.clientY, started: false, what: { kind: 'playlist', id } };
    }
  }

  function onMove(e: PointerEvent) {
    if (!pending || e.pointerId !== pending.pointer) return;
    if (!pending.started) {
      if (Math.hypot(e.clientX - pending.x0, e.clientY - pending.y0) < DRAG_THRESHOLD_PX) return;
      pending.started = true;
      app.pendingPlaylistDrag = true;
      document.documentElement.classList.add('is-dragging-items');
      const what = pending.what;
      dragView.label =
        what.kind === 'tracks'
          ? translatePlural('menu.songsHeader', what.ids.length)
          : (s.playlists.find((p) => p.id === what.id)?.name ?? '');
      dragView.active = true;
    }
    e.preventDefault();
    dragView.x = e.clientX + GHOST_OFFSET_PX;
    dragView.y = e.clientY + GHOST_OFFSET_PX;
    // The ghost lets the pointer through (pointer-events: none), so this finds what lies beneath it.
    dragView.target = dropTargetAt(document.elementFromPoint(e.clientX, e.clientY), pending.what, s);
  }

  function onUp(e: PointerEvent) {
    if (!pending || e.pointerId !== pending.pointer) return;
    const { started, what } = pending;
    const target = dragView.target;
    cancel();
    if (!started) return;
    // The release after a real drag is not a click on whatever lies under it.
    const swallow = (c: MouseEvent) => {
      c.stopPropagation();
      c.preventDefault();
    };
    window.addEventListener('click', swallow, { capture: true, once: true });
    setTimeout(() => window.removeEventListener('click', swallow, { capture: true }), 0);
    if (!target) return;
    if (what.kind === 'tracks' && target.kind === 'playlist') void model.addTracksToPlaylist(target.id, what.ids);
    else if (what.kind === 'playlist' && target.kind === 'folder') void model.movePlaylistToFolder(what.id, target.id);
    else if (what.kind === 'playlist' && target.kind === 'root') void model.movePlaylistToFolder(what.id, null);
  }

  const onBlur = () => void cancel();
  window.addEventListener('pointerdown', onDown);
  window.addEventListener('pointermove', onMove);
  window.addEventListener('pointerup', onUp);
  window.addEventListener('pointercancel', onBlur);
  window.addEventListener('blur', onBlur);
  dragCancel.run = cancel;
  return () => {
    cancel();
    window.removeEventListener('pointerdown', onDown);
    window.removeEventListener('pointermove', onMove);
    window.removeEventListener('pointerup', onUp);
    window.removeEventListener('pointercancel', onBlur);
    window.removeEventListener('blur', onBlur);
  };
}

/** Cancels a running drag (the shell's Escape); true when one was running. */
export const dragCancel: { run: () => boolean } = { run: () => false };
