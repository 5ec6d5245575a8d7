/*
 * Finds an album's artwork and records the outcome, answering from the cover cache when that holds
 * a settled row. fetch_cover asks the store first, then hands over to a CoverLookup, which goes
 * from a known recording to a release and its front image, and falls back to an iTunes album
 * search when that yields nothing. The steps are chained callbacks that each hold a share of the
 * lookup, so it lives while a step is pending. A failed step only sets a flag, which matters when
 * no image turns up: it decides between the replies Offline and NotFound.
 */
#include "src/online/cover.hpp"

#include <fmt/format.h>

#include "src/online/text_fold.hpp"

namespace kavro::online::cover {

namespace {

using json = nlohmann::json;

// One byte outside tab and 0x20 to 0x7E empties the whole value, so odd bytes stay out of error
// texts. The caller then sees a type without the "image/" prefix and rejects the answer.
std::string printable_content_type(const std::string& value) {
  for (const char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
  }
  return value;
}

// A missing key and a JSON null both count as absent. Another type throws, which
// parse_itunes_results catches and turns into a failure of the whole answer.
std::optional<std::string> optional_text(const json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::runtime_error(fmt::format("invalid type for {}", key));
  return it->get<std::string>();
}

// One album's lookup, step by step; each network step continues from its
// completion, so nothing waits on a thread.
class CoverLookup : public std::enable_shared_from_this<CoverLookup> {
 public:
  CoverLookup(std::shared_ptr<OnlineServices> services, std::shared_ptr<LookupStore> store,
              int64_t album_id, AlbumTerms terms, CoverDone done)
      : services_(std::move(services)),
        store_(std::move(store)),
        album_id_(album_id),
        terms_(std::move(terms)),
        done_(std::move(done)) {}

  // The recording id becomes part of the request path, so anything that is not a well-formed id
  // goes straight to the iTunes search. That is not counted as a failure.
  void start(const std::optional<std::string>& recording) {
    if (!recording || !is_mbid(*recording)) return search_itunes();
    HttpRequest r;
    r.url = fmt::format("{}/ws/2/recording/{}?fmt=json&inc=releases",
                        services_->endpoints().musicbrainz, *recording);
    r.timeout = services_->timings().lookup_timeout;
    services_->send_gated(std::move(r), [self = shared_from_this()](Result<HttpOutcome> o) {
      self->on_release_lookup(std::move(o));
    });
  }

 private:
  // Trouble here is remembered in failed_ but does not end the lookup, because the iTunes search
  // may still find a cover.
  void on_release_lookup(Result<HttpOutcome> o) {
    if (!o || std::holds_alternative<TransportFailure>(*o)) {
      failed_ = true;
      return search_itunes();
    }
    const auto& resp = std::get<HttpResponse>(*o);
    if (resp.status < 200 || resp.status > 299) {
      failed_ = true;
      return search_itunes();
    }
    // With exceptions switched off, malformed JSON comes back as a discarded value instead of
    // throwing out of the callback.
    const json doc = json::parse(resp.body, nullptr, false);
    if (doc.is_discarded()) {
      failed_ = true;
      return search_itunes();
    }
    const auto release = parse_release_mbid(doc);
    // A readable answer without a usable release leaves failed_ alone, so the lookup can still end
    // as "notfound".
    if (!release) return search_itunes();
    fetch_image_bytes(
        services_,
        fmt::format("{}/release/{}/front", services_->endpoints().cover_art_archive, *release),
        [self = shared_from_this()](Result<std::optional<std::string>> image) {
          self->on_image(std::move(image), CoverSource::Caa);
        });
  }

  // Takes the three outcomes of fetch_image_bytes from either source: a failure sets the flag, an
  // empty optional means no image there, and bytes end the lookup. Only the last case returns
  // early; the other two go on to the next source.
  void on_image(Result<std::optional<std::string>> image, CoverSource source) {
    if (!image) {
      failed_ = true;
    } else if (*image) {
      const std::string& bytes = **image;
      // The view borrows from the string inside image, which must stay alive until the store call
      // has returned.
      const std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(bytes.data()),
                                          bytes.size());
      Status put = store_->cover_cache_put(
          album_id_, "found", view, std::string(source == CoverSource::Caa ? "caa" : "itunes"));
      // Found is reported only after the image is stored; if storing fails, the store's error is
      // the reply instead.
      if (!put) return done_(std::move(put).take_error());
      return done_(CoverResult{CoverResult::Status::Found, source});
    }
    // The archive is the first source, so its miss leads to the search. An iTunes miss has nothing
    // after it and settles the lookup.
    if (source == CoverSource::Caa) return search_itunes();
    finish();
  }

