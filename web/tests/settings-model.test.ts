import { describe, expect, it } from 'vitest';
import { Translator, lookup } from '../src/lib/i18n/core';
import { TABLES } from '../src/lib/i18n/tables';
import {
  SettingsController,
  missingLine,
  multichannelAvailability,
  playbackPathNow,
  syncSummary,
  type PlaybackPath,
  type SettingsState,
} from '../src/lib/settings/model';
import {
  autoeqIdParts,
  autoeqNotice,
  catalogStatus,
  eqParamsJson,
  failureReason,
  opraNotice,
  profileLabel,
  searchCatalogs,
  type AutoeqCatalog,
  type OpraCatalog,
} from '../src/lib/settings/eq';
import type { WatchSync } from '../src/lib/features';
import type { NoticeOptions } from '../src/lib/notices';

const tr = new Translator(TABLES);
const t = (key: string, values?: Record<string, unknown>) => tr.translate('en', key, values);
const tp = (key: string, n: number, values?: Record<string, unknown>) => tr.translatePlural('en', key, n, values);

/** A back end that answers from a table; a command can be made to fail. */
function fakeBridge(replies: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const sent: { cmd: string; args: Record<string, unknown> }[] = [];
  const failing = new Map<string, string>();
  const invoke = async <T,>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
    sent.push({ cmd, args });
    await Promise.resolve();
    if (failing.has(cmd)) throw failing.get(cmd);
    return (replies[cmd]?.(args) ?? null) as T;
  };
  return { sent, failing, invoke: invoke as never };
}

function freshState(): SettingsState {
  return {
    open: false,
    section: 'interface',
    bitPerfect: true,
    exclusive: false,
    multichannelOutput: 'downmix',
    lfeDownmixGain: '-6',
    headTracking: true,
    headTrackerPort: null,
    crossfeedMode: 'off',
    engineSwitchInFlight: false,
    onlineLookups: false,
    uploadFingerprints: false,
    clientKey: '',
    clientKeySaving: false,
    watchFolders: [],
    watchAdding: false,
    eqEnabled: false,
    activeProfileId: null,
    autoeqReply: null,
    autoeqDownloading: false,
    opraReply: null,
    opraDownloading: false,
    searchQuery: '',
    previewProfile: null,
    eqBusy: false,
  };
}

function setup(
  replies: Record<string, (args: Record<string, unknown>) => unknown> = {},
  o: { path?: PlaybackPath; stopOk?: boolean; pauseOk?: boolean; folder?: string | null; warning?: string } = {},
) {
  const bridge = fakeBridge(replies);
  const s = freshState();
  const notes: { text: string; options?: NoticeOptions }[] = [];
  const stored: [string, boolean][] = [];
  const log: string[] = [];
  const warning = { text: o.warning ?? '', visible: o.warning !== undefined };
  const ctl = new SettingsController(s, {
    invoke: bridge.invoke,
    notify: (text, options) => {
      notes.push({ text, options });
      log.push(`notice:${text}`);
    },
    translate: t,
    translatePlural: tp,
    storeEngine: (kind, enabled) => stored.push([kind, enabled]),
    pollStatus: () => void log.push('poll'),
    playbackPath: () => o.path ?? 'idle',
    stopPlayback: async () => {
      log.push('stop');
      return o.stopOk ?? true;
    },
    pauseVideo: async () => {
      log.push('pause');
      return o.pauseOk ?? true;
    },
    pickFolder: async () => (o.folder === undefined ? '/music/new' : o.folder),
    refreshLibrary: async () => void log.push('refresh'),
    refreshWarning: (text, test) => {
      if (!warning.visible || !test(warning.text)) return false;
      warning.text = text;
      return true;
    },
    bannerPrefixes: () =>
      Object.values(TABLES)
        .map((x) => lookup(x, 'msg.syncBannerPrefix'))
        .filter((p): p is string => typeof p === 'string'),
    donationUrl: 'https://example.invalid/donate',
    closed: () => log.push('closed'),
  });
  const texts = () => notes.map((n) => n.text);
  return { ctl, s, bridge, notes, texts, stored, log, warning };
}

const sync = (o: Partial<WatchSync>): WatchSync => ({
  imported: 0,
  updated: 0,
  relocated: 0,
  missing: 0,
  restored: 0,
  failed: 0,
  albums: 0,
  tracks: 0,
  missingTotal: 0,
  ...o,
});

