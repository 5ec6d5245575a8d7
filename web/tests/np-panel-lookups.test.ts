import { describe, expect, it } from 'vitest';
import { Translator } from '../src/lib/i18n/core';
import { TABLES } from '../src/lib/i18n/tables';
import { Identifier, LyricsLoader, identifyLines, lyricsView, type IdentifyResult, type LyricsState } from '../src/lib/nowplaying/panelLookups';

const tr = new Translator(TABLES);
const t = (key: string, values?: Record<string, unknown>) => tr.translate('en', key, values);

/** A back end whose replies the test releases one by one, in order. */
function slowBridge(reply: (cmd: string, args: Record<string, unknown>) => unknown) {
  const sent: { cmd: string; args: Record<string, unknown> }[] = [];
  const held: (() => void)[] = [];
  const invoke = (cmd: string, args: Record<string, unknown> = {}) => {
    sent.push({ cmd, args });
    return new Promise((resolve, reject) =>
      held.push(() => {
        const r = reply(cmd, args);
        if (r instanceof Error) reject(r.message);
        else resolve(r);
      }),
    );
  };
  const release = async () => {
    held.shift()!();
    await new Promise((r) => setTimeout(r, 0));
  };
  return { sent, held, invoke: invoke as never, release };
}

function text(state: LyricsState): string {
  const v = lyricsView(state, t);
  return v.kind === 'message' ? t(v.key, v.values) : v.kind === 'plain' ? `plain:${v.text}` : v.lines.map((l) => `${l.time}=${l.text}`).join('|');
}

describe('lyrics tab', () => {
  it.each([
    [{ status: 'loading' }, 'Loading lyrics…'],
    [{ status: 'notfound' }, 'No results from the lyrics service.'],
    [{ status: 'unavailable', kind: 'missingMetadata' }, "Missing track title or artist — open the Info tab to check what's there, then try again."],
    [{ status: 'unavailable', kind: 'onlineLookupsDisabled' }, 'No embedded lyrics in this track — online lookups are off (Settings → Online lookups).'],
    [{ status: 'offline' }, "Can't reach the lyrics service — try again later."],
    [{ status: 'error', reason: 'msg.dataAccessFailed' }, 'Lyrics failed to load: Data access failed.'],
    [{ status: 'found', synced: '[00:02]<i>b</i>\n[00:01]a', plain: 'ignored', source: 'lrclib' }, '1=a|2=<i>b</i>'],
    [{ status: 'found', synced: 'no tags at all', plain: 'line one\nline two', source: 'embedded' }, 'plain:line one\nline two'],
    [{ status: 'found', synced: null, plain: '  \n ', source: 'embedded' }, 'This track has no lyrics.'],
  ] as [LyricsState, string][])('%j', (state, want) => {
    expect(text(state)).toBe(want);
  });

  it('asks once per track, keeps one answer, and drops answers for a track no longer shown', async () => {
    const b = slowBridge((_cmd, a) => (a.trackId === 2 ? 'not an object' : { status: 'found', synced: null, plain: `lyrics ${a.trackId}`, source: 'lrclib' }));
    let shown: number | null = 1;
    const seen: [number, string][] = [];
    const l = new LyricsLoader({ invoke: b.invoke, shownId: () => shown, show: (id, s) => seen.push([id, s.status]) });

    l.showTrack(1);
    l.showTrack(1); // the same request is still running
    expect(b.sent).toHaveLength(1);
    await b.release();
    expect(seen).toEqual([[1, 'loading'], [1, 'loading'], [1, 'found']]);

    shown = 2;
    l.showTrack(2);
    shown = 3; // moved on before the answer
    await b.release();
    expect(seen.at(-1)).toEqual([2, 'loading']);

    shown = 1;
    l.showTrack(1); // its answer was replaced by nothing: still cached
    expect(seen.at(-1)).toEqual([1, 'found']);
    expect(b.sent).toHaveLength(2);

    shown = 2;
    l.showTrack(2);
    await b.release();
    expect(seen.at(-1)).toEqual([2, 'error']); // an unreadable reply
    l.showTrack(1); // one cached answer only: asked again
    expect(b.sent.map((s) => s.args.trackId)).toEqual([1, 2, 2, 1]);
  });

  it('a failed request shows its reason and stays cached for that track', async () => {
    const b = slowBridge(() => new Error('task was cancelled'));
    const seen: LyricsState[] = [];
    const l = new LyricsLoader({ invoke: b.invoke, shownId: () => 5, show: (_id, s) => seen.push(s) });
    l.showTrack(5);
    await b.release();
    l.showTrack(5);
    expect(b.sent).toHaveLength(1);
    expect(seen.slice(1).map(text)).toEqual(['Lyrics failed to load: Background processing did not complete.', 'Lyrics failed to load: Background processing did not complete.']);
  });
});

