// The page is typed from contract/wire.json. These tests hold the back end to
// the same file: every registered command with its argument keys and kinds,
// and the keys (in order) of the records the page reads. A key renamed on
// either side fails here or in the page's type check.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/app/commands/commands.hpp"
#include "src/app/desktop/menus.hpp"
#include "src/app/playback/equaliser.hpp"
#include "src/app/playback/status.hpp"
#include "src/app/track_rows_text.hpp"
#include "src/app/ui_event_sink.hpp"
#include "src/app/wire/command_json.hpp"
#include "src/app/wire/library_json.hpp"
#include "src/app/wire/online_json.hpp"

namespace kavro::app {
namespace {

// The file is found through KAVRO_SOURCE_ROOT, so the working directory does not matter. A
// function that returns a value cannot use ASSERT, so a file that will not open is noted here and
// json::parse then throws on the dead stream, which ends the calling test.
json load_contract() {
  std::ifstream in(std::string(KAVRO_SOURCE_ROOT) + "/contract/wire.json");
  EXPECT_TRUE(in.good()) << "contract/wire.json is missing";
  return json::parse(in);
}

// A command's arguments as the contract writes them: "key" or "key?" to kind.
json args_of(const CommandDef& def) {
  json out = json::object();
  for (const ArgSpec& a : def.args) {
    // The question mark becomes part of the key, so an argument that turns from required to
    // optional changes "key" to "key?" and no longer equals the contract's entry, even when its
    // kind stays the same.
    out[std::string(a.key) + (a.optional ? "?" : "")] = a.type;
  }
  return out;
}

// Returns the keys in the order the object holds them. The comparisons built on this need a json
// type that keeps insertion order: one that sorted its keys would make two differently ordered
// records look equal.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Both lookups use at(), so a record name the contract does not list throws and fails the test
// instead of yielding an empty list of keys.
std::vector<std::string> contract_keys(const json& contract, const std::string& record) {
  return keys_of(contract.at("records").at(record));
}

// Strips spaces only, not tabs or line breaks. The result is a view into the caller's characters
// and must not outlive them; a text of nothing but spaces becomes empty.
std::string_view trim(std::string_view t) {
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  return t;
}

// `type` cut at `sep` where it stands outside brackets and quotes.
std::vector<std::string_view> split_top(std::string_view type, char sep) {
  // There is at least one part, since the rest after the last separator is added even when empty.
  // With '|', "(number | null)[] | null" gives "(number | null)[]" and "null": the first bar sits
  // at depth 1 and is passed over. The parts are views into `type`.
  std::vector<std::string_view> parts;
  int depth = 0;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < type.size(); ++i) {
    const char c = type[i];
    if (c == '\'') quoted = !quoted;
    // Inside a quoted literal neither brackets nor separators count, so '|' or '(' in a literal
    // can neither split the type nor upset the depth.
    if (quoted) continue;
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') --depth;
    if (c == sep && depth == 0) {
      parts.push_back(trim(type.substr(start, i - start)));
      start = i + 1;
    }
  }
  parts.push_back(trim(type.substr(start)));
  return parts;
}

// Holds a value the back end writes against a type in the contract's words
// ("number | null", "TrackRow[]", "(number | null)[]", "[string, number]",
// "'found'", a record with its keys in order, a named type).
class ShapeCheck {
 public:
  // The checker owns its copy of the contract, so one instance can serve a whole test without the
  // loaded file being kept elsewhere.
  explicit ShapeCheck(json contract) : contract_(std::move(contract)) {}

