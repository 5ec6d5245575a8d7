// Playlists, playlist folders and smart playlists.
//
// Entries keep their order in `position`, unique within a playlist. SQLite
// checks that uniqueness row by row while an UPDATE runs, so every
// renumbering first moves the entries to negative positions (where nothing
// else ever lives) and only then writes 0..n-1; positions with gaps, which the
// cascade leaves when library tracks are deleted, can then never collide.
#include "src/library/playlists.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "src/common/log.hpp"
#include "src/library/bind_all.hpp"
#include "src/library/library_db.hpp"
#include "src/library/smart_counts.hpp"
#include "src/scan/tag_values.hpp"

namespace kavro::library {
namespace {

using sqlite::Connection;
using sqlite::Statement;
using sqlite::Transaction;

// Both smart playlist evaluators put the compiled filter straight after this text, so t and a are
// the aliases it can name. The LEFT JOIN keeps tracks without an album, whose a columns then read
// as NULL.
constexpr std::string_view kFromTracks = "FROM tracks t LEFT JOIN albums a ON a.id = t.album_id";

// Counts UTF-8 characters by leaving out continuation bytes, those of the form 10xxxxxx. An "é"
// stored as C3 A9 counts 1, since C3 & C0 is C0 but A9 & C0 is 80. Nothing is validated: a stray
// continuation byte simply adds nothing.
size_t scalar_count(std::string_view s) {
  size_t n = 0;
  for (char ch : s) {
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Prepares `sql` and binds the values in the order given, the first as ?1. The statement comes
// back bound but not yet stepped, so the caller decides between reading rows and executing it.
template <class... Values>
Result<Statement> prepared(Connection& c, std::string_view sql, const Values&... values) {
  auto stmt = c.prepare(sql);
  if (!stmt) return stmt;
  if (auto s = sqlite::bind_all(*stmt, values...); !s) return std::move(s).take_error();
  return stmt;
}

// Runs one statement; the number of rows it changed.
template <class... Values>
Result<int64_t> run_counting(Connection& c, std::string_view sql, const Values&... values) {
  // Zero changed rows is a plain result here, not an error; callers that need the row to exist
  // turn 0 into their own "not found".
  auto stmt = prepared(c, sql, values...);
  if (!stmt) return std::move(stmt).take_error();
  return stmt->execute();
}

// The first column of the one row `sql` returns.
template <class T, class... Values>
Result<T> scalar(Connection& c, std::string_view sql, const Values&... values) {
  // The queries passed in are EXISTS, COUNT(*) or COALESCE(MAX(...)) selects, which give exactly
  // one row even on empty tables. A query that may find nothing belongs with prepared() and step()
  // instead.
  auto stmt = prepared(c, sql, values...);
  if (!stmt) return std::move(stmt).take_error();
  if (auto s = stmt->step_row(); !s) return std::move(s).take_error();
  return stmt->template column<T>(0);
}

// An unknown id is the answer false, not an error. Smart playlists count as existing too, so an
// edit of entries has to ask for the rule separately.
Result<bool> playlist_exists(Connection& c, int64_t id) {
  auto v = scalar<int64_t>(c, "SELECT EXISTS(SELECT 1 FROM playlists WHERE id = ?1)", id);
  if (!v) return std::move(v).take_error();
  return *v != 0;
}

// Binds each value with the overload for the type it holds. SQLite numbers bare "?" parameters
// from left to right, so the vector must be in the order in which the parameters stand in the SQL
// text.
Status bind_values(Statement& stmt, const std::vector<SmartValue>& values, int first = 1) {
  int index = first;
  for (const auto& v : values) {
    Status s = std::visit([&](const auto& x) { return stmt.bind(index, x); }, v);
    if (!s) return s;
    ++index;
  }
  return {};
}

// Entry track ids in playlist order.
Result<std::vector<int64_t>> entry_ids(Connection& c, int64_t playlist_id) {
  // This is the order playlist_tracks() lists in, so renumbering by these ids leaves the visible
  // order as it was.
  auto stmt = prepared(c,
                       "SELECT track_id FROM playlist_tracks WHERE playlist_id = ?1 "
                       "ORDER BY position, track_id",
                       playlist_id);
  if (!stmt) return std::move(stmt).take_error();
  std::vector<int64_t> ids;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::move(more).take_error();
    if (!*more) return ids;
    auto id = stmt->column<int64_t>(0);
    if (!id) return std::move(id).take_error();
    ids.push_back(*id);
  }
}

// Gives the entries positions 0..n-1 in the order of `ids`.
Status renumber(Connection& c, int64_t playlist_id, std::span<const int64_t> ids) {
  // The map -1 - position sends 0, 2, 5 to -1, -3, -6: distinct and all below zero, so the second
  // step can write 0, 1, 2 freely. Without it, swapping two entries would put the second at 0
  // while the first is still there. `ids` must name every entry, as one left out would stay
  // negative and sort first. Callers run this inside a transaction, so the lifted state is not
  // committed on its own.
  auto lifted = run_counting(
      c, "UPDATE playlist_tracks SET position = -1 - position WHERE playlist_id = ?1", playlist_id);
  if (!lifted) return std::move(lifted).take_error();
  auto stmt = c.prepare(
      "UPDATE playlist_tracks SET position = ?3 WHERE playlist_id = ?1 AND track_id = ?2");
  if (!stmt) return std::move(stmt).take_error();
  for (size_t i = 0; i < ids.size(); ++i) {
    if (auto s = sqlite::bind_all(*stmt, playlist_id, ids[i], static_cast<int64_t>(i)); !s) {
      return s;
    }
    auto done = stmt->execute();
    if (!done) return std::move(done).take_error();
  }
  return {};
}

// Moves updated_at. An unknown id changes no row and is not reported, so callers establish first
// that the playlist exists, and they call this in the transaction of the edit itself.
Status touch(Connection& c, int64_t playlist_id, int64_t now) {
  auto done =
      run_counting(c, "UPDATE playlists SET updated_at = ?2 WHERE id = ?1", playlist_id, now);
  if (!done) return std::move(done).take_error();
  return {};
}

// Reads by column number, so the SELECT must deliver id, name, entry count, created_at,
// updated_at, folder_id and smart_rule in just this order. For a smart playlist the count is still
// that of its stored entries; playlists() replaces it afterwards.
Result<PlaylistRow> read_playlist_row(const Statement& stmt) {
  PlaylistRow r;
  auto id = stmt.column<int64_t>(0);
  if (!id) return std::move(id).take_error();
  auto name = stmt.column<std::string>(1);
  if (!name) return std::move(name).take_error();
  auto count = stmt.column<int64_t>(2);
  if (!count) return std::move(count).take_error();
  auto created = stmt.column<int64_t>(3);
  if (!created) return std::move(created).take_error();
  auto updated = stmt.column<int64_t>(4);
  if (!updated) return std::move(updated).take_error();
  auto folder = stmt.column<std::optional<int64_t>>(5);
  if (!folder) return std::move(folder).take_error();
  auto rule = stmt.column<std::optional<std::string>>(6);
  if (!rule) return std::move(rule).take_error();
  r.id = *id;
  r.name = std::move(*name);
  r.track_count = static_cast<uint32_t>(std::clamp<int64_t>(*count, 0, UINT32_MAX));
  r.created_at = *created;
  r.updated_at = *updated;
  r.folder_id = *folder;
  r.smart_rule = std::move(*rule);
  return r;
}

// The name check, the rule read and normalised: everything create and
// set-rule do before the lock.
struct CheckedRule {
  SmartRule rule;
  // The rule written back from its parsed form. This is what gets stored, not the caller's own
  // JSON, so the row and the rule counted beside it come from the same parse.
  std::string text;
};

// Parses and rewrites the rule but does not compile it. A rule that parses and yet cannot be
// compiled is caught later by smart_count(), which the callers run before they commit.
Result<CheckedRule> checked_rule(std::string_view rule_json) {
  auto rule = SmartRule::from_json(rule_json);
  if (!rule) return std::move(rule).take_error();
  auto text = SmartRule::to_json(*rule);
  if (!text) return std::move(text).take_error();
  return CheckedRule{std::move(*rule), std::move(*text)};
}

// An ordinary playlist that exists: the first check of every batch edit.
Status ordinary_playlist(Connection& c, int64_t playlist_id) {
  // Existence has to be asked first: smart_rule_json() gives the same empty result for an unknown
  // id as for an ordinary playlist, so without this check a missing playlist would pass.
  auto exists = playlist_exists(c, playlist_id);
  if (!exists) return std::move(exists).take_error();
  if (!*exists) return err("playlist not found");
  auto rule = LibraryDb::smart_rule_json(c, playlist_id);
  if (!rule) return std::move(rule).take_error();
  if (*rule) return err(std::string(kSmartPlaylistRefusal));
  return {};
}

// Runs `stmt` once per track id; the number of runs that changed a row.
// `position` (when given) is bound as ?3, counting up with each change;
// `each` (when given) gets, per id, whether its run changed a row.
Result<uint32_t> run_per_track(Statement& stmt, int64_t playlist_id,
                               std::span<const int64_t> track_ids, std::optional<int64_t> position,
                               int64_t now, std::vector<bool>* each = nullptr) {
  // Doubles as the offset of the next position, so a passed-over id leaves no gap. Starting at 5
  // with ids A, B, C where B is refused, A gets 5, B is tried with 6 and changes nothing, and C
  // gets 6.
  uint32_t changed = 0;
  for (int64_t id : track_ids) {
    // Without a position just ?1 and ?2 are bound, which suits a two-parameter DELETE; `now` then
    // goes unused. With one, the statement must take all four values.
    Status bound = position ? sqlite::bind_all(stmt, playlist_id, id, *position + changed, now)
                            : sqlite::bind_all(stmt, playlist_id, id);
    // An error ends the batch with the earlier runs already done; the caller returns without
    // committing, so they do not stay.
    if (!bound) return std::move(bound).take_error();
    auto done = stmt.execute();
    if (!done) return std::move(done).take_error();
    if (*done > 0) ++changed;
    // One element per id, in the order of `track_ids`, so a caller can match the results by index.
    if (each != nullptr) each->push_back(*done > 0);
  }
  return changed;
}

}  // namespace

// Trims before checking, so a name of blanks alone is refused as empty and surrounding blanks do
// not count towards the limit. A name of exactly kMaxPlaylistNameChars characters is accepted.
// Folder names go through the same check.
Result<std::string> validated_playlist_name(std::string_view name) {
  const std::string_view trimmed = scan::trim_ws(name);
  if (trimmed.empty()) return err("playlist name cannot be empty");
  if (scalar_count(trimmed) > kMaxPlaylistNameChars) {
    return err(fmt::format("playlist name cannot exceed {} characters", kMaxPlaylistNameChars));
  }
  return std::string(trimmed);
}

// ---- evaluation (inside a caller's hold) -----------------------------------

Result<std::optional<std::string>> LibraryDb::smart_rule_json(Connection& conn,
                                                              int64_t playlist_id) {
  // No row and a NULL rule both come back as an empty optional. A caller that must tell an unknown
  // playlist from an ordinary one has to call playlist_exists() as well.
  auto stmt = prepared(conn, "SELECT smart_rule FROM playlists WHERE id = ?1", playlist_id);
  if (!stmt) return std::move(stmt).take_error();
  auto row = stmt->step();
  if (!row) return std::move(row).take_error();
  if (!*row) return std::optional<std::string>{};
  return stmt->column<std::optional<std::string>>(0);
}

// Counts what the rule matches at `now`, with the rule's own limit applied. It takes no lock and
// opens no transaction, so it can run within a caller's hold and see that caller's uncommitted
// changes.
Result<uint32_t> LibraryDb::smart_count(Connection& conn, const SmartRule& rule, int64_t now) {
  auto compiled = SmartRule::compile(rule, now);
  if (!compiled) return std::move(compiled).take_error();
  std::string inner = fmt::format("SELECT t.id {} WHERE {}", kFromTracks, compiled->where_sql);
  // The limit belongs inside the subquery: with 200 matches and a limit of 50 the outer COUNT(*)
  // sees 50 rows. Placed outside, it would limit the single result row and the count would stay
  // 200. No ORDER BY is needed, since the number does not depend on which 50 are taken.
  if (compiled->limit) inner += " LIMIT ?";
  auto stmt = conn.prepare(fmt::format("SELECT COUNT(*) FROM ({})", inner));
  if (!stmt) return std::move(stmt).take_error();
  std::vector<SmartValue> values = compiled->params;
  // The limit's "?" stands last in the text, so its value has to be appended last.
  if (compiled->limit) values.emplace_back(static_cast<int64_t>(*compiled->limit));
  // SQLite reads an unbound parameter as NULL, so a filter with too few values would run and
  // quietly match the wrong rows. Comparing the numbers first turns that into an error.
  if (stmt->parameter_count() != static_cast<int>(values.size())) {
    return err("smart rule filter and its values do not match");
  }
  if (auto s = bind_values(*stmt, values); !s) return std::move(s).take_error();
  if (auto s = stmt->step_row(); !s) return std::move(s).take_error();
  auto n = stmt->column<int64_t>(0);
  if (!n) return std::move(n).take_error();
  return static_cast<uint32_t>(std::clamp<int64_t>(*n, 0, UINT32_MAX));
}

// The listing counterpart of smart_count(), over the same joined rows and with the same filter and
// limit. Here the order matters as well: ORDER BY comes before LIMIT, so it decides which tracks a
// limited rule keeps.
Result<std::vector<TrackRow>> LibraryDb::smart_tracks(Connection& conn, const SmartRule& rule,
                                                      int64_t now) {
  auto compiled = SmartRule::compile(rule, now);
  if (!compiled) return std::move(compiled).take_error();
  std::string sql = track_select(
      fmt::format("{} WHERE {} ORDER BY {}", kFromTracks, compiled->where_sql, compiled->order_by));
  if (compiled->limit) sql += " LIMIT ?";
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::move(stmt).take_error();
  std::vector<SmartValue> values = compiled->params;
  if (compiled->limit) values.emplace_back(static_cast<int64_t>(*compiled->limit));
  if (stmt->parameter_count() != static_cast<int>(values.size())) {
    return err("smart rule filter and its values do not match");
  }
  if (auto s = bind_values(*stmt, values); !s) return std::move(s).take_error();
  return read_track_rows(*stmt);
}

// ---- playlists -------------------------------------------------------------

Result<std::vector<PlaylistRow>> LibraryDb::playlists() {
  // Taken once, so that every rule in the list is judged at the same moment.
  const int64_t now = unix_now_secs();
  return with_conn([&](Connection& c) -> Result<std::vector<PlaylistRow>> {
    // COUNT(pt.track_id) skips the NULL that the LEFT JOIN gives a playlist without entries,
    // making it 0; COUNT(*) would count that joined row as 1. The id settles the order of
    // playlists created in the same second.
    auto stmt = c.prepare(
        "SELECT p.id, p.name, COUNT(pt.track_id), p.created_at, p.updated_at, p.folder_id, "
        "p.smart_rule FROM playlists p LEFT JOIN playlist_tracks pt ON pt.playlist_id = p.id "
        "GROUP BY p.id ORDER BY p.created_at, p.id");
    if (!stmt) return std::move(stmt).take_error();
    std::vector<PlaylistRow> rows;
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::move(more).take_error();
      if (!*more) break;
      auto row = read_playlist_row(*stmt);
      if (!row) return std::move(row).take_error();
      rows.push_back(std::move(*row));
    }

    // Smart playlists show what their rules match now. A rule that no longer
    // reads keeps the entry count (0), and so does one whose count fails:
    // one broken playlist must not hide all the others.
    std::vector<size_t> smart_rows;
    // Runs parallel to smart_rows: rules[k] belongs to rows[smart_rows[k]]. Both are appended to
    // together, and the counts below are read by the same k.
    std::vector<SmartRule> rules;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!rows[i].smart_rule) continue;
      auto rule = SmartRule::from_json(*rows[i].smart_rule);
      // Compiled just to learn whether it can be; the result is dropped. A rule that fails is kept
      // out of the shared scan, where it could spoil the counts of the others.
      if (!rule || !SmartRule::compile(*rule, now)) continue;
      smart_rows.push_back(i);
      rules.push_back(std::move(*rule));
    }
    // All rules in one scan of the library; rule by rule only when neither
    // single scan can be taken, so that a rule that fails alone fails alone.
    auto counts = count_rules_natively(c, rules, now);
    if (!counts) counts = count_rules_in_sql(c, rules, now);
    if (counts) {
      for (size_t k = 0; k < smart_rows.size(); ++k) {
        int64_t n = (*counts)[k];
        // The shared scans return the number of matches without the rule's limit, so it is applied
        // here: 200 matches under a limit of 50 show as 50.
        if (rules[k].limit) n = std::min<int64_t>(n, *rules[k].limit);
        rows[smart_rows[k]].track_count =
            static_cast<uint32_t>(std::clamp<int64_t>(n, 0, UINT32_MAX));
      }
      return rows;
    }
    // Each rule now gets its own query. smart_count() already applies the limit, so the result is
    // stored as it is, and a failure costs just that row its number.
    for (size_t k = 0; k < smart_rows.size(); ++k) {
      PlaylistRow& row = rows[smart_rows[k]];
      auto n = smart_count(c, rules[k], now);
      if (n) {
        row.track_count = *n;
      } else {
        log("[library] smart playlist {} could not be counted: {}", row.id, n.error());
      }
    }
    return rows;
  });
}