describe('plain setters', () => {
  const CASES = [
    { name: 'multichannel', field: 'multichannelOutput', value: 'binaural', cmd: 'player_set_multich_out', args: { mode: 'binaural' }, fail: 'Could not switch the multichannel output: boom', run: (c: SettingsController) => c.setMultichannelOutput('binaural') },
    { name: 'LFE', field: 'lfeDownmixGain', value: '-10', cmd: 'player_set_lfe_downmix_gain', args: { value: '-10' }, fail: 'Could not switch the LFE gain: boom', run: (c: SettingsController) => c.setLfeGain('-10') },
    { name: 'crossfeed', field: 'crossfeedMode', value: 'strong', cmd: 'player_set_crossfeed_mode', args: { value: 'strong' }, fail: 'Could not switch the crossfeed mode: boom', run: (c: SettingsController) => c.setCrossfeedMode('strong') },
    { name: 'head tracking', field: 'headTracking', value: false, cmd: 'player_set_spatial_head_tracking', args: { enabled: false }, fail: 'Could not switch head tracking: boom', run: (c: SettingsController) => c.setHeadTracking(false) },
  ] as const;

  for (const k of CASES) {
    it(`${k.name}: sends, polls once, and on failure restores the old value with its notice`, async () => {
      const ok = setup();
      const before = ok.s[k.field];
      const p = k.run(ok.ctl);
      expect(ok.s[k.field]).toBe(k.value); // shown before the reply
      await p;
      expect(ok.bridge.sent).toEqual([{ cmd: k.cmd, args: k.args }]);
      expect(ok.log).toEqual(['poll']);

      const bad = setup();
      bad.bridge.failing.set(k.cmd, 'boom');
      await k.run(bad.ctl);
      expect(bad.s[k.field]).toBe(before);
      expect(bad.texts()).toEqual([k.fail]);
      expect(bad.log).not.toContain('poll');
    });
  }

  it('choosing the value already active sends nothing', async () => {
    const { ctl, bridge } = setup();
    await ctl.setMultichannelOutput('downmix');
    await ctl.setLfeGain('-6');
    await ctl.setCrossfeedMode('off');
    await ctl.setHeadTracking(true);
    expect(bridge.sent).toEqual([]);
  });

  it('head tracking refused by the engine is saved, says why, then polls', async () => {
    const { ctl, s, log } = setup({ player_set_spatial_head_tracking: () => 'no head tracker' });
    await ctl.setHeadTracking(false);
    expect(s.headTracking).toBe(false);
    expect(log).toEqual([
      'notice:The head tracking preference was saved but cannot take effect right now: no head tracker (the status suffix shows the real state)',
      'poll',
    ]);
  });
});

describe('head tracker port', () => {
  it('is set from the field at once, empty switching the tracker off, and polls after each change', async () => {
    const { ctl, s, bridge, log } = setup();
    expect(await ctl.setHeadTrackerPort(' 4242 ')).toBe(true);
    expect(s.headTrackerPort).toBe(4242);
    expect(await ctl.setHeadTrackerPort('4242')).toBe(true); // unchanged: nothing sent
    expect(await ctl.setHeadTrackerPort('')).toBe(true);
    expect(s.headTrackerPort).toBeNull();
    expect(bridge.sent).toEqual([
      { cmd: 'player_set_head_tracker_port', args: { port: 4242 } },
      { cmd: 'player_set_head_tracker_port', args: {} },
    ]);
    expect(log).toEqual(['poll', 'poll']);
  });

  it('refuses what is not a port without asking the back end', async () => {
    for (const text of ['0', '65536', '12ab', '-5', '4.5', '123456']) {
      const { ctl, s, bridge, texts } = setup();
      expect(await ctl.setHeadTrackerPort(text)).toBe(false);
      expect(s.headTrackerPort).toBeNull();
      expect(bridge.sent).toEqual([]);
      expect(texts()).toEqual(['Enter a port from 1 to 65535, or leave the field empty for no head tracker.']);
    }
  });

  it('a port the back end cannot bind keeps the old one and says why', async () => {
    const { ctl, s, bridge, texts, log } = setup();
    s.headTrackerPort = 5555;
    bridge.failing.set('player_set_head_tracker_port', 'head tracker port 4242: Address already in use');
    expect(await ctl.setHeadTrackerPort('4242')).toBe(false);
    expect(s.headTrackerPort).toBe(5555);
    expect(texts()).toEqual(['Could not use the head tracker port: head tracker port 4242: Address already in use']);
    expect(log).not.toContain('poll');
  });
});

