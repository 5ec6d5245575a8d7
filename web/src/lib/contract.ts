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

export interface PlaylistFolderRowWire {
  'id': number;
  'name': string;
}

export const PlaylistFolderRowKeys = ['id', 'name'] as const;

export interface MissingCheckWire {
  'checked': number;
  'newlyMissing': number;
  'restored': number;
  'missingTotal': number;
  'skippedUnmounted': number;
  'skippedUnreadable': number;
}

export const MissingCheckKeys = ['checked', 'newlyMissing', 'restored', 'missingTotal', 'skippedUnmounted', 'skippedUnreadable'] as const;

export interface RecordPlayResultWire {
  'playCount': number;
  'lastPlayedAt': number;
  'historyId': number;
  'listenedSeconds': number | null;
}

export const RecordPlayResultKeys = ['playCount', 'lastPlayedAt', 'historyId', 'listenedSeconds'] as const;

export interface AlbumSearchInfoWire {
  'title': string;
  'artist': string | null;
}

export const AlbumSearchInfoKeys = ['title', 'artist'] as const;

export interface BugReportMetadataWire {
  'appDisplayName': string;
  'version': string;
  'build': string;
  'macOSVersion': string;
  'architecture': string;
}

export const BugReportMetadataKeys = ['appDisplayName', 'version', 'build', 'macOSVersion', 'architecture'] as const;

export interface EqApplyReplyWire {
  'appliedNow': boolean;
  'requested': number;
  'applied': number;
}

export const EqApplyReplyKeys = ['appliedNow', 'requested', 'applied'] as const;

export interface EqStateWire {
  'enabled': boolean;
  'profileId': string | null;
}

export const EqStateKeys = ['enabled', 'profileId'] as const;

export interface FolderListingWire {
  'path': string;
  'parent': string | null;
  'folders': string[];
}

export const FolderListingKeys = ['path', 'parent', 'folders'] as const;

export interface OggSupportWire {
  'state': 'supported' | 'unsupported' | 'samplesUnavailable';
}

export const OggSupportKeys = ['state'] as const;

export interface M3uImportResultWire {
  'playlistId': number;
  'added': number;
  'duplicate': string[];
  'ambiguousBasename': string[];
  'notFound': string[];
  'unparseable': string[];
}

export const M3uImportResultKeys = ['playlistId', 'added', 'duplicate', 'ambiguousBasename', 'notFound', 'unparseable'] as const;

export interface WindowSizeWire {
  'width': number;
  'height': number;
}

export const WindowSizeKeys = ['width', 'height'] as const;

export interface AdmVisualObjectWire {
  'track_index': number;
  'name': string;
}

export const AdmVisualObjectKeys = ['track_index', 'name'] as const;

export interface AdmVisualWire {
  'objects': AdmVisualObjectWire[];
  'bed_channels': string[];
  'keyframe_times': number[];
  'positions': number[];
  'is_dynamic': boolean;
}

export const AdmVisualKeys = ['objects', 'bed_channels', 'keyframe_times', 'positions', 'is_dynamic'] as const;

export interface MenuItemWire {
  'kind': 'action' | 'check' | 'separator' | 'submenu';
  'role': string | null;
  'id': string | null;
  'label': string;
  'accelerator': string | null;
  'checked': boolean;
  'items': MenuItemWire[];
}

export const MenuItemKeys = ['kind', 'role', 'id', 'label', 'accelerator', 'checked', 'items'] as const;

export interface MenuModelWire {
  'menus': MenuItemWire[];
}

export const MenuModelKeys = ['menus'] as const;

export interface PlayHistoryEntryWire {
  'historyId': number;
  'playedAt': number;
  'trackId': number;
  'title': string | null;
  'artist': string | null;
  'albumTitle': string | null;
  'path': string;
  'duration': number | null;
  'sampleRate': number;
  'bitDepth': number;
  'channels': number;
  'formatId': string | null;
  'listenedSeconds': number | null;
}

export const PlayHistoryEntryKeys = ['historyId', 'playedAt', 'trackId', 'title', 'artist', 'albumTitle', 'path', 'duration', 'sampleRate', 'bitDepth', 'channels', 'formatId', 'listenedSeconds'] as const;

export interface PlayHistoryPageWire {
  'entries': PlayHistoryEntryWire[];
  'nextBeforePlayedAt': number | null;
  'nextBeforeHistoryId': number | null;
}

export const PlayHistoryPageKeys = ['entries', 'nextBeforePlayedAt', 'nextBeforeHistoryId'] as const;

export interface StatsWeekWire {
  'startDay': number;
  'seconds': number | null;
  'plays': number;
}

