import { describe, expect, it } from 'vitest';
import { SETTINGS, readSetting, restoreSettings, writeSetting, type KeyValueStore, type SettingName } from '../src/lib/storage';

class MemoryStore implements KeyValueStore {
  data = new Map<string, string>();
  constructor(init: Record<string, string> = {}) {
    for (const [k, v] of Object.entries(init)) this.data.set(k, v);
  }
  getItem(k: string) {
    return this.data.has(k) ? this.data.get(k)! : null;
  }
  setItem(k: string, v: string) {
    this.data.set(k, v);
  }
  removeItem(k: string) {
    this.data.delete(k);
  }
}

describe('stored settings', () => {
  it('cover the 23 keys of the page', () => {
    const keys = Object.values(SETTINGS).map((s) => s.key);
    expect(new Set(keys).size).toBe(23);
    expect(keys.every((k) => /^kavro-(player-|tolvane-locale$|visualizer-theme$|vis-labels$|vis-head$)/.test(k))).toBe(true);
  });

  // setting, stored text (null = absent), value read
  const cases: [SettingName, string | null, unknown][] = [
    ['locale', null, 'en'],
    ['locale', 'ja', 'ja'],
    ['locale', 'zh-Hant', 'en'],
    ['locale', 'JA', 'en'],
    ['theme', null, 'kavro-light'],
    ['theme', 'graphite', 'graphite'],
    ['theme', 'solarized', 'kavro-light'],
    ['glass', null, 'a'],
    ['glass', 'off', 'off'],
    ['glass', 'b', 'a'],
    ['glass', 'on', 'a'],
    ['coverV2', 'off', 'off'],
    ['coverV2', 'yes', 'on'],
    ['sidebarCollapsed', null, { library: false, playlists: false }],
    ['sidebarCollapsed', '{"library":true,"playlists":1}', { library: true, playlists: false }],
    ['sidebarCollapsed', '{"library":"true"}', { library: false, playlists: false }],
    ['sidebarCollapsed', '[true]', { library: false, playlists: false }],
    ['sidebarCollapsed', '{broken', { library: false, playlists: false }],
    ['sidebarRail', '1', true],
    ['sidebarRail', 'true', false],
    ['sidebarWidth', null, 280],
    ['sidebarWidth', '300', 300],
    ['sidebarWidth', '500', 280],
    ['sidebarWidth', '100', 280],
    ['sidebarWidth', '271.6', 272],
    ['sidebarWidth', '271.4', 280],
    ['sidebarWidth', '420.4', 420],
    ['sidebarWidth', '', 280],
    ['sidebarWidth', 'wide', 280],
    ['folderCollapsed', '[3, "4", 5.5, null]', [3, 5.5]],
    ['folderCollapsed', '{"a":1}', []],
    ['albumsView', 'wall', 'wall'],
    ['albumsView', 'tiles', 'grid'],
    ['albumsWallTile', '180', '220'],
    ['albumsWallTile', '300', '300'],
    ['folderView', 'list', 'list'],
    ['folderView', 'wall', 'grid'],
    ['songsSort', '{"key":"rating","dir":"desc"}', { key: 'rating', dir: 'desc' }],
    ['songsSort', '{"key":"year","dir":"asc"}', null],
    ['songsSort', '{"key":"title","dir":"up"}', null],
    ['albumSort', 'null', null],
    ['songsColWidths', '{"title":240,"artist":-5,"album":"x"}', { title: 240 }],
    ['songsColWidths', '{}', null],
    ['barOrder', null, ['left', 'center', 'right', 'extras']],
    ['barOrder', '["right","right","left"]', ['right', 'left', 'center', 'extras']],
    ['barOrder', '["extras","bogus","center"]', ['extras', 'center', 'left', 'right']],
    ['barOrder', '"left"', ['left', 'center', 'right', 'extras']],
    ['npHintSeen', '1', true],
    ['npHintSeen', '0', false],
    ['visualizerTheme', 'objects', 'objects'],
    ['visualizerTheme', 'wave', 'ring'],
    ['visLabels', null, null],
    ['visLabels', '0', false],
    ['visLabels', 'yes', null],
    ['visHead', null, true],
    ['visHead', '0', false],
    ['volume', null, 100],
    ['volume', '37.5', 37.5],
    ['volume', '0', 0],
    ['volume', '150', 100],
    ['volume', '-1', 100],
    ['volume', 'loud', 100],
    ['volume', ' ', 100],
    ['levelling', 'album', 'album'],
    ['levelling', 'Album', 'off'],
    ['bitPerfect', null, true],
    ['bitPerfect', 'false', false],
    ['bitPerfect', 'no', true],
    ['bitPerfect', 'yes', true],
    ['exclusive', null, false],
    ['exclusive', 'true', true],
    ['exclusive', 'yes', false],
  ];

  it.each(cases)('%s stored as %j reads as %j', (name, stored, expected) => {
    const store = new MemoryStore(stored === null ? {} : { [SETTINGS[name].key]: stored });
    expect(readSetting(store, name)).toEqual(expected);
  });

  it('read back what they write', () => {
    const store = new MemoryStore();
    writeSetting(store, 'songsSort', { key: 'playCount', dir: 'asc' });
    expect(readSetting(store, 'songsSort')).toEqual({ key: 'playCount', dir: 'asc' });
    writeSetting(store, 'songsSort', null);
    expect(store.getItem('kavro-player-songs-sort')).toBeNull();
    writeSetting(store, 'songsColWidths', {});
    expect(store.getItem('kavro-player-songs-col-widths')).toBeNull();
    writeSetting(store, 'bitPerfect', false);
    expect(store.getItem('kavro-player-bitperfect')).toBe('false');
  });

  it('survive a storage that refuses access', () => {
    const broken: KeyValueStore = {
      getItem() {
        throw new Error('denied');
      },
      setItem() {
        throw new Error('denied');
      },
      removeItem() {
        throw new Error('denied');
      },
    };
    expect(readSetting(broken, 'theme')).toBe('kavro-light');
    expect(() => writeSetting(broken, 'theme', 'dark')).not.toThrow();
    expect(restoreSettings(broken).volume).toBe(100);
  });
});

