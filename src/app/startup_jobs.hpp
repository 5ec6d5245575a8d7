// The start-up jobs: one bounded batch of each catch-up pass of the library
// (sample rates, channel counts, integrity then loudness, DSF tags, extra
// tags), then the re-read of disc numbers, on the runtime's background pool
// (threads at the lowest priority), each polling its own cancel flag.
#pragma once

#include <chrono>
#include <memory>

#include "src/app/app_handle.hpp"
#include "src/library/library_db.hpp"

namespace kavro::app {

// Batch sizes of the passes.
inline constexpr uint32_t kSampleRateBatch = 500;
inline constexpr uint32_t kChannelsBatch = 2000;
inline constexpr uint32_t kIntegrityBatch = 200;
inline constexpr uint32_t kLoudnessBatch = 300;
inline constexpr uint32_t kDsfTagsBatch = 2000;
inline constexpr uint32_t kExtTagsBatch = 2000;
// Files per transaction; the disc-number pass goes on batch after batch.
inline constexpr uint32_t kDiscNumbersBatch = 500;

// How long after start-up the passes wait: until then the first page's load
// and its first queries have the processors and the database to themselves
// (a loudness pass decodes whole files on several threads).
inline constexpr std::chrono::milliseconds kBackgroundJobsGrace{4000};

// Submits the six jobs in order and returns at once. While a pass works it
// sends "analysis:progress" {pass, processed, total} after each file.
void start_background_jobs(const AppHandle& app, const std::shared_ptr<library::LibraryDb>& db);

// Submits them once `grace` has passed, unless the exit raised the passes'
// cancel flags first. The wait holds no pool thread for longer than a tick.
void start_background_jobs_after(const AppHandle& app,
                                 const std::shared_ptr<library::LibraryDb>& db,
                                 std::chrono::milliseconds grace);

// The jobs themselves, run on the caller's thread (for tests).
void sample_rate_backfill_job(const AppHandle& app, const std::shared_ptr<library::LibraryDb>& db);
void channel_count_backfill_job(const AppHandle& app,
                                const std::shared_ptr<library::LibraryDb>& db);
void integrity_and_loudness_job(const AppHandle& app,
                                const std::shared_ptr<library::LibraryDb>& db);
void dsf_tag_backfill_job(const AppHandle& app, const std::shared_ptr<library::LibraryDb>& db);
void extra_tag_backfill_job(const AppHandle& app, const std::shared_ptr<library::LibraryDb>& db);
void disc_number_backfill_job(const AppHandle& app, const std::shared_ptr<library::LibraryDb>& db);

}  // namespace kavro::app
