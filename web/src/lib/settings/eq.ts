// The headphone-curve catalogs as the page sees them: reply shapes, derived
// status and notices, the token search over both catalogs, profile ids and
// the equaliser parameters built from a profile. Pure functions only.

import { matchBackendText } from '../i18n/backendTexts';

export type Translate = (key: string, values?: Record<string, unknown>) => string;

export interface CatalogFailure {
  kind: string;
  status?: number | null;
  detail?: string | null;
}

export interface OpraEntry {
  id: string;
  name: string;
  source: string;
  details: string;
  form: string;
  vendor: string;
  isTrelvin: boolean;
}

export interface AutoeqEntry {
  id: string;
  name: string;
  source: string;
  form: string;
  rig: string | null;
}

export interface OpraCatalog {
  count: number;
  fetchedAtUnixSecs: number;
  entries: OpraEntry[];
}

export interface AutoeqCatalog {
  count: number;
  generatedFrom: string;
  entries: AutoeqEntry[];
}

export interface CatalogReply<C> {
  kind: string;
  catalog: C | null;
  failure: CatalogFailure | null;
}

/** [type, frequency, gain, q]; a number the back end could not express arrives as null. */
export type Filter = [string, number | null, number | null, number | null];

export interface EqProfile {
  id: string;
  name: string;
  source: string;
  form: string;
  preampDb: number | null;
  filters: Filter[];
}

export type CatalogStatus = 'unknown' | 'notDownloaded' | 'downloading' | 'ready' | 'failed';

export const SEARCH_LIMIT = 60;

/** The measurer whose curves carry a support link, and the donation service's name. */
export const FLAGGED_MEASURER = 'trelvin';
export const DONATION_SERVICE = 'Ko-fi';

const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/** A command that failed becomes a "failed" reply that carries the error text. */
export function failedReply<C>(error: unknown): CatalogReply<C> {
  return { kind: 'failed', catalog: null, failure: { kind: 'other', status: null, detail: String(error) } };
}

function failureFrom(v: unknown): CatalogFailure | null {
  if (!v || typeof v !== 'object') return null;
  const f = v as Record<string, unknown>;
  return {
    kind: str(f.kind),
    status: typeof f.status === 'number' ? f.status : null,
    detail: typeof f.detail === 'string' ? f.detail : null,
  };
}

export function opraReplyFrom(v: unknown): CatalogReply<OpraCatalog> {
  const r = (v && typeof v === 'object' ? v : {}) as Record<string, unknown>;
  const c = r.catalog && typeof r.catalog === 'object' ? (r.catalog as Record<string, unknown>) : null;
  const entries = c && Array.isArray(c.entries) ? c.entries : [];
  return {
    kind: str(r.kind),
    failure: failureFrom(r.failure),
    catalog: c
      ? {
          count: num(c.count),
          fetchedAtUnixSecs: num(c.fetchedAtUnixSecs),
          entries: entries
            .filter((e): e is Record<string, unknown> => !!e && typeof e === 'object' && typeof e.id === 'string')
            .map((e) => ({
              id: e.id as string,
              name: str(e.name),
              source: str(e.source),
              details: str(e.details),
              form: str(e.form),
              vendor: str(e.vendor),
              isTrelvin: e.isTrelvin === true,
            })),
        }
      : null,
  };
}

export function autoeqReplyFrom(v: unknown): CatalogReply<AutoeqCatalog> {
  const r = (v && typeof v === 'object' ? v : {}) as Record<string, unknown>;
  const c = r.catalog && typeof r.catalog === 'object' ? (r.catalog as Record<string, unknown>) : null;
  const entries = c && Array.isArray(c.entries) ? c.entries : [];
  return {
    kind: str(r.kind),
    failure: failureFrom(r.failure),
    catalog: c
      ? {
          count: num(c.count),
          generatedFrom: str(c.generatedFrom),
          entries: entries
            .filter((e): e is Record<string, unknown> => !!e && typeof e === 'object' && typeof e.id === 'string')
            .map((e) => ({
              id: e.id as string,
              name: str(e.name),
              source: str(e.source),
              form: str(e.form),
              rig: typeof e.rig === 'string' && e.rig.length ? e.rig : null,
            })),
        }
      : null,
  };
}

