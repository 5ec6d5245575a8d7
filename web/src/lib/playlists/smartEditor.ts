// The smart-playlist editor: its working rule, the live match count, saving a
// new smart playlist or a changed rule (both undoable) and the refusals of
// the back end placed beside the input they concern.
//
// The match count is a database query the back end runs under its one
// database lock, so it is asked for only once the rule has stopped changing
// for a moment; typing never waits for it, and an answer for a rule that has
// since changed is dropped.

import type { Values } from '../i18n/core';
import type { TimerApi } from '../library/debounce';
import { Debouncer, browserTimers } from '../library/debounce';
import type { TrackRow } from '../library/types';
import type { PlaylistModel, PlaylistRow } from './model';
import {
  defaultRule,
  parseStoredRule,
  placeOfBackEndError,
  problemText,
  serialiseRule,
  validateRule,
  type Part,
  type Place,
  type RuleProblem,
  type SmartRule,
} from './smartRule';

/** How long the rule must stay unchanged before its matches are counted. */
export const COUNT_DELAY_MS = 250;

export interface RefusalPlace {
  at?: Place;
  part: Part;
  text: string;
}

export interface SmartEditorState {
  open: { playlistId: number | null } | null;
  rule: SmartRule;
  name: string;
  error: string | null;
  saving: boolean;
  count: number | null;
  countError: string | null;
  /** Where the back end's last refusal points, when its text names a place. */
  refusal: RefusalPlace | null;
}

export interface SmartEditorDeps {
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  translate(key: string, values?: Values): string;
  translatePlural(key: string, n: number, values?: Values): string;
  notify(text: string, level?: 'info' | 'warn'): void;
  closeSidebarMenu(): void;
  timers?: TimerApi;
}

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export function emptyEditorState(): SmartEditorState {
  return { open: null, rule: defaultRule(), name: '', error: null, saving: false, count: null, countError: null, refusal: null };
}

export class SmartEditor {
  private countGeneration = 0;
  private readonly counter: Debouncer<string>;

  constructor(
    readonly s: SmartEditorState,
    private readonly model: PlaylistModel,
    private readonly d: SmartEditorDeps,
  ) {
    this.counter = new Debouncer(COUNT_DELAY_MS, (json) => void this.count(json), d.timers ?? browserTimers);
  }

  private t(key: string, values?: Values): string {
    return this.d.translate(key, values);
  }

  /** The first problem of the working rule, or null. */
  problem(): RuleProblem | null {
    return validateRule(this.s.rule);
  }

  problemText(p: RuleProblem): string {
    return problemText(p, (k, v) => this.t(k, v));
  }

  // -------------------------------------------------------------------------
  // Opening and closing

  openForNew(): void {
    const s = this.s;
    const ps = this.model.s;
    this.d.closeSidebarMenu();
    ps.newPlaylistEditorOpen = false;
    ps.actionError = null;
    this.reset(defaultRule(), '');
    s.open = { playlistId: null };
    this.countNow();
  }

  openForPlaylist(row: PlaylistRow): void {
    this.d.closeSidebarMenu();
    const rule = parseStoredRule(row.smartRule);
    if (!rule) {
      this.d.notify(this.t('note.smartRuleUnreadable'), 'warn');
      return;
    }
    this.reset(rule, row.name);
    this.s.open = { playlistId: row.id };
    this.countNow();
  }

  close(): void {
    const s = this.s;
    this.countGeneration += 1;
    this.counter.cancel();
    s.open = null;
    s.saving = false;
    s.error = null;
    s.count = null;
    s.countError = null;
    s.refusal = null;
  }

  private reset(rule: SmartRule, name: string): void {
    const s = this.s;
    s.rule = rule;
    s.name = name;
    s.error = null;
    s.count = null;
    s.countError = null;
    s.refusal = null;
    s.saving = false;
  }

  // -------------------------------------------------------------------------
  // Editing and the live count

  /** Every change of the working rule comes through here. */
  setRule(rule: SmartRule): void {
    const s = this.s;
    s.rule = rule;
    s.error = null;
    s.refusal = null;
    this.scheduleCount();
  }

  private scheduleCount(): void {
    const s = this.s;
    if (!s.open) return;
    // Whatever is in flight now answers for an older rule.
    this.countGeneration += 1;
    s.count = null;
    s.countError = null;
    this.counter.cancel();
    if (validateRule(s.rule)) return;
    this.counter.push(serialiseRule(s.rule));
  }

  private countNow(): void {
    this.counter.cancel();
    if (validateRule(this.s.rule)) return;
    void this.count(serialiseRule(this.s.rule));
  }

