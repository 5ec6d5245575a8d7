// Installs the now-playing feature: the bar, panel and mini player, play
// accounting, volume and levelling, the album detail page, covers and the
// track actions.

import { provideComponents, provideFeatures } from '../features';
import { libraryHooks } from '../library/actions';
import {
  accounting,
  closeTrackMenu,
  levellingFor,
  loadCoverFlags,
  openAlbum,
  setVolume,
  showAlbumOf,
  showTrackMenu,
  toggleMiniPlayer,
  toggleSignalPath,
} from './actions';
import { invokeCommand } from '../runtime';
import { app, notify } from '../state.svelte';
import { translate } from '../i18n/index.svelte';
import type { TrackRow } from '../library/types';
import { albumShownTitle } from '../library/types';
import NowPlayingRoot from '../../nowplaying/NowPlayingRoot.svelte';

libraryHooks.closeListeningRecord = () => accounting.closeListeningRecord();
libraryHooks.accountTick = (source) => accounting.accountTick(source);
libraryHooks.volumeFor = (track) => levellingFor(track).engineVolume;
libraryHooks.openAlbum = (album) => void openAlbum(album);
libraryHooks.showAlbumOf = showAlbumOf;
libraryHooks.loadCoverFlags = loadCoverFlags;
libraryHooks.openAlbumMenu = async (album, e) => {
  e.preventDefault();
  const x = e.clientX;
  const y = e.clientY;
  try {
    const rows = await invokeCommand<TrackRow[]>('library_tracks', { albumId: album.id });
    const list = Array.isArray(rows) ? rows : [];
    if (list.length === 0) return;
    app.selectedTrackIds.clear();
    for (const r of list) app.selectedTrackIds.add(r.id);
    app.selectionAnchor = list[0].id;
    showTrackMenu({ x, y, trackIds: list.map((r) => r.id), source: list, albumTitle: albumShownTitle(album) });
  } catch (err) {
    notify(translate('err.openAlbumMenu', { error: String(err) }));
  }
};

provideFeatures({
  setVolume,
  toggleMiniPlayer,
  toggleSignalPath: () => toggleSignalPath(null),
  closeTrackMenu,
});

provideComponents({ nowPlaying: NowPlayingRoot });
