// The back end's fixed-language texts reach the listener in the page's
// language: every text of the table has its key in all eight languages, each
// text the back end sends is shown translated (an unknown one as it came),
// and the page's own texts give Latin-script languages no full-width forms.
import { describe, expect, it } from 'vitest';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { Translator, lookup } from '../src/lib/i18n/core';
import { TABLES } from '../src/lib/i18n/tables';
import { BACKEND_TEXTS, backendText, matchBackendText } from '../src/lib/i18n/backendTexts';
import { SettingsController, type SettingsState } from '../src/lib/settings/model';
import { failureReason, opraNotice } from '../src/lib/settings/eq';
import { statusBadge } from '../src/lib/nowplaying/status';
import type { PlaybackStatus } from '../src/lib/library/types';

const tr = new Translator(TABLES);
const tIn = (lang: string) => (key: string, values?: Record<string, unknown>) => tr.translate(lang, key, values);
const CJK = /[\u3000-\u30ff\u3400-\u9fff\uac00-\ud7af\uff00-\uffef]/;
const names = (text: string) => [...text.matchAll(/\{([A-Za-z][A-Za-z0-9_]*)\}/g)].map((m) => m[1]).sort();

// Texts exactly as the back end sends them (its own tests pin these).
const SENT: [string, string][] = [
  ['Spatial 不可用（head tracking unavailable）— 已改用 Binaural', 'Spatial is unavailable (head tracking unavailable) — switched to Binaural'],
  ['Spatial 不可用（T1）— 降級也被引擎拒絕，實際模式請看狀態列後綴', 'Spatial is unavailable (T1) — the engine refused the fallback too; the end of the status line shows the mode in use'],
  ['這次沒有用 Binaural：channel mismatch。已改用 Downmix', 'Binaural was not used this time: channel mismatch. Switched to Downmix'],
  ['這次沒有用 Direct：T。實際輸出模式請看狀態列後綴', 'Direct was not used this time: T. The end of the status line shows the output mode in use'],
  ['目前的播放路徑不支援 EQ', 'The current playback path does not support EQ'],
  ['耳機曲線資料尚未下載', 'Headphone-curve data has not been downloaded yet'],
  ['耳機曲線的增益超出等化器範圍（±24 dB）', "The headphone curve's gain is beyond the equaliser's range (±24 dB)"],
  ['下載內容超過大小上限（67108864 bytes）', 'The download is larger than the size limit (67108864 bytes)'],
  ['下載的資料損壞或格式不符', 'The downloaded data is damaged or in an unexpected format'],
  ['伺服器傳回錯誤（HTTP 503）', 'The server returned an error (HTTP 503)'],
  ['無法連線，請檢查網路後再試', 'Cannot connect — check the network and try again'],
  ['未知錯誤', 'Unknown error'],
];

describe('the table of back-end texts', () => {
  it('names a key with the same placeholders in all eight languages', () => {
    const wrong: string[] = [];
    for (const { text, key } of BACKEND_TEXTS) {
      for (const [code, table] of Object.entries(TABLES)) {
        const own = lookup(table, key);
        if (typeof own !== 'string') wrong.push(`${code} ${key}: missing`);
        else if (names(own).join() !== names(text).join()) wrong.push(`${code} ${key}: ${own}`);
      }
    }
    expect(wrong).toEqual([]);
    // Each text of the table is among the samples below.
    const sampled = new Set(SENT.map(([sent]) => matchBackendText(sent)?.key));
    expect(BACKEND_TEXTS.filter((e) => !sampled.has(e.key))).toEqual([]);
  });

  it.each(SENT)('shows "%s" in English as "%s", in German without a CJK character, in Chinese as sent', (sent, english) => {
    expect(backendText(sent, tIn('en'))).toBe(english);
    for (const code of ['de', 'fr', 'es', 'ko']) {
      const shown = backendText(sent, tIn(code));
      expect(CJK.test(shown.replace(/[\uac00-\ud7af]/g, '')), `${code}: ${shown}`).toBe(false);
      expect(shown).not.toBe(sent);
    }
    expect(backendText(sent, tIn('zh'))).not.toMatch(/\{|\}/);
  });

  it('shows an unknown text as it came', () => {
    for (const text of ['track not found', '別的錯誤', 'Spatial 不可用', '']) expect(backendText(text, tIn('en'))).toBe(text);
  });
});

