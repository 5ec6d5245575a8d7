// The now-playing panel's two look-ups: the shown track's lyrics (one cached
// answer, so that going back to the track shows it again without asking) and
// the identification of the shown track by its sound (only the newest answer
// counts). Both turn a failed request into a reason a listener can read.

import type { InvokeCommand } from '../runtime';
import { failureReasonKey, parseLrc, type LyricLine } from './lyrics';

export type LyricsResult =
  | { status: 'found'; synced: string | null; plain: string | null; source: string }
  | { status: 'notfound' }
  | { status: 'unavailable'; kind: string }
  | { status: 'offline' }
  | { status: 'error'; reason: string };

export type LyricsState = { status: 'loading' } | LyricsResult;

function errorText(e: unknown): string {
  return typeof e === 'string' ? e : e instanceof Error ? e.message : String(e);
}

function asLyrics(reply: unknown): LyricsResult {
  const r = (reply && typeof reply === 'object' ? reply : {}) as Record<string, unknown>;
  const text = (v: unknown) => (typeof v === 'string' ? v : null);
  switch (r.status) {
    case 'found':
      return { status: 'found', synced: text(r.synced), plain: text(r.plain), source: text(r.source) ?? '' };
    case 'notfound':
    case 'offline':
      return { status: r.status };
    case 'unavailable':
      return { status: 'unavailable', kind: text(r.kind) ?? '' };
    default:
      return { status: 'error', reason: 'msg.serializeFailed' };
  }
}

export interface LyricsDeps {
  invoke: InvokeCommand;
  /** The id of the track the panel shows now. */
  shownId(): number | null;
  show(trackId: number, state: LyricsState): void;
}

export class LyricsLoader {
  private cached: { id: number; result: LyricsResult } | null = null;
  private readonly running = new Set<number>();

  constructor(private readonly d: LyricsDeps) {}

  /** The panel now shows this track. */
  showTrack(trackId: number): void {
    if (this.cached?.id === trackId) {
      this.d.show(trackId, this.cached.result);
      return;
    }
    this.d.show(trackId, { status: 'loading' });
    if (this.running.has(trackId)) return;
    this.running.add(trackId);
    this.d.invoke('lyrics_get', { trackId }).then(
      (reply) => this.answer(trackId, asLyrics(reply)),
      (e) => this.answer(trackId, { status: 'error', reason: failureReasonKey(errorText(e)) }),
    );
  }

  private answer(trackId: number, result: LyricsResult): void {
    this.running.delete(trackId);
    if (this.d.shownId() !== trackId) return;
    this.cached = { id: trackId, result };
    this.d.show(trackId, result);
  }
}

/** What the lyrics tab shows: a message, the timed lines or the plain text. */
export type LyricsView =
  | { kind: 'message'; key: string; values?: Record<string, unknown> }
  | { kind: 'synced'; lines: LyricLine[] }
  | { kind: 'plain'; text: string };

export function lyricsView(state: LyricsState, translate: (key: string) => string): LyricsView {
  switch (state.status) {
    case 'loading':
      return { kind: 'message', key: 'np.panel.lyrics.loading' };
    case 'notfound':
      return { kind: 'message', key: 'np.panel.lyrics.notfound' };
    case 'unavailable':
      return { kind: 'message', key: state.kind === 'onlineLookupsDisabled' ? 'np.panel.lyrics.lookupsDisabled' : 'np.panel.lyrics.missingInfo' };
    case 'offline':
      return { kind: 'message', key: 'np.panel.lyrics.offline' };
    case 'error':
      return { kind: 'message', key: 'np.panel.lyrics.error', values: { reason: translate(state.reason) } };
    case 'found': {
      const lines = state.synced ? parseLrc(state.synced) : [];
      if (lines.length > 0) return { kind: 'synced', lines };
      if (state.plain && state.plain.trim()) return { kind: 'plain', text: state.plain };
      return { kind: 'message', key: 'np.panel.lyrics.empty' };
    }
  }
}