describe('engine switches', () => {
  const CASES: {
    path: PlaybackPath;
    fail?: 'stop' | 'pause' | 'command';
    status: string;
    notices: string[];
    steps: string[];
  }[] = [
    { path: 'idle', status: 'applied', notices: [], steps: ['poll'] },
    { path: 'audio-engine', status: 'stopped-then-applied', notices: ['Playback was stopped and Auto Sample Rate has been applied. Press play to continue.'], steps: ['stop', 'poll'] },
    { path: 'video', status: 'paused-video-then-applied', notices: ['The video was paused and Auto Sample Rate has been applied. Press play to continue.'], steps: ['pause', 'poll'] },
    { path: 'audio-engine', fail: 'stop', status: 'reverted', notices: ['Could not stop the current playback; the Engine preference has been rolled back. Please try again in a moment.'], steps: ['stop'] },
    { path: 'video', fail: 'pause', status: 'reverted', notices: ['Could not pause the video; the Engine preference has been rolled back. Please try again in a moment.'], steps: ['pause'] },
    { path: 'idle', fail: 'command', status: 'reverted', notices: ['Auto Sample Rate toggle failed: busy', 'Auto Sample Rate could not be switched; the preference has been rolled back.'], steps: [] },
    { path: 'audio-engine', fail: 'command', status: 'reverted', notices: ['Auto Sample Rate toggle failed: busy', 'Playback was stopped, but Auto Sample Rate could not be switched; the preference has been rolled back. Press play to continue.'], steps: ['stop'] },
    { path: 'video', fail: 'command', status: 'reverted', notices: ['Auto Sample Rate toggle failed: busy', 'The video was paused, but Auto Sample Rate could not be switched; the preference has been rolled back. Press play to continue.'], steps: ['pause'] },
  ];

  for (const c of CASES) {
    it(`Auto SR off on path ${c.path}${c.fail ? `, ${c.fail} fails` : ''} → ${c.status}`, async () => {
      const env = setup({}, { path: c.path, stopOk: c.fail !== 'stop', pauseOk: c.fail !== 'pause' });
      if (c.fail === 'command') env.bridge.failing.set('player_set_bitperfect', 'busy');
      const r = await env.ctl.switchEngineSetting('bitperfect', false);
      expect(r.status).toBe(c.status);
      expect(env.texts()).toEqual(c.notices);
      expect(env.log.filter((x) => !x.startsWith('notice:'))).toEqual(c.steps);
      const reverted = c.status === 'reverted';
      expect(env.s.bitPerfect).toBe(reverted);
      // Stored at once, and stored back on a rollback.
      expect(env.stored).toEqual(reverted ? [['bitperfect', false], ['bitperfect', true]] : [['bitperfect', false]]);
      expect(env.bridge.sent.some((x) => x.cmd === 'player_set_bitperfect')).toBe(!c.fail || c.fail === 'command');
      expect(env.s.engineSwitchInFlight).toBe(false);
    });
  }

  it('a second click while one change runs is refused and changes nothing', async () => {
    const env = setup();
    const first = env.ctl.switchEngineSetting('exclusive', true);
    const second = await env.ctl.switchEngineSetting('bitperfect', false);
    expect(second.status).toBe('busy');
    expect(env.texts()).toEqual(['An Engine preference change is in progress; please wait a moment before clicking again.']);
    expect(env.s.bitPerfect).toBe(true);
    await first;
    expect(env.s.exclusive).toBe(true);
    expect(env.bridge.sent).toEqual([{ cmd: 'player_set_exclusive', args: { enabled: true } }]);
  });

  it('the playing path is idle without a track or while paused', () => {
    expect(playbackPathNow(false, true, false)).toBe('idle');
    expect(playbackPathNow(true, false, false)).toBe('idle');
    expect(playbackPathNow(true, true, true)).toBe('video');
    expect(playbackPathNow(true, true, false)).toBe('audio-engine');
  });
});

