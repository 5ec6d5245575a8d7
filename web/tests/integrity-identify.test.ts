import { describe, expect, it } from 'vitest';
import { Translator } from '../src/lib/i18n/core';
import { TABLES } from '../src/lib/i18n/tables';
import { badgeData, badgeText, badgeTitle, codeDescription, codeLabel, popoverMaxHeight, popoverPosition, rowsByPath, sortFindings } from '../src/lib/integrity/model';
import { IntegrityLoader, IntegrityProgress, type IntegrityState } from '../src/lib/integrity/loader';
import { IdentifyDialog, emptyIdentifyState, searchTitle, type IdentifyDeps } from '../src/lib/identify/dialog';
import type { TrackRow } from '../src/lib/library/types';

const tr = new Translator(TABLES);
const t = (key: string, values?: Record<string, unknown>) => tr.translate('en', key, values);

/** A fake bridge: replies by command (decided when sent), records what was sent, can hold replies. */
function fakeBridge(reply: (cmd: string, args: Record<string, unknown>) => unknown) {
  const sent: { cmd: string; args: Record<string, unknown> }[] = [];
  const held: (() => void)[] = [];
  let holding = false;
  const invoke = (cmd: string, args: Record<string, unknown> = {}) => {
    sent.push({ cmd, args });
    const r = reply(cmd, args);
    const settle = (resolve: (v: unknown) => void, reject: (e: unknown) => void) => (r instanceof Error ? reject(r.message) : resolve(r));
    return new Promise((resolve, reject) => (holding ? held.push(() => settle(resolve, reject)) : settle(resolve, reject)));
  };
  const flush = () => new Promise((r) => setTimeout(r, 0));
  return {
    sent,
    invoke,
    hold: (v: boolean) => (holding = v),
    release: async (i = 0) => {
      held.splice(i, 1)[0]();
      await flush();
    },
    flush,
    cmds: () => sent.map((s) => s.cmd),
  };
}

describe('integrity badges', () => {
  it.each([
    [{ verdict: 'FAIL', codes: ['transcode', 'clipping'] }, 'Steep lowpass +1', 'Failed — Steep lowpass, Clipping', 'fail'],
    [{ verdict: 'SUSPECT', codes: [] }, 'Suspect', 'Suspect', 'suspect'],
    [{ verdict: 'SUSPECT', codes: ['', 'bit-padding'] }, 'Padded bits', 'Suspect — Padded bits', 'suspect'],
    [{ verdict: 'FAIL', codes: ['brand-new-code'] }, 'brand-new-code', 'Failed — brand-new-code', 'fail'],
  ])('%j', (row, text, title, tone) => {
    const b = badgeData({ path: '/a', analyzedAt: 1, ...row })!;
    expect(b.tone).toBe(tone);
    expect(badgeText(b, t)).toBe(text);
    expect(badgeTitle(b, t)).toBe(title);
  });

  it('shows no badge for passed, unanalysed or missing rows', () => {
    for (const verdict of ['PASS', 'UNSUPPORTED', 'whatever']) expect(badgeData({ path: '/a', verdict, codes: ['transcode'], analyzedAt: 1 })).toBeNull();
    expect(badgeData(undefined)).toBeNull();
  });

  it('keys rows by path and skips rows without one', () => {
    const m = rowsByPath([{ path: '/a', verdict: 'FAIL', codes: [], analyzedAt: 1 }, { path: '', verdict: 'FAIL' }, null, { verdict: 'FAIL' }]);
    expect([...m.keys()]).toEqual(['/a']);
    expect(rowsByPath({ not: 'a list' }).size).toBe(0);
  });

  it('labels unknown codes by the code and gives them no description', () => {
    expect(codeLabel('clipping', t)).toBe('Clipping');
    expect(codeDescription('clipping', t)).toMatch(/full scale/);
    expect(codeLabel('x-new', t)).toBe('x-new');
    expect(codeDescription('x-new', t)).toBeNull();
  });

  it.each([
    // code, severity, description
    ['bit-depth', 'info', /in line with the depth the file declares/],
    ['bit-depth', 'warn', /measures lower than the depth the file declares/],
    ['bit-depth-blind-spot', 'info', /leaves no trace in the bits/],
    ['clipping', 'info', /full scale/],
    ['bit-padding', 'fail', /padding, not resolution/],
  ])('a %s finding at %s reads %s', (code, severity, text) => {
    expect(codeDescription(code, t, severity)).toMatch(text);
  });

  it.each([
    [{ left: 100, top: 100, bottom: 120 }, { left: 100, top: 126 }],
    [{ left: 900, top: 100, bottom: 120 }, { left: 1024 - 320 - 8, top: 126 }],
    [{ left: -20, top: 100, bottom: 120 }, { left: 8, top: 126 }],
    [{ left: 100, top: 600, bottom: 620 }, { left: 100, top: 600 - 6 - 260 }],
    [{ left: 100, top: 200, bottom: 620 }, { left: 100, top: 8 }],
  ])('places the popover for a badge at %j', (badge, want) => {
    expect(popoverPosition(badge, { width: 1024, height: 768 })).toEqual(want);
  });

  it('keeps a long popover between the badge and the window edge', () => {
    const vp = { width: 420, height: 900 };
    const below = { left: 300, top: 460, bottom: 480 };
    const at = popoverPosition(below, vp);
    expect(popoverMaxHeight(below, at, vp)).toBe(900 - 486 - 8);
    const high = { left: 300, top: 700, bottom: 720 };
    const above = popoverPosition(high, vp);
    expect(above.top + popoverMaxHeight(high, above, vp)).toBe(700 - 6);
    expect(popoverMaxHeight({ top: 100 }, { top: 126 }, { height: 2000 })).toBe(420);
  });

  it('sorts findings fail, warn, info, others, keeping order within a severity', () => {
    const f = (code: string, severity: string) => ({ code, severity, isCaveat: false, headline: '', evidence: '' });
    const sorted = sortFindings([f('a', 'info'), f('b', 'weird'), f('c', 'warn'), f('d', 'fail'), f('e', 'warn'), f('g', 'fail')]);
    expect(sorted.map((x) => x.code)).toEqual(['d', 'g', 'c', 'e', 'a', 'b']);
    expect(sortFindings(null)).toEqual([]);
  });
});

