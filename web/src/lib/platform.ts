// The platform services the page uses besides commands and events: dialogs,
// the current window, the application's name and version, the link opener,
// the file-serving address of local files and the window's file-drop events.
// In a browser the dialogs are drawn in the page and the window operations
// succeed without effect; in the application's own window they reach it.

import { enqueueDialog, type DialogFilter } from './dialogs.svelte';
import { PRODUCT_NAME, PRODUCT_VERSION } from './identity';
import { isOpenerAllowed, openerRefusal } from './opener';
import { hasNativeMenu, invokeCommand, listenEvent } from './runtime';
import type { Unlisten } from './bridge';
import type { WindowSizeWire } from './contract';

export { convertFileSrc } from './assetUrl';
export type { DialogFilter } from './dialogs.svelte';

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  filters?: DialogFilter[];
  defaultPath?: string;
}

export interface SaveDialogOptions {
  defaultPath?: string;
  filters?: DialogFilter[];
}

export interface MessageDialogOptions {
  title?: string;
  kind?: 'info' | 'warning' | 'error';
  buttons?: 'Ok' | 'OkCancel';
}

/** Resolves to the chosen path, a list when several may be chosen, or null when cancelled. */
export function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return new Promise((resolve) =>
    enqueueDialog({
      kind: 'path',
      mode: 'open',
      directory: !!options.directory,
      multiple: !!options.multiple,
      filters: options.filters ?? [],
      defaultPath: options.defaultPath ?? '',
      resolve,
    }),
  );
}

export function saveDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  return new Promise((resolve) =>
    enqueueDialog({
      kind: 'path',
      mode: 'save',
      directory: false,
      multiple: false,
      filters: options.filters ?? [],
      defaultPath: options.defaultPath ?? '',
      resolve: (v) => resolve(typeof v === 'string' ? v : null),
    }),
  );
}

/** Shows a message; with OK and Cancel buttons it resolves true only for OK. */
export function messageDialog(message: string, options: MessageDialogOptions = {}): Promise<boolean> {
  return new Promise((resolve) =>
    enqueueDialog({
      kind: 'message',
      title: options.title ?? '',
      message,
      level: options.kind ?? 'info',
      withCancel: options.buttons === 'OkCancel',
      resolve,
    }),
  );
}

export interface ConfirmOptions {
  title?: string;
  kind?: MessageDialogOptions['kind'];
}

/** The confirmation box: the message dialog with OK and Cancel; true only when OK was chosen. */
export function confirmDialog(message: string, options: ConfirmOptions = {}): Promise<boolean> {
  return messageDialog(message, { title: options.title, kind: options.kind, buttons: 'OkCancel' });
}

/** The page's prompt box: resolves to the edited text, or null when cancelled. */
export function promptDialog(message: string, defaultValue = ''): Promise<string | null> {
  return new Promise((resolve) => enqueueDialog({ kind: 'prompt', message, defaultValue, resolve }));
}

// ---------------------------------------------------------------------------
// The current window. Inside a browser tab these are accepted and do nothing:
// the mini player then keeps its compact layout inside the tab. Sizes read
// are physical pixels, sizes set are logical ones.

export type PhysicalSize = WindowSizeWire;

/** Whether the page runs in the application's own window, whose size and stacking it may change. */
export const hasOwnWindow: boolean = hasNativeMenu;

export const currentWindow = {
  async outerSize(): Promise<PhysicalSize> {
    if (hasOwnWindow) return invokeCommand('window_outer_size');
    const scale = window.devicePixelRatio || 1;
    return {
      width: Math.round((window.outerWidth || window.innerWidth) * scale),
      height: Math.round((window.outerHeight || window.innerHeight) * scale),
    };
  },
  async scaleFactor(): Promise<number> {
    if (hasOwnWindow) return invokeCommand<number>('window_scale_factor');
    return window.devicePixelRatio || 1;
  },
  async setSize(width: number, height: number): Promise<void> {
    if (hasOwnWindow) await invokeCommand('window_set_size', { width, height });
  },
  async setResizable(resizable: boolean): Promise<void> {
    if (hasOwnWindow) await invokeCommand('window_set_resizable', { resizable });
  },
  async setAlwaysOnTop(onTop: boolean): Promise<void> {
    if (hasOwnWindow) await invokeCommand('window_set_always_on_top', { alwaysOnTop: onTop });
  },
  async setFocus(): Promise<void> {
    window.focus();
  },
  async close(): Promise<void> {},
  async startDragging(): Promise<void> {},
};

// ---------------------------------------------------------------------------

export async function getAppName(): Promise<string> {
  return PRODUCT_NAME;
}

export async function getAppVersion(): Promise<string> {
  return PRODUCT_VERSION;
}

/** Opens a mail address or a page of the maker's site; anything else is refused. */
export async function openUrl(url: string): Promise<void> {
  if (!isOpenerAllowed(url)) throw openerRefusal(url);
  if (/^mailto:/i.test(url)) {
    const a = document.createElement('a');
    a.href = url;
    a.rel = 'noopener noreferrer';
    a.click();
    return;
  }
  const win = window.open(url, '_blank', 'noopener,noreferrer');
  if (win === null && !document.hasFocus()) throw `could not open ${url}`;
}

// ---------------------------------------------------------------------------
// File drop. Only a native window can report the paths of dropped files; it
// forwards them as the event below. A browser tab never receives it.

export const FILE_DROP_EVENT = 'kavro://file-drop';

export type FileDropEvent =
  | { type: 'enter' | 'over'; paths?: string[] }
  | { type: 'leave' }
  | { type: 'drop'; paths: string[] };

export function onFileDrop(handler: (event: FileDropEvent) => void): Promise<Unlisten> {
  return listenEvent<FileDropEvent>(FILE_DROP_EVENT, (p) => {
    if (p && typeof p === 'object' && typeof p.type === 'string') handler(p);
  });
}
