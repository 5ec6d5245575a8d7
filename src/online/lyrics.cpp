/*
 * Answers a lyrics request from the cache, then from text embedded in the track, then from the
 * LRCLIB web service. lookup checks the store, reads embedded text as blocking work and hands the
 * result to a job object, which its own callbacks keep alive from one gated request to the next.
 * The job asks for an exact match first, and only a 404 there leads to searches by title. Found,
 * not found and offline outcomes are written to the cache before the caller hears them; a lookup
 * that is switched off or lacks artist or title leaves the cache alone.
 */
#include "src/online/lyrics.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/common/text.hpp"
#include "src/online/text_fold.hpp"

namespace kavro::online::lyrics {

namespace {

using json = nlohmann::json;

bool blank(const std::optional<std::string>& s) { return !s || trim_ws(*s).empty(); }

// A missing key and a JSON null both give none. Any other non-string throws, and the callers'
// catch blocks then treat the whole answer as unreadable.
std::optional<std::string> optional_text(const json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::runtime_error(fmt::format("invalid type for {}", key));
  return it->get<std::string>();
}

// The text's leading scalar is Unicode White_Space.
bool starts_with_ws(std::string_view s) { return !s.empty() && trim_ws(s).data() != s.data(); }

bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Repeats until a pass removes nothing, because stripping one kind of character can expose the
// other: "_ _Song_ " becomes " _Song" after the first pass and "Song" after the second.
std::string trim_edges(std::string_view s, std::string_view extra) {
  while (true) {
    const std::string_view before = s;
    s = trim_ws(s);
    while (!s.empty() && extra.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
    while (!s.empty() && extra.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    if (s.size() == before.size()) return std::string(s);
  }
}

LyricsResult found(std::optional<std::string> synced, std::optional<std::string> plain,
                   bool embedded) {
  LyricsResult r;
  r.status = LyricsResult::Status::Found;
  r.synced = std::move(synced);
  r.plain = std::move(plain);
  r.embedded = embedded;
  return r;
}

LyricsResult with_status(LyricsResult::Status s) {
  LyricsResult r;
  r.status = s;
  return r;
}

// The search's answer, or none when it does not read as the list.
std::optional<std::vector<LrclibSearchResult>> parse_search_list(const std::string& body) {
  std::vector<LrclibSearchResult> list;
  try {
    const json doc = json::parse(body);
    if (!doc.is_array()) return std::nullopt;
    for (const json& item : doc) {
      // One malformed entry rejects the whole list, not just itself.
      if (!item.is_object()) return std::nullopt;
      LrclibSearchResult r;
      if (const auto d = item.find("duration"); d != item.end() && !d->is_null()) {
        if (!d->is_number()) return std::nullopt;
        r.duration = d->get<double>();
      }
      // Unlike duration, a null here is not a boolean and so rejects the list.
      if (const auto i = item.find("instrumental"); i != item.end()) {
        if (!i->is_boolean()) return std::nullopt;
        r.instrumental = i->get<bool>();
      }
      r.synced = optional_text(item, "syncedLyrics");
      r.plain = optional_text(item, "plainLyrics");
      list.push_back(std::move(r));
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return list;
}

// State of one lookup across its asynchronous steps. It must be owned by a shared_ptr, since each
// request's callback holds a reference through shared_from_this. Every step ends by calling done_
// or by sending one further request.
class LyricsLookup : public std::enable_shared_from_this<LyricsLookup> {
 public:
  LyricsLookup(std::shared_ptr<OnlineServices> services, std::shared_ptr<LookupStore> store,
               TrackTerms terms, LyricsDone done)
      : services_(std::move(services)),
        store_(std::move(store)),
        terms_(std::move(terms)),
        done_(std::move(done)) {}

  // Embedded text is accepted before the tags or the online setting are looked at, so it is found
  // even with lookups switched off.
  void after_embedded(std::optional<EmbeddedText> embedded) {
    if (embedded) {
      std::optional<std::string> synced;
      std::optional<std::string> plain;
      (embedded->synced ? synced : plain) = embedded->text;
      return put("found", synced, plain, std::string("embedded"), found(synced, plain, true));
    }
    artist_ = terms_.artist.value_or("");
    title_ = terms_.title.value_or("");
    album_ = terms_.album_title.value_or("");
    seconds_ = whole_seconds(terms_.duration);
    // Trimming is only for this test; the request carries the stored values. The test comes before
    // the setting is read, so missing tags are reported even when lookups are off.
    if (trim_ws(artist_).empty() || trim_ws(title_).empty()) {
      LyricsResult r = with_status(LyricsResult::Status::Unavailable);
      r.missing_metadata = true;
      return done_(std::move(r));
    }
    auto allowed = store_->online_lookups();
    if (!allowed) return done_(std::move(allowed).take_error());
    if (!*allowed) return done_(with_status(LyricsResult::Status::Unavailable));
    HttpRequest r;
    r.url = services_->endpoints().lrclib + "/api/get";
    r.query = {{"artist_name", artist_},
               {"track_name", title_},
               {"album_name", album_},
               {"duration", std::to_string(seconds_)}};
    r.timeout = services_->timings().lookup_timeout;
    services_->send_gated(std::move(r), [self = shared_from_this()](Result<HttpOutcome> o) {
      self->on_get(std::move(o));
    });
  }

 private:
  // The reply waits for the cache write. If that write fails, the caller gets the store's error
  // instead of the lyrics.
  void put(const char* status, const std::optional<std::string>& synced,
           const std::optional<std::string>& plain, const std::optional<std::string>& source,
           LyricsResult reply) {
    Status s = store_->lyrics_cache_put(terms_.path, LyricsCacheRow{status, synced, plain, source});
    if (!s) return done_(std::move(s).take_error());
    done_(std::move(reply));
  }

  // lookup does not answer from an "error" row, so the next request for this track tries again.
  void offline() {
    put("error", std::nullopt, std::nullopt, std::nullopt,
        with_status(LyricsResult::Status::Offline));
  }
  // lookup compares against this exact status string, so the two must change together. Such a row
  // answers later requests without any web request.
  void not_found() {
    put("notfound-v2", std::nullopt, std::nullopt, std::nullopt,
        with_status(LyricsResult::Status::NotFound));
  }

  void on_get(Result<HttpOutcome> o) {
    if (!o || std::holds_alternative<TransportFailure>(*o)) return offline();
    const auto& resp = std::get<HttpResponse>(*o);
    // Only a 404 moves on to the searches; other statuses outside 200 to 299 count as offline.
    if (resp.status == 404) return search_next();
    if (resp.status < 200 || resp.status > 299) return offline();
    std::optional<std::string> synced;
    std::optional<std::string> plain;
    try {
      const json doc = json::parse(resp.body);
      if (!doc.is_object()) return offline();
      synced = optional_text(doc, "syncedLyrics");
      plain = optional_text(doc, "plainLyrics");
    } catch (const std::exception&) {
      return offline();
    }
    if (blank(synced)) synced.reset();
    if (blank(plain)) plain.reset();
    // A readable answer without any text settles the matter as not found, with no search after it.
    if (!synced && !plain) return not_found();
    put("found", synced, plain, std::string("lrclib"), found(synced, plain, false));
  }

  // Builds the candidate titles on the first call, then sends one per call. on_search comes back
  // here when a list holds nothing usable.
  void search_next() {
    if (candidates_.empty() && !searched_) {
      searched_ = true;
      const std::string cleaned = cleaned_lrclib_title(title_, artist_);
      // The cleaned title goes first, and only if it differs from the stored one:
      // "Artist-Song_atmos" by "Artist" is searched as "Song", then as stored.
      if (!cleaned.empty() && cleaned != title_) candidates_.push_back(cleaned);
      candidates_.push_back(title_);
    }
    if (next_ >= candidates_.size()) return not_found();
    HttpRequest r;
    r.url = services_->endpoints().lrclib + "/api/search";
    r.query = {{"track_name", candidates_[next_++]}, {"artist_name", artist_}};
    r.timeout = services_->timings().lookup_timeout;
    services_->send_gated(std::move(r), [self = shared_from_this()](Result<HttpOutcome> o) {
      self->on_search(std::move(o));
    });
  }

  void on_search(Result<HttpOutcome> o) {
    if (!o || std::holds_alternative<TransportFailure>(*o)) return offline();
    const auto& resp = std::get<HttpResponse>(*o);
    if (resp.status < 200 || resp.status > 299) return offline();
    auto parsed = parse_search_list(resp.body);
    if (!parsed) return offline();
    const std::vector<LrclibSearchResult>& list = *parsed;
    // Zero seconds means the length is unknown, so no wanted length is passed and distance plays
    // no part in the choice.
    const auto best = pick_best_search_result(
        list, seconds_ == 0 ? std::nullopt : std::optional<uint32_t>(seconds_));
    if (!best) return search_next();
    auto trimmed = [](const std::optional<std::string>& s) -> std::optional<std::string> {
      if (!s) return std::nullopt;
      std::string t(trim_ws(*s));
      if (t.empty()) return std::nullopt;
      return t;
    };
    // At least one of the two survives trimming, because the picker skips entries where both are
    // blank.
    const auto synced = trimmed(list[*best].synced);
    const auto plain = trimmed(list[*best].plain);
    put("found", synced, plain, std::string("lrclib"), found(synced, plain, false));
  }

  std::shared_ptr<OnlineServices> services_;
  std::shared_ptr<LookupStore> store_;
  // Its path is the key of the cache row.
  TrackTerms terms_;
  LyricsDone done_;
  std::string artist_;
  std::string title_;
  std::string album_;
  uint32_t seconds_ = 0;
  std::vector<std::string> candidates_;
  size_t next_ = 0;
  bool searched_ = false;
};

}  // namespace

std::string trim_title_edges(std::string_view text) { return trim_edges(text, "_"); }

// Drops a leading "artist-" (matched case-sensitively), then cuts at the earliest mix marker. The
// result can be empty, as for "-atmos", so the caller checks for that.
std::string cleaned_lrclib_title(std::string_view title, std::string_view artist) {
  std::string t = trim_title_edges(title);
  const std::string_view a = trim_ws(artist);
  // The strict size comparison keeps the index t[a.size()] inside the title.
  if (!a.empty() && t.size() > a.size() && std::string_view(t).starts_with(a) &&
      t[a.size()] == '-') {
    t = trim_title_edges(std::string_view(t).substr(a.size() + 1));
  }
  // Positions found in the lowered copy are used to cut t, so both must have the same byte
  // offsets.
  const std::string low = text::ascii_lower(t);
  std::optional<size_t> cut;
  for (const std::string_view marker : {"atmos mix", "atmos", "upmix"}) {
    for (size_t pos = low.find(marker); pos != std::string::npos; pos = low.find(marker, pos + 1)) {
      // A marker counts only right after "-" or "_", so "Atmosphere" and "Song atmos" stay whole.
      if (pos == 0 || (low[pos - 1] != '-' && low[pos - 1] != '_')) continue;
      const size_t after = pos + marker.size();
      // The marker must also end there: "Song_upmix2" is cut to "Song", while "Song-atmosphere" is
      // kept.
      const bool ends = after == low.size() || ascii_space(low[after]) || low[after] == '-' ||
                        low[after] == '_' || (low[after] >= '0' && low[after] <= '9') ||
                        starts_with_ws(std::string_view(t).substr(after));
      if (!ends) continue;
      // Each marker offers its first valid position, and the smallest of them wins.
      if (!cut || pos < *cut) cut = pos;
      break;
    }
  }
  return trim_edges(std::string_view(t).substr(0, cut.value_or(t.size())), "-_");
}

// Rounds to the nearest second, so 200.5 gives 201 and 0.4 gives 0. NaN, zero and negative lengths
// give 0, which callers read as unknown.
uint32_t whole_seconds(double seconds) {
  if (std::isnan(seconds) || seconds <= 0) return 0;
  const double r = std::round(seconds);
  // Clamped before the cast, because converting a double outside the range of uint32_t is
  // undefined.
  if (r >= static_cast<double>(std::numeric_limits<uint32_t>::max())) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(r);
}

// Returns the index of the entry with the smallest key, or none when no entry has text. Synced
// text outranks everything else: with 200 wanted, a synced entry of 230 seconds beats a plain one
// of exactly 200.
std::optional<size_t> pick_best_search_result(const std::vector<LrclibSearchResult>& list,
                                              std::optional<uint32_t> wanted) {
  std::optional<size_t> best;
  auto key = [&](const LrclibSearchResult& r) {
    const int synced = blank(r.synced) ? 1 : 0;
    const int instrumental = r.instrumental ? 1 : 0;
    uint64_t distance = 0;
    if (wanted) {
      if (r.duration) {
        const double rounded = std::round(*r.duration);
        distance = static_cast<uint64_t>(std::fabs(rounded - static_cast<double>(*wanted)));
      } else {
        // An entry without a duration ranks behind those with one, other things being equal.
        distance = std::numeric_limits<uint64_t>::max();
      }
    }
    return std::make_tuple(synced, instrumental, distance);
  };
  for (size_t i = 0; i < list.size(); ++i) {
    if (blank(list[i].synced) && blank(list[i].plain)) continue;
    // The strict comparison keeps the earlier entry on a tie.
    if (!best || key(list[i]) < key(list[*best])) best = i;
  }
  return best;
}

void lookup(std::shared_ptr<OnlineServices> services, std::shared_ptr<LookupStore> store,
            EmbeddedReader read_embedded, int64_t track_id, LyricsDone done) {
  auto terms = store->track_terms(track_id);
  if (!terms) return done(std::move(terms).take_error());
  if (!*terms) return done(err(fmt::format("no track with id {}", track_id)));
  auto cached = store->lyrics_cache_get((*terms)->path);
  if (!cached) return done(std::move(cached).take_error());
  // A row with any other status, such as "error", falls through to a fresh lookup.
  if (*cached) {
    const LyricsCacheRow& row = **cached;
    if (row.status == "found") return done(found(row.synced, row.plain, row.source == "embedded"));
    if (row.status == "notfound-v2") return done(with_status(LyricsResult::Status::NotFound));
  }
  auto job = std::make_shared<LyricsLookup>(services, std::move(store), **terms, done);
  services->post_blocking(
      [services, job, read = std::move(read_embedded), path = (*terms)->path, done]() {
        std::optional<EmbeddedText> embedded;
        try {
          embedded = read(path);
        } catch (const std::exception& e) {
          // A reader that throws ends the lookup with an error; nothing is cached and no web
          // request follows.
          return done(err(fmt::format("embedded lyrics task panicked/cancelled: {}", e.what())));
        }
        // The job continues as a posted task, so its store access and requests do not run inside
        // the blocking work.
        services->post_task([job, embedded = std::move(embedded)]() mutable {
          job->after_embedded(std::move(embedded));
        });
      });
}

}  // namespace kavro::online::lyrics