Result<PlaylistRow> LibraryDb::create_playlist(std::string_view name) {
  auto trimmed = validated_playlist_name(name);
  if (!trimmed) return std::move(trimmed).take_error();
  const int64_t now = unix_now_secs();
  return with_conn([&](Connection& c) -> Result<PlaylistRow> {
    // ?2 is used twice, so a new playlist starts with updated_at equal to created_at.
    auto done =
        run_counting(c, "INSERT INTO playlists (name, created_at, updated_at) VALUES (?1, ?2, ?2)",
                     *trimmed, now);
    if (!done) return std::move(done).take_error();
    // The new id has to be read within the same hold of the connection, because a later insert on
    // it would replace the value.
    return PlaylistRow{c.last_insert_rowid(), *trimmed, 0, now, now, std::nullopt, std::nullopt};
  });
}

// Renames ordinary and smart playlists alike and returns the full row, which is why the columns
// left unchanged are read back after the update.
Result<PlaylistRow> LibraryDb::rename_playlist(int64_t playlist_id, std::string_view name) {
  auto trimmed = validated_playlist_name(name);
  if (!trimmed) return std::move(trimmed).take_error();
  const int64_t now = unix_now_secs();
  return with_conn([&](Connection& c) -> Result<PlaylistRow> {
    auto changed = run_counting(c, "UPDATE playlists SET name = ?2, updated_at = ?3 WHERE id = ?1",
                                playlist_id, *trimmed, now);
    if (!changed) return std::move(changed).take_error();
    // SQLite counts a matched row as changed even when the new values equal the old, so 0 means
    // that the id is unknown, not that the name stayed the same.
    if (*changed == 0) return err("playlist not found");
    auto entries = scalar<int64_t>(c, "SELECT COUNT(*) FROM playlist_tracks WHERE playlist_id = ?1",
                                   playlist_id);
    if (!entries) return std::move(entries).take_error();
    auto stmt = prepared(c, "SELECT created_at, folder_id, smart_rule FROM playlists WHERE id = ?1",
                         playlist_id);
    if (!stmt) return std::move(stmt).take_error();
    if (auto s = stmt->step_row(); !s) return std::move(s).take_error();
    auto created = stmt->column<int64_t>(0);
    if (!created) return std::move(created).take_error();
    auto folder = stmt->column<std::optional<int64_t>>(1);
    if (!folder) return std::move(folder).take_error();
    auto rule_text = stmt->column<std::optional<std::string>>(2);
    if (!rule_text) return std::move(rule_text).take_error();
    PlaylistRow row{
        playlist_id, *trimmed, static_cast<uint32_t>(std::clamp<int64_t>(*entries, 0, UINT32_MAX)),
        *created,    now,      *folder,
        *rule_text};
    // The entry count says nothing about a smart playlist, so its rule is evaluated instead. A
    // rule that no longer parses leaves the entry count in place, as it does in playlists().
    if (row.smart_rule) {
      if (auto rule = SmartRule::from_json(*row.smart_rule)) {
        auto n = smart_count(c, *rule, now);
        if (!n) return std::move(n).take_error();
        row.track_count = *n;
      }
    }
    return row;
  });
}