  void search_itunes() {
    const std::string artist(terms_.artist ? trim_ws(*terms_.artist) : std::string_view());
    // A blank artist is left out so that the term has no leading space: artist " Foo " and title
    // "Bar" give "Foo Bar", while artist " " gives just "Bar".
    std::string term = artist.empty() ? terms_.title : artist + " " + terms_.title;
    itunes_search(services_, std::move(term),
                  [self = shared_from_this()](Result<std::vector<ItunesResult>> results) {
                    self->on_itunes(std::move(results));
                  });
  }

  void on_itunes(Result<std::vector<ItunesResult>> results) {
    if (!results) {
      failed_ = true;
      return finish();
    }
    const auto best = pick_best_itunes_match(*results, terms_.title, terms_.artist);
    if (!best) return finish();
    // The artwork address can be dereferenced unchecked because pick_best_itunes_match skips
    // results that lack one.
    fetch_image_bytes(services_, itunes_100_to_600(*best->artwork_url100),
                      [self = shared_from_this()](Result<std::optional<std::string>> image) {
                        self->on_image(std::move(image), CoverSource::Itunes);
                      });
  }

  // Ends a lookup that found no image. An "error" row does not settle the album, since fetch_cover
  // returns early only on "found" and "notfound", so the next call tries again. If the archive
  // timed out and iTunes then had no match, the row is "error", because the archive might have had
  // the cover.
  void finish() {
    const char* status = failed_ ? "error" : "notfound";
    Status put = store_->cover_cache_put(album_id_, status, std::nullopt, std::nullopt);
    if (!put) return done_(std::move(put).take_error());
    done_(CoverResult{failed_ ? CoverResult::Status::Offline : CoverResult::Status::NotFound,
                      CoverSource::Itunes});
  }

  std::shared_ptr<OnlineServices> services_;
  std::shared_ptr<LookupStore> store_;
  int64_t album_id_;
  AlbumTerms terms_;
  CoverDone done_;
  // Set by a failed step and not reset during the lookup. A cover found later is still reported as
  // Found.
  bool failed_ = false;
};

}  // namespace

// Looks only at the first release: if its id is missing or malformed, later entries are not tried.
std::optional<std::string> parse_release_mbid(const nlohmann::json& recording) {
  if (!recording.is_object()) return std::nullopt;
  const auto releases = recording.find("releases");
  if (releases == recording.end() || !releases->is_array() || releases->empty())
    return std::nullopt;
  const json& first = releases->front();
  if (!first.is_object()) return std::nullopt;
  const auto id = first.find("id");
  if (id == first.end() || !id->is_string()) return std::nullopt;
  // The id goes into a request path: only a well-formed id is used.
  if (!is_mbid(id->get<std::string>())) return std::nullopt;
  return id->get<std::string>();
}