export const StatsWeekKeys = ['startDay', 'seconds', 'plays'] as const;

export interface StatsTopArtistWire {
  'name': string;
  'plays': number;
  'seconds': number | null;
}

export const StatsTopArtistKeys = ['name', 'plays', 'seconds'] as const;

export interface StatsTopAlbumWire {
  'albumId': number;
  'title': string;
  'artist': string | null;
  'plays': number;
  'seconds': number | null;
}

export const StatsTopAlbumKeys = ['albumId', 'title', 'artist', 'plays', 'seconds'] as const;

export interface StatsOverviewWire {
  'todayDay': number;
  'totalPlays': number;
  'firstPlayDay': number | null;
  'plays30d': number;
  'tracks30d': number;
  'artists30d': number;
  'listenSeconds30d': number | null;
  'averageDays': number;
  'weeks': StatsWeekWire[];
  'hourSeconds': (number | null)[];
  'hourPlays': number[];
  'topArtists': StatsTopArtistWire[];
  'topAlbums': StatsTopAlbumWire[];
  'streakDays': number;
  'bestStreakDays': number;
  'daySeconds': (number | null)[];
}

export const StatsOverviewKeys = ['todayDay', 'totalPlays', 'firstPlayDay', 'plays30d', 'tracks30d', 'artists30d', 'listenSeconds30d', 'averageDays', 'weeks', 'hourSeconds', 'hourPlays', 'topArtists', 'topAlbums', 'streakDays', 'bestStreakDays', 'daySeconds'] as const;

export interface QualityMixWire {
  'spatial': number;
  'hires': number;
  'cd': number;
  'dsd': number;
  'other': number;
}

export const QualityMixKeys = ['spatial', 'hires', 'cd', 'dsd', 'other'] as const;

export interface HomeStatsWire {
  'trackCount': number;
  'lovedCount': number;
  'playlistCount': number;
  'playsThisMonth': number;
  'playsLastMonth': number;
  'listenSecondsThisMonth': number | null;
  'listenSecondsLastMonth': number | null;
  'streakDays': number;
  'bestStreakDays': number;
  'last7Seconds': (number | null)[];
  'mixPlays30d': number;
  'mix': QualityMixWire;
}

export const HomeStatsKeys = ['trackCount', 'lovedCount', 'playlistCount', 'playsThisMonth', 'playsLastMonth', 'listenSecondsThisMonth', 'listenSecondsLastMonth', 'streakDays', 'bestStreakDays', 'last7Seconds', 'mixPlays30d', 'mix'] as const;

export interface CatalogFailureWire {
  'kind': 'offline' | 'httpStatus' | 'corrupt' | 'other';
  'status': number | null;
  'detail': string | null;
}

export const CatalogFailureKeys = ['kind', 'status', 'detail'] as const;

export interface MetadataSearchHitWire {
  'mbid': string;
  'title': string | null;
  'artist': string | null;
  'album': string | null;
  'year': number | null;
  'score': number | null;
}

export const MetadataSearchHitKeys = ['mbid', 'title', 'artist', 'album', 'year', 'score'] as const;

export interface AutoEqEntryWire {
  'id': string;
  'name': string;
  'source': string;
  'form': string;
  'rig': string | null;
}

export const AutoEqEntryKeys = ['id', 'name', 'source', 'form', 'rig'] as const;

export interface AutoEqCatalogWire {
  'schema': number;
  'generatedFrom': string;
  'count': number;
  'entries': AutoEqEntryWire[];
}

export const AutoEqCatalogKeys = ['schema', 'generatedFrom', 'count', 'entries'] as const;

export interface AutoEqProfileWire {
  'id': string;
  'name': string;
  'source': string;
  'form': string;
  'rig': string | null;
  'preampDb': number | null;
  'filters': EqFilterWire[];
}

export const AutoEqProfileKeys = ['id', 'name', 'source', 'form', 'rig', 'preampDb', 'filters'] as const;

export interface OpraEntryWire {
  'id': string;
  'name': string;
  'source': string;
  'details': string;
  'form': string;
  'vendor': string;
  'isTrelvin': boolean;
}

export const OpraEntryKeys = ['id', 'name', 'source', 'details', 'form', 'vendor', 'isTrelvin'] as const;

export interface OpraCatalogWire {
  'count': number;
  'fetchedAtUnixSecs': number;
  'entries': OpraEntryWire[];
}

export const OpraCatalogKeys = ['count', 'fetchedAtUnixSecs', 'entries'] as const;

