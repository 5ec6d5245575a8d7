// The rule of a smart playlist as the editor holds it: conditions on track
// fields, one level of groups, all/any matching, sort and limit. The checks
// mirror the back end's limits so a problem is shown, beside the input at
// fault, before anything is sent; the back end checks again.

import type { Values } from '../i18n/core';

export type FieldKind = 'text' | 'number' | 'bool' | 'date' | 'format';
export type Op =
  | 'contains'
  | 'notContains'
  | 'is'
  | 'isNot'
  | 'greaterThan'
  | 'lessThan'
  | 'between'
  | 'inLastDays'
  | 'isEmpty'
  | 'isNotEmpty';

export interface Condition {
  field: string;
  op: Op;
  text?: string;
  num?: number;
  num2?: number;
}

export interface Group {
  kind: 'group';
  matchAll: boolean;
  conditions: Condition[];
}

export type RuleNode = ({ kind: 'condition' } & Condition) | Group;

export interface SmartRule {
  matchAll: boolean;
  nodes: RuleNode[];
  limit?: number;
  sort: string;
  sortDesc: boolean;
}

interface FieldInfo {
  kind: FieldKind;
  ops: readonly Op[];
  /** A text key, or a literal unit. */
  unit?: { key: string } | { text: string };
  hint?: string;
}

const TEXT_OPS: readonly Op[] = ['contains', 'notContains', 'is', 'isNot', 'isEmpty', 'isNotEmpty'];
const NUMBER_OPS: readonly Op[] = ['is', 'isNot', 'greaterThan', 'lessThan', 'between'];

export const FIELDS: Readonly<Record<string, FieldInfo>> = {
  title: { kind: 'text', ops: TEXT_OPS },
  artist: { kind: 'text', ops: TEXT_OPS },
  album: { kind: 'text', ops: TEXT_OPS },
  albumArtist: { kind: 'text', ops: TEXT_OPS },
  genre: { kind: 'text', ops: TEXT_OPS },
  composer: { kind: 'text', ops: TEXT_OPS },
  year: { kind: 'number', ops: NUMBER_OPS },
  rating: { kind: 'number', ops: NUMBER_OPS, unit: { text: '★' } },
  favorite: { kind: 'bool', ops: ['is'] },
  playCount: { kind: 'number', ops: NUMBER_OPS },
  lastPlayedAt: { kind: 'date', ops: ['inLastDays', 'isEmpty', 'isNotEmpty'] },
  addedAt: { kind: 'date', ops: ['inLastDays'], hint: 'msg.legacyAddedAtNote' },
  sampleRate: { kind: 'number', ops: NUMBER_OPS, unit: { text: 'Hz' } },
  bitDepth: { kind: 'number', ops: NUMBER_OPS, unit: { text: 'bit' } },
  channels: { kind: 'number', ops: NUMBER_OPS, unit: { text: 'ch' } },
  format: { kind: 'format', ops: ['is', 'isNot'] },
  duration: { kind: 'number', ops: NUMBER_OPS, unit: { key: 'msg.seconds' } },
  fileMissing: { kind: 'bool', ops: ['is'], hint: 'msg.excludeMissingNote' },
};
export const FIELD_NAMES = Object.keys(FIELDS);

export const FORMATS = ['flac', 'wav', 'aiff', 'aif', 'alac', 'm4a', 'mp3', 'dsf', 'dff', 'ogg', 'opus', 'mp4', 'm4v', 'mov'];
export const SORTS = ['title', 'artist', 'album', 'year', 'rating', 'playCount', 'lastPlayedAt', 'addedAt', 'duration', 'random'];

export const MAX_CONDITIONS = 64;
export const MAX_LIMIT = 10000;
export const FIRST_LIMIT = 25;
export const MAX_DAYS = 36500;
export const MAX_TEXT = 200;
export const MAX_NAME = 120;

export function arity(op: Op): 0 | 1 | 2 {
  if (op === 'isEmpty' || op === 'isNotEmpty') return 0;
  return op === 'between' ? 2 : 1;
}

const kindOf = (field: string): FieldKind => FIELDS[field]?.kind ?? 'text';

export function defaultCondition(field: string): Condition {
  const info = FIELDS[field];
  const c: Condition = { field, op: info.ops[0] };
  switch (info.kind) {
    case 'text':
      c.text = '';
      break;
    case 'format':
      c.text = 'flac';
      break;
    case 'bool':
      c.num = 1;
      break;
    case 'date':
      c.num = 30;
      break;
    case 'number':
      c.num = field === 'rating' ? 5 : 0;
      break;
  }
  return c;
}

