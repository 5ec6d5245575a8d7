import { describe, expect, it } from 'vitest';
import { acceleratorEvent, menuAction, MENU_EVENTS, MENU_TABLE } from '../src/lib/menuRouting';
import { crossfeedFrom, eqStateFrom, lfeGainFrom, multichannelFrom, oggSupportFrom, resizeStep, sidebarForm } from '../src/lib/startupReplies';
import { revealGeometry, themePartner, THEMES } from '../src/lib/theme';
import { isOpenerAllowed } from '../src/lib/opener';
import { convertFileSrc } from '../src/lib/assetUrl';
import { boldPieces } from '../src/lib/hint';
import { dialogQueue, finishDialog, folderListError, parsePathInput, type MessageDialogRequest } from '../src/lib/dialogs.svelte';
import { Translator } from '../src/lib/i18n/core';
import { TABLES } from '../src/lib/i18n/tables';
import { confirmDialog } from '../src/lib/platform';

describe('menu events', () => {
  it('cover the thirteen items of the native menu', () => {
    expect(MENU_EVENTS).toHaveLength(13);
    expect(Object.keys(MENU_TABLE).sort()).toEqual([...MENU_EVENTS].sort());
  });

  it.each([
    ['kavro://menu-open-file', 'openFile', null],
    ['kavro://menu-goto-current', 'gotoCurrent', null],
    ['kavro://menu-new-playlist', 'newPlaylist', null],
    ['kavro://menu-new-folder', 'newFolder', null],
    ['kavro://menu-settings', 'settings', null],
    ['kavro://menu-import', 'import', 'import'],
    ['kavro://toggle-mini', 'toggleMini', 'toggleMini'],
    ['kavro://toggle-artwork-only', 'toggleArtworkOnly', 'toggleArtworkOnly'],
    ['kavro://menu-undo', 'undo', 'undo'],
    ['kavro://menu-redo', 'redo', 'redo'],
    ['kavro://menu-manual', 'manual', 'manual'],
    ['kavro://menu-report-problem', 'reportProblem', 'reportProblem'],
    ['kavro://menu-export-diagnostics', 'exportDiagnostics', 'exportDiagnostics'],
  ] as const)('%s → %s, in the mini player %s', (event, normal, mini) => {
    expect(menuAction(event, false)).toBe(normal);
    expect(menuAction(event, true)).toBe(mini);
  });

  it.each([
    [{ key: 'o', code: 'KeyO', shift: false, alt: false, primary: true }, 'kavro://menu-open-file'],
    [{ key: 'O', code: 'KeyO', shift: true, alt: false, primary: true }, 'kavro://menu-import'],
    [{ key: 'Z', code: 'KeyZ', shift: true, alt: false, primary: true }, 'kavro://menu-redo'],
    [{ key: ',', code: 'Comma', shift: false, alt: false, primary: true }, 'kavro://menu-settings'],
    [{ key: 'л', code: 'KeyL', shift: false, alt: false, primary: true }, 'kavro://menu-goto-current'],
    [{ key: 'o', code: 'KeyO', shift: false, alt: false, primary: false }, null],
    [{ key: 'o', code: 'KeyO', shift: false, alt: true, primary: true }, null],
    [{ key: 'f', code: 'KeyF', shift: false, alt: false, primary: true }, null],
  ])('accelerator %j → %s', (e, event) => {
    expect(acceleratorEvent(e)).toBe(event);
  });
});

describe('first start-up replies', () => {
  it.each([
    [multichannelFrom, 'binaural', 'binaural'],
    [multichannelFrom, 'spatial', 'spatial'],
    [multichannelFrom, 'stereo', 'downmix'],
    [multichannelFrom, null, 'downmix'],
    [lfeGainFrom, '-10', '-10'],
    [lfeGainFrom, 'off', 'off'],
    [lfeGainFrom, -3, '-3'],
    [lfeGainFrom, '-4', '-6'],
    [lfeGainFrom, undefined, '-6'],
    [crossfeedFrom, 'strong', 'strong'],
    [crossfeedFrom, 2, 'off'],
    [crossfeedFrom, 'Mild', 'off'],
    [oggSupportFrom, { state: 'samplesUnavailable' }, 'samplesUnavailable'],
    [oggSupportFrom, { state: 'maybe' }, null],
    [oggSupportFrom, 'supported', null],
  ] as [(r: unknown) => unknown, unknown, unknown][])('%o(%j) → %j', (fn, reply, value) => {
    expect(fn(reply)).toBe(value);
  });

  it.each([
    [{ enabled: true, profileId: 'oratory1990/over-ear/HD 600' }, { enabled: true, profileId: 'oratory1990/over-ear/HD 600' }],
    [{ enabled: 'true', profileId: '' }, { enabled: false, profileId: null }],
    [null, { enabled: false, profileId: null }],
  ])('eq_state %j', (reply, expected) => {
    expect(eqStateFrom(reply)).toEqual(expected);
  });
});

describe('sidebar resize', () => {
  it.each([
    [179, { rail: true }],
    [0, { rail: true }],
    [180, { rail: false, width: 272 }],
    [300.4, { rail: false, width: 300 }],
    [500, { rail: false, width: 420 }],
  ])('pointer at %d → %j', (x, step) => {
    expect(resizeStep(x)).toEqual(step);
  });
});