// Takes ordinary and smart playlists alike. The DELETE's own row count serves as the existence
// check, so no query is needed beforehand.
Status LibraryDb::delete_playlist(int64_t playlist_id) {
  return with_conn([&](Connection& c) -> Status {
    auto changed = run_counting(c, "DELETE FROM playlists WHERE id = ?1", playlist_id);
    if (!changed) return std::move(changed).take_error();
    if (*changed == 0) return err("playlist not found");
    return {};
  });
}

Result<std::vector<TrackRow>> LibraryDb::playlist_tracks(int64_t playlist_id) {
  const int64_t now = unix_now_secs();
  return with_conn([&](Connection& c) -> Result<std::vector<TrackRow>> {
    // Asked first so that an unknown id is an error and not an empty list, which is the answer for
    // an existing playlist without entries.
    auto exists = playlist_exists(c, playlist_id);
    if (!exists) return std::move(exists).take_error();
    if (!*exists) return err("playlist not found");
    auto rule_text = smart_rule_json(c, playlist_id);
    if (!rule_text) return std::move(rule_text).take_error();
    if (*rule_text) {
      auto rule = SmartRule::from_json(**rule_text);
      // An unreadable rule is reported here, where the caller asked for this one playlist;
      // playlists() passes over it to keep the rest of the list.
      if (!rule) return std::move(rule).take_error();
      return smart_tracks(c, *rule, now);
    }
    // Built on the first call and kept, as the text depends on nothing but constants. The LEFT
    // JOIN lets entries without an album through.
    static const std::string sql = track_select(
        "FROM playlist_tracks pt JOIN tracks t ON t.id = pt.track_id "
        "LEFT JOIN albums a ON a.id = t.album_id WHERE pt.playlist_id = ?1 "
        "ORDER BY pt.position, pt.track_id");
    auto stmt = c.prepare(sql);
    if (!stmt) return std::move(stmt).take_error();
    return collect_tracks(*stmt, playlist_id);
  });
}