export function defaultRule(): SmartRule {
  return { matchAll: true, nodes: [{ kind: 'condition', ...defaultCondition('rating') }], sort: 'title', sortDesc: false };
}

/** The condition switched to another field: values and operator survive when the kinds match. */
export function changeField(c: Condition, field: string): Condition {
  const next = defaultCondition(field);
  if (kindOf(c.field) !== kindOf(field)) return next;
  const out: Condition = { field, op: FIELDS[field].ops.includes(c.op) ? c.op : FIELDS[field].ops[0] };
  if (c.text !== undefined) out.text = c.text;
  if (c.num !== undefined) out.num = c.num;
  if (c.num2 !== undefined) out.num2 = c.num2;
  return out;
}

export function changeOp(c: Condition, op: Op): Condition {
  const out: Condition = { field: c.field, op };
  const n = arity(op);
  if (n === 0) return out;
  const kind = kindOf(c.field);
  const dflt = defaultCondition(c.field);
  if (kind === 'text' || kind === 'format') {
    out.text = c.text ?? dflt.text;
    return out;
  }
  out.num = c.num ?? dflt.num;
  if (n === 2) out.num2 = c.num2 ?? out.num;
  return out;
}

/** The number an input holds: not-a-number when it is empty. */
export function numberFromInput(text: string): number {
  const v = text.trim();
  return v === '' ? NaN : Number(v);
}

// ---------------------------------------------------------------------------
// Where a condition sits, and edits of the rule by place

export interface Place {
  node: number;
  /** The condition's index inside a group. */
  member?: number;
}

function conditionAt(rule: SmartRule, at: Place): Condition | null {
  const node = rule.nodes[at.node];
  if (!node) return null;
  if (node.kind === 'group') return at.member === undefined ? null : (node.conditions[at.member] ?? null);
  return at.member === undefined ? node : null;
}

export function getCondition(rule: SmartRule, at: Place): Condition | null {
  return conditionAt(rule, at);
}

/** The rule with the condition at `at` replaced. */
export function replaceCondition(rule: SmartRule, at: Place, c: Condition): SmartRule {
  const nodes = rule.nodes.map((node, i): RuleNode => {
    if (i !== at.node) return node;
    if (node.kind === 'group') {
      return { ...node, conditions: node.conditions.map((m, j) => (j === at.member ? c : m)) };
    }
    return { kind: 'condition', ...c };
  });
  return { ...rule, nodes };
}

export function updateCondition(rule: SmartRule, at: Place, fn: (c: Condition) => Condition): SmartRule {
  const c = conditionAt(rule, at);
  return c ? replaceCondition(rule, at, fn(c)) : rule;
}

export function addCondition(rule: SmartRule): SmartRule {
  return { ...rule, nodes: [...rule.nodes, { kind: 'condition', ...defaultCondition('rating') }] };
}

export function addGroup(rule: SmartRule): SmartRule {
  return { ...rule, nodes: [...rule.nodes, { kind: 'group', matchAll: false, conditions: [defaultCondition('rating')] }] };
}

export function addConditionInGroup(rule: SmartRule, node: number): SmartRule {
  return {
    ...rule,
    nodes: rule.nodes.map((n, i) => (i === node && n.kind === 'group' ? { ...n, conditions: [...n.conditions, defaultCondition('rating')] } : n)),
  };
}

/** A condition leaves its list; a group left empty leaves the rule. */
export function removeCondition(rule: SmartRule, at: Place): SmartRule {
  const node = rule.nodes[at.node];
  if (!node) return rule;
  if (node.kind === 'group' && at.member !== undefined) {
    const conditions = node.conditions.filter((_, j) => j !== at.member);
    if (conditions.length > 0) {
      return { ...rule, nodes: rule.nodes.map((n, i) => (i === at.node ? { ...node, conditions } : n)) };
    }
  }
  return { ...rule, nodes: rule.nodes.filter((_, i) => i !== at.node) };
}

export function setGroupMatch(rule: SmartRule, node: number, matchAll: boolean): SmartRule {
  return { ...rule, nodes: rule.nodes.map((n, i) => (i === node && n.kind === 'group' ? { ...n, matchAll } : n)) };
}

export function toggleLimit(rule: SmartRule): SmartRule {
  const out = { ...rule };
  if (rule.limit === undefined) out.limit = FIRST_LIMIT;
  else delete out.limit;
  return out;
}

export function conditionCount(rule: SmartRule): number {
  return rule.nodes.reduce((n, node) => n + (node.kind === 'group' ? node.conditions.length : 1), 0);
}

// ---------------------------------------------------------------------------
// Checks

