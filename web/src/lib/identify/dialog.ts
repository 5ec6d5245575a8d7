// The "AI Match" dialog: looks one track up by its sound, or by a text search
// when no client key is set, compares the match with the track and applies
// the chosen fields to the library (never to the file). Every request takes
// the dialog's generation; closing or starting anew drops older answers.

import { Generation } from '../library/generation';
import { fileName, type TrackRow } from '../library/types';
import { failureReasonKey } from '../nowplaying/lyrics';
import { asIdentify, type IdentifyResult } from '../nowplaying/panelLookups';

export type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
export type Translate = (key: string, values?: Record<string, unknown>) => string;

/** Where the identification service hands out application keys. */
export const ACOUSTID_SIGNUP_URL = 'https://acoustid.org/new-application';

export interface SearchHit {
  mbid: string;
  title: string | null;
  artist: string | null;
  album: string | null;
  year: number | null;
  score: number | null;
}

export type Field = 'title' | 'artist' | 'album';

export interface IdentifyState {
  track: TrackRow | null;
  rawAlbum: string | null;
  result: IdentifyResult | null;
  busy: boolean;
  choices: Record<Field, boolean>;
  applying: boolean;
  saving: boolean;
  hits: SearchHit[] | null;
  searching: boolean;
  searchError: string | null;
}

export function emptyIdentifyState(): IdentifyState {
  return {
    track: null,
    rawAlbum: null,
    result: null,
    busy: false,
    choices: { title: true, artist: true, album: true },
    applying: false,
    saving: false,
    hits: null,
    searching: false,
    searchError: null,
  };
}

export interface IdentifyDeps {
  invoke: Invoke;
  translate: Translate;
  notify(text: string): void;
  /** The online-lookups setting as the page holds it. */
  onlineLookups(): boolean;
  /** Turns the fingerprint upload on through the settings' setter; false when that failed. */
  enableUpload(): Promise<boolean>;
  /** The track changed in the library: every copy of it is updated. */
  applied(trackId: number, patch: Partial<TrackRow>): void;
  refreshLibrary(): unknown;
  closeTrackMenu(): void;
  copyText(text: string): Promise<void>;
}

function errorText(e: unknown): string {
  return typeof e === 'string' ? e : e instanceof Error ? e.message : String(e);
}

function text(v: unknown): string | null {
  return typeof v === 'string' && v.trim() !== '' ? v : null;
}

function asHits(reply: unknown): SearchHit[] {
  if (!Array.isArray(reply)) return [];
  return reply
    .filter((h) => h && typeof h === 'object')
    .map((h: Record<string, unknown>) => ({
      mbid: typeof h.mbid === 'string' ? h.mbid : '',
      title: text(h.title),
      artist: text(h.artist),
      album: text(h.album),
      year: typeof h.year === 'number' && Number.isFinite(h.year) ? h.year : null,
      score: typeof h.score === 'number' && Number.isFinite(h.score) ? h.score : null,
    }));
}