  private async count(ruleJson: string): Promise<void> {
    const s = this.s;
    const g = ++this.countGeneration;
    try {
      const n = Number(await this.d.invoke('smart_rule_preview_count', { ruleJson }));
      if (g !== this.countGeneration || !s.open) return;
      s.count = n;
      s.countError = null;
    } catch (e) {
      if (g !== this.countGeneration || !s.open) return;
      s.count = null;
      s.countError = this.t('err.countMatches', { error: errorText(e) });
      s.refusal = this.placed(e, s.countError);
    }
  }

  private placed(e: unknown, text: string): RefusalPlace | null {
    const place = placeOfBackEndError(errorText(e));
    return place ? { ...place, text } : null;
  }

  // -------------------------------------------------------------------------
  // Saving

  async save(): Promise<void> {
    const s = this.s;
    const ps = this.model.s;
    if (!s.open || s.saving || ps.playlistBusy) return;
    const problem = validateRule(s.rule);
    if (problem) {
      s.error = this.problemText(problem);
      return;
    }
    const name = s.name.trim();
    const playlistId = s.open.playlistId;
    if (playlistId === null && !name) {
      s.error = this.t('note.smartNeedsName');
      return;
    }
    const ruleJson = serialiseRule(s.rule);
    s.saving = true;
    if (playlistId === null) await this.create(name, ruleJson);
    else await this.saveRule(playlistId, name, ruleJson);
  }

  private async create(name: string, ruleJson: string): Promise<void> {
    const s = this.s;
    const ps = this.model.s;
    const m = this.model;
    const token = m.beginPlaylistEdit();
    let row: PlaylistRow;
    try {
      row = await this.d.invoke<PlaylistRow>('playlist_create_smart', { name, ruleJson });
    } catch (e) {
      s.error = this.t('err.createSmart', { error: errorText(e) });
      s.refusal = this.placed(e, s.error);
      s.saving = false;
      if (token.generation === ps.editGeneration) ps.playlistBusy = false;
      return;
    }
    m.putRow(row);
    m.pushCreated(this.t('undo.createSmart'), row.id, () => this.d.invoke<PlaylistRow>('playlist_create_smart', { name, ruleJson }));
    await m.loadPlaylists(false);
    s.saving = false;
    this.close();
    if (token.generation === ps.editGeneration) ps.playlistBusy = false;
    this.d.notify(this.d.translatePlural('note.smartCreated', row.trackCount, { name: row.name }));
  }

  private async saveRule(playlistId: number, name: string, ruleJson: string): Promise<void> {
    const s = this.s;
    const ps = this.model.s;
    const m = this.model;
    const known = ps.playlists.find((p) => p.id === playlistId);
    const previousRule = known ? known.smartRule : null;
    const previousName = known?.name ?? name;
    const token = m.beginPlaylistEdit();
    try {
      await this.setSmartRule(playlistId, ruleJson);
    } catch (e) {
      s.error = this.t('err.saveRule', { error: errorText(e) });
      s.refusal = this.placed(e, s.error);
      s.saving = false;
      if (token.generation === ps.editGeneration) ps.playlistBusy = false;
      return;
    }
    const holder = { id: playlistId };
    if (name && name !== previousName) {
      try {
        await m.renamePlaylistDirect(m.resolvePlaylistId(playlistId), name);
        m.history.push({
          label: this.t('undo.renamePlaylist'),
          playlistId,
          undo: () => m.renamePlaylistDirect(m.resolvePlaylistId(holder.id), previousName),
          redo: () => m.renamePlaylistDirect(m.resolvePlaylistId(holder.id), name),
        });
      } catch (e) {
        ps.actionError = this.t('note.ruleSavedRenameFailed', { error: errorText(e) });
      }
    }
    if (previousRule !== null && previousRule !== undefined) {
      m.history.push({
        label: this.t('undo.changeRule'),
        playlistId,
        undo: () => this.setSmartRule(m.resolvePlaylistId(holder.id), previousRule),
        redo: () => this.setSmartRule(m.resolvePlaylistId(holder.id), ruleJson),
      });
    }
    s.saving = false;
    this.close();
    await m.refreshPlaylistAndTracks(playlistId, token);
    if (token.generation === ps.editGeneration) ps.playlistBusy = false;
  }

  /** Stores a rule; the open playlist's list follows it. A refusal raises. */
  async setSmartRule(playlistId: number, ruleJson: string): Promise<void> {
    const ps = this.model.s;
    const row = await this.d.invoke<PlaylistRow>('playlist_set_smart_rule', { playlistId, ruleJson });
    ps.playlists = ps.playlists.map((p) => (p.id === row.id ? row : p));
    if (ps.currentPlaylist?.id === row.id) {
      ps.currentPlaylist = row;
      try {
        const tracks = await this.d.invoke<TrackRow[]>('playlist_tracks', { playlistId: row.id });
        if (ps.currentPlaylist?.id === row.id) ps.tracks = Array.isArray(tracks) ? tracks : [];
      } catch (e) {
        ps.actionError = this.t('note.ruleSavedListNoRefresh', { error: errorText(e) });
      }
    }
  }
}
