/*
 * Connects the online lookups to the application by putting the library database behind the lookup
 * interface and registering the shared services. The adapter forwards each call to the database
 * and converts its rows into the lookups' own types, so the lookup code needs no database types.
 * Set-up builds the services from environment addresses and default timings, gives them two ways
 * to post work on the runtime, and then registers them together with the adapter.
 */
#include "src/app/online_setup.hpp"

#include <cstdlib>

namespace kavro::app {

namespace {

// Holds no state besides its share of the database, which therefore lives at least as long as the
// store. Album data is asked for by album id; the lyrics and metadata caches are keyed by file
// path.
class LibraryLookupStore : public online::LookupStore {
 public:
  explicit LibraryLookupStore(std::shared_ptr<library::LibraryDb> db) : db_(std::move(db)) {}

  Result<bool> online_lookups() override { return db_->get_online_lookups_pref(); }
  Result<bool> upload_allowed() override { return db_->get_upload_pref(); }
  Result<std::optional<std::string>> client_key() override { return db_->get_acoustid_key(); }

  Result<std::optional<online::AlbumTerms>> album_terms(int64_t album_id) override {
    // There are three outcomes, here and in the other converting reads: a database error is passed
    // on, a missing row becomes a successful but empty optional, and a found row is converted.
    // Callers must check the result before the optional, since "not found" is not an error.
    auto info = db_->album_search_info(album_id);
    if (!info) return std::move(info).take_error();
    if (!*info) return std::optional<online::AlbumTerms>();
    return std::optional<online::AlbumTerms>(online::AlbumTerms{(*info)->title, (*info)->artist});
  }
  Result<std::optional<std::string>> album_recording_mbid(int64_t album_id) override {
    return db_->album_recording_mbid(album_id);
  }
  Result<std::optional<online::CoverCacheRow>> cover_cache_get(int64_t album_id) override {
    auto row = db_->cover_cache_get(album_id);
    if (!row) return std::move(row).take_error();
    if (!*row) return std::optional<online::CoverCacheRow>();
    // Only the status and the source are carried over. The fields are filled by position, so their
    // order must match the struct's.
    return std::optional<online::CoverCacheRow>(
        online::CoverCacheRow{(*row)->status, (*row)->source});
  }
  Status cover_cache_put(int64_t album_id, std::string_view status,
                         std::optional<std::span<const uint8_t>> image,
                         const std::optional<std::string>& source) override {
    return db_->cover_cache_put(album_id, status, image, source);
  }
  Status cover_cache_delete(int64_t album_id) override { return db_->cover_cache_delete(album_id); }

  Result<std::optional<online::TrackTerms>> track_terms(int64_t track_id) override {
    auto info = db_->track_lyrics_info(track_id);
    if (!info) return std::move(info).take_error();
    if (!*info) return std::optional<online::TrackTerms>();
    // Refers into `info`, which lives until the return; the new struct is built from it before
    // then.
    const auto& i = **info;
    return std::optional<online::TrackTerms>(
        online::TrackTerms{i.path, i.title, i.artist, i.album_title, i.duration});
  }
  Result<std::optional<std::string>> track_path(int64_t track_id) override {
    return db_->track_path(track_id);
  }
  Result<std::optional<online::LyricsCacheRow>> lyrics_cache_get(std::string_view path) override {
    auto row = db_->lyrics_cache_get(path);
    if (!row) return std::move(row).take_error();
    if (!*row) return std::optional<online::LyricsCacheRow>();
    const auto& r = **row;
    return std::optional<online::LyricsCacheRow>(
        online::LyricsCacheRow{r.status, r.synced, r.plain, r.source});
  }
  Status lyrics_cache_put(std::string_view path, const online::LyricsCacheRow& row) override {
    // The row is spread into separate arguments, in the same order in which lyrics_cache_get reads
    // them back.
    return db_->lyrics_cache_put(path, row.status, row.synced, row.plain, row.source);
  }
  Result<std::optional<online::MetadataCacheRow>> metadata_cache_get(
      std::string_view path) override {
    auto row = db_->metadata_cache_get(path);
    if (!row) return std::move(row).take_error();
    if (!*row) return std::optional<online::MetadataCacheRow>();
    const auto& r = **row;
    return std::optional<online::MetadataCacheRow>(
        online::MetadataCacheRow{r.status, r.mbid, r.payload});
  }
  Status metadata_cache_put(std::string_view path, const online::MetadataCacheRow& row) override {
    return db_->metadata_cache_put(path, row.status, row.mbid, row.payload);
  }

 private:
  std::shared_ptr<library::LibraryDb> db_;
};

std::optional<std::string> read_env(const char* name) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read at start-up
  // An unset variable gives no value, while one set to nothing gives an empty string, so the
  // reader can tell the two apart.
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::shared_ptr<online::LookupStore> library_lookup_store(std::shared_ptr<library::LibraryDb> db) {
  return std::make_shared<LibraryLookupStore>(std::move(db));
}

void install_online_services(const AppHandle& app, std::shared_ptr<library::LibraryDb> db) {
  // The two callbacks below keep this plain pointer, so the runtime must outlive every use the
  // services make of them.
  Runtime* runtime = &app.runtime();
  auto services = std::make_shared<online::OnlineServices>(
      online::ServiceEndpoints::from_environment(read_env), online::ServiceTimings{},
      [runtime](std::function<void()> work) { runtime->post_task(std::move(work)); },
      [runtime](std::function<void()> work) { runtime->post_blocking(std::move(work)); });
  app.state().manage(std::move(services));
  // Passed as a pointer to the interface, so lookups can ask for online::LookupStore without
  // knowing the adapter.
  app.state().manage(library_lookup_store(std::move(db)));
}

}  // namespace kavro::app