Status LibraryDb::add_playlist_track(int64_t playlist_id, int64_t track_id) {
  const int64_t now = unix_now_secs();
  return with_conn([&](Connection& c) -> Status {
    // The transaction spans the checks and the insert, so the membership and the next position
    // still hold when the row is written. The order of the checks decides which error is given
    // when several apply: playlist, smart rule, track, then duplicate.
    auto tx = Transaction::begin(c);
    if (!tx) return std::move(tx).take_error();
    auto exists = playlist_exists(c, playlist_id);
    if (!exists) return std::move(exists).take_error();
    if (!*exists) return err("playlist not found");
    auto rule = smart_rule_json(c, playlist_id);
    if (!rule) return std::move(rule).take_error();
    if (*rule) return err(std::string(kSmartPlaylistRefusal));
    auto track = scalar<int64_t>(c, "SELECT EXISTS(SELECT 1 FROM tracks WHERE id = ?1)", track_id);
    if (!track) return std::move(track).take_error();
    if (*track == 0) return err("track not found");
    auto member = scalar<int64_t>(c,
                                  "SELECT EXISTS(SELECT 1 FROM playlist_tracks "
                                  "WHERE playlist_id = ?1 AND track_id = ?2)",
                                  playlist_id, track_id);
    if (!member) return std::move(member).take_error();
    if (*member != 0) return err("track is already in playlist");
    // Appends behind the highest position and does not fill gaps: after 0, 2, 5 comes 6. In an
    // empty playlist MAX is NULL, NULL + 1 is NULL too, and COALESCE makes it 0.
    auto position = scalar<int64_t>(
        c, "SELECT COALESCE(MAX(position) + 1, 0) FROM playlist_tracks WHERE playlist_id = ?1",
        playlist_id);
    if (!position) return std::move(position).take_error();
    auto inserted =
        run_counting(c,
                     "INSERT INTO playlist_tracks (playlist_id, track_id, position, added_at) "
                     "VALUES (?1, ?2, ?3, ?4)",
                     playlist_id, track_id, *position, now);
    if (!inserted) return std::move(inserted).take_error();
    if (auto s = touch(c, playlist_id, now); !s) return s;
    return tx->commit();
  });
}

