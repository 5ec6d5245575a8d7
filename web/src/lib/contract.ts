// Generated from contract/wire.json by scripts/contract.mjs: edit the schema, not this file.

export interface TrackRowWire {
  'id': number;
  'path': string;
  'title': string | null;
  'artist': string | null;
  'albumId': number | null;
  'albumTitle': string | null;
  'trackNo': number | null;
  'duration': number | null;
  'sampleRate': number;
  'bitDepth': number;
  'channels': number;
  'rating': number;
  'favorite': boolean;
  'playCount': number;
  'lastPlayedAt': number | null;
  'missing': boolean;
  'genre': string | null;
  'composer': string | null;
  'rgTrackGain': number | null;
  'rgTrackPeak': number | null;
  'rgAlbumGain': number | null;
  'rgAlbumPeak': number | null;
  'loudnessLufs': number | null;
  'loudnessTp': number | null;
  'disc': number | null;
  'formatId': string | null;
}

export const TrackRowKeys = ['id', 'path', 'title', 'artist', 'albumId', 'albumTitle', 'trackNo', 'duration', 'sampleRate', 'bitDepth', 'channels', 'rating', 'favorite', 'playCount', 'lastPlayedAt', 'missing', 'genre', 'composer', 'rgTrackGain', 'rgTrackPeak', 'rgAlbumGain', 'rgAlbumPeak', 'loudnessLufs', 'loudnessTp', 'disc', 'formatId'] as const;

export interface AlbumRowWire {
  'id': number;
  'title': string;
  'artist': string | null;
  'year': number | null;
  'trackCount': number;
  'hasArtwork': boolean;
  'displayTitleOverride': string | null;
  'maxChannels': number | null;
  'hasEc3': boolean;
  'hasDsd': boolean;
}

export const AlbumRowKeys = ['id', 'title', 'artist', 'year', 'trackCount', 'hasArtwork', 'displayTitleOverride', 'maxChannels', 'hasEc3', 'hasDsd'] as const;

export interface ArtistRowWire {
  'name': string;
  'albumCount': number;
  'trackCount': number;
}

export const ArtistRowKeys = ['name', 'albumCount', 'trackCount'] as const;

export interface ScanSummaryWire {
  'scanned': number;
  'skipped': number;
  'albums': number;
  'tracks': number;
}

export const ScanSummaryKeys = ['scanned', 'skipped', 'albums', 'tracks'] as const;

export interface ScanProgressWire {
  'processed': number;
  'total': number;
}

export const ScanProgressKeys = ['processed', 'total'] as const;

export interface PlaylistRowWire {
  'id': number;
  'name': string;
  'trackCount': number;
  'createdAt': number;
  'updatedAt': number;
  'folderId': number | null;
  'smartRule': string | null;
}

export const PlaylistRowKeys = ['id', 'name', 'trackCount', 'createdAt', 'updatedAt', 'folderId', 'smartRule'] as const;

export interface PlaybackStatusWire {
  'deviceSr': number | null;
  'fileSr': number | null;
  'srKnown': boolean;
  'bitPerfect': boolean;
  'exclusive': boolean;
  'srMatched': boolean;
  'hogAcquired': boolean;
  'selectedOutputUid': string | null;
  'hogDeniedReason': string | null;
  'srMismatchReason': string | null;
  'deviceVolume': number | null;
  'deviceBitDepth': number | null;
  'underruns': number;
  'deviceGeneration': number;
  'eqActive': boolean;
  'eqProfileName': string | null;
  'renderMode': number;
  'renderModeNotice': string | null;
  'fileFormatId': string | null;
  'headTracking': number;
  'isDsd': boolean;
  'dsdLabel': string | null;
  'dopCarrierHz': number | null;
  'renderPath': string;
  'actualChannels': number | null;
  'crossfeedMode': number;
  'loadedPath': string | null;
  'loadedTrack': boolean;
  'virtualFallback': boolean;
}

