import { describe, expect, it } from 'vitest';
import {
  clipboardDraft,
  diagnosticsFileName,
  mailtoAddress,
  metadataOrFallback,
  reportBody,
  reportSubject,
} from '../src/lib/report';
import { Translator } from '../src/lib/i18n/core';
import { TABLES } from '../src/lib/i18n/tables';

const tr = new Translator(TABLES);
const meta = {
  appDisplayName: 'KAVRO Player Tolvane',
  version: '1.1.2',
  build: 'unknown',
  macOSVersion: 'Debian GNU/Linux 12 (bookworm)',
  architecture: 'x86_64',
};

describe('problem report', () => {
  it('has the subject prefix in every language', () => {
    expect(reportSubject(meta)).toBe('[Beta Bug] KAVRO Player Tolvane 1.1.2');
  });

  it('lists the prompts, then the system facts, one per line', () => {
    const body = reportBody(meta, 'en', 'id-1', (p, v) => tr.translate('en', p, v));
    expect(body.split('\n')).toEqual([
      'What happened:',
      '[Describe what you saw]',
      '',
      'What did you expect:',
      '[Describe the result you expected]',
      '',
      'Steps to reproduce:',
      '[List the steps, one per line]',
      '',
      'How often does it happen:',
      '[Every time, sometimes, or once]',
      '',
      '---',
      'App: KAVRO Player Tolvane',
      'Version / Build: 1.1.2 (unknown)',
      'OS: Debian GNU/Linux 12 (bookworm)',
      'Architecture: x86_64',
      'Language: en',
      'Report ID: id-1',
    ]);
  });

  it('in Japanese has Japanese labels and the language code ja', () => {
    const lines = reportBody(meta, 'ja', 'id-2', (p, v) => tr.translate('ja', p, v)).split('\n');
    expect(lines[0]).toBe(tr.translate('ja', 'settings.bugReport.whatHappened') + ':');
    expect(lines[0]).not.toBe('What happened:');
    expect(lines[17]).toBe(tr.translate('ja', 'settings.bugReport.language') + ': ja');
  });

  it('encodes spaces as %20 in the mail address, never as +', () => {
    const address = mailtoAddress('help@example.org', 'a b+c', 'x & y\nz=1');
    expect(address).toBe('mailto:help@example.org?subject=a%20b%2Bc&body=x%20%26%20y%0Az%3D1');
    expect(address).not.toContain('+');
  });

  it('copies a draft with recipient and subject when no mail program opens', () => {
    expect(clipboardDraft('h@e.org', 'S', 'B')).toBe('To: h@e.org\nSubject: S\n\nB');
  });

  it.each([
    ['no reply at all', null, 'Player', '2.0', { appDisplayName: 'Player', version: '2.0', build: 'unknown', macOSVersion: 'unknown', architecture: 'unknown' }],
    ['no reply and no app info', null, null, null, { appDisplayName: 'KAVRO Player Tolvane', version: 'unknown' }],
    ['the back end\'s full reply', { appDisplayName: 'KAVRO Player Tolvane', version: '1.1.2', build: 'unknown', macOSVersion: 'Debian GNU/Linux 12 (bookworm)', architecture: 'x86_64' }, null, null, { macOSVersion: 'Debian GNU/Linux 12 (bookworm)', architecture: 'x86_64' }],
    ['a reply with gaps', { appDisplayName: '', version: '1.1.2', macOSVersion: '' }, null, null, { appDisplayName: 'KAVRO Player Tolvane', version: '1.1.2', build: 'unknown', macOSVersion: 'unknown', architecture: 'unknown' }],
  ])('fills in what is unknown: %s', (_n, reply, name, version, expected) => {
    expect(metadataOrFallback(reply, name, version, 'KAVRO Player Tolvane')).toMatchObject(expected);
  });

  it('names the diagnostics file by the time in milliseconds', () => {
    expect(diagnosticsFileName(1700000000123)).toBe('kavro-player-diagnostics-1700000000123.json');
  });
});
