// The application menu as the back end builds it ("app_menu_model"), and what
// the page draws of it when no native menu bar exists. The labels, order,
// shortcuts and check mark all come from the back end; the page only leaves
// out the standard items a browser tab cannot perform.

export type MenuItemKind = 'action' | 'check' | 'separator' | 'submenu';

export interface MenuModelItem {
  kind: MenuItemKind;
  role: string | null;
  id: string | null;
  label: string;
  accelerator: string | null;
  checked: boolean;
  items: MenuModelItem[];
}

export interface MenuModel {
  menus: MenuModelItem[];
}

const KINDS: readonly string[] = ['action', 'check', 'separator', 'submenu'];

function itemFrom(v: unknown): MenuModelItem | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  if (typeof o.kind !== 'string' || !KINDS.includes(o.kind)) return null;
  const items = Array.isArray(o.items) ? o.items.map(itemFrom).filter((i): i is MenuModelItem => i !== null) : [];
  return {
    kind: o.kind as MenuItemKind,
    role: typeof o.role === 'string' ? o.role : null,
    id: typeof o.id === 'string' && o.id !== '' ? o.id : null,
    label: typeof o.label === 'string' ? o.label : '',
    accelerator: typeof o.accelerator === 'string' && o.accelerator !== '' ? o.accelerator : null,
    checked: o.checked === true,
    items,
  };
}

/** The reply of "app_menu_model", or null when it is not a menu. */
export function parseMenuModel(v: unknown): MenuModel | null {
  if (!v || typeof v !== 'object' || !Array.isArray((v as { menus?: unknown }).menus)) return null;
  const menus = ((v as { menus: unknown[] }).menus)
    .map(itemFrom)
    .filter((i): i is MenuModelItem => i !== null && i.kind === 'submenu');
  return { menus };
}

/**
 * The standard items a page can carry out itself. Paste is not among them:
 * a browser refuses to let a page read the clipboard from a menu. About,
 * Services, Hide, Hide Others, Quit, Close Window, Minimize and Zoom belong
 * to the desktop's window, which a tab does not own.
 */
export const PAGE_ROLES = ['cut', 'copy', 'selectAll', 'fullScreen'] as const;
export type PageRole = (typeof PAGE_ROLES)[number];

export type PageMenuEntry =
  | { kind: 'separator' }
  | { kind: 'own'; id: string; label: string; accel: string | null; check: boolean; checked: boolean }
  | { kind: 'standard'; role: PageRole; label: string };

export interface PageMenu {
  title: string;
  entries: PageMenuEntry[];
}

/** "CmdOrCtrl+Shift+N" as the page shows it: "Ctrl+Shift+N", or "⇧⌘N" on a Mac. */
export function acceleratorText(accelerator: string, mac: boolean): string {
  const parts = accelerator.split('+').filter((p) => p !== '');
  // "CmdOrCtrl++" names the plus key.
  if (accelerator.endsWith('++')) parts.push('+');
  const key = parts.pop() ?? '';
  const mods = parts.map((m) => m.toLowerCase());
  const primary = mods.some((m) => m === 'cmdorctrl' || m === 'commandorcontrol' || m === 'cmd' || m === 'command' || m === 'ctrl' || m === 'control');
  const shift = mods.includes('shift');
  const alt = mods.includes('alt') || mods.includes('option');
  const k = key.length === 1 ? key.toUpperCase() : key;
  if (mac) return `${alt ? '⌥' : ''}${shift ? '⇧' : ''}${primary ? '⌘' : ''}${k}`;
  return [primary ? 'Ctrl' : null, alt ? 'Alt' : null, shift ? 'Shift' : null, k].filter(Boolean).join('+');
}

function isPageRole(role: string | null): role is PageRole {
  return role !== null && (PAGE_ROLES as readonly string[]).includes(role);
}

/**
 * The menus the page draws: each top-level menu with the items it can offer,
 * separators only between items (never first, last or doubled), and menus
 * left with nothing dropped.
 */
export function pageMenus(model: MenuModel | null, mac: boolean): PageMenu[] {
  if (!model) return [];
  const out: PageMenu[] = [];
  for (const menu of model.menus) {
    const entries: PageMenuEntry[] = [];
    let pendingSeparator = false;
    for (const item of menu.items) {
      if (item.kind === 'separator') {
        pendingSeparator = entries.length > 0;
        continue;
      }
      let entry: PageMenuEntry | null = null;
      if (item.role === null && item.id !== null && (item.kind === 'action' || item.kind === 'check')) {
        entry = {
          kind: 'own',
          id: item.id,
          label: item.label,
          accel: item.accelerator ? acceleratorText(item.accelerator, mac) : null,
          check: item.kind === 'check',
          checked: item.kind === 'check' && item.checked,
        };
      } else if (isPageRole(item.role)) {
        entry = { kind: 'standard', role: item.role, label: item.label };
      }
      if (!entry) continue;
      if (pendingSeparator) entries.push({ kind: 'separator' });
      pendingSeparator = false;
      entries.push(entry);
    }
    if (entries.length > 0) out.push({ title: menu.label, entries });
  }
  return out;
}

export interface AppMenuDeps {
  invoke: (cmd: 'app_menu_model' | 'app_menu_activate', args?: Record<string, unknown>) => Promise<unknown>;
  /** Carries out a standard item in the page. */
  runRole: (role: PageRole) => void;
  /** Says a failure to the user. */
  fail: (error: unknown) => void;
  publish: (model: MenuModel | null) => void;
}

/**
 * Reads the installed menu and sends the page's choices back to the back
 * end, which answers with the item's event to every page, exactly as for
 * the native menu bar. Only the newest read counts.
 */
export class AppMenuController {
  private reads = 0;

  constructor(private readonly deps: AppMenuDeps) {}

  async refresh(): Promise<void> {
    const mine = ++this.reads;
    let model: MenuModel | null = null;
    try {
      model = parseMenuModel(await this.deps.invoke('app_menu_model'));
    } catch (e) {
      if (mine === this.reads) this.deps.fail(e);
      return;
    }
    if (mine === this.reads && model) this.deps.publish(model);
  }

  async choose(entry: PageMenuEntry): Promise<void> {
    if (entry.kind === 'own') {
      try {
        await this.deps.invoke('app_menu_activate', { id: entry.id });
      } catch (e) {
        this.deps.fail(e);
      }
    } else if (entry.kind === 'standard') {
      this.deps.runRole(entry.role);
    }
  }
}
