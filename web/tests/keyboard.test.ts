import { describe, expect, it } from 'vitest';
import { resolveKey, type KeyContext, type KeyInput } from '../src/lib/keyboard';

const idle: KeyContext = {
  mac: false,
  hasCurrentTrack: false,
  position: 0,
  duration: 0,
  selectionSize: 0,
  view: 'songs',
  hasCurrentPlaylist: false,
  playlistBusy: false,
  pendingPlaylistDrag: false,
  videoStageVisible: false,
  trackMenuOpen: false,
  playlistMenuOpen: false,
};

function key(k: string, mods: Partial<KeyInput> = {}): KeyInput {
  const code = /^[a-z]$/i.test(k) ? `Key${k.toUpperCase()}` : k;
  return {
    key: k,
    code,
    ctrl: false,
    meta: false,
    shift: false,
    alt: false,
    inText: false,
    inControl: false,
    inTrackRowMain: false,
    targetTrackId: null,
    ...mods,
  };
}

const ctrl = { ctrl: true };
const playing: Partial<KeyContext> = { hasCurrentTrack: true, position: 20, duration: 100 };

describe('key table on Linux (Ctrl is the primary modifier)', () => {
  it.each<[string, KeyInput, Partial<KeyContext>, unknown]>([
    // Escape: the first thing that applies, in order
    ['Escape cancels a playlist drag first', key('Escape'), { pendingPlaylistDrag: true, selectionSize: 3 }, { kind: 'cancelPlaylistDrag' }],
    ['Escape hides the video', key('Escape'), { videoStageVisible: true, trackMenuOpen: true }, { kind: 'hideVideo' }],
    ['Escape closes the track menu', key('Escape'), { trackMenuOpen: true, playlistMenuOpen: true }, { kind: 'closeTrackMenu' }],
    ['Escape closes the playlist menu', key('Escape'), { playlistMenuOpen: true, selectionSize: 1 }, { kind: 'closePlaylistMenu' }],
    ['Escape clears the selection', key('Escape'), { selectionSize: 2 }, { kind: 'clearSelection' }],
    ['Escape with nothing to do', key('Escape'), {}, null],
    ['Escape works inside a text field', key('Escape', { inText: true }), { selectionSize: 1 }, { kind: 'clearSelection' }],
    // find works everywhere, also on other keyboard layouts
    ['Ctrl+F focuses the search', key('f', ctrl), {}, { kind: 'focusSearch' }],
    ['Ctrl+F inside a field', key('f', { ...ctrl, inText: true }), {}, { kind: 'focusSearch' }],
    ['Ctrl+F on a Cyrillic layout', { ...key('а', ctrl), code: 'KeyF' }, {}, { kind: 'focusSearch' }],
    ['Meta+F is not find on Linux', key('f', { meta: true }), {}, null],
    // rows 3 to 11 leave text fields alone
    ['Space in a field types a space', key(' ', { inText: true }), playing, null],
    ['Ctrl+Up in a field', key('ArrowUp', { ...ctrl, inText: true }), {}, null],
    ['Ctrl+Up raises the volume', key('ArrowUp', ctrl), {}, { kind: 'volume', delta: 10 }],
    ['Ctrl+Down lowers the volume', key('ArrowDown', ctrl), {}, { kind: 'volume', delta: -10 }],
    ['Ctrl+Shift+Up is not volume', key('ArrowUp', { ...ctrl, shift: true }), {}, null],
    ['Ctrl+Shift+M toggles the mini player', key('M', { ...ctrl, shift: true }), {}, { kind: 'toggleMini' }],
    ['Ctrl+M alone does nothing', key('m', ctrl), {}, null],
    ['Ctrl+I opens the signal path', key('i', ctrl), {}, { kind: 'signalPath' }],
    ['Ctrl+Alt+I does not', key('i', { ...ctrl, alt: true }), {}, null],
    ['Space plays or pauses', key(' '), {}, { kind: 'playSelectionOrToggle' }],
    ['Space on a focused button presses the button', key(' ', { inControl: true }), playing, null],
    ['Enter plays the row under the focus', key('Enter', { targetTrackId: 7 }), {}, { kind: 'playRow', trackId: 7 }],
    ['Enter on a button presses the button', key('Enter', { inControl: true }), {}, null],
    ['Enter on a control inside a row’s main area plays it', key('Enter', { inControl: true, inTrackRowMain: true, targetTrackId: 4 }), {}, { kind: 'playRow', trackId: 4 }],
    ['Ctrl+Right steps forward', key('ArrowRight', ctrl), playing, { kind: 'stepQueue', delta: 1 }],
    ['Ctrl+Left steps back', key('ArrowLeft', ctrl), {}, { kind: 'stepQueue', delta: -1 }],
    ['Right seeks 5 s', key('ArrowRight'), playing, { kind: 'seek', to: 25 }],
    ['Shift+Left seeks 30 s back, not below 0', key('ArrowLeft', { shift: true }), playing, { kind: 'seek', to: 0 }],
    ['Right near the end stops at the duration', key('ArrowRight', { shift: true }), { ...playing, position: 90 }, { kind: 'seek', to: 100 }],
    ['Right without a current track', key('ArrowRight'), {}, null],
    ['Right with an unknown duration', key('ArrowRight'), { hasCurrentTrack: true, duration: NaN }, null],
    ['Right on a slider or button', key('ArrowRight', { inControl: true }), playing, null],
    ['Alt+Right is left to the browser', key('ArrowRight', { alt: true }), playing, null],
    ['Ctrl+Backspace in a playlist asks to delete it', key('Backspace', ctrl), { view: 'playlist', hasCurrentPlaylist: true }, { kind: 'deletePlaylist' }],
    ['Ctrl+Delete while a playlist edit runs', key('Delete', ctrl), { view: 'playlist', hasCurrentPlaylist: true, playlistBusy: true }, null],
    ['Ctrl+Backspace elsewhere never removes the selection', key('Backspace', ctrl), { view: 'songs', selectionSize: 4 }, null],
    ['Backspace removes the selection', key('Backspace'), { selectionSize: 2 }, { kind: 'removeSelection' }],
    ['Delete removes the selection', key('Delete'), { selectionSize: 1 }, { kind: 'removeSelection' }],
    ['Delete without a selection', key('Delete'), {}, null],
  ])('%s', (_name, input, ctx, expected) => {
    expect(resolveKey(input, { ...idle, ...ctx })).toEqual(expected);
  });
});

describe('key table on a Mac (Command is the primary modifier)', () => {
  const mac = { ...idle, mac: true };
  it.each<[string, KeyInput, unknown]>([
    ['Cmd+F', key('f', { meta: true }), { kind: 'focusSearch' }],
    ['Ctrl+F is not find', key('f', ctrl), null],
    ['Cmd+Up', key('ArrowUp', { meta: true }), { kind: 'volume', delta: 10 }],
    // Control+arrow is not a seek on a Mac either
    ['Ctrl+Right', key('ArrowRight', ctrl), null],
  ])('%s', (_name, input, expected) => {
    expect(resolveKey(input, { ...mac, ...playing })).toEqual(expected);
  });
});
