// The window's key table. Rows are tried in order and the first that matches
// ends the handling. The primary modifier is Command on a Mac and Control
// elsewhere.

export interface KeyInput {
  key: string;
  /** Physical key (e.g. "KeyF"), used for letters so that other layouts work. */
  code: string;
  ctrl: boolean;
  meta: boolean;
  shift: boolean;
  alt: boolean;
  /** Target is a text input, a text area or editable content. */
  inText: boolean;
  /** Target is, or is inside, a button, a role=button element, a select or a link. */
  inControl: boolean;
  /** Target is inside a track row's main area. */
  inTrackRowMain: boolean;
  /** `data-track-id` of the nearest element carrying one. */
  targetTrackId: number | null;
}

export interface KeyContext {
  mac: boolean;
  hasCurrentTrack: boolean;
  position: number;
  duration: number;
  selectionSize: number;
  view: string;
  hasCurrentPlaylist: boolean;
  playlistBusy: boolean;
  pendingPlaylistDrag: boolean;
  videoStageVisible: boolean;
  trackMenuOpen: boolean;
  playlistMenuOpen: boolean;
}

export type KeyAction =
  | { kind: 'cancelPlaylistDrag' }
  | { kind: 'hideVideo' }
  | { kind: 'closeTrackMenu' }
  | { kind: 'closePlaylistMenu' }
  | { kind: 'clearSelection' }
  | { kind: 'focusSearch' }
  | { kind: 'volume'; delta: 10 | -10 }
  | { kind: 'toggleMini' }
  | { kind: 'signalPath' }
  | { kind: 'playSelectionOrToggle' }
  | { kind: 'playRow'; trackId: number | null }
  | { kind: 'stepQueue'; delta: 1 | -1 }
  | { kind: 'seek'; to: number }
  | { kind: 'deletePlaylist' }
  | { kind: 'removeSelection' };

function letter(input: KeyInput, ch: string): boolean {
  return input.key.toLowerCase() === ch || input.code === `Key${ch.toUpperCase()}`;
}

/** The action of a key press, or null when no row acts on it. */
export function resolveKey(input: KeyInput, ctx: KeyContext): KeyAction | null {
  const primary = ctx.mac ? input.meta : input.ctrl;
  const { key } = input;

  // 1. Escape, everywhere.
  if (key === 'Escape') {
    if (ctx.pendingPlaylistDrag) return { kind: 'cancelPlaylistDrag' };
    if (ctx.videoStageVisible) return { kind: 'hideVideo' };
    if (ctx.trackMenuOpen) return { kind: 'closeTrackMenu' };
    if (ctx.playlistMenuOpen) return { kind: 'closePlaylistMenu' };
    if (ctx.selectionSize > 0) return { kind: 'clearSelection' };
    return null;
  }
  // 2. Find, everywhere.
  if (primary && letter(input, 'f')) return { kind: 'focusSearch' };

  if (input.inText) return null;

  // 3. Volume.
  if (primary && !input.shift && !input.alt && (key === 'ArrowUp' || key === 'ArrowDown')) {
    return { kind: 'volume', delta: key === 'ArrowUp' ? 10 : -10 };
  }
  // 4. Mini player.
  if (primary && input.shift && letter(input, 'm')) return { kind: 'toggleMini' };
  // 5. Signal path.
  if (primary && !input.shift && !input.alt && letter(input, 'i')) return { kind: 'signalPath' };
  // 6. Space.
  if ((key === ' ' || key === 'Spacebar') && !input.inControl) return { kind: 'playSelectionOrToggle' };
  // 7. Enter.
  if (key === 'Enter' && (!input.inControl || input.inTrackRowMain)) {
    return { kind: 'playRow', trackId: input.targetTrackId };
  }
  // 8. Previous / next in the queue.
  if (primary && (key === 'ArrowRight' || key === 'ArrowLeft')) {
    return { kind: 'stepQueue', delta: key === 'ArrowRight' ? 1 : -1 };
  }
  // 9. Seek by 5 s, or 30 s with Shift.
  if (
    (key === 'ArrowLeft' || key === 'ArrowRight') &&
    !input.ctrl &&
    !input.meta &&
    !input.alt &&
    !input.inControl &&
    ctx.hasCurrentTrack
  ) {
    if (!(Number.isFinite(ctx.duration) && ctx.duration > 0)) return null;
    const step = input.shift ? 30 : 5;
    const to = ctx.position + (key === 'ArrowRight' ? step : -step);
    return { kind: 'seek', to: Math.min(Math.max(to, 0), ctx.duration) };
  }
  // 10. Delete the open playlist; outside the playlist view it does nothing,
  // and it never falls through to removing the selection.
  if (primary && (key === 'Backspace' || key === 'Delete')) {
    if (ctx.view === 'playlist' && ctx.hasCurrentPlaylist && !ctx.playlistBusy) return { kind: 'deletePlaylist' };
    return null;
  }
  // 11. Remove the selected tracks.
  if ((key === 'Backspace' || key === 'Delete') && ctx.selectionSize > 0) return { kind: 'removeSelection' };
  return null;
}

/** Describes a DOM key event for `resolveKey`. */
export function describeKeyEvent(e: KeyboardEvent): KeyInput {
  const target = e.target instanceof Element ? e.target : null;
  const inText =
    !!target &&
    (target instanceof HTMLInputElement ||
      target instanceof HTMLTextAreaElement ||
      (target instanceof HTMLElement && target.isContentEditable));
  const control = target?.closest('button, [role="button"], select, a') ?? null;
  const withId = target?.closest('[data-track-id]') ?? null;
  const idText = withId?.getAttribute('data-track-id');
  const id = idText != null && idText !== '' ? Number(idText) : NaN;
  return {
    key: e.key,
    code: e.code,
    ctrl: e.ctrlKey,
    meta: e.metaKey,
    shift: e.shiftKey,
    alt: e.altKey,
    inText,
    inControl: control !== null,
    inTrackRowMain: !!target?.closest('.track-row-main'),
    targetTrackId: Number.isFinite(id) ? id : null,
  };
}

export function isMacPlatform(): boolean {
  return typeof navigator !== 'undefined' && /Mac|iPhone|iPad/.test(navigator.platform || navigator.userAgent);
}