export const PlaybackStatusKeys = ['deviceSr', 'fileSr', 'srKnown', 'bitPerfect', 'exclusive', 'srMatched', 'hogAcquired', 'selectedOutputUid', 'hogDeniedReason', 'srMismatchReason', 'deviceVolume', 'deviceBitDepth', 'underruns', 'deviceGeneration', 'eqActive', 'eqProfileName', 'renderMode', 'renderModeNotice', 'fileFormatId', 'headTracking', 'isDsd', 'dsdLabel', 'dopCarrierHz', 'renderPath', 'actualChannels', 'crossfeedMode', 'loadedPath', 'loadedTrack', 'virtualFallback'] as const;

export interface PositionWire {
  'position': number | null;
  'duration': number | null;
}

export const PositionKeys = ['position', 'duration'] as const;

export interface WatchSyncWire {
  'imported': number;
  'updated': number;
  'relocated': number;
  'missing': number;
  'restored': number;
  'failed': number;
  'albums': number;
  'tracks': number;
  'missingTotal': number;
}

export const WatchSyncKeys = ['imported', 'updated', 'relocated', 'missing', 'restored', 'failed', 'albums', 'tracks', 'missingTotal'] as const;

export interface WatchFolderRowWire {
  'path': string;
  'addedAt': number;
}

export const WatchFolderRowKeys = ['path', 'addedAt'] as const;

export interface IntegrityRowWire {
  'path': string;
  'verdict': string;
  'codes': string[];
  'analyzedAt': number;
}

export const IntegrityRowKeys = ['path', 'verdict', 'codes', 'analyzedAt'] as const;

export interface IntegrityFindingWire {
  'code': string;
  'severity': string;
  'isCaveat': boolean;
  'headline': string;
  'evidence': string;
}

export const IntegrityFindingKeys = ['code', 'severity', 'isCaveat', 'headline', 'evidence'] as const;

export interface IntegrityReportWire {
  'verdict': string;
  'headline': string;
  'codec': string;
  'sampleRate': number;
  'channels': number;
  'bitsClaimed': number;
  'analysisChannel': number;
  'cutoffHz': number | null;
  'wallDepthDb': number | null;
  'wallSlopeDbPerKhz': number | null;
  'upperSilenceFrac': number | null;
  'midSilenceFrac': number | null;
  'midSilenceTiles': number;
  'bitsEffective': number | null;
  'peakDbfs': number | null;
  'findings': IntegrityFindingWire[];
  'engineVersion': number;
}

export const IntegrityReportKeys = ['verdict', 'headline', 'codec', 'sampleRate', 'channels', 'bitsClaimed', 'analysisChannel', 'cutoffHz', 'wallDepthDb', 'wallSlopeDbPerKhz', 'upperSilenceFrac', 'midSilenceFrac', 'midSilenceTiles', 'bitsEffective', 'peakDbfs', 'findings', 'engineVersion'] as const;

export interface AnalysisProgressWire {
  'pass': string;
  'processed': number;
  'total': number;
}

export const AnalysisProgressKeys = ['pass', 'processed', 'total'] as const;