describe('multichannel availability', () => {
  it.each([
    [false, 'system', true, null],
    [true, 'engine', true, null],
    [true, 'system', false, 'msg.multichSystemPath'],
    [true, 'dop', false, 'msg.multichDsdPath'],
    [true, undefined, false, 'msg.multichUnknownPath'],
    [true, 'other', false, 'msg.multichUnknownPath'],
  ])('track %s, path %s', (hasTrack, path, enabled, notice) => {
    expect(multichannelAvailability(hasTrack, path)).toEqual({ enabled, notice });
  });
});

describe('privacy toggles, EQ master and the client key', () => {
  const TOGGLES = [
    { field: 'onlineLookups', cmd: 'prefs_set_online_lookups', fail: 'Online-lookups toggle failed: down', run: (c: SettingsController) => c.setOnlineLookups(true) },
    { field: 'uploadFingerprints', cmd: 'metadata_set_upload_pref', fail: 'Online-identify toggle failed: down', run: (c: SettingsController) => c.setUploadFingerprints(true) },
    { field: 'eqEnabled', cmd: 'eq_set_enabled', fail: 'EQ toggle failed: down', run: (c: SettingsController) => c.setEqEnabled(true) },
  ] as const;
  for (const k of TOGGLES) {
    it(`${k.field}: on success stays on; on failure reverts with its notice`, async () => {
      const ok = setup();
      await k.run(ok.ctl);
      expect(ok.s[k.field]).toBe(true);
      expect(ok.bridge.sent).toEqual([{ cmd: k.cmd, args: { enabled: true } }]);
      const bad = setup();
      bad.bridge.failing.set(k.cmd, 'down');
      await k.run(bad.ctl);
      expect(bad.s[k.field]).toBe(false);
      expect(bad.texts()).toEqual([k.fail]);
    });
  }

  it('saves the trimmed key, clears with an empty one, and never repeats the key in a notice', async () => {
    const env = setup({ metadata_get_client_key: () => 'SECRET123' });
    env.ctl.openSettings();
    await new Promise((r) => setTimeout(r, 0));
    expect(env.s.clientKey).toBe('SECRET123');
    env.s.clientKey = '  NEWKEY  ';
    await env.ctl.saveClientKey();
    env.s.clientKey = '   ';
    await env.ctl.saveClientKey();
    env.bridge.failing.set('metadata_set_client_key', 'db locked');
    env.s.clientKey = 'OTHER';
    await env.ctl.saveClientKey();
    expect(env.bridge.sent.filter((x) => x.cmd === 'metadata_set_client_key').map((x) => x.args.key)).toEqual(['NEWKEY', '', 'OTHER']);
    expect(env.texts()).toEqual(['AcoustID key saved', 'AcoustID key cleared', 'Could not save the AcoustID key: db locked']);
    expect(env.s.clientKeySaving).toBe(false);
  });
});