describe('integrity loading', () => {
  const rows = [{ path: '/x.flac', verdict: 'FAIL', codes: ['transcode'], analyzedAt: 5 }];

  it('keeps only the newest rows answer and empties the map on failure', async () => {
    let fail = false;
    const b = fakeBridge(() => (fail ? new Error('database is locked') : rows));
    const s: IntegrityState = { rows: new Map(), popover: null };
    const l = new IntegrityLoader(s, b.invoke);
    b.hold(true);
    const first = l.loadRows();
    fail = true;
    const second = l.loadRows();
    await b.release(1);
    await second;
    await b.release(0);
    await first;
    expect(s.rows.size).toBe(0);
  });

  it('opens a popover with the report, drops a late one after closing, and toggles closed', async () => {
    const b = fakeBridge((cmd) => (cmd === 'library_integrity_all' ? rows : { verdict: 'FAIL', headline: 'Lowpass at 16 kHz', findings: [] }));
    const s: IntegrityState = { rows: new Map(), popover: null };
    const l = new IntegrityLoader(s, b.invoke);
    await l.loadRows();
    const box = { left: 10, top: 10, bottom: 30 };
    const vp = { width: 800, height: 600 };
    await l.toggle('/x.flac', box, vp);
    expect(s.popover).toMatchObject({ path: '/x.flac', loaded: true, top: 36, left: 10 });
    expect(s.popover?.report?.headline).toBe('Lowpass at 16 kHz');
    expect(b.sent.at(-1)).toEqual({ cmd: 'library_integrity_detail', args: { path: '/x.flac' } });
    await l.toggle('/x.flac', box, vp);
    expect(s.popover).toBeNull();
    b.hold(true);
    const late = l.toggle('/x.flac', box, vp);
    l.close();
    await b.release();
    await late;
    expect(s.popover).toBeNull();
    b.hold(false);
    await l.toggle('/not-listed.flac', box, vp);
    expect(s.popover).toBeNull();
  });

  it('leaves the popover without a report when the detail fails or is empty', async () => {
    for (const detail of [new Error('gone'), null]) {
      const b = fakeBridge((cmd) => (cmd === 'library_integrity_all' ? rows : detail));
      const s: IntegrityState = { rows: new Map(), popover: null };
      const l = new IntegrityLoader(s, b.invoke);
      await l.loadRows();
      await l.toggle('/x.flac', { left: 0, top: 0, bottom: 10 }, { width: 800, height: 600 });
      expect(s.popover).toMatchObject({ loaded: false, report: null });
    }
  });

  it('follows the integrity pass: progress while it runs, rows every few seconds and at the end', () => {
    let now = 0;
    let reloads = 0;
    const s = { progress: null as { processed: number; total: number } | null };
    const p = new IntegrityProgress(s, () => reloads++, () => now);
    p.onEvent({ pass: 'loudness', processed: 1, total: 9 });
    expect(s.progress).toBeNull();
    p.onEvent({ pass: 'integrity', processed: 1, total: 9 });
    expect(s.progress).toEqual({ processed: 1, total: 9 });
    expect(reloads).toBe(1);
    now = 1000;
    p.onEvent({ pass: 'integrity', processed: 2, total: 9 });
    expect(reloads).toBe(1);
    now = 3000;
    p.onEvent({ pass: 'integrity', processed: 3, total: 9 });
    expect(reloads).toBe(2);
    p.onEvent({ pass: 'integrity', processed: 9, total: 9 });
    expect(s.progress).toBeNull();
    expect(reloads).toBe(3);
  });
});

