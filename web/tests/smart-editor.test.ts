import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PlaylistModel, type PlaylistRow, type PlaylistState } from '../src/lib/playlists/model';
import { COUNT_DELAY_MS, SmartEditor, emptyEditorState } from '../src/lib/playlists/smartEditor';
import {
  addConditionInGroup,
  addGroup,
  changeField,
  changeOp,
  defaultRule,
  describeRule,
  parseStoredRule,
  placeOfBackEndError,
  problemText,
  removeCondition,
  serialiseRule,
  toggleLimit,
  updateCondition,
  validateRule,
  type Condition,
  type SmartRule,
} from '../src/lib/playlists/smartRule';
import type { ViewName } from '../src/lib/state.svelte';

// Texts come back as "key name=value …", so a test reads which text and values were chosen.
const fmt = (key: string, v?: Record<string, unknown>) =>
  key + (v ? ' ' + Object.entries(v).map(([k, x]) => `${k}=${x}`).join(' ') : '');

const cond = (c: Condition) => ({ kind: 'condition' as const, ...c });
const rule = (nodes: SmartRule['nodes'], extra: Partial<SmartRule> = {}): SmartRule => ({
  matchAll: true,
  nodes,
  sort: 'title',
  sortDesc: false,
  ...extra,
});

describe('rule model', () => {
  it('the default rule is rating is 5 sorted by title, and reads as such', () => {
    const r = defaultRule();
    expect(serialiseRule(r)).toBe('{"matchAll":true,"nodes":[{"kind":"condition","field":"rating","op":"is","num":5}],"sort":"title","sortDesc":false}');
    expect(describeRule(r, (k, v) => fmt(k, v))).toBe('smart.field.rating smart.op.is 5 ★ · smart.desc.sortedBy sort=smart.sort.title');
  });

  it.each([
    ['text to text keeps operator and value', { field: 'title', op: 'contains', text: 'x' }, 'artist', { field: 'artist', op: 'contains', text: 'x' }],
    ['text to number starts afresh', { field: 'title', op: 'contains', text: 'x' }, 'year', { field: 'year', op: 'is', num: 0 }],
    ['number to number keeps between', { field: 'year', op: 'between', num: 1990, num2: 1999 }, 'playCount', { field: 'playCount', op: 'between', num: 1990, num2: 1999 }],
    ['date to date drops an operator the field lacks', { field: 'lastPlayedAt', op: 'isEmpty' }, 'addedAt', { field: 'addedAt', op: 'inLastDays' }],
    ['to format', { field: 'genre', op: 'is', text: 'rock' }, 'format', { field: 'format', op: 'is', text: 'flac' }],
  ] as [string, Condition, string, Condition][])('field change: %s', (_, from, field, want) => {
    expect(changeField(from, field)).toEqual(want);
  });

  it.each([
    ['to a no-value operator drops values', { field: 'title', op: 'contains', text: 'x' }, 'isEmpty', { field: 'title', op: 'isEmpty' }],
    ['back from no-value takes the default text', { field: 'title', op: 'isEmpty' }, 'is', { field: 'title', op: 'is', text: '' }],
    ['to between copies the lower bound up', { field: 'year', op: 'is', num: 2001 }, 'between', { field: 'year', op: 'between', num: 2001, num2: 2001 }],
  ] as [string, Condition, Condition['op'], Condition][])('operator change: %s', (_, from, op, want) => {
    expect(changeOp(from, op)).toEqual(want);
  });

  it('groups: adding, and removing the last member removes the group', () => {
    let r = addGroup(defaultRule());
    r = addConditionInGroup(r, 1);
    expect(r.nodes[1]).toMatchObject({ kind: 'group', matchAll: false, conditions: [{ field: 'rating' }, { field: 'rating' }] });
    r = removeCondition(r, { node: 1, member: 0 });
    expect(r.nodes).toHaveLength(2);
    r = removeCondition(r, { node: 1, member: 0 });
    expect(r.nodes).toHaveLength(1);
    expect(toggleLimit(toggleLimit(r)).limit).toBeUndefined();
    expect(toggleLimit(r).limit).toBe(25);
  });

  // Each invalid rule: the text chosen and the input it belongs beside.
  const many = Array.from({ length: 65 }, () => cond({ field: 'rating', op: 'is', num: 5 }));
  it.each([
    ['65 conditions', rule(many), 'smart.err.tooManyConditions max=64', undefined, 'rule'],
    ['64 across a group still fine', rule([...many.slice(0, 62), { kind: 'group', matchAll: true, conditions: many.slice(0, 2) }]), null],
    ['empty limit', rule([], { limit: NaN }), 'smart.err.limitWhole', undefined, 'limit'],
    ['limit 0', rule([], { limit: 0 }), 'smart.err.limitMin', undefined, 'limit'],
    ['limit 10001', rule([], { limit: 10001 }), 'smart.err.limitMax max=10000', undefined, 'limit'],
    ['blank text', rule([cond({ field: 'genre', op: 'contains', text: '  ' })]), 'smart.err.needsValue label=smart.field.genre', { node: 0 }, 'value'],
    ['empty number', rule([cond({ field: 'year', op: 'is', num: NaN })]), 'smart.err.needsNumber label=smart.field.year', { node: 0 }, 'value'],
    ['0 days', rule([cond({ field: 'lastPlayedAt', op: 'inLastDays', num: 0 })]), 'smart.err.minDays label=smart.field.lastPlayedAt', { node: 0 }, 'value'],
    ['36501 days', rule([cond({ field: 'addedAt', op: 'inLastDays', num: 36501 })]), 'smart.err.maxDays label=smart.field.addedAt max=36500', { node: 0 }, 'value'],
    [
      'between without upper, second member of a group',
      rule([cond({ field: 'rating', op: 'is', num: 1 }), { kind: 'group', matchAll: false, conditions: [{ field: 'year', op: 'is', num: 1 }, { field: 'year', op: 'between', num: 1, num2: NaN }] }]),
      'smart.err.needsUpper label=smart.field.year',
      { node: 1, member: 1 },
      'upper',
    ],
    ['operator the field lacks', rule([cond({ field: 'favorite', op: 'contains' })]), 'smart.err.opUnsupported label=smart.field.favorite op=smart.op.contains', { node: 0 }, 'op'],
    ['empty group', rule([{ kind: 'group', matchAll: true, conditions: [] }]), 'smart.err.emptyGroup', { node: 0 }, 'group'],
    ['no-value operator needs nothing', rule([cond({ field: 'title', op: 'isEmpty' })]), null],
  ] as [string, SmartRule, string | null, unknown?, string?][])('validation: %s', (_, r, text, at, part) => {
    const p = validateRule(r);
    if (text === null) return expect(p).toBeNull();
    expect(p && problemText(p, (k, v) => fmt(k, v))).toBe(text);
    expect(p?.at).toEqual(at);
    expect(p?.part).toBe(part);
  });

  it('serialises in key order, trims text, writes only the operands the operator takes', () => {
    const r = rule(
      [
        cond({ field: 'genre', op: 'contains', text: ' rock ', num: 3 }),
        { kind: 'group', matchAll: false, conditions: [{ field: 'year', op: 'between', num: 1990, num2: 1999 }, { field: 'title', op: 'isEmpty', text: 'x' }] },
      ],
      { limit: 10, sort: 'random', sortDesc: true, matchAll: false },
    );
    expect(serialiseRule(r)).toBe(
      '{"matchAll":false,"nodes":[{"kind":"condition","field":"genre","op":"contains","text":"rock"},' +
        '{"kind":"group","matchAll":false,"conditions":[{"field":"year","op":"between","num":1990,"num2":1999},{"field":"title","op":"isEmpty"}]}],' +
        '"limit":10,"sort":"random","sortDesc":true}',
    );
    expect(parseStoredRule(serialiseRule(r))).toEqual({
      ...r,
      nodes: [cond({ field: 'genre', op: 'contains', text: 'rock' }), { kind: 'group', matchAll: false, conditions: [r.nodes[1].kind === 'group' ? r.nodes[1].conditions[0] : null, { field: 'title', op: 'isEmpty' }] }],
    });
  });

  it.each([
    ['unknown field', '{"matchAll":true,"nodes":[{"kind":"condition","field":"mood","op":"is","text":"x"}]}'],
    ['operator the field lacks', '{"matchAll":true,"nodes":[{"kind":"condition","field":"favorite","op":"between"}]}'],
    ['unknown node kind', '{"matchAll":true,"nodes":[{"kind":"either"}]}'],
    ['matchAll not a boolean', '{"matchAll":1,"nodes":[]}'],
    ['not JSON', '{"matchAll":'],
    ['empty', ''],
  ])('a stored rule with %s cannot be read', (_, text) => {
    expect(parseStoredRule(text)).toBeNull();
  });

  it('a stored rule falls back to title for an unknown sort and keeps sortDesc only for true', () => {
    expect(parseStoredRule('{"matchAll":false,"sort":"mood","sortDesc":"yes"}')).toEqual({ matchAll: false, nodes: [], sort: 'title', sortDesc: false });
    expect(describeRule(rule([], { limit: 5, sortDesc: true }), (k, v) => fmt(k, v))).toBe(
      'smart.desc.everyTrack · smart.desc.sortedByDesc sort=smart.sort.title · smart.desc.limit n=5',
    );
  });

  it.each([
    ['invalid type: string "x", expected a number at nodes[1].conditions[0].num', { at: { node: 1, member: 0 }, part: 'value' }],
    ['invalid type: null, expected a number at nodes[0].num2', { at: { node: 0 }, part: 'upper' }],
    ['unknown variant "mood", expected one of `title` at nodes[2].field', { at: { node: 2 }, part: 'op' }],
    ['invalid value: integer `-1`, expected u32 at limit', { part: 'limit' }],
    ['is needs a number value', null],
  ])('the place a refusal names: %s', (message, want) => {
    expect(placeOfBackEndError(message)).toEqual(want);
  });
});