describe('synced folders', () => {
  it('builds the summary and the missing line in the given order', () => {
    const s = sync({ imported: 3, updated: 1, restored: 2, missing: 1, failed: 1, albums: 1, tracks: 3, missingTotal: 1 });
    expect(syncSummary(s, t, tp)).toBe(
      'Synced folders updated: added 3 · updated 1 · restored 2 · marked missing 1 · unreadable 1 · 1 album / 3 tracks in total',
    );
    expect(missingLine(s, t, tp)).toBe('Synced folders updated: 1 currently missing · 1 album / 3 tracks in total');
    expect(missingLine(sync({ albums: 2, tracks: 1 }), t, tp)).toBe(
      'Synced folders updated: every missing file is back · 2 albums / 1 track in total',
    );
    expect(syncSummary(sync({ failed: 4, albums: 2 }), t, tp)).toBeNull();
  });

  it('adding a folder: the sync summary when it imported, else "already in the library"', async () => {
    const imported = setup({ watch_folder_add: () => sync({ imported: 3, albums: 1, tracks: 3 }), watch_folder_list: () => [{ path: '/music/new', addedAt: 1 }] });
    await imported.ctl.addWatchFolder();
    expect(imported.bridge.sent.map((x) => x.cmd)).toEqual(['watch_folder_add', 'watch_folder_list']);
    expect(imported.s.watchFolders).toEqual([{ path: '/music/new', addedAt: 1 }]);
    expect(imported.log).toEqual([
      'notice:Adding the synced folder…',
      'refresh',
      'notice:Synced folders updated: added 3 · 1 album / 3 tracks in total',
    ]);
    expect(imported.s.watchAdding).toBe(false);

    const known = setup({ watch_folder_add: () => sync({ albums: 1, tracks: 3 }), watch_folder_list: () => [] });
    await known.ctl.addWatchFolder();
    expect(known.texts()).toEqual(['Adding the synced folder…', 'Synced folder added (its contents were already in the library)']);

    const cancelled = setup({}, { folder: null });
    await cancelled.ctl.addWatchFolder();
    expect(cancelled.bridge.sent).toEqual([]);

    const failing = setup();
    failing.bridge.failing.set('watch_folder_add', 'not a folder');
    await failing.ctl.addWatchFolder();
    expect(failing.texts()).toEqual(['Adding the synced folder…', 'Could not add the synced folder: not a folder']);
  });

  it('a sync that marks files missing raises a persistent warning; a later one rewrites it in place in any language', async () => {
    const env = setup();
    await env.ctl.applyWatchSync(sync({ missing: 1, albums: 1, tracks: 3, missingTotal: 1 }));
    const warn = env.notes.find((n) => n.options?.level === 'warn');
    expect(warn?.text).toBe('Synced folders updated: 1 currently missing · 1 album / 3 tracks in total');
    expect(warn?.options?.persistent).toBe(true);

    const jaPrefix = lookup(TABLES.ja, 'msg.syncBannerPrefix') as string;
    const other = setup({}, { warning: `${jaPrefix}1 …` });
    await other.ctl.applyWatchSync(sync({ restored: 1, albums: 1, tracks: 3 }));
    expect(other.warning.text).toBe('Synced folders updated: every missing file is back · 1 album / 3 tracks in total');
    expect(other.notes.every((n) => n.options?.level !== 'warn')).toBe(true);

    const unrelated = setup({}, { warning: 'Library damaged' });
    await unrelated.ctl.applyWatchSync(sync({ updated: 2, albums: 1, tracks: 3 }));
    expect(unrelated.warning.text).toBe('Library damaged');
  });

  it('removing a folder reloads the list; a failure says so', async () => {
    const env = setup({ watch_folder_list: () => [] });
    env.s.watchFolders = [{ path: '/a', addedAt: 1 }];
    await env.ctl.removeWatchFolder('/a');
    expect(env.bridge.sent.map((x) => x.cmd)).toEqual(['watch_folder_remove', 'watch_folder_list']);
    expect(env.s.watchFolders).toEqual([]);
    expect(env.texts()).toEqual(['Stopped syncing this folder (the tracks stay in the library)']);
    const bad = setup();
    bad.bridge.failing.set('watch_folder_remove', 'gone');
    await bad.ctl.removeWatchFolder('/a');
    expect(bad.texts()).toEqual(['Could not remove the synced folder: gone']);
  });
});

const opraEntry = (i: number, name: string, o: Partial<OpraCatalog['entries'][number]> = {}) => ({
  id: `oratory::${name}::${i}`, name, source: 'oratory1990', details: '', form: 'over-ear', vendor: 'Sennheiser', isTrelvin: false, ...o,
});
const autoEntry = (name: string, o: Partial<AutoeqCatalog['entries'][number]> = {}) => ({
  id: `crinacle/over-ear/${name}`, name, source: 'crinacle', form: 'over-ear', rig: null, ...o,
});