/** Which input a problem belongs to. */
export type Part = 'rule' | 'limit' | 'group' | 'op' | 'value' | 'upper';

export interface RuleProblem {
  key: string;
  values?: Values;
  /** The condition or group at fault; none for problems of the whole rule. */
  at?: Place;
  part: Part;
}

const fieldLabel = (field: string) => ({ key: `smart.field.${field}` });
const opLabel = (op: string) => ({ key: `smart.op.${op}` });

function conditionProblem(c: Condition, at: Place): RuleProblem | null {
  const info = FIELDS[c.field];
  const label = fieldLabel(c.field);
  if (!info || !info.ops.includes(c.op)) return { key: 'smart.err.opUnsupported', values: { label, op: opLabel(c.op) }, at, part: 'op' };
  const n = arity(c.op);
  if (n === 0) return null;
  if (info.kind === 'text' || info.kind === 'format') {
    if (c.text === undefined || c.text.trim() === '') return { key: 'smart.err.needsValue', values: { label }, at, part: 'value' };
    return null;
  }
  if (c.num === undefined || !Number.isFinite(c.num)) return { key: 'smart.err.needsNumber', values: { label }, at, part: 'value' };
  if (c.op === 'inLastDays') {
    if (c.num < 1) return { key: 'smart.err.minDays', values: { label }, at, part: 'value' };
    if (c.num > MAX_DAYS) return { key: 'smart.err.maxDays', values: { label, max: MAX_DAYS }, at, part: 'value' };
  }
  if (n === 2 && (c.num2 === undefined || !Number.isFinite(c.num2))) {
    return { key: 'smart.err.needsUpper', values: { label }, at, part: 'upper' };
  }
  return null;
}

/** The first problem of the rule, or null when it can be sent. */
export function validateRule(rule: SmartRule): RuleProblem | null {
  if (conditionCount(rule) > MAX_CONDITIONS) return { key: 'smart.err.tooManyConditions', values: { max: MAX_CONDITIONS }, part: 'rule' };
  if (rule.limit !== undefined) {
    if (!Number.isFinite(rule.limit) || !Number.isInteger(rule.limit)) return { key: 'smart.err.limitWhole', part: 'limit' };
    if (rule.limit < 1) return { key: 'smart.err.limitMin', part: 'limit' };
    if (rule.limit > MAX_LIMIT) return { key: 'smart.err.limitMax', values: { max: MAX_LIMIT }, part: 'limit' };
  }
  for (let i = 0; i < rule.nodes.length; i++) {
    const node = rule.nodes[i];
    if (node.kind === 'group') {
      if (node.conditions.length === 0) return { key: 'smart.err.emptyGroup', at: { node: i }, part: 'group' };
      for (let j = 0; j < node.conditions.length; j++) {
        const p = conditionProblem(node.conditions[j], { node: i, member: j });
        if (p) return p;
      }
    } else {
      const p = conditionProblem(node, { node: i });
      if (p) return p;
    }
  }
  return null;
}

/**
 * Where a refusal of the back end points, when its text names a place
 * ("… at nodes[1].conditions[0].num"); null when it names none.
 */
export function placeOfBackEndError(message: string): { at?: Place; part: Part } | null {
  const m = /\bat (nodes\[(\d+)\](?:\.conditions\[(\d+)\])?(?:\.(\w+))?|limit)\b/.exec(message);
  if (!m) return null;
  if (m[1] === 'limit') return { part: 'limit' };
  const at: Place = { node: Number(m[2]) };
  if (m[3] !== undefined) at.member = Number(m[3]);
  const key = m[4];
  const part: Part = key === 'op' || key === 'field' ? 'op' : key === 'num2' ? 'upper' : key === 'matchAll' && m[3] === undefined ? 'group' : 'value';
  return { at, part };
}

export function samePlace(a: Place | undefined, b: Place): boolean {
  return a !== undefined && a.node === b.node && a.member === b.member;
}

// ---------------------------------------------------------------------------
// The text sent, and the text stored

function writeCondition(c: Condition): Record<string, unknown> {
  const out: Record<string, unknown> = { field: c.field, op: c.op };
  const n = arity(c.op);
  if (n === 0) return out;
  const kind = kindOf(c.field);
  if (kind === 'text' || kind === 'format') {
    out.text = (c.text ?? '').trim();
    return out;
  }
  out.num = c.num;
  if (n === 2) out.num2 = c.num2;
  return out;
}