export interface OpraProfileWire {
  'id': string;
  'name': string;
  'source': string;
  'details': string;
  'form': string;
  'vendor': string;
  'isTrelvin': boolean;
  'preampDb': number | null;
  'filters': EqFilterWire[];
}

export const OpraProfileKeys = ['id', 'name', 'source', 'details', 'form', 'vendor', 'isTrelvin', 'preampDb', 'filters'] as const;

export type UserCoverFlagWire =
  | [number, boolean, number | null];

export type EqFilterWire =
  | [string, number | null, number | null, number | null];

export type CoverLookupWire =
  | { 'status': 'found'; 'source': 'itunes' | 'caa' }
  | { 'status': 'notfound' | 'offline' };

export type LyricsLookupWire =
  | { 'status': 'found'; 'synced': string | null; 'plain': string | null; 'source': 'embedded' | 'lrclib' }
  | { 'status': 'notfound' | 'offline' }
  | { 'status': 'unavailable'; 'kind': 'missingMetadata' | 'onlineLookupsDisabled' };

export type MetadataLookupWire =
  | { 'status': 'found'; 'mbid': string; 'score': number | null; 'title': string | null; 'artist': string | null; 'album': string | null; 'year': number | null; 'trackNo': null }
  | { 'status': 'notfound' | 'disabled' | 'offline' }
  | { 'status': 'unavailable'; 'kind': 'missingClientKey' | 'fingerprint' };

export type AutoEqCatalogReplyWire =
  | { 'kind': 'ready'; 'catalog': AutoEqCatalogWire; 'failure': CatalogFailureWire | null }
  | { 'kind': 'notDownloaded' | 'failed'; 'catalog': null; 'failure': CatalogFailureWire | null };

export type OpraCatalogReplyWire =
  | { 'kind': 'ready'; 'catalog': OpraCatalogWire; 'failure': CatalogFailureWire | null }
  | { 'kind': 'notDownloaded' | 'failed'; 'catalog': null; 'failure': CatalogFailureWire | null };