/** Every command the back end defines, by name, with its arguments. */
export interface Commands {
  'album_search_info': { 'albumId': number };
  'album_set_display_title': { 'albumId': number; 'title'?: string | null };
  'bug_report_metadata': Record<string, never>;
  'eq_apply': { 'profileId': string; 'paramsJson': string };
  'eq_set_enabled': { 'enabled': boolean };
  'eq_state': Record<string, never>;
  'folder_list': { 'path': string };
  'library_albums': Record<string, never>;
  'library_all_tracks': { 'offset'?: number | null; 'limit'?: number | null };
  'library_artists': Record<string, never>;
  'library_artwork': { 'albumId': number };
  'library_check_missing': Record<string, never>;
  'library_delete_tracks': { 'trackIds': number[] };
  'library_home_stats': { 'tzOffsetMinutes': number };
  'library_import_file': { 'path': string };
  'library_integrity_all': Record<string, never>;
  'library_integrity_analyze': { 'path': string };
  'library_integrity_detail': { 'path': string };
  'library_play_history': { 'beforePlayedAt'?: number | null; 'beforeHistoryId'?: number | null; 'limit'?: number | null };
  'library_recent_tracks': { 'limit'?: number | null };
  'library_recently_played': { 'limit'?: number | null };
  'library_scan': { 'folder': string };
  'library_stats_overview': { 'tzOffsetMinutes': number };
  'library_track_path': { 'trackId': number };
  'library_tracks': { 'albumId': number };
  'nowplaying_clear': Record<string, never>;
  'nowplaying_update': { 'title'?: string | null; 'artist'?: string | null; 'album'?: string | null; 'duration': number; 'elapsed': number; 'rate': number };
  'ogg_capable': Record<string, never>;
  'ogg_support': Record<string, never>;
  'player_adm_object_count': Record<string, never>;
  'player_adm_visual': Record<string, never>;
  'player_crossfeed_mode': Record<string, never>;
  'player_is_playing': Record<string, never>;
  'player_lfe_downmix_gain': Record<string, never>;
  'player_list_output_devices': Record<string, never>;
  'player_load': { 'path': string; 'fileSr'?: number | null };
  'player_meter_json': Record<string, never>;
  'player_multich_out': Record<string, never>;
  'player_pause': Record<string, never>;
  'player_play': Record<string, never>;
  'player_playback_status': { 'fileSr'?: number | null };
  'player_position': Record<string, never>;
  'player_seek': { 'position': number };
  'player_set_bitperfect': { 'enabled': boolean };
  'player_set_crossfeed_mode': { 'value': string };
  'player_set_exclusive': { 'enabled': boolean };
  'player_set_lfe_downmix_gain': { 'value': string };
  'player_set_multich_out': { 'mode': string };
  'player_set_output_device': { 'uid'?: string | null };
  'player_set_spatial_head_tracking': { 'enabled': boolean };
  'player_set_volume': { 'volume': number };
  'player_spatial_head_tracking': Record<string, never>;
  'player_stop': Record<string, never>;
  'playlist_add_track': { 'playlistId': number; 'trackId': number };
  'playlist_add_tracks': { 'playlistId': number; 'trackIds': number[] };
  'playlist_clear_cover': { 'playlistId': number };
  'playlist_collage_art': { 'playlistId': number };
  'playlist_cover': { 'playlistId': number };
  'playlist_create': { 'name': string };
  'playlist_create_smart': { 'name': string; 'ruleJson': string };
  'playlist_delete': { 'playlistId': number };
  'playlist_export_m3u': { 'playlistId': number; 'path': string };
  'playlist_folder_create': { 'name': string };
  'playlist_folder_delete': { 'folderId': number };
  'playlist_folder_list': Record<string, never>;
  'playlist_folder_rename': { 'folderId': number; 'name': string };
  'playlist_freeze_smart': { 'playlistId': number; 'name': string };
  'playlist_import_m3u': { 'path': string };
  'playlist_list': Record<string, never>;
  'playlist_move_to_folder': { 'playlistId': number; 'folderId'?: number | null };
  'playlist_remove_track': { 'playlistId': number; 'trackId': number };
  'playlist_remove_tracks': { 'playlistId': number; 'trackIds': number[] };
  'playlist_rename': { 'playlistId': number; 'name': string };
  'playlist_reorder': { 'playlistId': number; 'orderedTrackIds': number[] };
  'playlist_set_cover': { 'playlistId': number; 'path': string };
  'playlist_set_smart_rule': { 'playlistId': number; 'ruleJson': string };
  'playlist_tracks': { 'playlistId': number };
  'probe_has_video_track': { 'path': string };
  'smart_rule_preview_count': { 'ruleJson': string };
  'track_apply_metadata': { 'trackId': number; 'title'?: string | null; 'artist'?: string | null; 'albumTitle'?: string | null };
  'track_record_play': { 'trackId': number };
  'track_set_favorite': { 'trackId': number; 'favorite': boolean };
  'track_set_listened': { 'historyId': number; 'seconds': number };
  'track_set_rating': { 'trackId': number; 'rating': number };
  'user_cover_builtin_clear': { 'entityType': string; 'entityId': number };
  'user_cover_builtin_set': { 'entityType': string; 'entityId': number; 'variant': number };
  'user_cover_clear': { 'entityType': string; 'entityId': number };
  'user_cover_flags': { 'entityType': string };
  'user_cover_get': { 'entityType': string; 'entityId': number };
  'user_cover_set': { 'entityType': string; 'entityId': number; 'path': string };
  'watch_catchup': Record<string, never>;
  'watch_folder_add': { 'path': string };
  'watch_folder_list': Record<string, never>;
  'watch_folder_remove': { 'path': string };
  'cover_fetch': { 'albumId': number };
  'cover_refetch': { 'albumId': number };
  'lyrics_get': { 'trackId': number };
  'autoeq_catalog': { 'download'?: boolean | null };
  'autoeq_profile': { 'profileId': string };
  'opra_catalog': { 'download'?: boolean | null };
  'opra_profile': { 'profileId': string };
  'metadata_lookup': { 'trackId': number };
  'metadata_search': { 'title': string; 'artist'?: string | null };
  'prefs_get_online_lookups': Record<string, never>;
  'prefs_set_online_lookups': { 'enabled': boolean };
  'metadata_get_upload_pref': Record<string, never>;
  'metadata_set_upload_pref': { 'enabled': boolean };
  'metadata_get_client_key': Record<string, never>;
  'metadata_set_client_key': { 'key': string };
  'app_status': Record<string, never>;
  'reveal_in_finder': { 'path': string };
  'diagnostics_export': { 'path': string };
  'open_donation_url': { 'url': string };
  'open_manual': { 'lang': string };
  'set_artwork_only_checked': { 'checked': boolean };
  'set_menu_locale': { 'locale': string };
  'app_menu_model': Record<string, never>;
  'app_menu_activate': { 'id': string };
  'window_outer_size': Record<string, never>;
  'window_scale_factor': Record<string, never>;
  'window_set_size': { 'width': number; 'height': number };
  'window_set_resizable': { 'resizable': boolean };
  'window_set_always_on_top': { 'alwaysOnTop': boolean };
}