describe('first start', () => {
  it('with empty storage uses the defaults and writes the keys that hold the value in force', () => {
    const store = new MemoryStore();
    const s = restoreSettings(store);
    expect(s).toMatchObject({
      locale: 'en',
      theme: 'kavro-light',
      glass: 'a',
      volume: 100,
      bitPerfect: true,
      exclusive: false,
      sidebarWidth: 280,
      sidebarRail: false,
      sidebarCollapsed: { library: false, playlists: false },
      albumsView: 'grid',
      albumsWallTile: '220',
    });
    expect(Object.fromEntries(store.data)).toEqual({
      'kavro-player-theme': 'kavro-light',
      'kavro-player-cover-v2': 'on',
      'kavro-player-sidebar-collapsed': '{"library":false,"playlists":false}',
      'kavro-player-sidebar-rail': '0',
      'kavro-player-folder-collapsed': '[]',
      'kavro-player-albums-view': 'grid',
      'kavro-player-albums-wall-tile': '220',
      'kavro-player-folder-view': 'grid',
      'kavro-player-bar-order': '["left","center","right","extras"]',
      'kavro-visualizer-theme': 'ring',
      'kavro-player-volume': '100',
      'kavro-player-levelling': 'off',
    });
  });

  it('replaces unreadable values by the defaults and rewrites an old glass value', () => {
    const store = new MemoryStore({
      'kavro-player-theme': 'neon',
      'kavro-player-glass': 'b',
      'kavro-player-sidebar-width': '500',
      'kavro-tolvane-locale': 'xx',
      'kavro-player-exclusive': 'TRUE',
    });
    const s = restoreSettings(store);
    expect(s.theme).toBe('kavro-light');
    expect(store.getItem('kavro-player-theme')).toBe('kavro-light');
    expect(store.getItem('kavro-player-glass')).toBe('a');
    // the width is written only when a resize ends, the language only when changed
    expect(store.getItem('kavro-player-sidebar-width')).toBe('500');
    expect(s.sidebarWidth).toBe(280);
    expect(store.getItem('kavro-tolvane-locale')).toBe('xx');
    expect(s.locale).toBe('en');
    expect(s.exclusive).toBe(false);
  });
});