  // Empty when `v` is of `type`; else where and how it is not.
  std::string check(const json& v, std::string_view type, const std::string& at = "$") const {
    // Alternatives are split off before any suffix or bracket is looked at, because the bar binds
    // loosest: "TrackRow[] | null" is a list or null, not a list of something.
    const auto alternatives = split_top(type, '|');
    if (alternatives.size() > 1) {
      for (std::string_view alt : alternatives) {
        // The first alternative that fits is enough. The reasons the others give are dropped, so a
        // failure names the whole union at this path and not the nested key that was wrong.
        if (check(v, alt, at).empty()) return {};
      }
      return mismatch(v, type, at);
    }
    const std::string_view t = trim(type);
    // The list suffix has to be tested before the brackets below. "[string, number][]" also starts
    // with '[' and ends with ']', and would otherwise be cut as a tuple. "(number | null)[]" loses
    // its suffix here, then its parentheses on the next call, and is split at the bar on the one
    // after.
    if (t.ends_with("[]")) {
      if (!v.is_array()) return mismatch(v, t, at);
      // An empty array passes without its element type being read, so only a sample with entries
      // puts that type to the test. The index goes into the path, as in "$.entries[0]".
      for (size_t i = 0; i < v.size(); ++i) {
        if (auto why = check(v[i], t.substr(0, t.size() - 2), at + "[" + std::to_string(i) + "]");
            !why.empty())
          return why;
      }
      return {};
    }
    if (t.front() == '(' && t.back() == ')') return check(v, t.substr(1, t.size() - 2), at);
    if (t.front() == '[' && t.back() == ']') {
      const auto items = split_top(t.substr(1, t.size() - 2), ',');
      // A tuple has a fixed length: an absent last item must be sent as null, not left off. The
      // size test also keeps v[i] within the array in the loop below.
      if (!v.is_array() || v.size() != items.size()) return mismatch(v, t, at);
      for (size_t i = 0; i < items.size(); ++i) {
        if (auto why = check(v[i], items[i], at + "[" + std::to_string(i) + "]"); !why.empty())
          return why;
      }
      return {};
    }
    if (t.front() == '\'') {
      // The kind is tested first because get<std::string>() throws on a value that is not a
      // string. The text between the quotes must match exactly, case included.
      const bool same = v.is_string() && v.get<std::string>() == t.substr(1, t.size() - 2);
      return same ? std::string() : mismatch(v, t, at);
    }
    if (t == "string") return v.is_string() ? std::string() : mismatch(v, t, at);
    // Whole and fractional numbers both pass, but true and false do not: json keeps booleans as a
    // kind of their own, so 1 is no boolean and true is no number.
    if (t == "number") return v.is_number() ? std::string() : mismatch(v, t, at);
    if (t == "boolean") return v.is_boolean() ? std::string() : mismatch(v, t, at);
    if (t == "null") return v.is_null() ? std::string() : mismatch(v, t, at);
    if (t == "unknown") return {};
    const std::string name(t);
    // Records are looked up before types, so a name present in both is read as the record. The
    // contains() test must come first, since operator[] on a const json may not be given an absent
    // key.
    if (contract_.at("records").contains(name)) return fields(v, contract_["records"][name], at);
    const json& types = contract_.at("types");
    if (!types.contains(name)) return at + ": the contract has no type " + name;
    // A string entry is an alias and is checked in place of the name, at the same path. The
    // temporary string lives until the call returns, which is long enough for the views the call
    // takes into it.
    if (types[name].is_string()) return check(v, types[name].get<std::string>(), at);
    // An entry that is not a string is a set of object shapes, and the value has to fit one of
    // them in full. Keys from two different shapes do not add up to a match.
    for (const json& shape : types[name]) {
      if (fields(v, shape, at).empty()) return {};
    }
    return mismatch(v, t, at);
  }

 private:
  std::string fields(const json& v, const json& shape, const std::string& at) const {
    // Comparing the key lists refuses an absent key, an extra key and a changed order alike, so an
    // optional field must be present as null. It also has to run before the loop, which reads
    // v[key] without asking whether the key exists.
    if (!v.is_object() || keys_of(v) != keys_of(shape)) return mismatch(v, shape.dump(), at);
    for (const auto& [key, type] : shape.items()) {
      // Each field's type is a string in the contract's words and goes back through check(), which
      // is how nested records and lists are reached. The key extends the path, and the first field
      // that fails ends the walk.
      if (auto why = check(v[key], type.get<std::string>(), at + "." + key); !why.empty())
        return why;
    }
    return {};
  }
  // The text is never empty, which callers depend on because an empty string means the value fits.
  // A number where a boolean belongs reads "$.enabled: 1 is not boolean".
  static std::string mismatch(const json& v, std::string_view type, const std::string& at) {
    return at + ": " + v.dump() + " is not " + std::string(type);
  }

