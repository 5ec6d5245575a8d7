import { describe, expect, it } from 'vitest';
import { Translator } from '../src/lib/i18n/core';
import { TABLES } from '../src/lib/i18n/tables';
import { LyricsLoader, lyricsView, type LyricsState } from '../src/lib/nowplaying/panelLookups';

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
