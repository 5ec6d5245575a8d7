// The native menu's items arrive as events without payload. Each maps to one
// action; some are ignored while the mini player replaces the window.

export const MENU_EVENTS = [
  'kavro://menu-import',
  'kavro://menu-open-file',
  'kavro://toggle-mini',
  'kavro://menu-goto-current',
  'kavro://toggle-artwork-only',
  'kavro://menu-undo',
  'kavro://menu-redo',
  'kavro://menu-new-playlist',
  'kavro://menu-new-folder',
  'kavro://menu-settings',
  'kavro://menu-manual',
  'kavro://menu-report-problem',
  'kavro://menu-export-diagnostics',
] as const;

export type MenuEvent = (typeof MENU_EVENTS)[number];

export type MenuAction =
  | 'import'
  | 'openFile'
  | 'toggleMini'
  | 'gotoCurrent'
  | 'toggleArtworkOnly'
  | 'undo'
  | 'redo'
  | 'newPlaylist'
  | 'newFolder'
  | 'settings'
  | 'manual'
  | 'reportProblem'
  | 'exportDiagnostics';

export const MENU_TABLE: Record<MenuEvent, { action: MenuAction; inMini: 'same' | 'ignored' }> = {
  'kavro://menu-import': { action: 'import', inMini: 'same' },
  'kavro://menu-open-file': { action: 'openFile', inMini: 'ignored' },
  'kavro://toggle-mini': { action: 'toggleMini', inMini: 'same' },
  'kavro://menu-goto-current': { action: 'gotoCurrent', inMini: 'ignored' },
  'kavro://toggle-artwork-only': { action: 'toggleArtworkOnly', inMini: 'same' },
  'kavro://menu-undo': { action: 'undo', inMini: 'same' },
  'kavro://menu-redo': { action: 'redo', inMini: 'same' },
  'kavro://menu-new-playlist': { action: 'newPlaylist', inMini: 'ignored' },
  'kavro://menu-new-folder': { action: 'newFolder', inMini: 'ignored' },
  'kavro://menu-settings': { action: 'settings', inMini: 'ignored' },
  'kavro://menu-manual': { action: 'manual', inMini: 'same' },
  'kavro://menu-report-problem': { action: 'reportProblem', inMini: 'same' },
  'kavro://menu-export-diagnostics': { action: 'exportDiagnostics', inMini: 'same' },
};

/** The action for a menu event, or null when the mini player ignores it. */
export function menuAction(event: MenuEvent, miniMode: boolean): MenuAction | null {
  const row = MENU_TABLE[event];
  if (!row) return null;
  return miniMode && row.inMini === 'ignored' ? null : row.action;
}

/**
 * The menu's accelerators, for when no native menu bar exists and the page
 * takes their keys itself ("primary" is Command on a Mac, Control elsewhere).
 */
export const MENU_ACCELERATORS: { event: MenuEvent; key: string; shift: boolean }[] = [
  { event: 'kavro://menu-open-file', key: 'o', shift: false },
  { event: 'kavro://menu-import', key: 'o', shift: true },
  { event: 'kavro://menu-new-playlist', key: 'n', shift: false },
  { event: 'kavro://menu-new-folder', key: 'n', shift: true },
  { event: 'kavro://menu-undo', key: 'z', shift: false },
  { event: 'kavro://menu-redo', key: 'z', shift: true },
  { event: 'kavro://menu-settings', key: ',', shift: false },
  { event: 'kavro://menu-goto-current', key: 'l', shift: false },
];

export function acceleratorEvent(
  e: { key: string; code: string; shift: boolean; alt: boolean; primary: boolean },
): MenuEvent | null {
  if (!e.primary || e.alt) return null;
  const key = e.key.toLowerCase();
  for (const a of MENU_ACCELERATORS) {
    if (a.shift !== e.shift) continue;
    if (key === a.key || (a.key.length === 1 && /[a-z]/.test(a.key) && e.code === `Key${a.key.toUpperCase()}`) ||
        (a.key === ',' && e.code === 'Comma')) {
      return a.event;
    }
  }
  return null;
}