Status LibraryDb::remove_playlist_track(int64_t playlist_id, int64_t track_id) {
  const int64_t now = unix_now_secs();
  return with_conn([&](Connection& c) -> Status {
    auto tx = Transaction::begin(c);
    if (!tx) return std::move(tx).take_error();
    // An unknown playlist also gives no rule and passes this check; it is told apart further down,
    // once no entry has been found.
    auto rule = smart_rule_json(c, playlist_id);
    if (!rule) return std::move(rule).take_error();
    if (*rule) return err(std::string(kSmartPlaylistRefusal));
    // What counts is whether a row comes back; the position itself is not used.
    auto stmt = prepared(c,
                         "SELECT position FROM playlist_tracks "
                         "WHERE playlist_id = ?1 AND track_id = ?2",
                         playlist_id, track_id);
    if (!stmt) return std::move(stmt).take_error();
    auto found = stmt->step();
    if (!found) return std::move(found).take_error();
    if (!*found) {
      // Both an unknown playlist and a track that is not in it end here, so the extra query is
      // spent only on choosing the message.
      auto exists = playlist_exists(c, playlist_id);
      if (!exists) return std::move(exists).take_error();
      return err(*exists ? "track is not in playlist" : "playlist not found");
    }
    auto deleted =
        run_counting(c, "DELETE FROM playlist_tracks WHERE playlist_id = ?1 AND track_id = ?2",
                     playlist_id, track_id);
    if (!deleted) return std::move(deleted).take_error();
    // Read after the delete, so the removed track is no longer among the ids. Removing the middle
    // of 0, 1, 2 leaves 0 and 2, which renumber() closes up to 0 and 1.
    auto ids = entry_ids(c, playlist_id);
    if (!ids) return std::move(ids).take_error();
    if (auto s = renumber(c, playlist_id, *ids); !s) return s;
    if (auto s = touch(c, playlist_id, now); !s) return s;
    return tx->commit();
  });
}

// Many songs at once, in one transaction: one commit instead of one per
// song. Songs already in the playlist or gone from the library are passed
// over; the others are appended in the order given.
Result<uint32_t> LibraryDb::add_playlist_tracks(int64_t playlist_id,
                                                std::span<const int64_t> track_ids) {
  auto added = append_playlist_tracks(playlist_id, track_ids);
  if (!added) return std::move(added).take_error();
  return static_cast<uint32_t>(std::count(added->begin(), added->end(), true));
}