function track(extra: Partial<TrackRow> = {}): TrackRow {
  return {
    id: 7,
    path: '/music/My.Song.flac',
    title: 'Old title',
    artist: 'Old artist',
    albumId: 3,
    albumTitle: 'Shown album',
    duration: 100,
    sampleRate: 44100,
    bitDepth: 16,
    channels: 2,
    favorite: false,
    rating: 0,
    missing: false,
    formatId: null,
    ...extra,
  } as TrackRow;
}

function dialog(reply: (cmd: string, args: Record<string, unknown>) => unknown, over: Partial<IdentifyDeps> = {}) {
  const b = fakeBridge(reply);
  const s = emptyIdentifyState();
  const notes: string[] = [];
  const patches: [number, Partial<TrackRow>][] = [];
  let refreshed = 0;
  let lookups = true;
  const d = new IdentifyDialog(s, {
    invoke: b.invoke,
    translate: t,
    notify: (x) => notes.push(x),
    onlineLookups: () => lookups,
    enableUpload: async () => true,
    applied: (id, p) => patches.push([id, p]),
    refreshLibrary: () => refreshed++,
    closeTrackMenu: () => {},
    copyText: async () => {},
    ...over,
  });
  return { b, s, d, notes, patches, refreshed: () => refreshed, setLookups: (v: boolean) => (lookups = v) };
}

const FOUND = { status: 'found', mbid: 'm1', score: 0.873, title: 'Old title', artist: 'New artist', album: 'Raw album', year: 2001 };