export type IdentifyResult =
  | {
      status: 'found';
      mbid: string;
      score: number | null;
      title: string | null;
      artist: string | null;
      album: string | null;
      year: number | null;
    }
  | { status: 'notfound' | 'disabled' | 'offline' }
  | { status: 'unavailable'; kind: string }
  | { status: 'error'; reason: string };

export function asIdentify(reply: unknown): IdentifyResult {
  const r = (reply && typeof reply === 'object' ? reply : {}) as Record<string, unknown>;
  const text = (v: unknown) => (typeof v === 'string' && v.trim() ? v : null);
  const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
  switch (r.status) {
    case 'found':
      return { status: 'found', mbid: text(r.mbid) ?? '', score: num(r.score), title: text(r.title), artist: text(r.artist), album: text(r.album), year: num(r.year) };
    case 'notfound':
    case 'disabled':
    case 'offline':
      return { status: r.status };
    case 'unavailable':
      return { status: 'unavailable', kind: text(r.kind) ?? '' };
    default:
      return { status: 'error', reason: 'msg.serializeFailed' };
  }
}

export interface IdentifyDeps {
  invoke: InvokeCommand;
  notify(text: string): void;
  translate(key: string, values?: Record<string, unknown>): string;
  show(trackId: number, result: IdentifyResult): void;
  busyChanged(busy: boolean): void;
  /** The fingerprint-upload setting as the back end now holds it. */
  uploadLearnt(on: boolean): void;
}

/** "Identify / complete metadata" on the Info tab: only the newest request's answer counts. */
export class Identifier {
  private generation = 0;

  constructor(private readonly d: IdentifyDeps) {}

  async identify(trackId: number): Promise<void> {
    const mine = ++this.generation;
    this.d.busyChanged(true);
    let result: IdentifyResult;
    try {
      result = asIdentify(await this.d.invoke('metadata_lookup', { trackId }));
    } catch (e) {
      result = { status: 'error', reason: failureReasonKey(errorText(e)) };
    }
    if (mine !== this.generation) return;
    this.d.show(trackId, result);
    this.d.busyChanged(false);
  }

  /** "Turn on online identification": switches the fingerprint upload on, then identifies again. */
  async enableAndIdentify(trackId: number): Promise<void> {
    try {
      await this.d.invoke('metadata_set_upload_pref', { enabled: true });
    } catch (e) {
      this.d.notify(this.d.translate('err.identifyToggle', { error: errorText(e) }));
      return;
    }
    this.d.uploadLearnt(true);
    await this.identify(trackId);
  }

  /** The shown track changed: an answer still on its way is for another track. */
  reset(): void {
    this.generation += 1;
    this.d.busyChanged(false);
  }
}

/** The Info tab's identification lines, and whether to offer turning identification on. */
export function identifyLines(r: IdentifyResult, translate: (key: string, values?: Record<string, unknown>) => string): { lines: string[]; offerEnable: boolean } {
  switch (r.status) {
    case 'found': {
      let head = translate('np.panel.identify.found', { title: r.title ?? '?', artist: r.artist ?? '?' });
      if (r.album) head += ` · ${r.album}`;
      if (r.year !== null) head += ` · ${r.year}`;
      const lines = [head];
      if (r.score !== null) lines.push(translate('np.panel.identify.confidence', { n: Math.round(r.score * 100) }));
      lines.push(translate('np.panel.identify.note'));
      return { lines, offerEnable: false };
    }
    case 'disabled':
      return { lines: [translate('np.panel.identify.disabled')], offerEnable: true };
    case 'notfound':
      return { lines: [translate('np.panel.identify.notfound')], offerEnable: false };
    case 'offline':
      return { lines: [translate('np.panel.identify.offline')], offerEnable: false };
    case 'unavailable':
      return {
        lines: [translate(r.kind === 'missingClientKey' ? 'np.panel.identify.missingClientKey' : 'np.panel.identify.fingerprint')],
        offerEnable: false,
      };
    case 'error':
      return { lines: [translate('np.panel.identify.error', { reason: translate(r.reason) })], offerEnable: false };
  }
}