// ---------------------------------------------------------------------------
// The editor against a fake back end

class FakeBackEnd {
  playlists: PlaylistRow[] = [];
  nextId = 1;
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  /** The count each rule text answers; a pending count resolves when the test says. */
  countReply: (ruleJson: string) => number = () => 7;
  held: { resolve: (n: number) => void; reject: (e: unknown) => void; ruleJson: string }[] = [];
  holdCounts = false;
  fail = new Map<string, string>();

  async invoke<T>(cmd: string, a: Record<string, unknown> = {}): Promise<T> {
    this.calls.push({ cmd, args: a });
    const f = this.fail.get(cmd);
    if (f !== undefined) {
      this.fail.delete(cmd);
      throw f;
    }
    const id = a.playlistId as number;
    const row = (i: number) => {
      const p = this.playlists.find((r) => r.id === i);
      if (!p) throw 'playlist not found';
      return { ...p };
    };
    switch (cmd) {
      case 'smart_rule_preview_count': {
        const json = String(a.ruleJson);
        if (this.holdCounts) return new Promise((resolve, reject) => this.held.push({ resolve: resolve as never, reject, ruleJson: json }));
        return this.countReply(json) as T;
      }
      case 'playlist_create_smart': {
        const p: PlaylistRow = { id: this.nextId++, name: String(a.name), trackCount: 3, folderId: null, smartRule: String(a.ruleJson) };
        this.playlists.push(p);
        return { ...p } as T;
      }
      case 'playlist_set_smart_rule':
        this.playlists.find((p) => p.id === id)!.smartRule = String(a.ruleJson);
        return row(id) as T;
      case 'playlist_rename':
        this.playlists.find((p) => p.id === id)!.name = String(a.name);
        return row(id) as T;
      case 'playlist_delete':
        row(id);
        this.playlists = this.playlists.filter((p) => p.id !== id);
        return null as T;
      case 'playlist_list':
        return this.playlists.map((p) => ({ ...p })) as T;
      case 'playlist_tracks':
        row(id);
        return [] as T;
      default:
        throw `unknown command ${cmd}`;
    }
  }

