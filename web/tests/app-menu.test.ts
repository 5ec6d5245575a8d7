import { describe, expect, it } from 'vitest';
import {
  AppMenuController,
  acceleratorText,
  pageMenus,
  parseMenuModel,
  type MenuModel,
  type PageMenuEntry,
  type PageRole,
} from '../src/lib/appMenuModel';

// The shape "app_menu_model" replies with, in German with the mark on.
const own = (id: string, label: string, accelerator: string | null = null) => ({
  kind: 'action', role: null, id, label, accelerator, checked: false, items: [],
});
const std = (role: string, label: string) => ({ kind: 'action', role, id: null, label, accelerator: null, checked: false, items: [] });
const sep = { kind: 'separator', role: null, id: null, label: '', accelerator: null, checked: false, items: [] };
const sub = (label: string, items: unknown[]) => ({ kind: 'submenu', role: null, id: null, label, accelerator: null, checked: false, items });

const REPLY = {
  menus: [
    sub('KAVRO Player Tolvane', [
      std('about', 'Über KAVRO Player Tolvane'), sep,
      own('kavro-menu-settings', 'Einstellungen …', 'CmdOrCtrl+,'), sep,
      std('services', 'Dienste'), sep,
      std('hide', 'KAVRO Player Tolvane ausblenden'), std('hideOthers', 'Andere ausblenden'), sep,
      std('quit', 'KAVRO Player Tolvane beenden'),
    ]),
    sub('Bearbeiten', [
      own('kavro-menu-undo', 'Widerrufen', 'CmdOrCtrl+Z'), own('kavro-menu-redo', 'Wiederholen', 'CmdOrCtrl+Shift+Z'), sep,
      std('cut', 'Ausschneiden'), std('copy', 'Kopieren'), std('paste', 'Einsetzen'), std('selectAll', 'Alles auswählen'),
    ]),
    sub('Darstellung', [
      own('kavro-menu-toggle-mini', 'Mini Player'),
      own('kavro-menu-goto-current', 'Zum aktuellen Titel', 'CmdOrCtrl+L'),
      { ...own('kavro-menu-show-artwork-only', 'Nur Alben mit Cover anzeigen'), kind: 'check', checked: true },
      sep,
      std('fullScreen', 'Vollbildmodus aktivieren'),
    ]),
    sub('Fenster', [std('minimize', 'Im Dock ablegen'), std('zoom', 'Zoomen'), sep, std('closeWindow', 'Fenster schließen')]),
  ],
};

describe('the in-page menu drawn from the back end\'s model', () => {
  it('keeps the labels, order, shortcuts and mark, and leaves out what a tab cannot do', () => {
    const menus = pageMenus(parseMenuModel(REPLY), false);
    const shown = menus.map((m) => [
      m.title,
      m.entries.map((e) =>
        e.kind === 'separator' ? '─' : e.kind === 'own' ? `${e.label}${e.accel ? ` [${e.accel}]` : ''}${e.checked ? ' ✓' : ''}` : `(${e.role}) ${e.label}`,
      ),
    ]);
    expect(shown).toEqual([
      // Separators never lead, trail or double once the desktop's items are gone.
      ['KAVRO Player Tolvane', ['Einstellungen … [Ctrl+,]']],
      ['Bearbeiten', ['Widerrufen [Ctrl+Z]', 'Wiederholen [Ctrl+Shift+Z]', '─', '(cut) Ausschneiden', '(copy) Kopieren', '(selectAll) Alles auswählen']],
      ['Darstellung', ['Mini Player', 'Zum aktuellen Titel [Ctrl+L]', 'Nur Alben mit Cover anzeigen ✓', '─', '(fullScreen) Vollbildmodus aktivieren']],
      // The Window menu holds nothing a tab can carry out.
    ]);
  });

  it.each([
    ['CmdOrCtrl+,', 'Ctrl+,', '⌘,'],
    ['CmdOrCtrl+Shift+N', 'Ctrl+Shift+N', '⇧⌘N'],
    ['CmdOrCtrl+o', 'Ctrl+O', '⌘O'],
    ['Alt+F4', 'Alt+F4', '⌥F4'],
    ['CmdOrCtrl++', 'Ctrl++', '⌘+'],
  ])('shows the shortcut %s as %s (Linux) and %s (Mac)', (accelerator, linux, mac) => {
    expect(acceleratorText(accelerator, false)).toBe(linux);
    expect(acceleratorText(accelerator, true)).toBe(mac);
  });

  it.each([
    ['not an object', 'menus'],
    ['no menus', {}],
    ['menus not a list', { menus: 'File' }],
  ])('treats a reply that is %s as no menu', (_what, reply) => {
    expect(parseMenuModel(reply)).toBeNull();
    expect(pageMenus(parseMenuModel(reply), false)).toEqual([]);
  });

  it('drops malformed entries and keeps the rest', () => {
    const model = parseMenuModel({
      menus: [
        sub('File', [own('kavro-menu-open-file', 'Open File…', 'CmdOrCtrl+O'), { kind: 'radio' }, null, own('', 'No id')]),
        own('kavro-menu-undo', 'Not a submenu'),
      ],
    });
    expect(pageMenus(model, false)).toEqual([
      { title: 'File', entries: [{ kind: 'own', id: 'kavro-menu-open-file', label: 'Open File…', accel: 'Ctrl+O', check: false, checked: false }] },
    ]);
  });
});