export function profileFrom(v: unknown): EqProfile | null {
  if (!v || typeof v !== 'object') return null;
  const p = v as Record<string, unknown>;
  if (typeof p.id !== 'string') return null;
  const nOrNull = (x: unknown) => (typeof x === 'number' && Number.isFinite(x) ? x : null);
  const filters: Filter[] = (Array.isArray(p.filters) ? p.filters : [])
    .filter((f): f is unknown[] => Array.isArray(f) && f.length >= 4)
    .map((f) => [str(f[0]), nOrNull(f[1]), nOrNull(f[2]), nOrNull(f[3])]);
  return { id: p.id, name: str(p.name), source: str(p.source), form: str(p.form), preampDb: nOrNull(p.preampDb), filters };
}

export function catalogStatus(downloading: boolean, reply: CatalogReply<unknown> | null): CatalogStatus {
  if (downloading) return 'downloading';
  if (!reply) return 'unknown';
  if (reply.kind === 'ready' || reply.kind === 'notDownloaded') return reply.kind;
  return 'failed';
}

export function failureReason(failure: CatalogFailure | null | undefined, t: Translate): string {
  if (!failure) return t('eqCopy.reasonUnknown');
  switch (failure.kind) {
    case 'offline':
      return t('eqCopy.reasonOffline');
    case 'httpStatus':
      return typeof failure.status === 'number'
        ? t('eqCopy.reasonHttp', { status: failure.status })
        : t('eqCopy.reasonHttpNoCode');
    case 'corrupt':
      return t('eqCopy.reasonCorrupt');
    default: {
      if (!failure.detail) return t('eqCopy.reasonUnknown');
      // The back end's own wording of a failure is shown as the failure itself.
      const known = matchBackendText(failure.detail);
      return known ? t(known.key, known.values) : t('eqCopy.reasonUnknownDetail', { detail: failure.detail });
    }
  }
}

/** The AutoEq line for a status that is not "ready", and whether it offers the download button. */
export function autoeqNotice(
  status: CatalogStatus,
  reply: CatalogReply<unknown> | null,
  t: Translate,
): { text: string; action: boolean } | null {
  switch (status) {
    case 'unknown':
      return { text: t('eqCopy.checking'), action: false };
    case 'notDownloaded':
      return { text: t('eqCopy.notDownloaded'), action: true };
    case 'downloading':
      return { text: t('eqCopy.downloading'), action: false };
    case 'ready':
      return null;
    case 'failed':
      return { text: t('eqCopy.downloadFailed', { reason: failureReason(reply?.failure, t) }), action: true };
  }
}

/** The OPRA line for a status that is not "ready", and its button (none while downloading). */
export function opraNotice(
  status: CatalogStatus,
  reply: CatalogReply<unknown> | null,
  t: Translate,
): { text: string; button: string | null } | null {
  if (status === 'ready') return null;
  if (status === 'downloading') return { text: t('autoeq.downloading'), button: null };
  const text = reply?.failure
    ? t('autoeq.downloadFailed', { reason: failureReason(reply.failure, t) })
    : t('autoeq.opraNotDownloaded');
  return { text, button: status === 'failed' ? t('autoeq.retryOpra') : t('autoeq.downloadOpra') };
}

export function isOpraId(id: string): boolean {
  return id.includes('::');
}

/** An AutoEq id: source/form/name, where the name may hold further slashes. */
export function autoeqIdParts(id: string): { source: string; form: string; name: string } {
  const first = id.indexOf('/');
  if (first < 0) return { source: '', form: '', name: id };
  const second = id.indexOf('/', first + 1);
  if (second < 0) return { source: id.slice(0, first), form: '', name: id.slice(first + 1) };
  return { source: id.slice(0, first), form: id.slice(first + 1, second), name: id.slice(second + 1) };
}

export function profileLabel(id: string, opra: OpraCatalog | null): string {
  if (isOpraId(id)) {
    const e = opra?.entries.find((x) => x.id === id);
    if (e) return (e.vendor ? `${e.vendor} ${e.name}` : e.name).trim();
    return id.slice(id.lastIndexOf('::') + 2);
  }
  return autoeqIdParts(id).name || id;
}