describe('identification on the Info tab', () => {
  const show = (r: IdentifyResult) => identifyLines(r, t);

  it.each([
    [
      { status: 'found', mbid: 'm', score: 0.876, title: 'Song', artist: null, album: 'Record', year: 1999 },
      ['Found online: Song — ? · Record · 1999', '88% confidence', 'Shows the match only — does not edit the library or write back to the file.'],
      false,
    ],
    [{ status: 'found', mbid: 'm', score: null, title: null, artist: 'X', album: null, year: null }, ['Found online: ? — X', 'Shows the match only — does not edit the library or write back to the file.'], false],
    [{ status: 'disabled' }, ['Online identification is off.'], true],
    [{ status: 'notfound' }, ['No matching track online.'], false],
    [{ status: 'offline' }, ["Can't reach the service — try again later."], false],
    [{ status: 'unavailable', kind: 'missingClientKey' }, ['The identify service has no client key configured.'], false],
    [{ status: 'unavailable', kind: 'fingerprint' }, ['A fingerprint cannot be built for this file / the format is not supported.'], false],
    [{ status: 'error', reason: 'msg.backendIncomplete' }, ['Identify failed: The backend command did not complete.'], false],
  ] as [IdentifyResult, string[], boolean][])('%j', (r, lines, offerEnable) => {
    expect(show(r)).toEqual({ lines, offerEnable });
  });

  function setup(reply: (cmd: string, args: Record<string, unknown>) => unknown) {
    const b = slowBridge(reply);
    const shown: [number, IdentifyResult][] = [];
    const busy: boolean[] = [];
    const notes: string[] = [];
    let upload = false;
    const id = new Identifier({
      invoke: b.invoke,
      notify: (x) => notes.push(x),
      translate: t,
      show: (trackId, r) => shown.push([trackId, r]),
      busyChanged: (x) => busy.push(x),
      uploadLearnt: (on) => (upload = on),
    });
    return { b, id, shown, busy, notes, upload: () => upload };
  }

  it('only the newest answer counts; a change of track drops the one on its way', async () => {
    const s = setup((_c, a) => (a.trackId === 1 ? { status: 'notfound' } : new Error('SQLite: database is locked')));
    const first = s.id.identify(1);
    const second = s.id.identify(2);
    await s.b.release();
    await s.b.release();
    await Promise.all([first, second]);
    expect(s.shown).toEqual([[2, { status: 'error', reason: 'msg.dataAccessFailed' }]]);
    expect(s.busy).toEqual([true, true, false]);
    const third = s.id.identify(1);
    s.id.reset();
    await s.b.release();
    await third;
    expect(s.shown).toHaveLength(1);
    expect(s.busy.at(-1)).toBe(false);
  });

  it('turning identification on sets the upload setting and asks again; a refused setting is a notice', async () => {
    const s = setup((cmd) => (cmd === 'metadata_lookup' ? { status: 'found', mbid: 'r', score: 1, title: 'T', artist: 'A', album: null, year: null, trackNo: null } : null));
    const p = s.id.enableAndIdentify(4);
    await s.b.release();
    await s.b.release();
    await p;
    expect(s.b.sent).toEqual([
      { cmd: 'metadata_set_upload_pref', args: { enabled: true } },
      { cmd: 'metadata_lookup', args: { trackId: 4 } },
    ]);
    expect(s.upload()).toBe(true);
    expect(s.shown[0][1].status).toBe('found');

    const refused = setup(() => new Error('read-only database'));
    const q = refused.id.enableAndIdentify(4);
    await refused.b.release();
    await q;
    expect(refused.b.sent).toHaveLength(1);
    expect(refused.notes).toEqual(['Online-identify toggle failed: read-only database']);
    expect(refused.upload()).toBe(false);
  });
});
