// The album cover editor's actions: the user's own image, a built-in
// picture, or neither. Only PNG and JPEG files are sent; anything else is
// refused here, before the back end reads a byte of it.

import type { Values } from '../i18n/core';

export interface AlbumCoverEditorState {
  saving: boolean;
  error: string | null;
  builtInRowOpen: boolean;
}

export interface AlbumCoverDeps {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  /** The open-file dialog for images: a path, several, or null when cancelled. */
  pickImage(): Promise<string | string[] | null>;
  /** Forgets the album's cached pictures and reloads the cover flags, so every cover redraws. */
  refresh(albumId: number): Promise<void>;
  translate(key: string, values?: Values): string;
}

export const BUILTIN_VARIANTS = [1, 2, 3, 4, 5] as const;

export function isAcceptedImage(path: string): boolean {
  return /\.(png|jpe?g)$/i.test(path);
}

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export class AlbumCoverEditor {
  constructor(
    readonly s: AlbumCoverEditorState,
    private readonly d: AlbumCoverDeps,
  ) {}

  async changeCover(albumId: number): Promise<void> {
    const s = this.s;
    if (s.saving) return;
    s.error = null;
    let picked: string | string[] | null;
    try {
      picked = await this.d.pickImage();
    } catch (e) {
      s.error = errorText(e);
      return;
    }
    if (typeof picked !== 'string' || !picked) return;
    if (!isAcceptedImage(picked)) {
      s.error = this.d.translate('album.coverFormatOnly');
      return;
    }
    await this.run(async () => {
      await this.d.invoke('user_cover_set', { entityType: 'album', entityId: albumId, path: picked });
      await this.d.refresh(albumId);
    });
  }

  toggleBuiltInRow(): void {
    this.s.builtInRowOpen = !this.s.builtInRowOpen;
  }

  async pickBuiltin(albumId: number, variant: number): Promise<void> {
    const s = this.s;
    if (s.saving) return;
    s.error = null;
    await this.run(async () => {
      await this.d.invoke('user_cover_builtin_set', { entityType: 'album', entityId: albumId, variant });
      s.builtInRowOpen = false;
      await this.d.refresh(albumId);
    });
  }

  /** Clears both the image and the built-in pick; each failure is reported. */
  async removeCustom(albumId: number): Promise<void> {
    const s = this.s;
    if (s.saving) return;
    s.error = null;
    s.saving = true;
    const args = { entityType: 'album', entityId: albumId };
    const results = await Promise.allSettled([this.d.invoke('user_cover_clear', args), this.d.invoke('user_cover_builtin_clear', args)]);
    try {
      await this.d.refresh(albumId);
    } finally {
      const failed = results.flatMap((r) => (r.status === 'rejected' ? [errorText(r.reason)] : []));
      if (failed.length) s.error = failed.join('; ');
      s.saving = false;
    }
  }

  private async run(step: () => Promise<void>): Promise<void> {
    const s = this.s;
    s.saving = true;
    try {
      await step();
    } catch (e) {
      s.error = errorText(e);
    } finally {
      s.saving = false;
    }
  }
}
