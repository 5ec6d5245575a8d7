// Installs the library views and playback into the shell's extension points.

import { app } from '../state.svelte';
import { provideComponents, provideFeatures, type PositionPayload } from '../features';
import { libraryCtl, playbackCtl } from './actions';
import { playback } from './store.svelte';
import type { TrackRow } from './types';
import SongsView from '../../views/SongsView.svelte';
import RecentView from '../../views/RecentView.svelte';
import AlbumsView from '../../views/AlbumsView.svelte';
import NamesView from '../../views/NamesView.svelte';
import ScanProgress from '../../views/ScanProgress.svelte';

provideFeatures({
  switchView: (view) => libraryCtl.switchView(view),
  importFolder: () => libraryCtl.importFolder(),
  openFile: () => libraryCtl.openFile(),
  importDroppedFolders: (paths) => libraryCtl.importDroppedFolders(paths),
  refreshPlaybackStatus: () => playbackCtl.refreshPlaybackStatus(),
  restorePlayback: () => playbackCtl.restoreFromEngine(),
  onPosition: (p: PositionPayload) => playbackCtl.onPosition(p),
  handleTrackEnded: () => playbackCtl.handleTrackEnded(),
  onEngineState: (playing: boolean) => playbackCtl.onEngineState(playing),
  onEngineEnded: () => playbackCtl.onEngineEnded(),
  remoteCommand: (code) => playbackCtl.remoteCommand(code),
  revealCurrentTrack: () => playbackCtl.revealCurrentTrack(),
  playSelectionOrToggle: () => playbackCtl.playSelectionOrToggle(),
  playRow: (id) => {
    const list = app.visibleTracks as TrackRow[];
    const row = list.find((t) => t.id === id);
    if (row) return playbackCtl.playRow(row, list);
  },
  stepQueue: (delta) => playbackCtl.stepQueue(delta, playback.repeatMode === 'all'),
  seekTo: (s) => playbackCtl.seekTo(s),
  publishNowPlaying: () => playbackCtl.publishNowPlaying(),
});

provideComponents({
  views: {
    albums: AlbumsView,
    songs: SongsView,
    artists: NamesView,
    genres: NamesView,
    composers: NamesView,
    recent: RecentView,
    recentlyPlayed: RecentView,
  },
  // The scan's progress stays in sight whichever view is open.
  overlays: [ScanProgress],
});
