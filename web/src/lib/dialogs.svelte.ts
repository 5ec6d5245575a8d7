// In-page dialogs. A browser page cannot show the system's file pickers with
// real paths, so the page asks for a path as text (typed or pasted) and
// leaves checking it to the back end; message, confirmation and prompt boxes
// are drawn the same way so that they follow the theme and the language.

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface PathDialogRequest {
  kind: 'path';
  mode: 'open' | 'save';
  directory: boolean;
  multiple: boolean;
  filters: DialogFilter[];
  defaultPath: string;
  resolve: (value: string | string[] | null) => void;
}

export interface MessageDialogRequest {
  kind: 'message';
  title: string;
  message: string;
  level: 'info' | 'warning' | 'error';
  withCancel: boolean;
  resolve: (ok: boolean) => void;
}

export interface PromptDialogRequest {
  kind: 'prompt';
  message: string;
  defaultValue: string;
  resolve: (value: string | null) => void;
}

export type DialogRequest = PathDialogRequest | MessageDialogRequest | PromptDialogRequest;

/** Requests in arrival order; the first one is on screen. */
export const dialogQueue: DialogRequest[] = $state([]);

export function enqueueDialog(request: DialogRequest): void {
  dialogQueue.push(request);
}

/** Removes the shown dialog; its promise has been settled by the caller. */
export function finishDialog(request: DialogRequest): void {
  const i = dialogQueue.indexOf(request);
  if (i >= 0) dialogQueue.splice(i, 1);
}

/**
 * The folder browser's reason for an unlistable path, in the interface's
 * language where the back end's text is one of its two plain answers.
 */
export function folderListError(text: string, tr: (key: string, values: Record<string, string>) => string): string {
  const m = /^(no such folder|not a folder): (.*)$/s.exec(text);
  if (!m) return text;
  return tr(m[1] === 'no such folder' ? 'ui.dialog.noSuchFolder' : 'ui.dialog.notAFolder', { path: m[2] });
}

/**
 * Turns what the user typed into the dialog's answer: trimmed, blank lines
 * dropped, one path per line when several may be chosen.
 */
export function parsePathInput(text: string, multiple: boolean): string | string[] | null {
  if (multiple) {
    const paths = text
      .split(/\r?\n/)
      .map((l) => l.trim())
      .filter((l) => l.length > 0);
    return paths.length ? paths : null;
  }
  const path = text.trim();
  return path.length ? path : null;
}

/** A folder's sub-folders as the back end lists them ("folder_list"). */
export interface FolderListing {
  /** The folder, absolute, with "~" expanded. */
  path: string;
  parent: string | null;
  folders: string[];
}

/** Reads a "folder_list" reply; anything else is not a listing. */
export function folderListingFrom(v: unknown): FolderListing | null {
  if (!v || typeof v !== 'object') return null;
  const r = v as Record<string, unknown>;
  if (typeof r.path !== 'string' || !Array.isArray(r.folders)) return null;
  return {
    path: r.path,
    parent: typeof r.parent === 'string' ? r.parent : null,
    folders: r.folders.filter((f): f is string => typeof f === 'string'),
  };
}

/** The path of a sub-folder `name` of `folder`. */
export function childPath(folder: string, name: string): string {
  return folder.endsWith('/') ? folder + name : `${folder}/${name}`;
}
