import { describe, expect, it } from 'vitest';
import { activeLine, failureReasonKey, parseLrc } from '../src/lib/nowplaying/lyrics';

describe('synced lyrics', () => {
  it.each([
    ['[00:12.5]a\n[00:12.50]b', [[12.5, 'a'], [12.5, 'b']]],
    ['[01:02:03]x', [[62.03, 'x']]],
    ['[1:02]x[1:05]y', [[62, 'y'], [65, 'y']]],
    ['[00:05]later\r\n\r\n[00:01.050]  first  \nno tag here\n[ar:Someone]', [[1.05, 'first'], [5, 'later']]],
    ['[00:03.7]<b>x</b>', [[3.7, '<b>x</b>']]],
    ['[00:02]', [[2, '']]],
  ] as const)('%j', (text, lines) => {
    expect(parseLrc(text).map((l) => [l.time, l.text])).toEqual(lines);
  });

  it('follows the position: nothing before the first line, then the last line reached', () => {
    const lines = parseLrc('[00:00.50]one\n[00:01.50]two\n[00:03]three');
    expect([0, 0.49, 0.5, 1.6, 2.9, 3, 99].map((p) => activeLine(lines, p))).toEqual([-1, -1, 0, 1, 1, 2, 2]);
    expect(activeLine([], 5)).toBe(-1);
  });

  it.each([
    ['SQLite busy', 'msg.dataAccessFailed'],
    ['no track with id 4', 'msg.dataAccessFailed'],
    ['could not serialize reply', 'msg.serializeFailed'],
    ['task cancelled', 'msg.bgIncomplete'],
    ['timeout', 'msg.backendIncomplete'],
  ])('reads "%s" as %s', (error, key) => {
    expect(failureReasonKey(error)).toBe(key);
  });
});