/** Commands the page calls that the back end does not define yet; they fail with "not found". */
export interface UnbuiltCommands {

}

export type CommandName = keyof Commands | keyof UnbuiltCommands;
export type CommandArgs<K extends CommandName> = K extends keyof Commands
  ? Commands[K]
  : K extends keyof UnbuiltCommands
    ? UnbuiltCommands[K]
    : never;

/** Every event the back end sends, by name, with its payload. */
export interface Events {
  'av:position': PositionWire;
  'av:playing': null;
  'av:paused': null;
  'av:ended': null;
  'scan:progress': ScanProgressWire;
  'watch:sync': WatchSyncWire;
  'watch:error': string;
  'library:damaged': { path: string };
  'analysis:progress': AnalysisProgressWire;
  'kavro://remote-command': number;
  'kavro://menu-open-file': null;
  'kavro://menu-import': null;
  'kavro://menu-new-playlist': null;
  'kavro://menu-new-folder': null;
  'kavro://menu-undo': null;
  'kavro://menu-redo': null;
  'kavro://menu-settings': null;
  'kavro://toggle-mini': null;
  'kavro://menu-goto-current': null;
  'kavro://toggle-artwork-only': null;
  'kavro://menu-manual': null;
  'kavro://menu-report-problem': null;
  'kavro://menu-export-diagnostics': null;
}

export type EventName = keyof Events;