// Appends a batch and tells for each given id, in the given order, whether it was added. Unlike
// add_playlist_track(), an unknown track or one already present is a false in the result and does
// not fail the call.
Result<std::vector<bool>> LibraryDb::append_playlist_tracks(int64_t playlist_id,
                                                            std::span<const int64_t> track_ids) {
  const int64_t now = unix_now_secs();
  return with_conn([&](Connection& c) -> Result<std::vector<bool>> {
    auto tx = Transaction::begin(c);
    if (!tx) return std::move(tx).take_error();
    if (auto s = ordinary_playlist(c, playlist_id); !s) return std::move(s).take_error();
    // Read once for the whole batch; run_per_track() counts on from here by the rows really
    // inserted.
    auto position = scalar<int64_t>(
        c, "SELECT COALESCE(MAX(position) + 1, 0) FROM playlist_tracks WHERE playlist_id = ?1",
        playlist_id);
    if (!position) return std::move(position).take_error();
    // The SELECT yields one row or none, so the conditions take the place of separate checks per
    // track. Each run sees the rows of those before it, which also catches repeats: for ids 7, 7,
    // 9 with 9 gone from the library and 7 not yet in the playlist, the result is true, false,
    // false.
    auto insert = c.prepare(
        "INSERT INTO playlist_tracks (playlist_id, track_id, position, added_at) "
        "SELECT ?1, ?2, ?3, ?4 WHERE EXISTS(SELECT 1 FROM tracks WHERE id = ?2) "
        "AND NOT EXISTS(SELECT 1 FROM playlist_tracks WHERE playlist_id = ?1 AND track_id = ?2)");
    if (!insert) return std::move(insert).take_error();
    std::vector<bool> added;
    added.reserve(track_ids.size());
    auto changed = run_per_track(*insert, playlist_id, track_ids, *position, now, &added);
    if (!changed) return std::move(changed).take_error();
    // A batch that added nothing leaves updated_at alone.
    if (*changed > 0) {
      if (auto s = touch(c, playlist_id, now); !s) return std::move(s).take_error();
    }
    if (auto s = tx->commit(); !s) return std::move(s).take_error();
    return added;
  });
}

// The counterpart of add_playlist_tracks: one transaction, one renumbering.
// Songs not in the playlist are passed over.
Result<uint32_t> LibraryDb::remove_playlist_tracks(int64_t playlist_id,
                                                   std::span<const int64_t> track_ids) {
  const int64_t now = unix_now_secs();
  return with_conn([&](Connection& c) -> Result<uint32_t> {
    auto tx = Transaction::begin(c);
    if (!tx) return std::move(tx).take_error();
    if (auto s = ordinary_playlist(c, playlist_id); !s) return std::move(s).take_error();
    auto del = c.prepare("DELETE FROM playlist_tracks WHERE playlist_id = ?1 AND track_id = ?2");
    if (!del) return std::move(del).take_error();
    // An id given twice finds its row already deleted the second time and is counted once.
    auto removed = run_per_track(*del, playlist_id, track_ids, std::nullopt, now);
    if (!removed) return std::move(removed).take_error();
    // Without a removal the positions and updated_at stay as they are. Otherwise a single
    // renumbering after the last delete closes all the gaps together.
    if (*removed > 0) {
      auto ids = entry_ids(c, playlist_id);
      if (!ids) return std::move(ids).take_error();
      if (auto s = renumber(c, playlist_id, *ids); !s) return std::move(s).take_error();
      if (auto s = touch(c, playlist_id, now); !s) return std::move(s).take_error();
    }
    if (auto s = tx->commit(); !s) return std::move(s).take_error();
    return *removed;
  });
}

Status LibraryDb::reorder_playlist_tracks(int64_t playlist_id,
                                          std::span<const int64_t> ordered_track_ids) {
  const int64_t now = unix_now_secs();
  return with_conn([&](Connection& c) -> Status {
    auto tx = Transaction::begin(c);
    if (!tx) return std::move(tx).take_error();
    auto exists = playlist_exists(c, playlist_id);
    if (!exists) return std::move(exists).take_error();
    if (!*exists) return err("playlist not found");
    auto rule = smart_rule_json(c, playlist_id);
    if (!rule) return std::move(rule).take_error();
    if (*rule) return err(std::string(kSmartPlaylistRefusal));
    auto current = entry_ids(c, playlist_id);
    if (!current) return std::move(current).take_error();
    // The comparison is made inside the transaction against the stored entries, so a list drawn up
    // before a song was added or removed is refused and not partly applied.
    const std::unordered_set<int64_t> have(current->begin(), current->end());
    std::unordered_set<int64_t> given;
    bool permutation = ordered_track_ids.size() == current->size();
    for (int64_t id : ordered_track_ids) {
      if (!permutation) break;
      // Equal size, no repeats and known ids together prove a permutation. Against 1, 2, 3 the
      // list 1, 1, 3 fails at the second 1 and 1, 2, 4 fails at the 4. Two empty lists pass.
      permutation = given.insert(id).second && have.count(id) > 0;
    }
    // renumber() relies on this: an entry missing from the list would be left at a negative
    // position.
    if (!permutation) return err("ordered track ids must be an exact playlist permutation");
    if (auto s = renumber(c, playlist_id, ordered_track_ids); !s) return s;
    if (auto s = touch(c, playlist_id, now); !s) return s;
    return tx->commit();
  });
}