export function serialiseRule(rule: SmartRule): string {
  const out: Record<string, unknown> = {
    matchAll: rule.matchAll,
    nodes: rule.nodes.map((node) =>
      node.kind === 'group'
        ? { kind: 'group', matchAll: node.matchAll, conditions: node.conditions.map(writeCondition) }
        : { kind: 'condition', ...writeCondition(node) },
    ),
  };
  if (rule.limit !== undefined) out.limit = rule.limit;
  out.sort = rule.sort;
  out.sortDesc = rule.sortDesc;
  return JSON.stringify(out);
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

function readCondition(v: Record<string, unknown>): Condition | null {
  const field = v.field;
  const op = v.op;
  if (typeof field !== 'string' || !Object.hasOwn(FIELDS, field)) return null;
  if (typeof op !== 'string' || !FIELDS[field].ops.includes(op as Op)) return null;
  const c: Condition = { field, op: op as Op };
  if (typeof v.text === 'string') c.text = v.text;
  if (typeof v.num === 'number' && Number.isFinite(v.num)) c.num = v.num;
  if (typeof v.num2 === 'number' && Number.isFinite(v.num2)) c.num2 = v.num2;
  return c;
}

/** The stored rule, or null when this version cannot read it. */
export function parseStoredRule(text: string | null | undefined): SmartRule | null {
  if (!text) return null;
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObject(v) || typeof v.matchAll !== 'boolean') return null;
  const nodes: RuleNode[] = [];
  for (const n of Array.isArray(v.nodes) ? v.nodes : []) {
    if (!isObject(n)) return null;
    if (n.kind === 'group') {
      if (typeof n.matchAll !== 'boolean' || !Array.isArray(n.conditions)) return null;
      const conditions: Condition[] = [];
      for (const m of n.conditions) {
        const c = isObject(m) ? readCondition(m) : null;
        if (!c) return null;
        conditions.push(c);
      }
      nodes.push({ kind: 'group', matchAll: n.matchAll, conditions });
    } else if (n.kind === 'condition') {
      const c = readCondition(n);
      if (!c) return null;
      nodes.push({ kind: 'condition', ...c });
    } else {
      return null;
    }
  }
  const rule: SmartRule = {
    matchAll: v.matchAll,
    nodes,
    sort: typeof v.sort === 'string' && SORTS.includes(v.sort) ? v.sort : 'title',
    sortDesc: v.sortDesc === true,
  };
  if (typeof v.limit === 'number' && Number.isFinite(v.limit)) rule.limit = v.limit;
  return rule;
}

// ---------------------------------------------------------------------------
// The rule in words

export type Translate = (key: string, values?: Values) => string;

export function unitText(field: string, op: Op, t: Translate): string {
  if (op === 'inLastDays') return t('smart.days');
  const unit = FIELDS[field]?.unit;
  if (!unit) return '';
  return 'key' in unit ? t(unit.key) : unit.text;
}

function describeCondition(c: Condition, t: Translate): string {
  const info = FIELDS[c.field];
  const label = t(`smart.field.${c.field}`);
  if (info.kind === 'bool') return `${label} ${t(c.num !== 0 ? 'smart.yes' : 'smart.no')}`;
  const head = `${label} ${t(`smart.op.${c.op}`)}`;
  const n = arity(c.op);
  if (n === 0) return head;
  if (info.kind === 'text' || info.kind === 'format') return `${head} “${c.text ?? ''}”`;
  let out = `${head} ${c.num}`;
  if (n === 2) out += ` – ${c.num2}`;
  const unit = unitText(c.field, c.op, t);
  return unit ? `${out} ${unit}` : out;
}

export function describeRule(rule: SmartRule, t: Translate): string {
  const join = (all: boolean) => t(all ? 'smart.desc.and' : 'smart.desc.or');
  const parts = rule.nodes.map((node) =>
    node.kind === 'group' ? `(${node.conditions.map((c) => describeCondition(c, t)).join(join(node.matchAll))})` : describeCondition(node, t),
  );
  const head = parts.length ? parts.join(join(rule.matchAll)) : t('smart.desc.everyTrack');
  const sort = t(`smart.sort.${rule.sort}`);
  const tail = [t(rule.sortDesc && rule.sort !== 'random' ? 'smart.desc.sortedByDesc' : 'smart.desc.sortedBy', { sort })];
  if (rule.limit !== undefined) tail.push(t('smart.desc.limit', { n: rule.limit }));
  return [head, ...tail].join(' · ');
}

/** A problem in words: values that name a text key are translated first. */
export function problemText(p: RuleProblem, t: Translate): string {
  if (!p.values) return t(p.key);
  const values: Values = {};
  for (const [k, v] of Object.entries(p.values)) {
    values[k] = typeof v === 'object' && v !== null && 'key' in v ? t(String((v as { key: string }).key)) : v;
  }
  return t(p.key, values);
}