/** The file name without its last extension. */
export function searchTitle(track: Pick<TrackRow, 'title' | 'path'>): string {
  if (track.title && track.title.trim()) return track.title;
  const name = fileName(track.path);
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

export class IdentifyDialog {
  private readonly gen = new Generation();
  /** Counts openings and closings: the raw album title belongs to one opening. */
  private readonly opening = new Generation();

  constructor(
    private readonly s: IdentifyState,
    private readonly d: IdentifyDeps,
  ) {}

  /** "AI Match…" from the track menu. */
  open(track: TrackRow): Promise<void> {
    this.gen.next();
    this.opening.next();
    const s = this.s;
    s.track = track;
    s.result = null;
    s.choices = { title: true, artist: true, album: true };
    s.applying = false;
    s.saving = false;
    s.rawAlbum = null;
    this.syncSearch();
    this.d.closeTrackMenu();
    const lookup = this.lookup();
    const album = this.loadRawAlbum(track);
    return Promise.all([lookup, album]).then(() => {});
  }

  private async loadRawAlbum(track: TrackRow): Promise<void> {
    if (track.albumId === null || track.albumId === undefined) return;
    const mine = this.opening.current();
    let title: string | null = null;
    try {
      const info = (await this.d.invoke('album_search_info', { albumId: track.albumId })) as { title?: unknown } | null;
      title = info && typeof info.title === 'string' ? info.title : null;
    } catch {
      title = null;
    }
    if (this.opening.isCurrent(mine)) this.s.rawAlbum = title;
  }

  /** Identifies the dialog's track by its sound. */
  async lookup(): Promise<void> {
    const s = this.s;
    const track = s.track;
    if (!track) return;
    const mine = this.gen.next();
    s.busy = true;
    let result: IdentifyResult;
    try {
      result = asIdentify(await this.d.invoke('metadata_lookup', { trackId: track.id }));
    } catch (e) {
      result = { status: 'error', reason: failureReasonKey(errorText(e)) };
    }
    if (!this.gen.isCurrent(mine)) return;
    s.result = result;
    s.choices = { title: true, artist: true, album: true };
    s.busy = false;
    this.syncSearch();
  }

  /** "Turn on online identification": the setting on, then the lookup again. */
  async enableIdentification(): Promise<void> {
    const track = this.s.track;
    if (!track || !(await this.d.enableUpload())) return;
    if (this.s.track === track) await this.lookup();
  }

  /** The key prompt's Save: the trimmed key stored, then the lookup again. */
  async saveKey(raw: string): Promise<void> {
    const key = raw.trim();
    const s = this.s;
    if (!key || !s.track || s.saving) return;
    const track = s.track;
    s.saving = true;
    try {
      await this.d.invoke('metadata_set_client_key', { key });
    } catch (e) {
      this.d.notify(this.d.translate('st.acoustidKeySaveFailed', { error: errorText(e) }));
      return;
    } finally {
      s.saving = false;
    }
    if (s.track === track) await this.lookup();
  }

  async copySignupUrl(): Promise<void> {
    try {
      await this.d.copyText(ACOUSTID_SIGNUP_URL);
      this.d.notify(this.d.translate('st.signupUrlCopied'));
    } catch (e) {
      this.d.notify(this.d.translate('err.copy', { error: errorText(e) }));
    }
  }

  private needsSearch(): boolean {
    const r = this.s.result;
    return !!this.s.track && r?.status === 'unavailable' && r.kind === 'missingClientKey';
  }

  /** The text search runs while the lookup says no key is set; otherwise its results are cleared. */
  private syncSearch(): void {
    if (this.needsSearch()) {
      void this.runSearch();
      return;
    }
    this.s.hits = null;
    this.s.searching = false;
    this.s.searchError = null;
  }

  async runSearch(): Promise<void> {
    const s = this.s;
    const track = s.track;
    if (!track) return;
    const mine = this.gen.current();
    s.searching = true;
    s.searchError = null;
    if (!this.d.onlineLookups()) {
      s.searching = false;
      s.hits = null;
      s.searchError = this.d.translate('library.lookupsOff');
      return;
    }
    try {
      const reply = await this.d.invoke('metadata_search', { title: searchTitle(track), artist: text(track.artist) });
      if (!this.gen.isCurrent(mine)) return;
      s.hits = asHits(reply);
    } catch (e) {
      if (!this.gen.isCurrent(mine)) return;
      s.hits = null;
      s.searchError = this.d.translate('ai.searchFailed', { error: errorText(e) });
    } finally {
      if (this.gen.isCurrent(mine)) s.searching = false;
    }
  }

  /** A search hit becomes the match to compare and apply. */
  chooseHit(hit: SearchHit): void {
    this.s.result = {
      status: 'found',
      mbid: hit.mbid,
      score: hit.score === null ? 0 : hit.score / 100,
      title: hit.title,
      artist: hit.artist,
      album: hit.album,
      year: hit.year,
    };
    this.s.choices = { title: true, artist: true, album: true };
    this.syncSearch();
  }

  /** What the album's suggestion is compared with: the raw album title when known. */
  currentAlbum(): string | null {
    return this.s.rawAlbum ?? this.s.track?.albumTitle ?? null;
  }

  /** Whether the suggestion for a field is not empty and differs from the current value. */
  changed(field: Field): boolean {
    const r = this.s.result;
    const track = this.s.track;
    if (!track || r?.status !== 'found') return false;
    const suggested = field === 'title' ? r.title : field === 'artist' ? r.artist : r.album;
    const current = field === 'title' ? track.title : field === 'artist' ? track.artist : this.currentAlbum();
    return !!suggested && suggested !== (current ?? '');
  }

  /** The arguments Apply would send besides the track id. */
  changes(): { title?: string; artist?: string; albumTitle?: string } {
    const r = this.s.result;
    const out: { title?: string; artist?: string; albumTitle?: string } = {};
    if (r?.status !== 'found') return out;
    const c = this.s.choices;
    if (c.title && this.changed('title')) out.title = r.title!;
    if (c.artist && this.changed('artist')) out.artist = r.artist!;
    if (c.album && this.changed('album')) out.albumTitle = r.album!;
    return out;
  }

  async apply(): Promise<void> {
    const s = this.s;
    const track = s.track;
    if (!track || s.result?.status !== 'found' || s.applying) return;
    const fields = this.changes();
    if (Object.keys(fields).length === 0) {
      this.close();
      return;
    }
    const mine = this.gen.current();
    s.applying = true;
    let albumId: unknown;
    try {
      albumId = await this.d.invoke('track_apply_metadata', { trackId: track.id, ...fields });
    } catch (e) {
      if (this.gen.isCurrent(mine)) s.applying = false;
      this.d.notify(this.d.translate('st.aiMatchApplyFailed', { error: errorText(e) }));
      return;
    }
    const patch: Partial<TrackRow> = { albumId: typeof albumId === 'number' ? albumId : null };
    if (fields.title !== undefined) patch.title = fields.title;
    if (fields.artist !== undefined) patch.artist = fields.artist;
    if (fields.albumTitle !== undefined) patch.albumTitle = fields.albumTitle;
    this.d.applied(track.id, patch);
    void this.d.refreshLibrary();
    this.d.notify(this.d.translate('st.aiMatchApplied'));
    if (this.gen.isCurrent(mine)) this.close();
  }

  /** Close button, Cancel or the dark area around the panel; ignored while applying. */
  requestClose(): void {
    if (!this.s.applying) this.close();
  }

  close(): void {
    this.gen.next();
    this.opening.next();
    const s = this.s;
    s.track = null;
    s.result = null;
    s.applying = false;
    s.busy = false;
    s.saving = false;
    s.rawAlbum = null;
    s.hits = null;
    s.searching = false;
    s.searchError = null;
  }
}