describe('headphone catalogs and search', () => {
  it('a blank query shows nothing; "hd 600" lists OPRA matches before AutoEq', () => {
    const opra: OpraCatalog = { count: 2, fetchedAtUnixSecs: 0, entries: [opraEntry(1, 'HD 600'), opraEntry(2, 'HD 650')] };
    const auto: AutoeqCatalog = { count: 2, generatedFrom: 'abcdef0123', entries: [autoEntry('Sennheiser HD 600'), autoEntry('HD 6XX')] };
    expect(searchCatalogs('   ', opra, auto)).toEqual({ results: [], total: 0, capped: false });
    const r = searchCatalogs('hd 600', opra, auto);
    expect(r.results.map((x) => [x.kind, x.name])).toEqual([
      ['opra', 'HD 600'],
      ['autoeq', 'Sennheiser HD 600'],
    ]);
    expect(r.results[0].meta).toBe('oratory1990 · Over-ear');
    expect(searchCatalogs('HD 600', null, null).results).toEqual([]);
  });

  it('70 OPRA and 10 AutoEq matches show the first 60 OPRA ones, capped with a total of 80', () => {
    const opra: OpraCatalog = {
      count: 70, fetchedAtUnixSecs: 0,
      entries: Array.from({ length: 70 }, (_, i) => opraEntry(i, `Model ${String(i).padStart(2, '0')}`)),
    };
    const auto: AutoeqCatalog = { count: 10, generatedFrom: 'x', entries: Array.from({ length: 10 }, (_, i) => autoEntry(`Model A${i}`)) };
    const r = searchCatalogs('model', opra, auto);
    expect(r.results).toHaveLength(60);
    expect(r.results.every((x) => x.kind === 'opra')).toBe(true);
    expect(r.results[0].name).toBe('Model 00');
    expect(r).toMatchObject({ total: 80, capped: true });
  });

  it('reads ids, labels and failure reasons', () => {
    expect(autoeqIdParts('crinacle/in-ear/Moondrop/Aria')).toEqual({ source: 'crinacle', form: 'in-ear', name: 'Moondrop/Aria' });
    expect(autoeqIdParts('src/Name')).toEqual({ source: 'src', form: '', name: 'Name' });
    expect(autoeqIdParts('Name')).toEqual({ source: '', form: '', name: 'Name' });
    const opra: OpraCatalog = { count: 1, fetchedAtUnixSecs: 0, entries: [opraEntry(1, 'HD 600', { id: 'a::b', vendor: '' })] };
    expect(profileLabel('a::b', opra)).toBe('HD 600');
    expect(profileLabel('x::y::Zed', opra)).toBe('Zed');
    expect(profileLabel('crinacle/over-ear/HD 600', null)).toBe('HD 600');
    expect(profileLabel('crinacle/over-ear/', null)).toBe('crinacle/over-ear/');

    expect(failureReason(null, t)).toBe('Unknown error');
    expect(failureReason({ kind: 'offline' }, t)).toBe('Cannot connect — check the network and try again');
    expect(failureReason({ kind: 'httpStatus', status: 503 }, t)).toBe('The server returned an error (HTTP 503)');
    expect(failureReason({ kind: 'httpStatus', status: null }, t)).toBe('The server returned an error');
    expect(failureReason({ kind: 'corrupt' }, t)).toBe('The downloaded data is damaged or in an unexpected format');
    expect(failureReason({ kind: 'other', detail: 'disk full' }, t)).toBe('Unknown error: disk full');
  });

  it('derives each catalog status and its notice', () => {
    const offline = { kind: 'failed', catalog: null, failure: { kind: 'offline' } };
    expect(catalogStatus(false, null)).toBe('unknown');
    expect(catalogStatus(true, offline)).toBe('downloading');
    expect(catalogStatus(false, { kind: 'weird', catalog: null, failure: null })).toBe('failed');
    expect(autoeqNotice('failed', offline, t)).toEqual({
      text: 'Download failed: Cannot connect — check the network and try again',
      action: true,
    });
    expect(autoeqNotice('unknown', null, t)?.action).toBe(false);
    expect(opraNotice('failed', offline, t)).toEqual({
      text: 'Download failed: Cannot connect — check the network and try again',
      button: 'Retry OPRA download',
    });
    expect(opraNotice('notDownloaded', { kind: 'notDownloaded', catalog: null, failure: null }, t)).toEqual({
      text: 'OPRA headphone-curve data not downloaded yet',
      button: 'Download OPRA data',
    });
    expect(opraNotice('downloading', null, t)).toEqual({ text: 'Downloading…', button: null });
  });

  it('reads each catalog once, turns a failing command into a "failed" reply, and downloads on request', async () => {
    const env = setup({
      autoeq_catalog: (a) => (a.download ? { kind: 'ready', catalog: { count: 1, generatedFrom: 'abc', entries: [autoEntry('X')] }, failure: null } : { kind: 'notDownloaded', catalog: null, failure: null }),
    });
    env.bridge.failing.set('opra_catalog', 'no route');
    await env.ctl.loadCatalogs();
    await env.ctl.loadCatalogs();
    expect(env.bridge.sent.map((x) => x.cmd)).toEqual(['autoeq_catalog', 'opra_catalog']);
    expect(env.s.autoeqReply?.kind).toBe('notDownloaded');
    expect(env.s.opraReply).toEqual({ kind: 'failed', catalog: null, failure: { kind: 'other', status: null, detail: 'no route' } });
    await env.ctl.downloadAutoeqCatalog();
    expect(env.bridge.sent.at(-1)).toEqual({ cmd: 'autoeq_catalog', args: { download: true } });
    expect(env.s.autoeqReply?.catalog?.entries.map((e) => e.name)).toEqual(['X']);
    env.s.eqBusy = true;
    await env.ctl.downloadOpraCatalog();
    expect(env.bridge.sent).toHaveLength(3);
  });
});

