// Play history and listening statistics: the records the history view and
// the two dashboards receive, their JSON forms, and the pure pieces of the
// statistics (day numbers, streaks, quality classes) that the queries share.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/library/saturating.hpp"

namespace kavro::library {

struct RecordPlayResult {
  uint32_t play_count = 0;
  int64_t last_played_at = 0;
  int64_t history_id = 0;
  // For a play taken over from another page: the listened seconds last sent
  // for it. None for a play recorded by this call.
  std::optional<double> listened_seconds;

  bool operator==(const RecordPlayResult&) const = default;
};

struct PlayHistoryEntry {
  int64_t history_id = 0;
  int64_t played_at = 0;
  int64_t track_id = 0;
  std::optional<std::string> title;
  std::optional<std::string> artist;  // the track's own, else the album's
  std::optional<std::string> album_title;
  std::string path;
  double duration = 0.0;
  uint32_t sample_rate = 0;
  uint32_t bit_depth = 0;
  uint32_t channels = 0;
  std::optional<std::string> format_id;
  std::optional<double> listened_seconds;

  bool operator==(const PlayHistoryEntry&) const = default;
};

// Where the next page starts: strictly after this play in
// (played_at descending, history id descending) order.
struct HistoryCursor {
  int64_t played_at = 0;
  int64_t history_id = 0;
};

struct PlayHistoryPage {
  std::vector<PlayHistoryEntry> entries;
  std::optional<int64_t> next_before_played_at;
  std::optional<int64_t> next_before_history_id;
};

struct StatsWeek {
  int64_t start_day = 0;
  double seconds = 0.0;
  uint32_t plays = 0;
};

struct StatsTopArtist {
  std::string name;
  uint32_t plays = 0;
  double seconds = 0.0;
};

struct StatsTopAlbum {
  int64_t album_id = 0;
  std::string title;
  std::optional<std::string> artist;
  uint32_t plays = 0;
  double seconds = 0.0;
};

struct StatsOverview {
  int64_t today_day = 0;
  uint32_t total_plays = 0;
  std::optional<int64_t> first_play_day;
  uint32_t plays_30d = 0;
  uint32_t tracks_30d = 0;
  uint32_t artists_30d = 0;
  double listen_seconds_30d = 0.0;
  uint32_t average_days = 30;
  std::array<StatsWeek, 9> weeks{};
  std::array<double, 24> hour_seconds{};
  std::array<uint32_t, 24> hour_plays{};
  std::vector<StatsTopArtist> top_artists;
  std::vector<StatsTopAlbum> top_albums;
  uint32_t streak_days = 0;
  uint32_t best_streak_days = 0;
  std::array<double, 84> day_seconds{};
};

struct QualityMix {
  uint32_t spatial = 0;
  uint32_t hires = 0;
  uint32_t cd = 0;
  uint32_t dsd = 0;
  uint32_t other = 0;

  bool operator==(const QualityMix&) const = default;
};

struct HomeStats {
  uint32_t track_count = 0;
  uint32_t loved_count = 0;
  uint32_t playlist_count = 0;
  uint32_t plays_this_month = 0;
  uint32_t plays_last_month = 0;
  double listen_seconds_this_month = 0.0;
  double listen_seconds_last_month = 0.0;
  uint32_t streak_days = 0;
  uint32_t best_streak_days = 0;
  std::array<double, 7> last7_seconds{};
  uint32_t mix_plays_30d = 0;
  QualityMix mix;
};

// ---- the pure parts of the statistics ----

constexpr int64_t kSecondsPerDay = 86'400;

// The local day number of `t`: floor((t + offset) / 86400), day 0 being
// 1970-01-01 local.
int64_t local_day(int64_t t, int64_t offset);

// The UTC time of the local midnight that starts day `day`.
int64_t local_midnight(int64_t day, int64_t offset);

// The local hour of the day (0..23) of `t`.
int local_hour(int64_t t, int64_t offset);

struct Streaks {
  uint32_t current = 0;
  uint32_t best = 0;

  bool operator==(const Streaks&) const = default;
};

// `days` ascending and distinct. The current streak is the final run when it
// ends today or yesterday, otherwise 0; the best is the longest run.
Streaks streaks(std::span<const int64_t> days, int64_t today);

enum class QualityClass { Spatial, Hires, Cd, Dsd, Other };

// The first rule that holds: a .dsf/.dff path (ASCII case ignored) is dsd;
// three or more channels, or format id "ec-3", spatial; above 48 kHz or 24
// bits and more, hires; 16 bits with a known rate, cd; else other.
QualityClass quality_class(std::string_view path, uint32_t sample_rate, uint32_t bit_depth,
                           uint32_t channels, std::optional<std::string_view> format_id);

// The day number of the first of the month holding `day`, and of the first of
// the month before it.
struct MonthStarts {
  int64_t this_month = 0;
  int64_t last_month = 0;
};
MonthStarts month_starts(int64_t day);

}  // namespace kavro::library
