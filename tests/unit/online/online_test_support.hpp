// An in-memory library for the lookups, and the services wired to a fake.
#pragma once

#include <future>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "src/online/lookup_store.hpp"
#include "src/online/services.hpp"
#include "tests/support/fake_http.hpp"

namespace kavro::online::test_support {

// Tests fill and read the public maps directly, before a lookup starts or after its answer has
// arrived. The map accessors lock because lookups run work on other threads, and they return
// copies, so a caller holds nothing inside a map once the lock is released. An absent entry is a
// successful Result with an empty optional, not an error.
class MemoryStore : public LookupStore {
 public:
  std::mutex mutex;
  // The two switches and the key are read without the lock, so change them only while no lookup is
  // running.
  bool lookups = true;
  bool upload = true;
  std::optional<std::string> key;
  std::map<int64_t, AlbumTerms> albums;
  std::map<int64_t, std::string> album_mbids;
  std::map<int64_t, CoverCacheRow> covers;
  // Image bytes are kept apart from the rows, so a cover row can exist without an image.
  std::map<int64_t, std::string> cover_images;
  std::map<int64_t, TrackTerms> tracks;
  std::map<std::string, LyricsCacheRow> lyrics;
  std::map<std::string, MetadataCacheRow> metadata;
  // Counts the put calls of all three caches, including those that overwrite a row; deletes do not
  // add to it.
  int writes = 0;

  Result<bool> online_lookups() override { return lookups; }
  Result<bool> upload_allowed() override { return upload; }
  Result<std::optional<std::string>> client_key() override { return key; }
  Result<std::optional<AlbumTerms>> album_terms(int64_t id) override {
    std::lock_guard lock(mutex);
    auto it = albums.find(id);
    if (it == albums.end()) return std::optional<AlbumTerms>();
    return std::optional<AlbumTerms>(it->second);
  }
  Result<std::optional<std::string>> album_recording_mbid(int64_t id) override {
    std::lock_guard lock(mutex);
    auto it = album_mbids.find(id);
    if (it == album_mbids.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Result<std::optional<CoverCacheRow>> cover_cache_get(int64_t id) override {
    std::lock_guard lock(mutex);
    auto it = covers.find(id);
    if (it == covers.end()) return std::optional<CoverCacheRow>();
    return std::optional<CoverCacheRow>(it->second);
  }
  Status cover_cache_put(int64_t id, std::string_view status,
                         std::optional<std::span<const uint8_t>> image,
                         const std::optional<std::string>& source) override {
    std::lock_guard lock(mutex);
    ++writes;
    covers[id] = CoverCacheRow{std::string(status), source};
    // Without an image, bytes from an earlier put are removed, so the row never sits beside an old
    // picture. An empty span still counts as an image and stores an empty string.
    if (image) {
      cover_images[id] = std::string(reinterpret_cast<const char*>(image->data()), image->size());
    } else {
      cover_images.erase(id);
    }
    return {};
  }
  // Deleting an id that is not there succeeds and changes nothing.
  Status cover_cache_delete(int64_t id) override {
    std::lock_guard lock(mutex);
    covers.erase(id);
    cover_images.erase(id);
    return {};
  }
  Result<std::optional<TrackTerms>> track_terms(int64_t id) override {
    std::lock_guard lock(mutex);
    auto it = tracks.find(id);
    if (it == tracks.end()) return std::optional<TrackTerms>();
    return std::optional<TrackTerms>(it->second);
  }
  // Reads the same entry as track_terms, so the path and the terms cannot disagree.
  Result<std::optional<std::string>> track_path(int64_t id) override {
    std::lock_guard lock(mutex);
    auto it = tracks.find(id);
    if (it == tracks.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second.path);
  }
  Result<std::optional<LyricsCacheRow>> lyrics_cache_get(std::string_view path) override {
    std::lock_guard lock(mutex);
    // The map compares std::string keys only, so the view has to be copied for the search.
    auto it = lyrics.find(std::string(path));
    if (it == lyrics.end()) return std::optional<LyricsCacheRow>();
    return std::optional<LyricsCacheRow>(it->second);
  }
  Status lyrics_cache_put(std::string_view path, const LyricsCacheRow& row) override {
    std::lock_guard lock(mutex);
    ++writes;
    lyrics[std::string(path)] = row;
    return {};
  }
  Result<std::optional<MetadataCacheRow>> metadata_cache_get(std::string_view path) override {
    std::lock_guard lock(mutex);
    auto it = metadata.find(std::string(path));
    if (it == metadata.end()) return std::optional<MetadataCacheRow>();
    return std::optional<MetadataCacheRow>(it->second);
  }
  Status metadata_cache_put(std::string_view path, const MetadataCacheRow& row) override {
    std::lock_guard lock(mutex);
    ++writes;
    metadata[std::string(path)] = row;
    return {};
  }
};

// A small pool for completions and file work.
inline Executor thread_executor() {
  // Starts a new thread for each job, so jobs may overlap and finish in any order. The threads are
  // detached and nothing joins them, so a job must own, or share ownership of, whatever it uses.
  return [](std::function<void()> f) { std::thread(std::move(f)).detach(); };
}

// Every service at the one fake, with spacings shortened by `scale`.
inline std::shared_ptr<OnlineServices> services_at(const test::FakeHttpServer& fake,
                                                   ServiceTimings timings = {}) {
  ServiceEndpoints e;
  // The services share one base address, so a fake tells them apart by request path.
  e.musicbrainz = fake.base();
  e.cover_art_archive = fake.base();
  e.itunes = fake.base();
  e.acoustid = fake.base();
  e.lrclib = fake.base();
  e.autoeq_files = fake.base();
  e.autoeq_owner = "owner";
  // This endpoint is a complete file address, not a base to which a path is added.
  e.opra_database = fake.base() + "/opra-project/OPRA/main/dist/database_v1.jsonl";
  return std::make_shared<OnlineServices>(e, timings, thread_executor(), thread_executor());
}

// The tests rely on the gate's 100 ms: spaced requests must arrive at least 60 ms apart, and a
// search that skips the gate must finish within 50 ms. Adjust those bounds together with this
// value.
inline ServiceTimings quick_timings() {
  using namespace std::chrono_literals;
  ServiceTimings t;
  t.gate_spacing = 100ms;
  t.itunes_spacing = 300ms;
  t.itunes_cooldown = 2000ms;
  t.lookup_timeout = 2000ms;
  t.opra_timeout = 2000ms;
  t.autoeq_timeout = 2000ms;
  t.autoeq_stall = std::chrono::seconds(1);
  return t;
}

// Waits for a callback-style call's value.
template <class T, class Start>
Result<T> await(Start start) {
  // The promise is shared because a std::function needs a copyable callable and a promise can only
  // be moved. Sharing also keeps it alive for an answer that comes after the timeout. The callback
  // may run only once, since a second set_value throws.
  auto p = std::make_shared<std::promise<Result<T>>>();
  auto f = p->get_future();
  start([p](Result<T> r) { p->set_value(std::move(r)); });
  // Far longer than the 2-second request timeouts of quick_timings, so a lookup's own timeout is
  // reported before this one gives up.
  if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer within 30 s";
    return err("timed out");
  }
  return f.get();
}

inline std::string jpeg_bytes() { return std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg body"; }

}  // namespace kavro::online::test_support