describe('themes', () => {
  it('come in the settings order with partners only for the paired themes', () => {
    expect(THEMES.map((t) => t.id)).toEqual([
      'kavro-light', 'kavro-dark', 'light', 'dark', 'spotify', 'ableton', 'graphite', 'apple', 'macos27-light', 'macos27-dark',
    ]);
    const partners = Object.fromEntries(THEMES.map((t) => [t.id, themePartner(t.id)]));
    expect(partners).toEqual({
      'kavro-light': 'kavro-dark', 'kavro-dark': 'kavro-light', light: null, dark: null, spotify: null,
      ableton: null, graphite: null, apple: null, 'macos27-light': 'macos27-dark', 'macos27-dark': 'macos27-light',
    });
  });

  it.each([
    ['an element’s centre', { left: 100, top: 200, width: 40, height: 20 }, { x: 120, y: 210, radius: Math.ceil(Math.hypot(1160, 610)) }],
    ['the window centre without an origin', null, { x: 640, y: 410, radius: Math.ceil(Math.hypot(640, 410)) }],
    ['the window centre for an element without size', { left: 5, top: 5, width: 0, height: 0 }, { x: 640, y: 410, radius: 761 }],
    ['an origin outside the window, clamped', { left: 1500, top: -50, width: 20, height: 20 }, { x: 1280, y: 0, radius: Math.ceil(Math.hypot(1280, 820)) }],
  ])('reveal from %s', (_n, origin, expected) => {
    expect(revealGeometry(origin, { width: 1280, height: 820 })).toEqual(expected);
  });
});

describe('link opener', () => {
  it.each([
    ['mailto:help@example.org?subject=a%20b', true],
    ['MAILTO:x@y.z', true],
    ['https://kavro.brelham.com/', true],
    ['https://kavro.brelham.com/support/faq?x=1', true],
    ['https://kavro.brelham.com', false],
    ['http://kavro.brelham.com/', false],
    ['https://kavro.brelham.com.evil.example/', false],
    ['https://evil.example/kavro.brelham.com/', false],
    ['https://user@kavro.brelham.com/', false],
    ['https://kavro.brelham.com:8443/', false],
    ['file:///etc/passwd', false],
    ['javascript:alert(1)', false],
  ])('%s allowed: %s', (url, allowed) => {
    expect(isOpenerAllowed(url, 'kavro.brelham.com')).toBe(allowed);
  });
});

describe('file-serving address', () => {
  it.each([
    ['/home/u/Videos/clip.mp4', '/asset/home/u/Videos/clip.mp4'],
    ['/home/u/My Videos/a#1?.mov', '/asset/home/u/My%20Videos/a%231%3F.mov'],
    ['/media/ディスク/100%.m4v', '/asset/media/%E3%83%87%E3%82%A3%E3%82%B9%E3%82%AF/100%25.m4v'],
  ])('%s → %s', (path, url) => {
    expect(convertFileSrc(path)).toBe(url);
  });
});

describe('help texts', () => {
  it.each([
    ['plain', [{ text: 'plain', bold: false }]],
    ['a **b** c', [{ text: 'a ', bold: false }, { text: 'b', bold: true }, { text: ' c', bold: false }]],
    ['**lead** only', [{ text: 'lead', bold: true }, { text: ' only', bold: false }]],
    ['<b>x</b> **', [{ text: '<b>x</b> ', bold: false }]],
  ])('%s', (text, pieces) => {
    expect(boldPieces(text)).toEqual(pieces);
  });
});

describe('path dialog input', () => {
  it.each([
    ['  /music/a  ', false, '/music/a'],
    ['   ', false, null],
    ['/a\n\n  /b \r\n', true, ['/a', '/b']],
    ['\n', true, null],
  ])('%j (several: %s) → %j', (text, multiple, result) => {
    expect(parsePathInput(text, multiple)).toEqual(result);
  });
});

describe('confirmation dialog', () => {
  it('asks with OK and Cancel, with the given title and kind, and is true only for OK', async () => {
    const answers: Promise<boolean>[] = [];
    for (const choice of [true, false]) {
      answers.push(confirmDialog('Delete “Mix”?', { title: 'Delete playlist', kind: 'warning' }));
      const shown = dialogQueue[0] as MessageDialogRequest;
      expect(shown).toMatchObject({ kind: 'message', message: 'Delete “Mix”?', title: 'Delete playlist', level: 'warning', withCancel: true });
      finishDialog(shown);
      shown.resolve(choice);
    }
    expect(await Promise.all(answers)).toEqual([true, false]);
    expect(dialogQueue).toHaveLength(0);
  });
});

describe('sidebar form', () => {
  it.each([
    // [stored rail, narrow window, opened over the content, expected]
    [false, false, false, { rail: false, overlay: false, column: 300 }],
    [true, false, false, { rail: true, overlay: false, column: 64 }],
    [false, true, false, { rail: true, overlay: false, column: 64 }],
    [false, true, true, { rail: false, overlay: true, column: 64 }],
    [true, true, true, { rail: false, overlay: true, column: 64 }],
    // a wide window ignores a leftover "opened" flag
    [false, false, true, { rail: false, overlay: false, column: 300 }],
  ])('rail %s, narrow %s, opened %s → %j', (rail, narrow, opened, want) => {
    expect(sidebarForm(rail, 300, narrow, opened)).toEqual(want);
  });
});

describe('the folder browser\'s reasons', () => {
  it.each([
    ['en', 'no such folder: /home/ana/Musik', 'No such folder: /home/ana/Musik'],
    ['de', 'no such folder: /home/ana/Musik', 'Diesen Ordner gibt es nicht: /home/ana/Musik'],
    ['de', 'not a folder: /home/ana/a: b.flac', 'Das ist kein Ordner: /home/ana/a: b.flac'],
    // Anything else is the back end's own text, left as it is.
    ['de', 'cannot read folder /root: Permission denied', 'cannot read folder /root: Permission denied'],
  ])('%s: %s', (lang, text, shown) => {
    const tables = new Translator(TABLES);
    expect(folderListError(text, (key, values) => tables.translate(lang as 'en' | 'de', key, values))).toBe(shown);
  });
});
