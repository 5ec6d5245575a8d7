// The stored integrity verdicts as the track rows show them: which rows get a
// badge, its text and tooltip, the popover's place on screen and the order of
// the findings inside it.

import type { IntegrityFindingWire, IntegrityReportWire, IntegrityRowWire } from '../contract';

export type IntegrityRow = IntegrityRowWire;
export type IntegrityReport = IntegrityReportWire;
export type IntegrityFinding = IntegrityFindingWire;
export type Translate = (key: string, values?: Record<string, unknown>) => string;

/** The rows by path; rows without a path are left out. */
export function rowsByPath(reply: unknown): Map<string, IntegrityRow> {
  const map = new Map<string, IntegrityRow>();
  if (!Array.isArray(reply)) return map;
  for (const r of reply as IntegrityRow[]) {
    if (r && typeof r.path === 'string' && r.path !== '') map.set(r.path, r);
  }
  return map;
}

export function verdictKey(verdict: string | null | undefined): string {
  switch (verdict) {
    case 'PASS':
      return 'integrity.verdictPass';
    case 'SUSPECT':
      return 'integrity.verdictSuspect';
    case 'FAIL':
      return 'integrity.verdictFail';
    default:
      return 'integrity.verdictUnsupported';
  }
}

/** A code's short label; the code itself when it has none. */
export function codeLabel(code: string, t: Translate): string {
  const key = `integrity.label.${code}`;
  const text = t(key);
  return text === key ? code : text;
}

/**
 * A finding's description, or none. A code whose findings mean different
 * things at different severities (an info-level "bit-depth" finding is the
 * all-clear, not a shortfall) has a text per severity; the code's own text
 * covers the rest.
 */
export function codeDescription(code: string, t: Translate, severity?: string): string | null {
  for (const key of [severity ? `integrity.descBySeverity.${severity}.${code}` : null, `integrity.desc.${code}`]) {
    if (!key) continue;
    const text = t(key);
    if (text !== key) return text;
  }
  return null;
}

export interface BadgeData {
  verdict: 'SUSPECT' | 'FAIL';
  tone: 'fail' | 'suspect';
  codes: string[];
  primary: string | null;
  extra: number;
}

/** Only suspect and failed files carry a badge. */
export function badgeData(row: IntegrityRow | null | undefined): BadgeData | null {
  if (!row || (row.verdict !== 'SUSPECT' && row.verdict !== 'FAIL')) return null;
  const codes = (Array.isArray(row.codes) ? row.codes : []).filter((c) => typeof c === 'string' && c !== '');
  return {
    verdict: row.verdict,
    tone: row.verdict === 'FAIL' ? 'fail' : 'suspect',
    codes,
    primary: codes[0] ?? null,
    extra: Math.max(0, codes.length - 1),
  };
}

export function badgeText(b: BadgeData, t: Translate): string {
  const head = b.primary ? codeLabel(b.primary, t) : t(verdictKey(b.verdict));
  return b.extra > 0 ? `${head} +${b.extra}` : head;
}

export function badgeTitle(b: BadgeData, t: Translate): string {
  const verdict = t(verdictKey(b.verdict));
  return b.codes.length === 0 ? verdict : `${verdict} — ${b.codes.map((c) => codeLabel(c, t)).join(', ')}`;
}

export const POPOVER = { width: 320, height: 260, gap: 6, margin: 8 } as const;

/** Below the badge, or above it when the window's bottom is too close; always 8 px inside. */
export function popoverPosition(
  badge: { left: number; top: number; bottom: number },
  viewport: { width: number; height: number },
): { left: number; top: number } {
  const { width, height, gap, margin } = POPOVER;
  const left = Math.max(margin, Math.min(badge.left, viewport.width - width - margin));
  let top = badge.bottom + gap;
  if (top + height > viewport.height) top = Math.max(margin, badge.top - gap - height);
  return { left, top };
}

/**
 * The popover's tallest size at that place: down to the window's bottom when
 * it opens below the badge, up to the badge when it opens above; a long report
 * scrolls inside it.
 */
export function popoverMaxHeight(
  badge: { top: number },
  at: { top: number },
  viewport: { height: number },
): number {
  const { gap, margin } = POPOVER;
  const room = at.top > badge.top ? viewport.height - at.top - margin : badge.top - gap - at.top;
  return Math.max(120, Math.min(420, room));
}

const SEVERITY: Record<string, number> = { fail: 0, warn: 1, info: 2 };

/** Fail before warn before info, others last; equal severities keep their order. */
export function sortFindings(findings: readonly IntegrityFinding[] | null | undefined): IntegrityFinding[] {
  const list = Array.isArray(findings) ? findings : [];
  return list
    .map((f, i) => ({ f, i, rank: SEVERITY[f.severity] ?? 3 }))
    .sort((a, b) => a.rank - b.rank || a.i - b.i)
    .map((x) => x.f);
}
