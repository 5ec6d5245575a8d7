// The online lookups and the settings that allow them. The lookups answer
// through their responder when their requests are done: a lookup waiting for
// its turn at a gate, or for a slow service, holds no thread.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "src/app/app_paths.hpp"
#include "src/app/commands/commands.hpp"
#include "src/app/wire/online_json.hpp"
#include "src/library/library_db.hpp"
#include "src/online/autoeq.hpp"
#include "src/online/cover.hpp"
#include "src/online/fingerprint.hpp"
#include "src/online/lookup_store.hpp"
#include "src/online/lyrics.hpp"
#include "src/online/metadata.hpp"
#include "src/online/opra.hpp"
#include "src/online/services.hpp"
#include "src/scan/embedded_lyrics.hpp"

namespace kavro::app::commands {

namespace {

using library::LibraryDb;
using online::LookupStore;
using online::OnlineServices;

// The services, the store and the responder are all moved on, so nothing of the lookup is left in
// this function when it returns. The answer comes through the responder and not as a return value.
void cover_fetch(int64_t album_id, std::shared_ptr<OnlineServices> services,
                 std::shared_ptr<LookupStore> store, ReplyTo<online::cover::CoverResult> respond) {
  online::cover::fetch_cover(std::move(services), std::move(store), album_id, std::move(respond));
}

void cover_refetch(int64_t album_id, std::shared_ptr<OnlineServices> services,
                   std::shared_ptr<LookupStore> store,
                   ReplyTo<online::cover::CoverResult> respond) {
  // Takes the same inputs as cover_fetch and answers in the same result type, but enters the cover
  // code through its refetch operation, so the two commands stay separate for the page.
  online::cover::refetch_cover(std::move(services), std::move(store), album_id, std::move(respond));
}

// Adapter between the scanner's lyrics reader and the type that the online lookup expects. It has
// the shape of a plain function so that lyrics_get can pass it along as a callback.
std::optional<online::lyrics::EmbeddedText> embedded_lyrics(const std::string& path) {
  auto found = scan::read_embedded_lyrics(path);
  if (!found) return std::nullopt;
  // The text is moved out of the local result, and the synced flag goes with it so that timed
  // lyrics are still known as such.
  return online::lyrics::EmbeddedText{std::move(found->text), found->synced};
}

void lyrics_get(int64_t track_id, std::shared_ptr<OnlineServices> services,
                std::shared_ptr<LookupStore> store, ReplyTo<online::lyrics::LyricsResult> respond) {
  // The reader is passed as a function and is not called here. The file is opened only if and when
  // the lookup asks for it, with the path that the lookup supplies.
  online::lyrics::lookup(std::move(services), std::move(store), embedded_lyrics, track_id,
                         std::move(respond));
}

// Reads one environment variable for the metadata lookup. An unset variable gives an empty
// optional, while one that is set to nothing gives an empty text.
std::optional<std::string> read_env(const char* name) {
  const char* v =
      std::getenv(name);  // NOLINT(concurrency-mt-unsafe): the environment is not written
  if (v == nullptr) return std::nullopt;
  // The value is copied because the pointer refers to memory owned by the environment, not by the
  // caller.
  return std::string(v);
}

void metadata_lookup(int64_t track_id, std::shared_ptr<OnlineServices> services,
                     std::shared_ptr<LookupStore> store,
                     ReplyTo<online::metadata::MetadataLookupResult> respond) {
  // Fingerprinting and reading the environment are handed over as functions, so neither happens in
  // this call. The lookup decides whether it needs them.
  online::metadata::lookup(std::move(services), std::move(store),
                           online::metadata::fingerprint_file, read_env, track_id,
                           std::move(respond));
}

void metadata_search(std::string title, std::optional<std::string> artist,
                     std::shared_ptr<OnlineServices> services, std::shared_ptr<LookupStore> store,
                     ReplyTo<std::vector<online::metadata::MetadataSearchHit>> respond) {
  // Unlike the lookups by track id, this search gets the store by reference and not as shared
  // ownership, so the reference itself does not keep the store alive after this function returns.
  online::metadata::search_text(services, *store, std::move(title), std::move(artist),
                                std::move(respond));
}

// The catalog's cache folder under the application's data folder.
Result<std::string> catalog_dir(std::string_view name) {
  // Only the path is worked out here; the folder is neither created nor checked. For a data folder
  // "/data" and the name "opra" the result is "/data/opra".
  auto dir = app_data_dir();
  if (!dir) return err(fmt::format("no app_data_dir: {}", dir.error()));
  return fmt::format("{}/{}", *dir, name);
}

// Serves two requests: with download set to true it fetches the index, otherwise it answers from
// the cache folder. A missing flag counts as false, so a page has to ask for network use
// explicitly.
void autoeq_catalog(std::optional<bool> download, std::shared_ptr<OnlineServices> services,
                    ReplyTo<online::autoeq::CatalogResult> respond) {
  auto dir = catalog_dir("autoeq");
  // Each path answers exactly once, so the function has to leave right after an error reply and
  // must not reach the calls below.
  if (!dir) return respond(std::move(dir).take_error());
  if (download.value_or(false)) {
    // The responder is moved into the download, which answers later. The return keeps the
    // moved-from responder from being used again below.
    return online::autoeq::download_index(services, std::move(*dir), std::move(respond));
  }
  // The cached catalog is read during this call and the reply is given before the function
  // returns.
  respond(online::autoeq::read_catalog(*dir));
}

void autoeq_profile(std::string profile_id, std::shared_ptr<OnlineServices> services,
                    ReplyTo<online::autoeq::IndexProfile> respond) {
  auto dir = catalog_dir("autoeq");
  // The profile is looked up in the same "autoeq" folder that the catalog command uses, so both
  // work on the same cached data.
  if (!dir) return respond(std::move(dir).take_error());
  online::autoeq::autoeq_profile(services, std::move(*dir), std::move(profile_id),
                                 std::move(respond));
}

void opra_catalog(std::optional<bool> download, std::shared_ptr<OnlineServices> services,
                  ReplyTo<online::opra::CatalogResult> respond) {
  auto dir = catalog_dir("opra");
  if (!dir) return respond(std::move(dir).take_error());
  // The same choice as in autoeq_catalog, with its own cache folder: a download takes over the
  // responder, and without one the cached catalog is replied at once.
  if (download.value_or(false)) {
    return online::opra::download_database(services, std::move(*dir), std::move(respond));
  }
  respond(online::opra::read_catalog(*dir));
}

// Needs no online services and works on the cache folder alone. It can therefore return its result
// directly and is registered as an ordinary asynchronous command, not as a deferred one.
Result<online::opra::OpraProfile> opra_profile(std::string profile_id) {
  auto dir = catalog_dir("opra");
  if (!dir) return std::move(dir).take_error();
  return online::opra::opra_profile(*dir, profile_id);
}

// This setting and the upload setting below are stored separately; changing one command's value
// does not touch the other.
Result<bool> prefs_get_online_lookups(std::shared_ptr<LibraryDb> db) {
  return db->get_online_lookups_pref();
}
Status prefs_set_online_lookups(bool enabled, std::shared_ptr<LibraryDb> db) {
  return db->set_online_lookups_pref(enabled);
}
Result<bool> metadata_get_upload_pref(std::shared_ptr<LibraryDb> db) {
  return db->get_upload_pref();
}
Status metadata_set_upload_pref(bool enabled, std::shared_ptr<LibraryDb> db) {
  return db->set_upload_pref(enabled);
}
Result<std::optional<std::string>> metadata_get_client_key(std::shared_ptr<LibraryDb> db) {
  // The page's client key is the database's AcoustID key. An empty optional means that none is
  // stored, which is different from a failed read.
  return db->get_acoustid_key();
}
Status metadata_set_client_key(std::string key, std::shared_ptr<LibraryDb> db) {
  // The key is stored as it was sent; it is neither trimmed nor tried against the service here.
  return db->set_acoustid_key(key);
}

}  // namespace

std::span<const CommandDef> online_commands() {
  // The deferred entries name no command mode and do not list the responder, which is the last
  // parameter of each of their functions. The remaining parameters have to be listed in the
  // function's order. Two types share the label "db": the lookups take a LookupStore, the
  // preference commands a LibraryDb.
  static const CommandDef kCommands[] = {
      deferred_command<&cover_fetch>("cover_fetch", Arg<int64_t>{"albumId"},
                                     State<OnlineServices>{"online"}, State<LookupStore>{"db"}),
      deferred_command<&cover_refetch>("cover_refetch", Arg<int64_t>{"albumId"},
                                       State<OnlineServices>{"online"}, State<LookupStore>{"db"}),
      deferred_command<&lyrics_get>("lyrics_get", Arg<int64_t>{"trackId"},
                                    State<OnlineServices>{"online"}, State<LookupStore>{"db"}),
      deferred_command<&metadata_lookup>("metadata_lookup", Arg<int64_t>{"trackId"},
                                         State<OnlineServices>{"online"}, State<LookupStore>{"db"}),
      deferred_command<&metadata_search>("metadata_search", Arg<std::string>{"title"},
                                         Arg<std::optional<std::string>>{"artist"},
                                         State<OnlineServices>{"online"}, State<LookupStore>{"db"}),
      deferred_command<&autoeq_catalog>("autoeq_catalog", Arg<std::optional<bool>>{"download"},
                                        State<OnlineServices>{"online"}),
      deferred_command<&autoeq_profile>("autoeq_profile", Arg<std::string>{"profileId"},
                                        State<OnlineServices>{"online"}),
      deferred_command<&opra_catalog>("opra_catalog", Arg<std::optional<bool>>{"download"},
                                      State<OnlineServices>{"online"}),
      command<&opra_profile>("opra_profile", CommandMode::Async, Arg<std::string>{"profileId"}),
      command<&prefs_get_online_lookups>("prefs_get_online_lookups", CommandMode::Sync,
                                         State<LibraryDb>{"db"}),
      command<&prefs_set_online_lookups>("prefs_set_online_lookups", CommandMode::Sync,
                                         Arg<bool>{"enabled"}, State<LibraryDb>{"db"}),
      command<&metadata_get_upload_pref>("metadata_get_upload_pref", CommandMode::Sync,
                                         State<LibraryDb>{"db"}),
      command<&metadata_set_upload_pref>("metadata_set_upload_pref", CommandMode::Sync,
                                         Arg<bool>{"enabled"}, State<LibraryDb>{"db"}),
      command<&metadata_get_client_key>("metadata_get_client_key", CommandMode::Sync,
                                        State<LibraryDb>{"db"}),
      command<&metadata_set_client_key>("metadata_set_client_key", CommandMode::Sync,
                                        Arg<std::string>{"key"}, State<LibraryDb>{"db"}),
  };
  return kCommands;
}

}  // namespace kavro::app::commands