describe('AI Match dialog', () => {
  it('sends only the ticked fields that changed, comparing the album with the raw title', async () => {
    const x = dialog((cmd) => (cmd === 'metadata_lookup' ? FOUND : cmd === 'album_search_info' ? { title: 'Raw album', artist: null } : 42));
    await x.d.open(track());
    expect(x.s.result?.status).toBe('found');
    expect(x.s.rawAlbum).toBe('Raw album');
    expect([x.d.changed('title'), x.d.changed('artist'), x.d.changed('album')]).toEqual([false, true, false]);
    await x.d.apply();
    expect(x.b.sent.at(-1)).toEqual({ cmd: 'track_apply_metadata', args: { trackId: 7, artist: 'New artist' } });
    expect(x.patches).toEqual([[7, { albumId: 42, artist: 'New artist' }]]);
    expect(x.refreshed()).toBe(1);
    expect(x.notes).toEqual(['Match result applied']);
    expect(x.s.track).toBeNull();
  });

  it('closes without a command when every changed row is unticked', async () => {
    const x = dialog((cmd) => (cmd === 'metadata_lookup' ? FOUND : null));
    await x.d.open(track({ albumId: null }));
    expect(x.b.cmds()).toEqual(['metadata_lookup']); // no album, no album title asked
    x.s.choices.artist = false;
    x.s.choices.album = false;
    await x.d.apply();
    expect(x.b.cmds()).toEqual(['metadata_lookup']);
    expect(x.s.track).toBeNull();
  });

  it('keeps the dialog open with a notice when applying fails', async () => {
    const x = dialog((cmd) => (cmd === 'metadata_lookup' ? FOUND : cmd === 'track_apply_metadata' ? new Error('constraint failed') : null));
    await x.d.open(track());
    await x.d.apply();
    expect(x.notes).toEqual(['Could not apply the match result: constraint failed']);
    expect(x.s.applying).toBe(false);
    expect(x.s.track).not.toBeNull();
  });

  it.each([
    ['SQLite error: database disk image is malformed', 'Data access failed'],
    ['could not serialize reply', 'Could not serialise the result'],
    ['task cancelled', 'Background processing did not complete'],
    ['something else', 'The backend command did not complete'],
  ])('classifies the lookup failure %j', async (error, reason) => {
    const x = dialog((cmd) => (cmd === 'metadata_lookup' ? new Error(error) : null));
    await x.d.open(track());
    expect(x.s.result).toEqual({ status: 'error', reason: expect.any(String) });
    expect(t('np.panel.identify.error', { reason: t((x.s.result as { reason: string }).reason) })).toBe(`Identify failed: ${reason}.`);
  });

  it('drops answers that arrive after the dialog closed', async () => {
    const x = dialog((cmd) => (cmd === 'metadata_lookup' ? FOUND : { title: 'Raw' }));
    x.b.hold(true);
    const opening = x.d.open(track());
    expect(x.s.busy).toBe(true);
    x.d.close();
    await x.b.release();
    await x.b.release();
    await opening;
    expect(x.s).toMatchObject({ track: null, result: null, busy: false, rawAlbum: null });
  });

  it('turns identification on and looks up again', async () => {
    let upload = false;
    const x = dialog((cmd) => (cmd === 'metadata_lookup' ? (upload ? FOUND : { status: 'disabled' }) : null), {
      enableUpload: async () => (upload = true),
    });
    await x.d.open(track());
    expect(x.s.result?.status).toBe('disabled');
    await x.d.enableIdentification();
    expect(x.s.result?.status).toBe('found');
  });

  it('searches by text without a key, by the file name when the title is blank, and takes a hit', async () => {
    const x = dialog((cmd) =>
      cmd === 'metadata_lookup'
        ? { status: 'unavailable', kind: 'missingClientKey' }
        : cmd === 'metadata_search'
          ? [{ mbid: 'h1', title: 'Hit', artist: null, album: 'LP', year: null, score: null }]
          : null,
    );
    await x.d.open(track({ title: '  ', artist: null }));
    await x.b.flush();
    expect(x.b.sent.find((m) => m.cmd === 'metadata_search')?.args).toEqual({ title: 'My.Song', artist: null });
    expect(x.s.hits).toHaveLength(1);
    x.d.chooseHit(x.s.hits![0]);
    expect(x.s.result).toEqual({ status: 'found', mbid: 'h1', score: 0, title: 'Hit', artist: null, album: 'LP', year: null });
    expect(x.s.hits).toBeNull();
  });

  it('says online lookups are off instead of searching, and shows search failures', async () => {
    const x = dialog((cmd) => (cmd === 'metadata_lookup' ? { status: 'unavailable', kind: 'missingClientKey' } : new Error('HTTP 503')));
    x.setLookups(false);
    await x.d.open(track());
    expect(x.s.searchError).toBe('Online lookups are off (Settings → Online lookups).');
    expect(x.b.cmds()).not.toContain('metadata_search');
    x.setLookups(true);
    await x.d.runSearch();
    expect(x.s.searchError).toBe('Text search failed: HTTP 503');
  });

  it('saves a trimmed key and looks up again; an empty key does nothing; a failure is a notice', async () => {
    let keyFails = false;
    const x = dialog((cmd) =>
      cmd === 'metadata_lookup' ? { status: 'unavailable', kind: 'missingClientKey' } : cmd === 'metadata_set_client_key' && keyFails ? new Error('read-only') : [],
    );
    await x.d.open(track());
    await x.d.saveKey('   ');
    expect(x.b.cmds()).not.toContain('metadata_set_client_key');
    const before = x.b.cmds().filter((c) => c === 'metadata_lookup').length;
    await x.d.saveKey('  abc ');
    expect(x.b.sent.find((m) => m.cmd === 'metadata_set_client_key')?.args).toEqual({ key: 'abc' });
    expect(x.b.cmds().filter((c) => c === 'metadata_lookup').length).toBe(before + 1);
    keyFails = true;
    await x.d.saveKey('def');
    expect(x.notes.at(-1)).toBe('Could not save the AcoustID key: read-only');
    expect(x.s.saving).toBe(false);
  });

  it.each([
    [{ title: 'Song', path: '/a/b.flac' }, 'Song'],
    [{ title: null, path: '/a/two.dots.flac' }, 'two.dots'],
    [{ title: '', path: '/a/noext' }, 'noext'],
  ])('search title of %j', (t0, want) => expect(searchTitle(t0 as never)).toBe(want));
});