describe('previewing and applying a curve', () => {
  const profile = {
    id: 'oratory::hd600::1', name: 'HD 600', source: 'oratory1990', form: 'over-ear', preampDb: -6.5,
    filters: Array.from({ length: 12 }, (_, i) => ['peak_dip', 100 * (i + 1), i % 2 ? -1.5 : 2, 0.7]),
  };

  it('applies a 12-band curve the engine cut to 10: switches EQ on, clears the preview and says so', async () => {
    const env = setup({
      opra_profile: () => profile,
      eq_apply: () => ({ appliedNow: true, requested: 12, applied: 10 }),
    });
    env.s.searchQuery = 'hd 600';
    await env.ctl.previewEqProfile(profile.id);
    expect(env.bridge.sent[0]).toEqual({ cmd: 'opra_profile', args: { profileId: profile.id } });
    expect(env.s.previewProfile?.filters).toHaveLength(12);
    await env.ctl.applyEqProfile();
    const apply = env.bridge.sent.find((x) => x.cmd === 'eq_apply');
    expect(JSON.parse(apply?.args.paramsJson as string)).toEqual({ preamp_db: -6.5, filters: profile.filters });
    expect(env.bridge.sent.map((x) => x.cmd)).toEqual(['opra_profile', 'eq_apply', 'eq_set_enabled']);
    expect(env.s).toMatchObject({ eqEnabled: true, activeProfileId: profile.id, previewProfile: null, searchQuery: '', eqBusy: false });
    expect(env.log.slice(-2)).toEqual(['poll', 'notice:Note: this curve has 12 bands, but the engine only applied 10']);
  });

  it('an AutoEq id reads through autoeq_profile; failures keep the preview and say why', async () => {
    const env = setup();
    env.bridge.failing.set('autoeq_profile', 'missing file');
    await env.ctl.previewEqProfile('crinacle/over-ear/HD 600');
    expect(env.bridge.sent[0].cmd).toBe('autoeq_profile');
    expect(env.texts()).toEqual(['Could not read the curve: missing file']);
    expect(env.s.eqBusy).toBe(false);

    const bad = setup({ opra_profile: () => profile });
    await bad.ctl.previewEqProfile(profile.id);
    bad.bridge.failing.set('eq_apply', 'bad params');
    await bad.ctl.applyEqProfile();
    expect(bad.texts()).toEqual(['Could not apply the EQ: bad params']);
    expect(bad.s.previewProfile?.id).toBe(profile.id);
    expect(bad.s.activeProfileId).toBeNull();
  });

  it('with nothing loaded the curve is kept without a "cut short" notice', async () => {
    const env = setup({ opra_profile: () => profile, eq_apply: () => ({ appliedNow: false, requested: 12, applied: 0 }) });
    await env.ctl.previewEqProfile(profile.id);
    await env.ctl.applyEqProfile();
    expect(env.s.activeProfileId).toBe(profile.id);
    expect(env.texts()).toEqual([]);
  });

  it('builds the engine parameters with a zero preamp when the profile has none', () => {
    expect(eqParamsJson({ ...profile, preampDb: null, filters: [['low_shelf', 105, 3, 0.7]] })).toBe(
      '{"preamp_db":0,"filters":[["low_shelf",105,3,0.7]]}',
    );
  });
});

describe('dialog', () => {
  it('opening reads the key and both catalogs; closing tells the notices', async () => {
    const env = setup();
    env.ctl.openSettings();
    expect(env.s.open).toBe(true);
    await new Promise((r) => setTimeout(r, 0));
    expect(env.bridge.sent.map((x) => x.cmd).sort()).toEqual(['autoeq_catalog', 'metadata_get_client_key', 'opra_catalog']);
    env.ctl.showSection('autoeq');
    expect(env.s.section).toBe('autoeq');
    env.ctl.closeSettings();
    expect(env.s.open).toBe(false);
    expect(env.log).toEqual(['closed']);
  });
});
