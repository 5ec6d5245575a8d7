// The page's command and record types come from contract/wire.json, the file
// the back end's own tests hold its command table and writers to.
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { OUTPUT_PATH, generate, readSchema } from '../scripts/contract.mjs';
import type { invokeCommand, listenEvent } from '../src/lib/runtime';
import type { AlbumRow, PlaybackStatus, TrackRow } from '../src/lib/library/types';
import type { HomeStats, PlayHistoryEntry, PlayHistoryPage, StatsOverview, StatsWeek } from '../src/lib/dashboards/model';
import type {
  HomeStatsWire,
  PlayHistoryEntryWire,
  PlayHistoryPageWire,
  StatsOverviewWire,
  StatsWeekWire,
} from '../src/lib/contract';

describe('wire contract', () => {
  it('contract.ts is what the generator writes from the schema', () => {
    expect(readFileSync(OUTPUT_PATH, 'utf8')).toBe(generate(readSchema()));
  });

  it('a drifted key in the schema changes the generated types', () => {
    const schema = readSchema() as { records: { TrackRow: Record<string, string> } };
    const drifted = structuredClone(schema);
    delete drifted.records.TrackRow.formatId;
    drifted.records.TrackRow.formatID = 'string | null';
    expect(generate(drifted)).not.toBe(generate(schema));
    expect(generate(drifted)).toContain("'formatID': string | null;");
  });

  it('every command has a typed reply', () => {
    const schema = readSchema() as { commands: Record<string, { reply?: string }> };
    for (const [name, c] of Object.entries(schema.commands)) expect(c.reply, name).toBeTypeOf('string');
    expect(generate(schema)).toContain("'library_albums': { args: Record<string, never>; reply: AlbumRowWire[] };");
  });
});

// Never called: the type check (npm run check) proves each marked line is
// refused; an accepted one fails it as an unused expectation.
export function driftedKeysAreRefused(
  invoke: typeof invokeCommand,
  listen: typeof listenEvent,
  track: TrackRow,
  album: AlbumRow,
  status: PlaybackStatus,
): unknown[] {
  return [
    invoke('library_tracks', { albumId: 1 }),
    // @ts-expect-error a command the back end does not define
    invoke('library_trakcs', { albumId: 1 }),
    // @ts-expect-error an argument key the command does not take
    invoke('library_tracks', { albumID: 1 }),
    // @ts-expect-error a required argument left out
    invoke('player_seek', {}),
    invoke('library_albums').then((albums) => albums[0].hasDsd),
    // @ts-expect-error a reply key the back end does not send
    invoke('library_albums').then((albums) => albums[0].hasDSD),
    invoke('library_track_path', { trackId: 1 }).then((path) => path?.length),
    // @ts-expect-error a reply that may be null read as if it never were
    invoke('library_track_path', { trackId: 1 }).then((path) => path.length),
    invoke('cover_fetch', { albumId: 1 }).then((r) => (r.status === 'found' ? r.source : null)),
    // @ts-expect-error a key only one shape of the reply carries, read without asking which shape
    invoke('cover_fetch', { albumId: 1 }).then((r) => r.source),
    invoke('eq_state').then((s) => s.profileId),
    // @ts-expect-error a key of a hand-built reply the back end does not send
    invoke('eq_state').then((s) => s.profileID),
    invoke('user_cover_flags', { entityType: 'album' }).then((flags) => flags[0][2]),
    // @ts-expect-error a tuple reply read beyond its length
    invoke('user_cover_flags', { entityType: 'album' }).then((flags) => flags[0][3]),
    listen('scan:progress', (p) => p.processed + p.total),
    // @ts-expect-error a payload key the event does not carry
    listen('scan:progress', (p) => p.count),
    track.formatId,
    track.disc,
    // @ts-expect-error a track row key the back end does not send
    track.formatID,
    // @ts-expect-error an album row key the back end does not send
    album.artwork,
    // @ts-expect-error a status key the back end does not send
    status.sampleRate,
  ];
}

// The dashboards keep views of their replies of their own (they read what
// may be null as numbers the back end never leaves out); every key such a
// view reads is one the back end sends.
type OnlySentKeys<View, Wire> = Exclude<keyof View, keyof Wire> extends never ? true : false;
export const dashboardViewsReadOnlySentKeys: [
  OnlySentKeys<HomeStats, HomeStatsWire>,
  OnlySentKeys<StatsOverview, StatsOverviewWire>,
  OnlySentKeys<StatsWeek, StatsWeekWire>,
  OnlySentKeys<PlayHistoryPage, PlayHistoryPageWire>,
  OnlySentKeys<PlayHistoryEntry, PlayHistoryEntryWire>,
] = [true, true, true, true, true];