  // check() resolves names from "records" and "types" alone; the command lists are read by the
  // tests themselves.
  json contract_;
};

// The value as a command replies with it, against the reply type the
// command table derives from its C++ type.
template <class T>
std::string reply_shape(const ShapeCheck& shape, const T& value) {
  // T is deduced from the argument, so the sample must have the very type the command returns. A
  // reply that may be absent has to be passed as a std::optional, or the type derived here would
  // be the one without null.
  return shape.check(encode(value), detail::reply_type<T>());
}

TEST(WireContract, EveryRegisteredCommandIsInTheContractWithItsArgumentsAndReply) {
  const json contract = load_contract();
  const json& listed = contract.at("commands");
  json registered = json::object();
  for (const auto& table : commands::all_command_tables()) {
    for (const CommandDef& def : table)
      registered[std::string(def.name)] = {{"args", args_of(def)}, {"reply", def.reply}};
  }
  // KAVRO_WIRE_COMMANDS=path writes the table as the contract spells it, for
  // a developer who added commands to paste from.
  if (const char* out = std::getenv("KAVRO_WIRE_COMMANDS"))
    std::ofstream(out) << registered.dump(2);

  // The optional dump above is written before the first assertion, so a run that fails here still
  // leaves the table to paste from. ASSERT stops at an unlisted name because the at() calls below
  // it would throw.
  for (const auto& [name, entry] : registered.items()) {
    ASSERT_TRUE(listed.contains(name)) << "command \"" << name << "\" is not in contract/wire.json";
    EXPECT_EQ(listed.at(name).at("args"), entry.at("args")) << "arguments of \"" << name << "\"";
    // An entry without "reply" reads as null and so differs from the registered reply text, which
    // reports the gap as a plain mismatch instead of an exception.
    EXPECT_EQ(listed.at(name).value("reply", json()), entry.at("reply"))
        << "reply of \"" << name << "\"";
  }
  // The opposite direction: the loop above cannot notice a command that was dropped or renamed in
  // the back end while its old name stayed in the contract.
  for (const auto& [name, entry] : listed.items()) {
    EXPECT_TRUE(registered.contains(name))
        << "contract/wire.json lists \"" << name << "\", which the back end does not define";
  }
  // Commands the page still calls before the back end has them: once one is
  // registered it belongs in "commands".
  for (const auto& [name, entry] : contract.at("unbuilt").items()) {
    EXPECT_FALSE(registered.contains(name)) << "\"" << name << "\" is registered now";
  }
}

TEST(WireContract, TrackRowWritersEmitTheContractsKeysInOrder) {
  // Rows are written by two separate writers, and both are held to this one list, so a field added
  // to only one of them fails under that writer's name.
  const std::vector<std::string> expected = contract_keys(load_contract(), "TrackRow");
  library::TrackRow full;
  full.path = "/m/a.flac";
  full.title = "t";
  full.artist = "a";
  full.album_id = 1;
  full.album_title = "al";
  full.track_no = 2;
  full.disc_no = 1;
  full.format_id = "flac";
  library::TrackRow bare;  // every optional absent: the key is still sent, as null
  for (const auto& row : {full, bare}) {
    EXPECT_EQ(keys_of(json(row)), expected) << "nlohmann writer";
    const shell::RawJson text = track_rows_text({row});
    const json parsed = json::parse(text.text);
    // This must be an ASSERT: parsed is const, and indexing an empty const array is undefined, so
    // the test has to stop before parsed[0] is read.
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(keys_of(parsed[0]), expected) << "fast writer";
  }
}

// Default-constructed records are enough because only key names and their order are compared. The
// values are not looked at, so a wrong kind in one of these records does not fail here.
TEST(WireContract, RecordWritersEmitTheContractsKeysInOrder) {
  const json contract = load_contract();
  EXPECT_EQ(keys_of(json(library::AlbumRow{})), contract_keys(contract, "AlbumRow"));
  EXPECT_EQ(keys_of(json(library::ArtistRow{})), contract_keys(contract, "ArtistRow"));
  EXPECT_EQ(keys_of(json(library::ScanSummary{})), contract_keys(contract, "ScanSummary"));
  EXPECT_EQ(keys_of(json(ScanProgressPayload{})), contract_keys(contract, "ScanProgress"));
  EXPECT_EQ(keys_of(json(library::PlaylistRow{})), contract_keys(contract, "PlaylistRow"));
  EXPECT_EQ(keys_of(json(library::PlaylistFolderRow{})),
            contract_keys(contract, "PlaylistFolderRow"));
  EXPECT_EQ(keys_of(json(library::MissingCheck{})), contract_keys(contract, "MissingCheck"));
  EXPECT_EQ(keys_of(json(library::RecordPlayResult{})),
            contract_keys(contract, "RecordPlayResult"));
  EXPECT_EQ(keys_of(json(library::AlbumSearchInfo{})), contract_keys(contract, "AlbumSearchInfo"));
  EXPECT_EQ(keys_of(json(playback::PlaybackStatus{})), contract_keys(contract, "PlaybackStatus"));
  EXPECT_EQ(keys_of(json(PositionPayload{})), contract_keys(contract, "Position"));
  EXPECT_EQ(keys_of(json(library::WatchSync{})), contract_keys(contract, "WatchSync"));
  EXPECT_EQ(keys_of(json(library::WatchFolderRow{})), contract_keys(contract, "WatchFolderRow"));
}

// The names a type in the contract's words uses, quoted literals left out.
std::vector<std::string> names_in(std::string_view type) {
  std::vector<std::string> names;
  bool quoted = false;
  std::string word;
  // The added space ends the last word, which would otherwise still be held in `word` when the
  // loop stops. "TrackRow[] | 'found' | null" gives TrackRow and null.
  for (const char c : std::string(type) + " ") {
    if (c == '\'') quoted = !quoted;
    // The cast is needed because isalnum is undefined for a negative char. Only letters and digits
    // make up a name, so a name with an underscore would be split in two.
    const bool part = !quoted && (std::isalnum(static_cast<unsigned char>(c)) != 0);
    if (part) {
      word += c;
    } else if (!word.empty()) {
      names.push_back(std::move(word));
      // A moved-from string is valid but its content is unspecified, so it is cleared before the
      // next word is gathered.
      word.clear();
    }
  }
  return names;
}

TEST(WireContract, EveryNameAReplyUsesIsDefinedByTheContract) {
  const json contract = load_contract();
  // These are the words ShapeCheck::check answers by itself; a new built-in word has to be added
  // in both places. Only names in the reply text are looked up here, not those used inside the
  // records it refers to.
  const std::set<std::string> words = {"string", "number", "boolean", "null", "unknown"};
  for (const auto& table : commands::all_command_tables()) {
    for (const CommandDef& def : table) {
      for (const std::string& name : names_in(def.reply)) {
        EXPECT_TRUE(words.contains(name) || contract.at("records").contains(name) ||
                    contract.at("types").contains(name))
            << "\"" << def.name << "\" replies with " << name << ", which the contract lacks";
      }
    }
  }
}

// Every shape a reply can take, with its optional parts present and absent,
// held to the contract: nested records, tuples, and each alternative of a
// reply that is one of several shapes.
TEST(WireContract, RepliesInEachOfTheirShapesAreWhatTheContractSays) {
  const ShapeCheck shape(load_contract());

  EXPECT_EQ(reply_shape(shape, BugReportMetadata{"Kavro", "1.2", "unknown", "Debian 12", "x86_64"}),
            "");
  EXPECT_EQ(reply_shape(shape, playback::EqApplyReply{true, 12, 10}), "");
  EXPECT_EQ(reply_shape(shape, EqState{true, "autoeq:x"}), "");
  EXPECT_EQ(reply_shape(shape, EqState{}), "");
  EXPECT_EQ(reply_shape(shape, FolderListing{"/m/a", "/m", {"b", "c"}}), "");
  EXPECT_EQ(reply_shape(shape, FolderListing{"/", std::nullopt, {}}), "");
  for (const char* state : {"supported", "unsupported", "samplesUnavailable"})
    EXPECT_EQ(reply_shape(shape, OggSupportReply{state}), "") << state;
  // The counterpart to the loop above: it shows that the contract lists the states one by one,
  // since a plain "string" would accept this value too.
  EXPECT_NE(reply_shape(shape, OggSupportReply{"maybe"}), "") << "a state the page does not know";
  EXPECT_EQ(reply_shape(shape, M3uImportResult{4, 2, {"/a.flac"}, {}, {"/b.flac"}, {"x"}}), "");
  EXPECT_EQ(reply_shape(shape, WindowSize{800, 600}), "");

  engine::adm::AdmVisualData visual;
  visual.objects = {{3, "Flyby"}};
  visual.bed_channels = {"RoomCentricLeft"};
  visual.keyframe_times = {0.0, 1.5};
  visual.positions = {0.1f, -1.0f, 0.0f, 0.3f, 0.0f, 1.0f};
  visual.is_dynamic = true;
  // Wrapped in an optional so that the same reply type is checked here with a value and on the
  // next line without one.
  EXPECT_EQ(reply_shape(shape, std::optional(visual)), "");
  EXPECT_EQ(reply_shape(shape, std::optional<engine::adm::AdmVisualData>()), "");
  // Positions are the numbers the document wrote, not float expansions.
  EXPECT_EQ(json(visual)["positions"].dump(), "[0.1,-1.0,0.0,0.3,0.0,1.0]");

  window::MenuItem quit{
      window::MenuItem::Kind::Action, window::MenuRole::About, "", "About", "", false, {}};
  window::MenuItem mark{window::MenuItem::Kind::Check,
                        window::MenuRole::None,
                        "mark",
                        "Mark",
                        "CmdOrCtrl+M",
                        true,
                        {}};
  window::MenuItem line{
      window::MenuItem::Kind::Separator, window::MenuRole::None, "", "", "", false, {}};
  // The submenu holds the other three items, so the check has to follow the item type into itself.
  // The recursion ends because each level goes deeper into a finite value.
  window::MenuItem file{window::MenuItem::Kind::Submenu,
                        window::MenuRole::None,
                        "",
                        "File",
                        "",
                        false,
                        {quit, line, mark}};
  EXPECT_EQ(reply_shape(shape, window::MenuBar{{file}}), "");

  library::PlayHistoryPage history;
  library::PlayHistoryEntry played;
  played.title = "t";
  played.format_id = "flac";
  played.listened_seconds = 31.5;
  // One filled and one default entry put the set and unset forms of the fields through the check.
  // The default page further down has no such entries to offer.
  history.entries = {played, library::PlayHistoryEntry{}};
  history.next_before_played_at = 10;
  history.next_before_history_id = 2;
  EXPECT_EQ(reply_shape(shape, history), "");
  EXPECT_EQ(reply_shape(shape, library::PlayHistoryPage{}), "");
  library::StatsOverview overview;
  overview.first_play_day = 19000;
  overview.top_artists = {{"A", 3, 600.0}};
  // The third field is absent in the first album and given in the second, so both of its forms are
  // checked within one list.
  overview.top_albums = {{7, "Al", std::nullopt, 3, 600.0}, {8, "B", "A", 1, 60.0}};
  EXPECT_EQ(reply_shape(shape, overview), "");
  EXPECT_EQ(reply_shape(shape, library::HomeStats{}), "");
  EXPECT_EQ(reply_shape(shape, std::vector<library::UserCoverFlag>{{5, true, 2}, {6, false, {}}}),
            "");

  using online::cover::CoverResult;
  for (const CoverResult& r :
       {CoverResult{CoverResult::Status::Found, online::cover::CoverSource::Caa},
        CoverResult{CoverResult::Status::Found, online::cover::CoverSource::Itunes},
        CoverResult{CoverResult::Status::NotFound}, CoverResult{CoverResult::Status::Offline}})
    EXPECT_EQ(reply_shape(shape, r), "");

  using online::lyrics::LyricsResult;
  // One flag sets both fields. Found and Unavailable are each run with it on and off, while the
  // other statuses leave it off.
  auto lyrics = [](LyricsResult::Status status, bool flag = false) {
    LyricsResult r;
    r.status = status;
    r.embedded = flag;
    r.missing_metadata = flag;
    return r;
  };
  LyricsResult synced = lyrics(LyricsResult::Status::Found);
  synced.synced = "[00:01.00] a";
  synced.plain = "a";
  for (const LyricsResult& r :
       {synced, lyrics(LyricsResult::Status::Found, true), lyrics(LyricsResult::Status::NotFound),
        lyrics(LyricsResult::Status::Unavailable, true), lyrics(LyricsResult::Status::Unavailable),
        lyrics(LyricsResult::Status::Offline)})
    EXPECT_EQ(reply_shape(shape, r), "");

  using online::metadata::MetadataLookupResult;
  auto lookup = [](MetadataLookupResult::Status status, bool missing_key = false) {
    MetadataLookupResult r;
    r.status = status;
    r.missing_key = missing_key;
    return r;
  };
  MetadataLookupResult found = lookup(MetadataLookupResult::Status::Found);
  found.match = online::metadata::MetadataMatch{"mbid", 0.9, "t", std::nullopt, "al", 1999};
  for (const MetadataLookupResult& r : {found, lookup(MetadataLookupResult::Status::NotFound),
                                        lookup(MetadataLookupResult::Status::Disabled),
                                        lookup(MetadataLookupResult::Status::Unavailable, true),
                                        lookup(MetadataLookupResult::Status::Unavailable),
                                        lookup(MetadataLookupResult::Status::Offline)})
    EXPECT_EQ(reply_shape(shape, r), "");
  // Only the id is set, so the remaining fields go out with their defaults, next to a hit that has
  // all of its fields filled.
  online::metadata::MetadataSearchHit bare;
  bare.mbid = "mbid2";
  EXPECT_EQ(reply_shape(shape,
                        std::vector<online::metadata::MetadataSearchHit>{
                            {"mbid", "t", "a", "al", 2001, 100}, bare}),
            "");

  const online::catalog::Failure failure{online::catalog::FailureKind::HttpStatus, 503,
                                         std::nullopt};
  using AutoEq = online::autoeq::CatalogResult;
  AutoEq autoeq_ready;
  autoeq_ready.kind = AutoEq::Kind::Ready;
  autoeq_ready.entries = {{"id", "Model", "oratory", "over-ear", "link", "GRAS"},
                          {"id2", "Model 2", "crinacle", "in-ear", "link2", std::nullopt}};
  AutoEq autoeq_failed;
  autoeq_failed.kind = AutoEq::Kind::Failed;
  autoeq_failed.failure = failure;
  // The middle value is a default-constructed result, which covers the kind that a new result
  // starts with.
  for (const AutoEq& r : {autoeq_ready, AutoEq{}, autoeq_failed})
    EXPECT_EQ(reply_shape(shape, r), "");
  EXPECT_EQ(
      reply_shape(
          shape,
          online::autoeq::IndexProfile{
              "id", "Model", "oratory", "over-ear", std::nullopt, -6.5, {{"PK", 100.0, 3.0, 0.7}}}),
      "");

  using Opra = online::opra::CatalogResult;
  const online::opra::OpraEntry entry{"opra:1", "Model", "OPRA", "d", "over-ear", "V", true};
  Opra opra_ready;
  opra_ready.kind = Opra::Kind::Ready;
  opra_ready.entries = {entry};
  opra_ready.fetched_at = 1700000000;
  Opra opra_failed;
  // The failure comes from the corrupt() helper, so it is a differently built one from the HTTP
  // failure used for the other catalogue.
  opra_failed.kind = Opra::Kind::Failed;
  opra_failed.failure = online::catalog::corrupt("bad line");
  for (const Opra& r : {opra_ready, Opra{}, opra_failed}) EXPECT_EQ(reply_shape(shape, r), "");
  EXPECT_EQ(reply_shape(shape, online::opra::OpraProfile{entry, -3.0, {{"LSC", 105.0, 2.0, 0.7}}}),
            "");
}

// The check itself: a drifted key, a kind, a missing alternative are caught.
TEST(WireContract, ShapeCheckRefusesWhatTheContractDoesNotSay) {
  const ShapeCheck shape(load_contract());
  // Each refused sample is one step from a valid one. Here the key differs only in the case of its
  // last letter, so the key lists differ and no value is read.
  EXPECT_NE(shape.check(json::parse(R"({"enabled":true,"profileID":null})"), "EqState"), "");
  EXPECT_NE(shape.check(json::parse(R"({"enabled":1,"profileId":null})"), "EqState"), "");
  // Names and kinds are right and only the order is swapped, which pins down that key order
  // counts.
  EXPECT_NE(shape.check(json::parse(R"({"profileId":null,"enabled":true})"), "EqState"), "");
  EXPECT_NE(shape.check(json::parse(R"({"status":"found"})"), "CoverLookup"), "");
  // Two items against a tuple of three fail on length alone; with a null added, the same value
  // passes on the next line.
  EXPECT_NE(shape.check(json::parse(R"([1,true])"), "UserCoverFlag"), "");
  EXPECT_EQ(shape.check(json::parse(R"([1,true,null])"), "UserCoverFlag"), "");
}

}  // namespace
}  // namespace kavro::app