describe('where the page shows them', () => {
  const en = tIn('en');

  it('a catalog failure worded by the back end reads as that failure', () => {
    expect(failureReason({ kind: 'other', detail: '下載內容超過大小上限（67108864 bytes）' }, en)).toBe(
      'The download is larger than the size limit (67108864 bytes)',
    );
    expect(failureReason({ kind: 'other', detail: 'disk full' }, en)).toBe('Unknown error: disk full');
    const notice = opraNotice('failed', { kind: 'failed', catalog: null, failure: { kind: 'other', detail: '耳機曲線資料尚未下載' } }, en);
    expect(notice?.text).toBe('Download failed: Headphone-curve data has not been downloaded yet');
  });

  it('an equaliser refusal and an unreadable curve are told in the page language', async () => {
    for (const [code, expected] of [
      ['en', ['Could not read the curve: Headphone-curve data has not been downloaded yet', 'Could not apply the EQ: The current playback path does not support EQ']],
      ['de', null],
    ] as const) {
      const t = tIn(code);
      const notes: string[] = [];
      const failing: Record<string, string> = { opra_profile: '耳機曲線資料尚未下載' };
      const invoke = async (cmd: string) => {
        await Promise.resolve();
        if (failing[cmd]) throw failing[cmd];
        if (cmd === 'opra_profile') return { id: 'v::p::a', name: 'P', source: 'a', form: 'over-ear', preampDb: 0, filters: [['peak_dip', 100, 1, 1]] };
        return null;
      };
      const s = { eqBusy: false, previewProfile: null, eqEnabled: false, activeProfileId: null, searchQuery: '' } as unknown as SettingsState;
      const ctl = new SettingsController(s, {
        invoke: invoke as never,
        notify: (text: string) => notes.push(text),
        translate: t,
      } as never);
      await ctl.previewEqProfile('v::p::a');
      delete failing.opra_profile;
      await ctl.previewEqProfile('v::p::a');
      failing.eq_apply = '目前的播放路徑不支援 EQ';
      await ctl.applyEqProfile();
      if (expected) expect(notes).toEqual(expected);
      expect(notes.filter((n) => CJK.test(n)), code).toEqual([]);
      expect(notes).toHaveLength(2);
    }
  });

  it('the equaliser chip of the status badge is titled with an ASCII colon in English', () => {
    const status = { eqActive: true, eqProfileName: 'HD 600', renderMode: 0, renderPath: 'engine', underruns: 0 } as unknown as PlaybackStatus;
    const inputs = {
      status,
      track: { path: '/m/a.flac', channels: 2, sampleRate: 44100, bitDepth: 16 },
      devices: [],
      volume: 100,
      levelling: null,
      exclusiveSetting: false,
      crossfeedSetting: 'off' as const,
      videoMode: false,
    };
    expect(statusBadge(inputs, en)?.eq).toEqual({ text: 'EQ · HD 600', title: 'EQ: HD 600' });
    expect(statusBadge(inputs, tIn('zh'))?.eq?.title).toBe('EQ：HD 600');
  });

  it('the page writes no full-width form outside the CJK tables', () => {
    const sources = (dir: string): string[] =>
      readdirSync(dir).flatMap((name) => {
        const p = join(dir, name);
        if (statSync(p).isDirectory()) return name === 'locales' ? [] : sources(p);
        return /\.(ts|svelte|css|html)$/.test(name) ? [p] : [];
      });
    const found = sources(join(__dirname, '..', 'src')).flatMap((file) =>
      readFileSync(file, 'utf8')
        .split('\n')
        .map((line, i) => [file, i + 1, line] as const)
        .filter(([, , line]) => /[\uFF00-\uFFEF]/.test(line))
        .map(([f, n, line]) => `${f.slice(f.indexOf('src'))}:${n}: ${line.trim()}`),
    );
    expect(found).toEqual([]);
  });
});