// An empty `folder_id` is bound as NULL and takes the playlist out of its folder. Smart playlists
// can be moved too, and updated_at does not change, since the contents stay the same.
Status LibraryDb::playlist_move_to_folder(int64_t playlist_id, std::optional<int64_t> folder_id) {
  return with_conn([&](Connection& c) -> Status {
    if (folder_id) {
      // Checked in the same hold as the update, so another user of this connection cannot delete
      // the folder in between.
      auto exists = scalar<int64_t>(
          c, "SELECT EXISTS(SELECT 1 FROM playlist_folders WHERE id = ?1)", *folder_id);
      if (!exists) return std::move(exists).take_error();
      if (*exists == 0) return err("folder not found");
    }
    auto changed = run_counting(c, "UPDATE playlists SET folder_id = ?2 WHERE id = ?1", playlist_id,
                                folder_id);
    if (!changed) return std::move(changed).take_error();
    if (*changed == 0) return err("playlist not found");
    return {};
  });
}

// ---- folders ---------------------------------------------------------------

Result<std::vector<PlaylistFolderRow>> LibraryDb::folder_list() {
  return with_conn([&](Connection& c) -> Result<std::vector<PlaylistFolderRow>> {
    // NOCASE folds the ASCII letters alone, so names differing in the case of an accented letter
    // do not compare equal. The id keeps the order of equal names stable.
    auto stmt = c.prepare("SELECT id, name FROM playlist_folders ORDER BY name COLLATE NOCASE, id");
    if (!stmt) return std::move(stmt).take_error();
    std::vector<PlaylistFolderRow> rows;
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::move(more).take_error();
      if (!*more) return rows;
      auto id = stmt->column<int64_t>(0);
      if (!id) return std::move(id).take_error();
      auto name = stmt->column<std::string>(1);
      if (!name) return std::move(name).take_error();
      rows.push_back({*id, std::move(*name)});
    }
  });
}

// Two folders may be given the same name as far as this method is concerned: it checks the name's
// form but does not look for an existing one.
Result<PlaylistFolderRow> LibraryDb::folder_create(std::string_view name) {
  auto trimmed = validated_playlist_name(name);
  if (!trimmed) return std::move(trimmed).take_error();
  return with_conn([&](Connection& c) -> Result<PlaylistFolderRow> {
    auto done = run_counting(c, "INSERT INTO playlist_folders (name) VALUES (?1)", *trimmed);
    if (!done) return std::move(done).take_error();
    return PlaylistFolderRow{c.last_insert_rowid(), *trimmed};
  });
}

Result<PlaylistFolderRow> LibraryDb::folder_rename(int64_t folder_id, std::string_view name) {
  auto trimmed = validated_playlist_name(name);
  if (!trimmed) return std::move(trimmed).take_error();
  return with_conn([&](Connection& c) -> Result<PlaylistFolderRow> {
    auto changed =
        run_counting(c, "UPDATE playlist_folders SET name = ?2 WHERE id = ?1", folder_id, *trimmed);
    if (!changed) return std::move(changed).take_error();
    if (*changed == 0) return err("folder not found");
    return PlaylistFolderRow{folder_id, *trimmed};
  });
}

Status LibraryDb::folder_delete(int64_t folder_id) {
  return with_conn([&](Connection& c) -> Status {
    auto tx = Transaction::begin(c);
    if (!tx) return std::move(tx).take_error();
    // Deleting first lets the row count show whether the folder exists before any playlist is
    // touched.
    auto deleted = run_counting(c, "DELETE FROM playlist_folders WHERE id = ?1", folder_id);
    if (!deleted) return std::move(deleted).take_error();
    if (*deleted == 0) return err("folder not found");
    // The playlists survive and end up in no folder. Committing this together with the delete
    // keeps them from pointing at a folder that is gone. An empty folder changes no row here,
    // which is fine.
    auto detached =
        run_counting(c, "UPDATE playlists SET folder_id = NULL WHERE folder_id = ?1", folder_id);
    if (!detached) return std::move(detached).take_error();
    return tx->commit();
  });
}

// ---- smart playlists -------------------------------------------------------

Result<PlaylistRow> LibraryDb::create_smart_playlist(std::string_view name,
                                                     std::string_view rule_json) {
  // Name and rule are checked before the connection is taken, so bad input fails without holding
  // up other users of the database.
  auto trimmed = validated_playlist_name(name);
  if (!trimmed) return std::move(trimmed).take_error();
  auto checked = checked_rule(rule_json);
  if (!checked) return std::move(checked).take_error();
  const int64_t now = unix_now_secs();
  return with_conn([&](Connection& c) -> Result<PlaylistRow> {
    // The row and its first count stand or fall together, so a failed create
    // never leaves a playlist behind for a retry to duplicate.
    auto tx = Transaction::begin(c);
    if (!tx) return std::move(tx).take_error();
    auto done = run_counting(c,
                             "INSERT INTO playlists (name, created_at, updated_at, smart_rule)\n"
                             "VALUES (?1, ?2, ?2, ?3)",
                             *trimmed, now, checked->text);
    if (!done) return std::move(done).take_error();
    const int64_t id = c.last_insert_rowid();
    // Besides supplying the number for the returned row, this is the first time the rule is
    // compiled and run, so one that cannot be evaluated is refused here.
    auto n = smart_count(c, checked->rule, now);
    if (!n) return std::move(n).take_error();
    if (auto s = tx->commit(); !s) return std::move(s).take_error();
    return PlaylistRow{id, *trimmed, *n, now, now, std::nullopt, checked->text};
  });
}

