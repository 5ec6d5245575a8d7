// Album thumbnails of the track rows: a bounded cache (least recently used
// out first) whose pending requests are shared by every row of the album and
// never evicted; a failed request is forgotten so that it can be tried again.

export type ThumbFetch = (albumId: number) => Promise<string | null>;

export const THUMB_CACHE_SIZE = 400;

export class ThumbnailCache {
  private readonly done = new Map<number, string | null>();
  private readonly pending = new Map<number, Promise<string | null>>();
  private epoch = 0;

  constructor(
    private readonly fetch: ThumbFetch,
    private readonly limit = THUMB_CACHE_SIZE,
  ) {}

  get size(): number {
    return this.done.size;
  }

  peek(albumId: number): string | null | undefined {
    return this.done.get(albumId);
  }

  get(albumId: number): Promise<string | null> {
    if (this.done.has(albumId)) {
      const v = this.done.get(albumId)!;
      // refresh its place in the order
      this.done.delete(albumId);
      this.done.set(albumId, v);
      return Promise.resolve(v);
    }
    const waiting = this.pending.get(albumId);
    if (waiting) return waiting;
    const epoch = this.epoch;
    const p = this.fetch(albumId).then(
      (url) => {
        if (this.pending.get(albumId) === p) this.pending.delete(albumId);
        if (epoch === this.epoch) this.store(albumId, url);
        return url;
      },
      () => {
        if (this.pending.get(albumId) === p) this.pending.delete(albumId);
        return null;
      },
    );
    this.pending.set(albumId, p);
    return p;
  }

  /** Forgets one album (after its cover changed). */
  forget(albumId: number): void {
    this.done.delete(albumId);
    this.pending.delete(albumId);
  }

  /** Forgets everything; answers of requests already sent are not stored. */
  clear(): void {
    this.epoch += 1;
    this.done.clear();
    this.pending.clear();
  }

  private store(albumId: number, url: string | null): void {
    this.done.delete(albumId);
    this.done.set(albumId, url);
    while (this.done.size > this.limit) {
      const oldest = this.done.keys().next().value as number;
      this.done.delete(oldest);
    }
  }
}

/**
 * Shrinks a data URL to a 96 px square (centre crop) when its image is larger
 * than 192 px on its longer side and the result is shorter; otherwise, and on
 * any decode failure, the source is kept.
 */
export async function downscaleArtwork(src: string): Promise<string> {
  if (typeof document === 'undefined' || !src.startsWith('data:image/')) return src;
  try {
    const img = new Image();
    img.decoding = 'async';
    img.src = src;
    await img.decode();
    const w = img.naturalWidth;
    const h = img.naturalHeight;
    if (Math.max(w, h) <= 192) return src;
    const side = Math.min(w, h);
    const canvas = document.createElement('canvas');
    canvas.width = 96;
    canvas.height = 96;
    const ctx = canvas.getContext('2d');
    if (!ctx) return src;
    ctx.imageSmoothingEnabled = true;
    ctx.imageSmoothingQuality = 'high';
    ctx.drawImage(img, (w - side) / 2, (h - side) / 2, side, side, 0, 0, 96, 96);
    const png = src.startsWith('data:image/png');
    const out = png ? canvas.toDataURL('image/png') : canvas.toDataURL('image/jpeg', 0.86);
    return out.length < src.length ? out : src;
  } catch {
    return src;
  }
}