/** A back end that answers the two menu commands and routes ids as the native menu does. */
function fakeBridge(model: unknown = REPLY) {
  const sent: { cmd: string; args?: Record<string, unknown> }[] = [];
  const events: string[] = [];
  const roles: PageRole[] = [];
  const failures: unknown[] = [];
  const published: (MenuModel | null)[] = [];
  const routes: Record<string, string> = {
    'kavro-menu-settings': 'kavro://menu-settings',
    'kavro-menu-toggle-mini': 'kavro://toggle-mini',
    'kavro-menu-show-artwork-only': 'kavro://toggle-artwork-only',
    'kavro-menu-undo': 'kavro://menu-undo',
  };
  let pending: ((v: unknown) => void)[] = [];
  let hold = false;
  let failWith: string | null = null;
  const ctl = new AppMenuController({
    invoke: (cmd, args) => {
      sent.push({ cmd, args });
      if (failWith) return Promise.reject(failWith);
      if (cmd === 'app_menu_activate') {
        const event = routes[String(args?.id)];
        if (event) events.push(event);
        return Promise.resolve(null);
      }
      if (hold) return new Promise((r) => pending.push(r));
      return Promise.resolve(model);
    },
    runRole: (r) => roles.push(r),
    fail: (e) => failures.push(e),
    publish: (m) => published.push(m),
  });
  return {
    ctl, sent, events, roles, failures, published,
    hold: (on: boolean) => (hold = on),
    release: (i: number, v: unknown) => pending[i](v),
    failWith: (e: string | null) => (failWith = e),
    reset: () => (pending = []),
  };
}

describe('choosing and reading the in-page menu', () => {
  it('sends each own item to the back end by id, which answers with exactly its event', async () => {
    const b = fakeBridge();
    await b.ctl.refresh();
    const entries = pageMenus(b.published[0], false).flatMap((m) => m.entries);
    const mine = entries.filter((e): e is Extract<PageMenuEntry, { kind: 'own' }> => e.kind === 'own');
    for (const e of mine) await b.ctl.choose(e);
    expect(b.sent.filter((s) => s.cmd === 'app_menu_activate').map((s) => s.args)).toEqual(mine.map((e) => ({ id: e.id })));
    expect(b.events).toEqual(['kavro://menu-settings', 'kavro://menu-undo', 'kavro://toggle-mini', 'kavro://toggle-artwork-only']);
    expect(b.roles).toEqual([]);
  });

  it('carries out the standard items in the page and sends nothing for them', async () => {
    const b = fakeBridge();
    await b.ctl.refresh();
    const standard = pageMenus(b.published[0], false).flatMap((m) => m.entries).filter((e) => e.kind === 'standard');
    for (const e of standard) await b.ctl.choose(e);
    expect(b.roles).toEqual(['cut', 'copy', 'selectAll', 'fullScreen']);
    expect(b.sent.map((s) => s.cmd)).toEqual(['app_menu_model']);
  });

  it('shows only the newest read when replies cross', async () => {
    const b = fakeBridge();
    b.hold(true);
    const first = b.ctl.refresh();
    const second = b.ctl.refresh();
    const older = { menus: [sub('Old', [own('kavro-menu-undo', 'Undo')])] };
    b.release(1, REPLY);
    b.release(0, older);
    await Promise.all([first, second]);
    expect(b.published).toHaveLength(1);
    expect(b.published[0]?.menus[0].label).toBe('KAVRO Player Tolvane');
  });

  it('says a failed read or choice and keeps the menu it had', async () => {
    const b = fakeBridge();
    await b.ctl.refresh();
    b.failWith('the connection to the player was lost');
    await b.ctl.refresh();
    await b.ctl.choose({ kind: 'own', id: 'kavro-menu-undo', label: 'Undo', accel: null, check: false, checked: false });
    expect(b.failures).toEqual(['the connection to the player was lost', 'the connection to the player was lost']);
    expect(b.published).toHaveLength(1);
  });
});
