#include "src/app/startup_jobs.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "platform/system/system.hpp"
#include "src/app/process_cells.hpp"
#include "src/common/log.hpp"

namespace kavro::app {

namespace {

using library::LibraryDb;
using library::PassProgress;

PassProgress progress_events(const AppHandle& app, std::string_view pass) {
  return [events = app.emitter(), pass = std::string(pass)](uint64_t processed, uint64_t total) {
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["pass"] = pass;
    payload["processed"] = processed;
    payload["total"] = total;
    events("analysis:progress", payload);
  };
}

// Prints the pass's count line (only for a count above 0) or its failure.
void report(const Result<uint32_t>& r, std::string_view success, std::string_view failure) {
  if (!r) {
    log_line(fmt::format(fmt::runtime(failure), r.error()));
  } else if (*r > 0) {
    log_line(fmt::format(fmt::runtime(success), *r));
  }
}

// The passes walk the whole library once: their rows filled the database's
// page cache and left the heap large. An idle player keeps neither; the next
// query reads its pages again from the system's file cache.
void release_startup_memory(LibraryDb& db) {
  if (auto s = db.with_conn(
          [](library::sqlite::Connection& c) { return c.exec("PRAGMA shrink_memory"); });
      !s) {
    log_line(fmt::format("[library] could not release the page cache: {}", s.error()));
  }
  sys::return_free_heap();
}

}  // namespace

void sample_rate_backfill_job(const AppHandle& app, const std::shared_ptr<LibraryDb>& db) {
  report(db->backfill_missing_sample_rates(kSampleRateBatch, SAMPLE_RATE_BACKFILL_CANCEL,
                                           progress_events(app, library::kPassSampleRates)),
         "[library] backfilled sample rate for {} track(s)",
         "[library] sample-rate backfill failed: {}");
}

void channel_count_backfill_job(const AppHandle& app, const std::shared_ptr<LibraryDb>& db) {
  report(db->backfill_missing_channels(kChannelsBatch, CHANNELS_BACKFILL_CANCEL,
                                       progress_events(app, library::kPassChannels)),
         "[library] backfilled channel count for {} track(s)",
         "[library] channel-count backfill failed: {}");
}

void integrity_and_loudness_job(const AppHandle& app, const std::shared_ptr<LibraryDb>& db) {
  report(db->backfill_integrity(kIntegrityBatch, INTEGRITY_BACKFILL_CANCEL,
                                progress_events(app, library::kPassIntegrity)),
         "[library] integrity analysed {} track(s)", "[library] integrity backfill failed: {}");
  // Whatever the integrity pass returned.
  report(db->analyze_loudness(kLoudnessBatch, LOUDNESS_ANALYSIS_CANCEL,
                              progress_events(app, library::kPassLoudness)),
         "[library] loudness measured for {} track(s)", "[library] loudness analysis failed: {}");
}

void dsf_tag_backfill_job(const AppHandle& app, const std::shared_ptr<LibraryDb>& db) {
  report(db->backfill_dsf_tags(kDsfTagsBatch, DSF_TAGS_BACKFILL_CANCEL,
                               progress_events(app, library::kPassDsfTags)),
         "[library] backfilled DSF tags for {} track(s)", "[library] dsf-tag backfill failed: {}");
}

void extra_tag_backfill_job(const AppHandle& app, const std::shared_ptr<LibraryDb>& db) {
  report(db->backfill_ext_tags(kExtTagsBatch, EXT_TAGS_BACKFILL_CANCEL,
                               progress_events(app, library::kPassExtTags)),
         "[library] backfilled extra tags for {} track(s)",
         "[library] extra-tag backfill failed: {}");
}

void disc_number_backfill_job(const AppHandle& app, const std::shared_ptr<LibraryDb>& db) {
  report(db->backfill_disc_numbers(kDiscNumbersBatch, DISC_NUMBER_BACKFILL_CANCEL,
                                   progress_events(app, library::kPassDiscNumbers)),
         "[library] re-read the disc number of {} track(s)",
         "[library] disc-number backfill failed: {}");
}

void start_background_jobs(const AppHandle& app, const std::shared_ptr<LibraryDb>& db) {
  using Job = void (*)(const AppHandle&, const std::shared_ptr<LibraryDb>&);
  const auto jobs = {&sample_rate_backfill_job,   &channel_count_backfill_job,
                     &integrity_and_loudness_job, &dsf_tag_backfill_job,
                     &extra_tag_backfill_job,     &disc_number_backfill_job};
  auto running = std::make_shared<std::atomic<size_t>>(jobs.size());
  for (Job job : jobs) {
    // Each job holds its own share of the database until it ends. They run
    // at the lowest priority: a pass that decodes whole files must never take
    // the processor from playback or the page.
    app.runtime().post_background([job, app, db, running] {
      job(app, db);
      if (running->fetch_sub(1) == 1) release_startup_memory(*db);
    });
  }
}

void start_background_jobs_after(const AppHandle& app, const std::shared_ptr<LibraryDb>& db,
                                 std::chrono::milliseconds grace) {
  using Clock = std::chrono::steady_clock;
  struct Waiting {
    AppHandle app;
    std::shared_ptr<LibraryDb> db;
    Clock::time_point due;
    // One short wait, then again at the back of the queue: a pool that is
    // stopped drops the rest, and the exit is seen within a tick.
    static void tick(const std::shared_ptr<Waiting>& self) {
      constexpr auto kTick = std::chrono::milliseconds(50);
      if (SAMPLE_RATE_BACKFILL_CANCEL.load()) return;
      const auto now = Clock::now();
      if (now >= self->due) {
        start_background_jobs(self->app, self->db);
        return;
      }
      std::this_thread::sleep_for(std::min<Clock::duration>(kTick, self->due - now));
      self->app.runtime().post_blocking([self] { tick(self); });
    }
  };
  auto waiting = std::make_shared<Waiting>(Waiting{app, db, Clock::now() + grace});
  app.runtime().post_blocking([waiting] { Waiting::tick(waiting); });
}

}  // namespace kavro::app