// Scores album and artist separately on trimmed, lower-cased text. For the album "Blue" by "Ann",
// a result "Blue" by "Ann Lee" gets 10 + 3 = 13, while "Blue (Deluxe)" by "Ann" gets 5 + 10 = 15
// and wins.
std::optional<ItunesResult> pick_best_itunes_match(const std::vector<ItunesResult>& results,
                                                   std::string_view album_title,
                                                   const std::optional<std::string>& artist) {
  const std::string wanted_album = unicode_lower(trim_ws(album_title));
  std::optional<std::string> wanted_artist;
  if (artist) wanted_artist = unicode_lower(trim_ws(*artist));
  const ItunesResult* best = nullptr;
  // Starting below zero lets a result that matches nothing still be chosen, so none is returned
  // only when no result has artwork.
  int best_score = -1;
  for (const ItunesResult& r : results) {
    if (!r.artwork_url100 || trim_ws(*r.artwork_url100).empty()) continue;
    int score = 0;
    if (r.collection_name) {
      const std::string name = unicode_lower(trim_ws(*r.collection_name));
      if (name == wanted_album) {
        score += 10;
      } else if (!wanted_album.empty() && (name.find(wanted_album) != std::string::npos ||
                                           wanted_album.find(name) != std::string::npos)) {
        score += 5;
      }
    }
    if (wanted_artist && r.artist_name) {
      const std::string name = unicode_lower(trim_ws(*r.artist_name));
      if (name == *wanted_artist) {
        score += 10;
      } else if (!wanted_artist->empty() && name.find(*wanted_artist) != std::string::npos) {
        score += 3;
      }
    }
    // The strict comparison keeps the earlier result on a tie, and so the order of the service's
    // answer.
    if (score > best_score) {
      best_score = score;
      best = &r;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

// Asks for the larger rendering by rewriting the size marker in the address: "a/100x100bb.jpg"
// becomes "a/600x600bb.jpg". An address without the marker comes back unchanged, and the search
// resumes behind each replacement.
std::string itunes_100_to_600(std::string_view url) {
  std::string out(url);
  const std::string from = "100x100bb";
  const std::string to = "600x600bb";
  for (size_t pos = out.find(from); pos != std::string::npos;
       pos = out.find(from, pos + to.size())) {
    out.replace(pos, from.size(), to);
  }
  return out;
}

bool is_png_or_jpeg(std::string_view body) {
  static constexpr std::string_view kPng("\x89PNG\r\n\x1A\n", 8);
  static constexpr std::string_view kJpeg("\xFF\xD8\xFF", 3);
  return body.starts_with(kPng) || body.starts_with(kJpeg);
}

// Separates "there is no image" from "could not find out". A 404 or a body that is neither PNG nor
// JPEG gives an empty optional, while transport trouble, other statuses outside 200 to 299 and a
// non-image content type give an error, which makes the lookup count as failed.
void fetch_image_bytes(const std::shared_ptr<OnlineServices>& services, std::string url,
                       std::function<void(Result<std::optional<std::string>>)> done) {
  HttpRequest r;
  r.url = std::move(url);
  r.timeout = services->timings().lookup_timeout;
  services->send_gated(std::move(r), [done = std::move(done)](Result<HttpOutcome> o) {
    if (!o) return done(std::move(o).take_error());
    if (const auto* f = std::get_if<TransportFailure>(&*o)) {
      return done(err(fmt::format("image request failed: {}", f->text)));
    }
    // Taken by non-const reference so that the image body can be moved out below rather than
    // copied.
    auto& resp = std::get<HttpResponse>(*o);
    if (resp.status == 404) return done(std::optional<std::string>());
    if (resp.status < 200 || resp.status > 299) {
      return done(err(fmt::format("image http {}", status_text(resp.status))));
    }
    const std::string type = printable_content_type(resp.content_type);
    if (!type.starts_with("image/")) {
      return done(err(fmt::format("unexpected content-type: {}", type)));
    }
    if (!is_png_or_jpeg(resp.body)) return done(std::optional<std::string>());
    done(std::optional<std::string>(std::move(resp.body)));
  });
}

namespace {

// Accepts or rejects the answer as a whole: one item of the wrong type fails them all. A missing
// or null "results" is an empty list, not a failure.
Result<std::vector<ItunesResult>> parse_itunes_results(const std::string& body) {
  try {
    const json doc = json::parse(body);
    if (!doc.is_object()) throw std::runtime_error("expected an object");
    std::vector<ItunesResult> out;
    const auto results = doc.find("results");
    if (results == doc.end() || results->is_null()) return out;
    if (!results->is_array()) throw std::runtime_error("invalid type for results");
    for (const json& item : *results) {
      if (!item.is_object()) throw std::runtime_error("invalid type for a result");
      out.push_back({optional_text(item, "artistName"), optional_text(item, "collectionName"),
                     optional_text(item, "artworkUrl100")});
    }
    return out;
  } catch (const std::exception& e) {
    return err(fmt::format("itunes response parse failed: {}", e.what()));
  }
}

void on_itunes_answer(OnlineServices& services, HttpOutcome o,
                      const std::function<void(Result<std::vector<ItunesResult>>)>& done) {
  if (const auto* f = std::get_if<TransportFailure>(&o)) {
    return done(err(request_failed_text("itunes", *f)));
  }
  const auto& resp = std::get<HttpResponse>(o);
  if (resp.status >= 200 && resp.status <= 299) return done(parse_itunes_results(resp.body));
  // A 403 is taken as the rate limit and starts the cool-down that itunes_search checks. This
  // search still gets its error reply below.
  if (resp.status == 403) {
    services.itunes_cooldown().start_until(Clock::now() + services.timings().itunes_cooldown);
  }
  done(err(http_status_text("itunes", resp)));
}

}  // namespace

// Checks the cool-down, reserves a send time from the iTunes gate and sets a timer for it. The
// answer goes through on_itunes_answer to done.
void itunes_search(const std::shared_ptr<OnlineServices>& services, std::string term,
                   std::function<void(Result<std::vector<ItunesResult>>)> done) {
  static constexpr const char* kSkipped = "itunes search skipped: rate-limit cooldown";
  if (services->itunes_cooldown().active(Clock::now())) return done(err(kSkipped));
  auto client = services->client();
  if (!client) return done(std::move(client).take_error());
  HttpRequest r;
  r.url = services->endpoints().itunes + "/search";
  r.query = {{"term", std::move(term)}, {"entity", "album"}, {"limit", "5"}};
  r.timeout = services->timings().lookup_timeout;
  // The slot is reserved at the time of the call, not when the timer fires, so searches take their
  // slots in the order they were asked for.
  const Clock::time_point slot = services->itunes_gate().reserve(Clock::now());
  std::weak_ptr<HttpClient> weak = *client;
  auto on_answer = [services, done](HttpOutcome o) {
    on_itunes_answer(*services, std::move(o), done);
  };
  std::weak_ptr<OnlineServices> weak_services = services;
  (*client)->at(slot, [weak, weak_services, r = std::move(r), on_answer = std::move(on_answer),
                       done]() mutable {
    auto live = weak_services.lock();
    if (!live) return;
    // A search that waited behind one the service refused is skipped too.
    if (live->itunes_cooldown().active(Clock::now())) {
      // Timer work runs on the client's I/O thread, so the reply is passed to post_task instead of
      // being called from here.
      live->post_task([done] { done(err(kSkipped)); });
      return;
    }
    if (auto c = weak.lock()) c->send(std::move(r), std::move(on_answer));
  });
}

// The checks run from cheap to costly, and their order matters: the album must exist, then a
// settled cache row answers, and only then is the permission for online lookups read. Cached
// covers are therefore still reported when lookups are turned off.
void fetch_cover(std::shared_ptr<OnlineServices> services, std::shared_ptr<LookupStore> store,
                 int64_t album_id, CoverDone done) {
  auto terms = store->album_terms(album_id);
  if (!terms) return done(std::move(terms).take_error());
  if (!*terms) return done(err(fmt::format("no album with id {}", album_id)));
  auto cached = store->cover_cache_get(album_id);
  if (!cached) return done(std::move(cached).take_error());
  if (*cached) {
    const CoverCacheRow& row = **cached;
    if (row.status == "found") {
      // Any stored source other than "caa" is read as iTunes.
      return done(CoverResult{CoverResult::Status::Found,
                              row.source == "caa" ? CoverSource::Caa : CoverSource::Itunes});
    }
    if (row.status == "notfound") return done(CoverResult{CoverResult::Status::NotFound});
  }
  auto allowed = store->online_lookups();
  if (!allowed) return done(std::move(allowed).take_error());
  // No row is written here, so the album is looked up normally once online lookups are allowed.
  if (!*allowed) return done(CoverResult{CoverResult::Status::NotFound});
  auto recording = store->album_recording_mbid(album_id);
  if (!recording) return done(std::move(recording).take_error());
  // The lookup must be owned by a shared_ptr before start runs, because its steps call
  // shared_from_this. After this function returns, the pending callbacks are its owners.
  auto lookup = std::make_shared<CoverLookup>(std::move(services), std::move(store), album_id,
                                              std::move(**terms), std::move(done));
  lookup->start(*recording);
}

// The row has to go first, since fetch_cover would otherwise answer from a "found" or "notfound"
// row without asking the network.
void refetch_cover(std::shared_ptr<OnlineServices> services, std::shared_ptr<LookupStore> store,
                   int64_t album_id, CoverDone done) {
  Status deleted = store->cover_cache_delete(album_id);
  if (!deleted) return done(std::move(deleted).take_error());
  fetch_cover(std::move(services), std::move(store), album_id, std::move(done));
}

}  // namespace kavro::online::cover