/** Every command the back end defines, by name, with its arguments and reply. */
export interface Commands {
  'album_search_info': { args: { 'albumId': number }; reply: AlbumSearchInfoWire | null };
  'album_set_display_title': { args: { 'albumId': number; 'title'?: string | null }; reply: AlbumRowWire };
  'bug_report_metadata': { args: Record<string, never>; reply: BugReportMetadataWire };
  'eq_apply': { args: { 'profileId': string; 'paramsJson': string }; reply: EqApplyReplyWire };
  'eq_set_enabled': { args: { 'enabled': boolean }; reply: null };
  'eq_state': { args: Record<string, never>; reply: EqStateWire };
  'folder_list': { args: { 'path': string }; reply: FolderListingWire };
  'library_albums': { args: Record<string, never>; reply: AlbumRowWire[] };
  'library_all_tracks': { args: { 'offset'?: number | null; 'limit'?: number | null }; reply: TrackRowWire[] };
  'library_artists': { args: Record<string, never>; reply: ArtistRowWire[] };
  'library_artwork': { args: { 'albumId': number }; reply: string | null };
  'library_check_missing': { args: Record<string, never>; reply: MissingCheckWire };
  'library_delete_tracks': { args: { 'trackIds': number[] }; reply: number };
  'library_home_stats': { args: { 'tzOffsetMinutes': number }; reply: HomeStatsWire };
  'library_import_file': { args: { 'path': string }; reply: TrackRowWire | null };
  'library_integrity_all': { args: Record<string, never>; reply: IntegrityRowWire[] };
  'library_integrity_analyze': { args: { 'path': string }; reply: IntegrityReportWire };
  'library_integrity_detail': { args: { 'path': string }; reply: IntegrityReportWire | null };
  'library_play_history': { args: { 'beforePlayedAt'?: number | null; 'beforeHistoryId'?: number | null; 'limit'?: number | null }; reply: PlayHistoryPageWire };
  'library_recent_tracks': { args: { 'limit'?: number | null }; reply: TrackRowWire[] };
  'library_recently_played': { args: { 'limit'?: number | null }; reply: TrackRowWire[] };
  'library_scan': { args: { 'folder': string }; reply: ScanSummaryWire };
  'library_stats_overview': { args: { 'tzOffsetMinutes': number }; reply: StatsOverviewWire };
  'library_track_path': { args: { 'trackId': number }; reply: string | null };
  'library_tracks': { args: { 'albumId': number }; reply: TrackRowWire[] };
  'nowplaying_clear': { args: Record<string, never>; reply: null };
  'nowplaying_update': { args: { 'title'?: string | null; 'artist'?: string | null; 'album'?: string | null; 'duration': number; 'elapsed': number; 'rate': number }; reply: null };
  'ogg_capable': { args: Record<string, never>; reply: boolean };
  'ogg_support': { args: Record<string, never>; reply: OggSupportWire };
  'player_adm_object_count': { args: Record<string, never>; reply: number | null };
  'player_adm_visual': { args: Record<string, never>; reply: AdmVisualWire | null };
  'player_crossfeed_mode': { args: Record<string, never>; reply: string };
  'player_head_tracker_port': { args: Record<string, never>; reply: number | null };
  'player_is_playing': { args: Record<string, never>; reply: boolean };
  'player_lfe_downmix_gain': { args: Record<string, never>; reply: string };
  'player_list_output_devices': { args: Record<string, never>; reply: string };
  'player_load': { args: { 'path': string; 'fileSr'?: number | null }; reply: PositionWire };
  'player_meter_json': { args: Record<string, never>; reply: string | null };
  'player_multich_out': { args: Record<string, never>; reply: string };
  'player_pause': { args: Record<string, never>; reply: null };
  'player_play': { args: Record<string, never>; reply: null };
  'player_playback_status': { args: { 'fileSr'?: number | null }; reply: PlaybackStatusWire };
  'player_position': { args: Record<string, never>; reply: PositionWire | null };
  'player_seek': { args: { 'position': number }; reply: null };
  'player_set_bitperfect': { args: { 'enabled': boolean }; reply: null };
  'player_set_crossfeed_mode': { args: { 'value': string }; reply: null };
  'player_set_exclusive': { args: { 'enabled': boolean }; reply: null };
  'player_set_head_tracker_port': { args: { 'port'?: number | null }; reply: null };
  'player_set_lfe_downmix_gain': { args: { 'value': string }; reply: null };
  'player_set_multich_out': { args: { 'mode': string }; reply: null };
  'player_set_output_device': { args: { 'uid'?: string | null }; reply: null };
  'player_set_spatial_head_tracking': { args: { 'enabled': boolean }; reply: string | null };
  'player_set_volume': { args: { 'volume': number }; reply: null };
  'player_spatial_head_tracking': { args: Record<string, never>; reply: boolean };
  'player_stop': { args: Record<string, never>; reply: null };
  'playlist_add_track': { args: { 'playlistId': number; 'trackId': number }; reply: null };
  'playlist_add_tracks': { args: { 'playlistId': number; 'trackIds': number[] }; reply: number };
  'playlist_clear_cover': { args: { 'playlistId': number }; reply: null };
  'playlist_collage_art': { args: { 'playlistId': number }; reply: string[] };
  'playlist_cover': { args: { 'playlistId': number }; reply: string | null };
  'playlist_create': { args: { 'name': string }; reply: PlaylistRowWire };
  'playlist_create_smart': { args: { 'name': string; 'ruleJson': string }; reply: PlaylistRowWire };
  'playlist_delete': { args: { 'playlistId': number }; reply: null };
  'playlist_export_m3u': { args: { 'playlistId': number; 'path': string }; reply: number };
  'playlist_folder_create': { args: { 'name': string }; reply: PlaylistFolderRowWire };
  'playlist_folder_delete': { args: { 'folderId': number }; reply: null };
  'playlist_folder_list': { args: Record<string, never>; reply: PlaylistFolderRowWire[] };
  'playlist_folder_rename': { args: { 'folderId': number; 'name': string }; reply: PlaylistFolderRowWire };
  'playlist_freeze_smart': { args: { 'playlistId': number; 'name': string }; reply: PlaylistRowWire };
  'playlist_import_m3u': { args: { 'path': string }; reply: M3uImportResultWire };
  'playlist_list': { args: Record<string, never>; reply: PlaylistRowWire[] };
  'playlist_move_to_folder': { args: { 'playlistId': number; 'folderId'?: number | null }; reply: null };
  'playlist_remove_track': { args: { 'playlistId': number; 'trackId': number }; reply: null };
  'playlist_remove_tracks': { args: { 'playlistId': number; 'trackIds': number[] }; reply: number };
  'playlist_rename': { args: { 'playlistId': number; 'name': string }; reply: PlaylistRowWire };
  'playlist_reorder': { args: { 'playlistId': number; 'orderedTrackIds': number[] }; reply: null };
  'playlist_set_cover': { args: { 'playlistId': number; 'path': string }; reply: null };
  'playlist_set_smart_rule': { args: { 'playlistId': number; 'ruleJson': string }; reply: PlaylistRowWire };
  'playlist_tracks': { args: { 'playlistId': number }; reply: TrackRowWire[] };
  'probe_has_video_track': { args: { 'path': string }; reply: boolean };
  'smart_rule_preview_count': { args: { 'ruleJson': string }; reply: number };
  'track_apply_metadata': { args: { 'trackId': number; 'title'?: string | null; 'artist'?: string | null; 'albumTitle'?: string | null }; reply: number | null };
  'track_record_play': { args: { 'trackId': number; 'onceForLoad'?: boolean | null }; reply: RecordPlayResultWire };
  'track_set_favorite': { args: { 'trackId': number; 'favorite': boolean }; reply: boolean };
  'track_set_listened': { args: { 'historyId': number; 'seconds': number }; reply: null };
  'track_set_rating': { args: { 'trackId': number; 'rating': number }; reply: number };
  'user_cover_builtin_clear': { args: { 'entityType': string; 'entityId': number }; reply: null };
  'user_cover_builtin_set': { args: { 'entityType': string; 'entityId': number; 'variant': number }; reply: null };
  'user_cover_clear': { args: { 'entityType': string; 'entityId': number }; reply: null };
  'user_cover_flags': { args: { 'entityType': string }; reply: UserCoverFlagWire[] };
  'user_cover_get': { args: { 'entityType': string; 'entityId': number }; reply: string | null };
  'user_cover_set': { args: { 'entityType': string; 'entityId': number; 'path': string }; reply: null };
  'watch_catchup': { args: Record<string, never>; reply: null };
  'watch_folder_add': { args: { 'path': string }; reply: WatchSyncWire };
  'watch_folder_list': { args: Record<string, never>; reply: WatchFolderRowWire[] };
  'watch_folder_remove': { args: { 'path': string }; reply: null };
  'cover_fetch': { args: { 'albumId': number }; reply: CoverLookupWire };
  'cover_refetch': { args: { 'albumId': number }; reply: CoverLookupWire };
  'lyrics_get': { args: { 'trackId': number }; reply: LyricsLookupWire };
  'autoeq_catalog': { args: { 'download'?: boolean | null }; reply: AutoEqCatalogReplyWire };
  'autoeq_profile': { args: { 'profileId': string }; reply: AutoEqProfileWire };
  'opra_catalog': { args: { 'download'?: boolean | null }; reply: OpraCatalogReplyWire };
  'opra_profile': { args: { 'profileId': string }; reply: OpraProfileWire };
  'metadata_lookup': { args: { 'trackId': number }; reply: MetadataLookupWire };
  'metadata_search': { args: { 'title': string; 'artist'?: string | null }; reply: MetadataSearchHitWire[] };
  'prefs_get_online_lookups': { args: Record<string, never>; reply: boolean };
  'prefs_set_online_lookups': { args: { 'enabled': boolean }; reply: null };
  'metadata_get_upload_pref': { args: Record<string, never>; reply: boolean };
  'metadata_set_upload_pref': { args: { 'enabled': boolean }; reply: null };
  'metadata_get_client_key': { args: Record<string, never>; reply: string | null };
  'metadata_set_client_key': { args: { 'key': string }; reply: null };
  'app_status': { args: Record<string, never>; reply: string };
  'reveal_in_finder': { args: { 'path': string }; reply: null };
  'diagnostics_export': { args: { 'path': string }; reply: null };
  'open_donation_url': { args: { 'url': string }; reply: null };
  'open_manual': { args: { 'lang': string }; reply: null };
  'set_artwork_only_checked': { args: { 'checked': boolean }; reply: null };
  'set_menu_locale': { args: { 'locale': string }; reply: null };
  'app_menu_model': { args: Record<string, never>; reply: MenuModelWire };
  'app_menu_activate': { args: { 'id': string }; reply: null };
  'window_outer_size': { args: Record<string, never>; reply: WindowSizeWire };
  'window_scale_factor': { args: Record<string, never>; reply: number };
  'window_set_size': { args: { 'width': number; 'height': number }; reply: null };
  'window_set_resizable': { args: { 'resizable': boolean }; reply: null };
  'window_set_always_on_top': { args: { 'alwaysOnTop': boolean }; reply: null };
}

/** Commands the page calls that the back end does not define yet; they fail with "not found". */
export interface UnbuiltCommands {

}

export type CommandName = keyof Commands | keyof UnbuiltCommands;
export type CommandArgs<K extends CommandName> = K extends keyof Commands
  ? Commands[K]['args']
  : K extends keyof UnbuiltCommands
    ? UnbuiltCommands[K]['args']
    : never;
export type CommandReply<K extends CommandName> = K extends keyof Commands
  ? Commands[K]['reply']
  : K extends keyof UnbuiltCommands
    ? UnbuiltCommands[K]['reply']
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
