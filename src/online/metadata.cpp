/*
 * Works out which recording an audio file holds and caches the answer, and separately searches for
 * recordings by text. lookup answers from the store where it can, checks permission and the client
 * key, then runs the fingerprinter on the blocking executor and hands the result to an
 * Identification. That object asks AcoustID for a recording id and MusicBrainz for its fields,
 * writes a cache row and calls done. match_text and read_match are the two ends of the cached
 * payload, so their keys must agree. search_text shares the MusicBrainz readers but touches no
 * cache.
 */
#include "src/online/metadata.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "src/common/text.hpp"
#include "src/online/text_fold.hpp"

namespace kavro::online::metadata {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

ojson opt(const std::optional<std::string>& s) { return s ? ojson(*s) : ojson(nullptr); }
ojson opt(const std::optional<int32_t>& v) { return v ? ojson(*v) : ojson(nullptr); }

// A member of the wrong type counts as absent, so one odd field does not spoil the rest of a
// reply.
std::optional<std::string> string_member(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Names A and B give "A, B". Entries without a string name are skipped, and no names at all gives
// none, not an empty string.
std::optional<std::string> joined_credit(const json& recording) {
  const auto credit = recording.find("artist-credit");
  if (credit == recording.end() || !credit->is_array()) return std::nullopt;
  std::string out;
  for (const json& e : *credit) {
    auto name = string_member(e, "name");
    if (!name) continue;
    if (!out.empty()) out += ", ";
    out += *name;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Reads the year from the first four bytes: "1997-05-01" gives 1997, while "199" is too short and
// "199x" is refused because the parse stops before the end.
std::optional<int32_t> year_of(const std::string& date) {
  if (date.size() < 4) return std::nullopt;
  // A continuation byte in fifth place means the cut at four would split a UTF-8 character, so the
  // date is refused.
  if (date.size() > 4 && (static_cast<unsigned char>(date[4]) & 0xC0) == 0x80) return std::nullopt;
  std::string_view head(date.data(), 4);
  if (head.front() == '+') head.remove_prefix(1);
  int32_t year = 0;
  const auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), year);
  if (ec != std::errc() || end != head.data() + head.size()) return std::nullopt;
  if (head.front() == '-' && head.size() == 1) return std::nullopt;
  return year;
}

// Looks at the first release alone; with none, album and year keep what the caller passed in.
void album_and_year(const json& recording, std::optional<std::string>& album,
                    std::optional<int32_t>& year) {
  const auto releases = recording.find("releases");
  if (releases == recording.end() || !releases->is_array() || releases->empty()) return;
  const json& first = releases->front();
  if (!first.is_object()) return;
  const auto group = first.find("release-group");
  // The test is for the key, not its type: a group title that is not a string leaves the album
  // empty and does not fall back to the release's own title.
  if (group != first.end() && group->is_object() && group->contains("title")) {
    album = string_member(*group, "title");
  } else {
    album = string_member(first, "title");
  }
  if (auto date = string_member(first, "date")) year = year_of(*date);
}

// The score may come as a number or as text, so 95 and "95" both give 95. Text must be a whole
// number to its last character: "95.5" gives none.
std::optional<int64_t> score_of(const json& element) {
  const auto it = element.find("score");
  if (it == element.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    const auto u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (!it->is_string()) return std::nullopt;
  std::string_view s = it->get_ref<const std::string&>();
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.starts_with('+')) return std::nullopt;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// One result row: (its first recording, its score), none without
// recordings, an error when it does not read.
Result<std::optional<std::pair<std::string, double>>> acoustid_row(const json& row) {
  using Chosen = std::optional<std::pair<std::string, double>>;
  if (!row.is_object()) return err("acoustid response parse failed: result");
  double score = 0.0;
  // A row without a score counts as 0.0 and can still be chosen when nothing scores higher; a
  // score of another type makes the row unreadable.
  if (const auto s = row.find("score"); s != row.end()) {
    if (!s->is_number()) return err("acoustid response parse failed: score");
    score = s->get<double>();
  }
  const auto recs = row.find("recordings");
  if (recs == row.end()) return Chosen();
  if (!recs->is_array()) return err("acoustid response parse failed: recordings");
  if (recs->empty()) return Chosen();
  // Only the first recording of a row is considered. It must have a string id; otherwise
  // choose_acoustid_result refuses the whole reply.
  auto id = string_member(recs->front(), "id");
  if (!id) return err("acoustid response parse failed: recording id");
  return Chosen(std::make_pair(std::move(*id), score));
}

MetadataLookupResult status_only(MetadataLookupResult::Status s) {
  MetadataLookupResult r;
  r.status = s;
  return r;
}

// One lookup from fingerprint to reply: after_fingerprint leads to on_acoustid and that to
// on_recording, and a step that goes no further ends in done_. The object must be owned by a
// shared_ptr, since the request callbacks use shared_from_this to keep it alive until the answer
// comes.
class Identification : public std::enable_shared_from_this<Identification> {
 public:
  Identification(std::shared_ptr<OnlineServices> services, std::shared_ptr<LookupStore> store,
                 std::string path, std::string key, LookupDone done)
      : services_(std::move(services)),
        store_(std::move(store)),
        path_(std::move(path)),
        key_(std::move(key)),
        done_(std::move(done)) {}

  void after_fingerprint(Result<FingerprintResult> fp) {
    if (!fp) {
      MetadataLookupResult r = status_only(MetadataLookupResult::Status::Unavailable);
      // An "error" row does not settle the track: lookup answers early from "found" and "notfound"
      // alone, so the next call tries again.
      return put("error", std::nullopt, std::nullopt, std::move(r));
    }
    HttpRequest r;
    r.method = "POST";
    r.url = services_->endpoints().acoustid + "/v2/lookup";
    // The key and fingerprint are percent-encoded because a bare & or = would break the form's
    // fields apart. meta=recordings asks for the recording ids that acoustid_row reads.
    r.form_body = fmt::format("client={}&duration={}&fingerprint={}&meta=recordings",
                              percent_encode(key_, true), fp->duration,
                              percent_encode(fp->fingerprint, true));
    r.timeout = services_->timings().lookup_timeout;
    services_->send_gated(std::move(r), [self = shared_from_this()](Result<HttpOutcome> o) {
      self->on_acoustid(std::move(o));
    });
  }

 private:
  // Stores the row first and replies second: when the store fails, the caller gets the store's
  // error in place of the reply.
  void put(const char* status, const std::optional<std::string>& mbid,
           const std::optional<std::string>& payload, MetadataLookupResult reply) {
    Status s = store_->metadata_cache_put(path_, MetadataCacheRow{status, mbid, payload});
    if (!s) return done_(std::move(s).take_error());
    done_(std::move(reply));
  }

  void offline(const std::optional<std::string>& mbid) {
    put("error", mbid, std::nullopt, status_only(MetadataLookupResult::Status::Offline));
  }

  void on_acoustid(Result<HttpOutcome> o) {
    if (!o || std::holds_alternative<TransportFailure>(*o)) return offline(std::nullopt);
    // The status code is not looked at: the body says whether it worked.
    auto chosen = choose_acoustid_result(std::get<HttpResponse>(*o).body);
    // Two layers: an unreadable or refused reply is an error and may be retried, while a good
    // reply with no recording is stored as "notfound" and settles later lookups without a request.
    if (!chosen) return offline(std::nullopt);
    if (!*chosen) {
      return put("notfound", std::nullopt, std::nullopt,
                 status_only(MetadataLookupResult::Status::NotFound));
    }
    mbid_ = (*chosen)->first;
    score_ = (*chosen)->second;
    // The id goes into a request path: only a well-formed id is used.
    if (!is_mbid(mbid_)) return offline(std::nullopt);
    HttpRequest r;
    r.url = fmt::format("{}/ws/2/recording/{}?fmt=json&inc=artists+releases+release-groups",
                        services_->endpoints().musicbrainz, mbid_);
    r.timeout = services_->timings().lookup_timeout;
    services_->send_gated(std::move(r), [self = shared_from_this()](Result<HttpOutcome> answer) {
      self->on_recording(std::move(answer));
    });
  }

  void on_recording(Result<HttpOutcome> o) {
    if (!o || std::holds_alternative<TransportFailure>(*o)) return offline(mbid_);
    const auto& resp = std::get<HttpResponse>(*o);
    if (resp.status < 200 || resp.status > 299) return offline(mbid_);
    const json doc = json::parse(resp.body, nullptr, false);
    if (doc.is_discarded()) return offline(mbid_);
    MusicBrainzFields f = parse_musicbrainz_fields(doc);
    if (!f.title) return offline(mbid_);
    MetadataMatch m{mbid_, score_, std::move(f.title), std::move(f.artist), std::move(f.album),
                    f.year};
    std::string payload;
    // dump throws on text that is not UTF-8. Caught here, it becomes an error reply and no cache
    // row is written. The text must also be made before m is moved into the reply.
    try {
      payload = match_text(m);
    } catch (const std::exception& e) {
      return done_(err(fmt::format("cache serialize failed: {}", e.what())));
    }
    MetadataLookupResult r = status_only(MetadataLookupResult::Status::Found);
    r.match = std::move(m);
    put("found", mbid_, payload, std::move(r));
  }

  std::shared_ptr<OnlineServices> services_;
  std::shared_ptr<LookupStore> store_;
  std::string path_;
  std::string key_;
  LookupDone done_;
  std::string mbid_;
  double score_ = 0.0;
};

}  // namespace

std::string match_text(const MetadataMatch& m) {
  ojson j = ojson::object();
  j["mbid"] = m.mbid;
  // read_match wants a number, so a payload with a null score does not read back and lookup goes
  // on past the cache.
  j["score"] = std::isfinite(m.score) ? ojson(m.score) : ojson(nullptr);
  j["title"] = opt(m.title);
  j["artist"] = opt(m.artist);
  j["album"] = opt(m.album);
  j["year"] = opt(m.year);
  j["trackNo"] = nullptr;
  return j.dump();
}

// Optional fields may be missing or null, but one of the wrong type makes the whole payload
// unreadable, and lookup then starts afresh.
std::optional<MetadataMatch> read_match(std::string_view payload) {
  const json doc = json::parse(payload, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto mbid = doc.find("mbid");
  const auto score = doc.find("score");
  if (mbid == doc.end() || !mbid->is_string() || score == doc.end() || !score->is_number()) {
    return std::nullopt;
  }
  MetadataMatch m;
  m.mbid = mbid->get<std::string>();
  m.score = score->get<double>();
  for (const char* key : {"title", "artist", "album"}) {
    const auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    (std::string_view(key) == "title"    ? m.title
     : std::string_view(key) == "artist" ? m.artist
                                         : m.album) = it->get<std::string>();
  }
  if (const auto year = doc.find("year"); year != doc.end() && !year->is_null()) {
    if (!year->is_number_integer()) return std::nullopt;
    const auto y = year->get<int64_t>();
    if (y < INT32_MIN || y > INT32_MAX) return std::nullopt;
    m.year = static_cast<int32_t>(y);
  }
  return m;
}

MusicBrainzFields parse_musicbrainz_fields(const nlohmann::json& recording) {
  MusicBrainzFields f;
  if (!recording.is_object()) return f;
  f.title = string_member(recording, "title");
  f.artist = joined_credit(recording);
  album_and_year(recording, f.album, f.year);
  return f;
}

// Takes the row with the highest score: X 0.90, Y 0.95, Z 0.95 gives Z. Rows without recordings do
// not compete, but one unreadable row fails the whole reply.
Result<std::optional<std::pair<std::string, double>>> choose_acoustid_result(
    std::string_view body) {
  const json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return err("acoustid response parse failed");
  const auto status = doc.find("status");
  if (status == doc.end() || !status->is_string())
    return err("acoustid response parse failed: status");
  if (status->get<std::string>() != "ok") {
    return err(fmt::format("acoustid status: {}", status->get<std::string>()));
  }
  std::optional<std::pair<std::string, double>> best;
  const auto results = doc.find("results");
  if (results == doc.end()) return best;
  if (!results->is_array()) return err("acoustid response parse failed: results");
  for (const json& row : *results) {
    auto read = acoustid_row(row);
    if (!read) return std::move(read).take_error();
    // Later rows win ties.
    if (*read && (!best || best->second <= (*read)->second)) best = std::move(*read);
  }
  return best;
}

// Makes text fit inside a quoted Lucene phrase. Backslashes are doubled first and quotes escaped
// second, so a\b becomes a\\b and a"b becomes a\"b. The other way round, the backslash put before
// a quote would itself be doubled, and the quote would end the phrase.
std::string escape_lucene_phrase(std::string_view text) {
  std::string doubled;
  for (const char c : text) {
    doubled += c;
    if (c == '\\') doubled += '\\';
  }
  std::string out;
  for (const char c : doubled) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::vector<MetadataSearchHit> parse_search_hits(const nlohmann::json& reply) {
  std::vector<MetadataSearchHit> hits;
  if (!reply.is_object()) return hits;
  const auto recordings = reply.find("recordings");
  if (recordings == reply.end() || !recordings->is_array()) return hits;
  for (const json& e : *recordings) {
    auto id = string_member(e, "id");
    if (!id) continue;
    MetadataSearchHit h;
    h.mbid = std::move(*id);
    h.title = string_member(e, "title");
    h.artist = joined_credit(e);
    album_and_year(e, h.album, h.year);
    h.score = score_of(e);
    hits.push_back(std::move(h));
  }
  return hits;
}

// Calls done directly for an answer from the store or an early failure, and otherwise from later
// tasks. The cache is read before the permission check, so a stored answer is given even when
// uploads are off.
void lookup(std::shared_ptr<OnlineServices> services, std::shared_ptr<LookupStore> store,
            Fingerprinter fingerprint, EnvReader env, int64_t track_id, LookupDone done) {
  auto path = store->track_path(track_id);
  if (!path) return done(std::move(path).take_error());
  if (!*path) return done(err(fmt::format("no track with id {}", track_id)));
  auto cached = store->metadata_cache_get(**path);
  if (!cached) return done(std::move(cached).take_error());
  if (*cached) {
    const MetadataCacheRow& row = **cached;
    // A "found" row whose payload does not read falls through to a fresh lookup, as does an
    // "error" row.
    if (row.status == "found" && row.payload) {
      if (auto m = read_match(*row.payload)) {
        MetadataLookupResult r = status_only(MetadataLookupResult::Status::Found);
        r.match = std::move(m);
        return done(std::move(r));
      }
    } else if (row.status == "notfound") {
      return done(status_only(MetadataLookupResult::Status::NotFound));
    }
  }
  auto allowed = store->upload_allowed();
  if (!allowed) return done(std::move(allowed).take_error());
  if (!*allowed) return done(status_only(MetadataLookupResult::Status::Disabled));
  auto stored = store->client_key();
  if (!stored) return done(std::move(stored).take_error());
  std::optional<std::string> key = *stored;
  // A stored key that is blank counts as none and the environment is asked; a blank or non-UTF-8
  // value from there is dropped too.
  if (!key || trim_ws(*key).empty()) {
    key = env("ACOUSTID_CLIENT_KEY");
    if (key && (trim_ws(*key).empty() || !text::is_valid_utf8(*key))) key.reset();
  }
  if (!key) {
    Status s =
        store->metadata_cache_put(**path, MetadataCacheRow{"error", std::nullopt, std::nullopt});
    if (!s) return done(std::move(s).take_error());
    MetadataLookupResult r = status_only(MetadataLookupResult::Status::Unavailable);
    r.missing_key = true;
    return done(std::move(r));
  }
  // done is copied, not moved, because the blocking task below needs its own copy for the case
  // where the fingerprinter throws.
  auto job =
      std::make_shared<Identification>(services, std::move(store), **path, std::move(*key), done);
  services->post_blocking(
      [services, job, fingerprint = std::move(fingerprint), file = **path, done] {
        std::optional<Result<FingerprintResult>> fp;
        try {
          fp.emplace(fingerprint(file));
        } catch (const std::exception& e) {
          return done(err(fmt::format("fingerprint task panicked/cancelled: {}", e.what())));
        }
        // The fingerprint leaves the blocking executor here; the store write and the requests that
        // follow start from the posted task.
        services->post_task(
            [job, fp = std::move(*fp)]() mutable { job->after_fingerprint(std::move(fp)); });
      });
}

void search_text(const std::shared_ptr<OnlineServices>& services, LookupStore& store,
                 std::string title, std::optional<std::string> artist, SearchDone done) {
  auto allowed = store.online_lookups();
  if (!allowed) return done(std::move(allowed).take_error());
  // Lookups turned off read as no hits, not as an error.
  if (!*allowed) return done(std::vector<MetadataSearchHit>());
  auto client = services->client();
  if (!client) return done(std::move(client).take_error());
  std::string query = fmt::format("recording:\"{}\"", escape_lucene_phrase(title));
  if (artist && !trim_ws(*artist).empty()) {
    query += fmt::format(" AND artist:\"{}\"", escape_lucene_phrase(*artist));
  }
  HttpRequest r;
  r.url = services->endpoints().musicbrainz + "/ws/2/recording";
  r.query = {{"query", std::move(query)}, {"fmt", "json"}, {"limit", "8"}};
  r.timeout = services->timings().lookup_timeout;
  services->send_gated(std::move(r), [done = std::move(done)](Result<HttpOutcome> o) {
    if (!o) return done(std::move(o).take_error());
    if (const auto* f = std::get_if<TransportFailure>(&*o)) {
      return done(err(request_failed_text("musicbrainz search", *f)));
    }
    const auto& resp = std::get<HttpResponse>(*o);
    if (resp.status < 200 || resp.status > 299) {
      return done(err(http_status_text("musicbrainz search", resp)));
    }
    json doc;
    // Parsed with exceptions on, unlike the identification path, so the parser's own message
    // reaches the caller.
    try {
      doc = json::parse(resp.body);
    } catch (const std::exception& e) {
      return done(err(fmt::format("musicbrainz search response parse failed: {}", e.what())));
    }
    done(parse_search_hits(doc));
  });
}

}  // namespace kavro::online::metadata
