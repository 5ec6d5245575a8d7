// Drawings of the menu icons and the sidebar entries, each in a 24 × 24 box,
// stroked with the current text colour (no fill unless noted).

export const MENU_ICON_NAMES = [
  'play',
  'play-next',
  'add-queue',
  'add-playlist',
  'new-playlist',
  'favorite-outline',
  'favorite-filled',
  'ai-match',
  'get-info',
  'show-album',
  'show-finder',
  'copy',
  'remove-playlist',
  'delete',
  'rename',
  'revert',
  'move-folder',
  'new-folder',
] as const;
export type MenuIconName = (typeof MENU_ICON_NAMES)[number];

const HEART = 'M12 20s-7-4.4-7-10a4 4 0 0 1 7-2.6A4 4 0 0 1 19 10c0 5.6-7 10-7 10z';

export const MENU_ICONS: Record<MenuIconName, { paths: string[]; filled?: boolean }> = {
  play: { paths: ['M8 5.5v13l10-6.5z'] },
  'play-next': { paths: ['M5 6v12l7-6z', 'M13 6v12l7-6z'] },
  'add-queue': { paths: ['M4 7h11', 'M4 12h11', 'M4 17h7', 'M17 14v6', 'M14 17h6'] },
  'add-playlist': { paths: ['M4 6h12', 'M4 11h12', 'M4 16h7', 'M18 13v7', 'M14.5 16.5h7'] },
  'new-playlist': { paths: ['M5 4h10l4 4v12H5z', 'M15 4v4h4', 'M12 11v6', 'M9 14h6'] },
  'favorite-outline': { paths: [HEART] },
  'favorite-filled': { paths: [HEART], filled: true },
  'ai-match': { paths: ['M12 3l1.8 4.7L18.5 9.5l-4.7 1.8L12 16l-1.8-4.7L5.5 9.5l4.7-1.8z', 'M18 15l.8 2.2L21 18l-2.2.8L18 21l-.8-2.2L15 18l2.2-.8z'] },
  'get-info': { paths: ['M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z', 'M12 11v6', 'M12 7.5v.5'] },
  'show-album': { paths: ['M4 4h16v16H4z', 'M12 16a4 4 0 1 0 0-8 4 4 0 0 0 0 8z', 'M12 12.5v-1'] },
  'show-finder': { paths: ['M3 7V5h6l2 2h10v12H3z', 'M3 10h18'] },
  copy: { paths: ['M9 9h11v11H9z', 'M5 15H4V4h11v1'] },
  'remove-playlist': { paths: ['M4 6h12', 'M4 11h12', 'M4 16h7', 'M15 17h6'] },
  delete: { paths: ['M4 7h16', 'M9 7V4h6v3', 'M6 7l1 13h10l1-13', 'M10 11v6', 'M14 11v6'] },
  rename: { paths: ['M4 20h4L19 9l-4-4L4 16z', 'M13.5 6.5l4 4'] },
  revert: { paths: ['M4 9h11a5 5 0 0 1 0 10H8', 'M8 5L4 9l4 4'] },
  'move-folder': { paths: ['M3 7V5h6l2 2h10v12H3z', 'M9 13h7', 'M13 10l3 3-3 3'] },
  'new-folder': { paths: ['M3 7V5h6l2 2h10v12H3z', 'M12 10v6', 'M9 13h6'] },
};

export const VIEW_ICONS: Record<string, string[]> = {
  home: ['M4 11l8-7 8 7', 'M6 9.5V20h12V9.5', 'M10 20v-6h4v6'],
  albums: ['M4 4h16v16H4z', 'M12 16a4 4 0 1 0 0-8 4 4 0 0 0 0 8z'],
  songs: ['M9 18V5l11-2v13', 'M9 18a3 3 0 1 1-6 0 3 3 0 0 1 6 0z', 'M20 16a3 3 0 1 1-6 0 3 3 0 0 1 6 0z'],
  artists: ['M12 12a4 4 0 1 0 0-8 4 4 0 0 0 0 8z', 'M4 21a8 8 0 0 1 16 0'],
  genres: ['M4 4h7v7H4z', 'M13 4h7v7h-7z', 'M4 13h7v7H4z', 'M13 13h7v7h-7z'],
  composers: ['M5 19h14', 'M7 19V9l5-5 5 5v10', 'M10 13h4'],
  recent: ['M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z', 'M12 7v5l3 3'],
  recentlyPlayed: ['M3 12a9 9 0 1 0 3-6.7', 'M3 4v5h5', 'M10 9v6l5-3z'],
  stats: ['M5 20V12', 'M10 20V6', 'M15 20v-9', 'M20 20V4'],
};