  counts(): string[] {
    return this.calls.filter((c) => c.cmd === 'smart_rule_preview_count').map((c) => String(c.args.ruleJson));
  }
}

function makeState(): PlaylistState {
  return {
    currentView: 'albums' as ViewName,
    playlists: [],
    folders: [],
    currentPlaylist: null,
    currentFolder: null,
    tracks: [],
    playlistsLoading: false,
    sidebarError: null,
    actionError: null,
    actionNotice: null,
    playlistBusy: false,
    newPlaylistEditorOpen: false,
    newPlaylistInput: '',
    newFolderEditorOpen: false,
    newFolderInput: '',
    renamingFolderId: null,
    sidebarRenamePlaylistId: null,
    renameInput: '',
    viewRenaming: false,
    confirmingDelete: false,
    pendingTracksForNewPlaylist: null,
    pendingPlaylistForNewFolder: null,
    editGeneration: 0,
    playlistListGeneration: 0,
  };
}

function setup() {
  const be = new FakeBackEnd();
  const ps = makeState();
  const notices: string[] = [];
  const model = new PlaylistModel(ps, {
    invoke: (c, a) => be.invoke(c, a),
    notify: (text) => notices.push(text),
    translate: fmt,
    translatePlural: (key, n, v) => fmt(key, { n, ...v }),
    showAlbums: async () => {},
    enterView: () => 1,
    viewLoadCurrent: () => true,
    setLoadStatus: () => {},
    pickM3uFile: async () => null,
    pickM3uSaveTarget: async () => null,
  });
  const s = emptyEditorState();
  const ed = new SmartEditor(s, model, {
    invoke: (c, a) => be.invoke(c, a),
    translate: fmt,
    translatePlural: (key, n, v) => fmt(key, { n, ...v }),
    notify: (text) => notices.push(text),
    closeSidebarMenu: () => {},
  });
  return { be, ps, s, ed, model, notices };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

describe('smart editor', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('counts once the typing has paused, for the last rule only', async () => {
    const { be, s, ed } = setup();
    ed.openForNew();
    await settle();
    expect(be.counts()).toHaveLength(1);
    expect(s.count).toBe(7);
    ed.setRule({ ...defaultRule(), nodes: [cond(changeField(defaultRule().nodes[0] as Condition, 'genre'))] });
    for (const text of ['r', 'ro', 'roc', 'rock']) {
      ed.setRule(updateCondition(s.rule, { node: 0 }, (c) => ({ ...c, text })));
      // Each keystroke returns at once; the count waits.
      expect(s.count).toBeNull();
      await vi.advanceTimersByTimeAsync(COUNT_DELAY_MS / 2);
    }
    expect(be.counts()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(COUNT_DELAY_MS);
    expect(be.counts()).toHaveLength(2);
    expect(JSON.parse(be.counts()[1]).nodes[0].text).toBe('rock');
    expect(s.count).toBe(7);
  });

  it('an invalid rule sends no count and shows its problem; the create button path refuses it', async () => {
    const { be, s, ed } = setup();
    ed.openForNew();
    await settle();
    ed.setRule({ ...s.rule, limit: NaN });
    await vi.advanceTimersByTimeAsync(COUNT_DELAY_MS * 4);
    expect(be.counts()).toHaveLength(1);
    expect(s.count).toBeNull();
    const p = ed.problem();
    expect(p && ed.problemText(p)).toBe('smart.err.limitWhole');
    s.name = 'Mine';
    await ed.save();
    expect(s.error).toBe('smart.err.limitWhole');
    expect(be.calls.some((c) => c.cmd === 'playlist_create_smart')).toBe(false);
  });

  it('drops an answer for a rule that has changed since, and any answer after closing', async () => {
    const { be, s, ed } = setup();
    be.holdCounts = true;
    ed.openForNew();
    ed.setRule({ ...s.rule, sortDesc: true });
    await vi.advanceTimersByTimeAsync(COUNT_DELAY_MS);
    expect(be.held).toHaveLength(2);
    be.held[1].resolve(2);
    be.held[0].resolve(99);
    await settle();
    expect(s.count).toBe(2);
    ed.setRule({ ...s.rule, sortDesc: false });
    await vi.advanceTimersByTimeAsync(COUNT_DELAY_MS);
    ed.close();
    be.held[2].resolve(5);
    await settle();
    expect(s.count).toBeNull();
    expect(s.open).toBeNull();
  });

  it('a refused count is shown, and beside the input its text names', async () => {
    const { be, s, ed } = setup();
    be.fail.set('smart_rule_preview_count', 'invalid smart rule: invalid type: null, expected a number at nodes[0].num');
    ed.openForNew();
    await settle();
    expect(s.count).toBeNull();
    expect(s.countError).toMatch(/^err\.countMatches error=invalid smart rule/);
    expect(s.refusal).toMatchObject({ at: { node: 0 }, part: 'value' });
    // The next edit clears it.
    ed.setRule({ ...s.rule });
    expect(s.refusal).toBeNull();
  });

  it('creates with a name, one undo deletes it and redo makes it again', async () => {
    const { be, ps, s, ed, model, notices } = setup();
    ed.openForNew();
    await ed.save();
    expect(s.error).toBe('note.smartNeedsName');
    s.name = '  Loud  ';
    ed.setRule(addGroup(s.rule));
    await ed.save();
    expect(s.open).toBeNull();
    expect(be.playlists.map((p) => p.name)).toEqual(['Loud']);
    expect(be.playlists[0].smartRule).toBe(serialiseRule(addGroup(defaultRule())));
    expect(ps.playlists.map((p) => p.name)).toEqual(['Loud']);
    expect(notices.at(-1)).toBe('note.smartCreated n=3 name=Loud');
    expect(ps.playlistBusy).toBe(false);
    await model.undoPlaylistEdit();
    expect(be.playlists).toEqual([]);
    await model.redoPlaylistEdit();
    expect(be.playlists.map((p) => [p.name, p.smartRule])).toEqual([['Loud', serialiseRule(addGroup(defaultRule()))]]);
  });

  it('a refused create keeps the editor open with the reason, and frees the gate', async () => {
    const { be, ps, s, ed } = setup();
    be.fail.set('playlist_create_smart', 'invalid smart rule: unknown variant "x" at nodes[0].op');
    ed.openForNew();
    s.name = 'X';
    await ed.save();
    expect(s.open).not.toBeNull();
    expect(s.error).toMatch(/^err\.createSmart error=invalid smart rule/);
    expect(s.refusal).toMatchObject({ at: { node: 0 }, part: 'op' });
    expect(ps.playlistBusy).toBe(false);
    expect(s.saving).toBe(false);
  });

  it('saving an edit: undo restores the stored rule text exactly; an empty name keeps the name', async () => {
    const { be, ps, s, ed, model } = setup();
    // Stored by some earlier version with its own spacing: undo must give back these very bytes.
    const stored = '{ "matchAll": true, "nodes": [], "sort": "year" }';
    be.playlists.push({ id: 9, name: 'Old', trackCount: 0, folderId: null, smartRule: stored });
    await model.loadPlaylists();
    ed.openForPlaylist(ps.playlists[0]);
    expect(s.rule).toEqual({ matchAll: true, nodes: [], sort: 'year', sortDesc: false });
    s.name = '';
    ed.setRule(addGroup(s.rule));
    await ed.save();
    expect(be.playlists[0]).toMatchObject({ name: 'Old', smartRule: serialiseRule(addGroup(rule([], { sort: 'year' }))) });
    await model.undoPlaylistEdit();
    expect(be.playlists[0].smartRule).toBe(stored);
    await model.redoPlaylistEdit();
    expect(be.playlists[0].smartRule).toBe(serialiseRule(addGroup(rule([], { sort: 'year' }))));
  });

  it('a rename that fails after the rule was saved keeps the rule and says so', async () => {
    const { be, ps, s, ed } = setup();
    be.playlists.push({ id: 4, name: 'A', trackCount: 0, folderId: null, smartRule: serialiseRule(defaultRule()) });
    ps.playlists = be.playlists.map((p) => ({ ...p }));
    ed.openForPlaylist(ps.playlists[0]);
    s.name = 'B';
    ed.setRule({ ...s.rule, sortDesc: true });
    be.fail.set('playlist_rename', 'name too long');
    await ed.save();
    expect(be.playlists[0]).toMatchObject({ name: 'A', smartRule: serialiseRule({ ...defaultRule(), sortDesc: true }) });
    expect(ps.actionError).toBe('note.ruleSavedRenameFailed error=name too long');
  });

  it('an unreadable stored rule does not open the editor', () => {
    const { s, ed, notices } = setup();
    ed.openForPlaylist({ id: 1, name: 'Z', trackCount: 0, folderId: null, smartRule: '{"matchAll":true,"nodes":[{"kind":"condition","field":"mood","op":"is"}]}' });
    expect(s.open).toBeNull();
    expect(notices).toEqual(['note.smartRuleUnreadable']);
  });
});