// Replaces the rule of a playlist that is already smart; it does not turn an ordinary one into a
// smart one. The name, folder and creation time are read just to fill the returned row.
Result<PlaylistRow> LibraryDb::set_smart_rule(int64_t playlist_id, std::string_view rule_json) {
  auto checked = checked_rule(rule_json);
  if (!checked) return std::move(checked).take_error();
  const int64_t now = unix_now_secs();
  return with_conn([&](Connection& c) -> Result<PlaylistRow> {
    auto tx = Transaction::begin(c);
    if (!tx) return std::move(tx).take_error();
    auto stmt =
        prepared(c, "SELECT name, created_at, folder_id, smart_rule FROM playlists WHERE id = ?1",
                 playlist_id);
    if (!stmt) return std::move(stmt).take_error();
    auto found = stmt->step();
    if (!found) return std::move(found).take_error();
    if (!*found) return err("playlist not found");
    auto stored_name = stmt->column<std::string>(0);
    if (!stored_name) return std::move(stored_name).take_error();
    auto created = stmt->column<int64_t>(1);
    if (!created) return std::move(created).take_error();
    auto folder = stmt->column<std::optional<int64_t>>(2);
    if (!folder) return std::move(folder).take_error();
    // Looks at the column's type and not its text, so the old rule is not parsed and even one that
    // no longer reads can be replaced.
    if (stmt->column_type(3) == sqlite::ColumnType::Null) {
      return err("this playlist is not a smart playlist");
    }
    // The SELECT is still standing on its row; resetting it ends that read before the same row is
    // updated. The values needed later are already held in locals.
    if (auto s = stmt->reset(); !s) return std::move(s).take_error();
    auto done =
        run_counting(c, "UPDATE playlists SET smart_rule = ?2, updated_at = ?3 WHERE id = ?1",
                     playlist_id, checked->text, now);
    if (!done) return std::move(done).take_error();
    // Counted with the new rule before the commit, so a rule that cannot be evaluated leaves the
    // old one in force.
    auto n = smart_count(c, checked->rule, now);
    if (!n) return std::move(n).take_error();
    if (auto s = tx->commit(); !s) return std::move(s).take_error();
    return PlaylistRow{playlist_id,  std::move(*stored_name), *n, *created, now, *folder,
                       checked->text};
  });
}

// Writes what a smart playlist matches now into a new ordinary playlist in the same folder. The
// smart playlist itself is left unchanged, and later changes in the library no longer alter which
// tracks its rule contributed.
Result<PlaylistRow> LibraryDb::freeze_smart_playlist(int64_t playlist_id, std::string_view name) {
  auto trimmed = validated_playlist_name(name);
  if (!trimmed) return std::move(trimmed).take_error();
  const int64_t now = unix_now_secs();
  return with_conn([&](Connection& c) -> Result<PlaylistRow> {
    auto tx = Transaction::begin(c);
    if (!tx) return std::move(tx).take_error();
    auto stmt =
        prepared(c, "SELECT folder_id, smart_rule FROM playlists WHERE id = ?1", playlist_id);
    if (!stmt) return std::move(stmt).take_error();
    auto found = stmt->step();
    if (!found) return std::move(found).take_error();
    if (!*found) return err("playlist not found");
    auto folder = stmt->column<std::optional<int64_t>>(0);
    if (!folder) return std::move(folder).take_error();
    auto rule_text = stmt->column<std::optional<std::string>>(1);
    if (!rule_text) return std::move(rule_text).take_error();
    if (!*rule_text) return err("this playlist is not a smart playlist");
    if (auto s = stmt->reset(); !s) return std::move(s).take_error();
    auto rule = SmartRule::from_json(**rule_text);
    if (!rule) return std::move(rule).take_error();
    // Evaluated in the transaction that writes the copy, so the tracks found are still in the
    // library when they are inserted. The rule's limit and order have been applied by this point.
    auto tracks = smart_tracks(c, *rule, now);
    if (!tracks) return std::move(tracks).take_error();
    auto done = run_counting(c,
                             "INSERT INTO playlists (name, created_at, updated_at, folder_id) "
                             "VALUES (?1, ?2, ?2, ?3)",
                             *trimmed, now, *folder);
    if (!done) return std::move(done).take_error();
    const int64_t id = c.last_insert_rowid();
    auto insert = c.prepare(
        "INSERT INTO playlist_tracks (playlist_id, track_id, position, added_at)\n"
        "VALUES (?1, ?2, ?3, ?4)");
    if (!insert) return std::move(insert).take_error();
    // The index becomes the position, so the copy keeps the rule's order and starts with positions
    // 0..n-1 without gaps.
    for (size_t i = 0; i < tracks->size(); ++i) {
      if (auto s = sqlite::bind_all(*insert, id, (*tracks)[i].id, static_cast<int64_t>(i), now);
          !s) {
        return std::move(s).take_error();
      }
      auto one = insert->execute();
      if (!one) return std::move(one).take_error();
    }
    if (auto s = tx->commit(); !s) return std::move(s).take_error();
    // The empty last field marks the copy as ordinary, so the edits that refuse smart playlists
    // accept it.
    return PlaylistRow{id,      *trimmed,    static_cast<uint32_t>(tracks->size()), now, now,
                       *folder, std::nullopt};
  });
}

// Tells how many tracks a rule would give without storing anything. The rule is parsed before the
// lock, and its limit counts, so the number agrees with what create_smart_playlist() would return
// for the same library and moment.
Result<uint32_t> LibraryDb::smart_rule_preview_count(std::string_view rule_json) {
  auto rule = SmartRule::from_json(rule_json);
  if (!rule) return std::move(rule).take_error();
  const int64_t now = unix_now_secs();
  return with_conn([&](Connection& c) { return smart_count(c, *rule, now); });
}

}  // namespace kavro::library