/** The source (measurer) of a profile id, from the OPRA catalog or the AutoEq id. */
export function profileSource(id: string, opra: OpraCatalog | null): string {
  if (isOpraId(id)) return opra?.entries.find((x) => x.id === id)?.source ?? '';
  return autoeqIdParts(id).source;
}

export function formLabel(form: string): string {
  switch (form) {
    case 'over-ear':
    case 'over':
      return 'Over-ear';
    case 'in-ear':
    case 'in_ear':
      return 'In-ear';
    case 'earbud':
      return 'Earbud';
    case 'on_ear':
      return 'On-ear';
    default:
      return form;
  }
}

export interface SearchResult {
  id: string;
  name: string;
  kind: 'opra' | 'autoeq';
  trelvin: boolean;
  meta: string;
}

export interface SearchOutcome {
  results: SearchResult[];
  total: number;
  capped: boolean;
}

export function queryTokens(query: string): string[] {
  return query
    .toLowerCase()
    .split(/\s+/)
    .filter((s) => s.length > 0);
}

const matchesAll = (hay: string, tokens: string[]) => tokens.every((tok) => hay.includes(tok));

/** OPRA results first, then AutoEq, each sorted and cut to the limit; the two together cut again. */
export function searchCatalogs(
  query: string,
  opra: OpraCatalog | null,
  autoeq: AutoeqCatalog | null,
  compare: (a: string, b: string) => number = (a, b) => a.localeCompare(b),
): SearchOutcome {
  const tokens = queryTokens(query);
  if (tokens.length === 0 || (!opra && !autoeq)) return { results: [], total: 0, capped: false };
  const opraHits = (opra?.entries ?? [])
    .filter((e) => matchesAll([e.name, e.source, e.details, e.vendor].join(' ').toLowerCase(), tokens))
    .sort((a, b) => compare(a.name, b.name) || compare(a.source, b.source) || compare(a.vendor, b.vendor));
  const autoHits = (autoeq?.entries ?? [])
    .filter((e) => matchesAll([e.name, e.source, e.rig ?? ''].join(' ').toLowerCase(), tokens))
    .sort((a, b) => compare(a.name, b.name) || compare(a.source, b.source) || compare(a.form, b.form));
  const shown: SearchResult[] = [
    ...opraHits.slice(0, SEARCH_LIMIT).map((e) => ({
      id: e.id,
      name: e.name,
      kind: 'opra' as const,
      trelvin: e.isTrelvin,
      meta: [e.source, ...(e.details ? [e.details] : []), formLabel(e.form)].join(' · '),
    })),
    ...autoHits.slice(0, SEARCH_LIMIT).map((e) => ({
      id: e.id,
      name: e.name,
      kind: 'autoeq' as const,
      trelvin: false,
      meta: [e.source, formLabel(e.form), ...(e.rig ? [e.rig] : [])].join(' · '),
    })),
  ].slice(0, SEARCH_LIMIT);
  const total = opraHits.length + autoHits.length;
  return { results: shown, total, capped: total > shown.length };
}

/** The equaliser parameters of a profile as the engine reads them. */
export function eqParamsJson(p: EqProfile): string {
  return JSON.stringify({ preamp_db: p.preampDb ?? 0, filters: p.filters.map((f) => [f[0], f[1], f[2], f[3]]) });
}

function signed1(v: number | null): string {
  const n = v ?? 0;
  return `${n > 0 ? '+' : ''}${n.toFixed(1)}`;
}

export function preampText(p: EqProfile): string {
  return `Preamp ${signed1(p.preampDb)} dB`;
}

export function filterText(f: Filter): string {
  return `${f[0]} ${f[1] ?? '–'} Hz ${signed1(f[2])} dB Q ${f[3] ?? '–'}`;
}

/** Year-month-day of a Unix time in UTC. */
export function utcDate(unixSecs: number): string {
  return new Date(unixSecs * 1000).toISOString().slice(0, 10);
}
