// The settings store: text values under text keys in app_settings. The keys
// are constants of this file; values are always bound, never pasted.
#include <fmt/format.h>

#include "src/library/head_tracker_setting.hpp"
#include "src/library/library_db.hpp"

namespace kavro::library {
using sqlite::Connection;

namespace {

// The helpers ending in _fixed paste their key between single quotes in the SQL, so a key text
// must not contain a quote. The text is also the row's identity in app_settings: change it and a
// value saved under the old key is no longer found.
constexpr std::string_view kEqEnabled = "eq_enabled";
constexpr std::string_view kEqProfileId = "eq_profile_id";
constexpr std::string_view kEqProfileParams = "eq_profile_params";
constexpr std::string_view kMultichOut = "multich_out";
constexpr std::string_view kCrossfeedMode = "crossfeed_mode";
constexpr std::string_view kLfeDownmixGain = "lfe_downmix_gain";
constexpr std::string_view kSpatialHeadTracking = "spatial_head_tracking";
constexpr std::string_view kHeadTrackerPort = "head_tracker_udp_port";
constexpr std::string_view kUploadPref = "acoustid_fingerprint_upload";
// set_acoustid_key spells this text out again in its DELETE, so the two must change together.
constexpr std::string_view kAcoustidKey = "acoustid_client_key";
constexpr std::string_view kOnlineLookups = "online_lookups";

// ON CONFLICT(key) needs a primary key or unique index on app_settings.key; without one SQLite
// refuses to prepare the statement. "excluded" is the row that could not be inserted, so a second
// write to a key replaces its value.
constexpr std::string_view kUpsertKeyValue =
    "INSERT INTO app_settings (key, value) VALUES (?1, ?2)\n"
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// Reads one row of a "SELECT value ..." statement. No row is no value; a
// value that is not UTF-8 text is an error, never quietly "absent".
Result<std::optional<std::string>> read_value(sqlite::Statement& stmt) {
  // Two tests on one result: `row` itself is false when the step failed, `*row` is false when the
  // step worked but found nothing.
  auto row = stmt.step();
  if (!row) return std::move(row).take_error();
  if (!*row) return std::optional<std::string>{};
  auto value = stmt.column<std::string>(0);
  if (!value) return std::move(value).take_error();
  return std::optional<std::string>{std::move(value).value()};
}

// The key is written into the statement.
Result<std::optional<std::string>> read_fixed(Connection& conn, std::string_view key) {
  auto stmt = conn.prepare(fmt::format("SELECT value FROM app_settings WHERE key = '{}'", key));
  if (!stmt) return std::move(stmt).take_error();
  return read_value(*stmt);
}

// The key is bound as ?1.
Result<std::optional<std::string>> read_bound(Connection& conn, std::string_view key) {
  auto stmt = conn.prepare("SELECT value FROM app_settings WHERE key = ?1");
  if (!stmt) return std::move(stmt).take_error();
  if (auto s = stmt->bind(1, key); !s) return std::move(s).take_error();
  return read_value(*stmt);
}

// Pastes the key but binds the value as ?1, so the value may hold quotes or any other SQL text.
// The key must be one of the constants above, not a caller's string.
Status upsert_fixed(Connection& conn, std::string_view key, std::string_view value) {
  auto stmt =
      conn.prepare(fmt::format("INSERT INTO app_settings (key, value) VALUES ('{}', ?1)\n"
                               "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                               key));
  if (!stmt) return std::move(stmt).take_error();
  if (auto s = stmt->bind(1, value); !s) return s;
  if (auto r = stmt->execute(); !r) return std::move(r).take_error();
  return {};
}

// Opens no transaction of its own, which lets set_eq_profile put two calls inside one.
Status upsert_bound(Connection& conn, std::string_view key, std::string_view value) {
  auto stmt = conn.prepare(kUpsertKeyValue);
  if (!stmt) return std::move(stmt).take_error();
  if (auto s = stmt->bind(1, key); !s) return s;
  if (auto s = stmt->bind(2, value); !s) return s;
  if (auto r = stmt->execute(); !r) return std::move(r).take_error();
  return {};
}

// Only zero-length text becomes no value; a single space is kept as it is.
std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

// No row, "", "0" and "true" all read as off.
bool is_on(const std::optional<std::string>& v) { return v && *v == "1"; }

// Optional-text settings: a stored empty text reads as no value.
Result<std::optional<std::string>> read_text_setting(Connection& conn, std::string_view key) {
  // The failed result has this function's own return type and can go back whole; read_flag_setting
  // returns another type and has to take the error out.
  auto v = read_fixed(conn, key);
  if (!v) return v;
  return non_empty(std::move(v).value());
}

// On/off settings are on only for exactly "1"; a failed read stays an error.
Result<bool> read_flag_setting(Connection& conn, std::string_view key) {
  auto v = read_fixed(conn, key);
  if (!v) return std::move(v).take_error();
  return is_on(*v);
}

// Writes the two forms is_on tells apart. The views point at string literals, so they stay valid
// after the return.
std::string_view on_off(bool on) { return on ? "1" : "0"; }

}  // namespace

// Reads the three rows inside one with_conn call. The switch and the profile are independent: "1"
// with an id but empty params gives enabled = true and no profile.
Result<StoredEqPrefs> LibraryDb::get_eq_prefs() {
  return with_conn([](Connection& c) -> Result<StoredEqPrefs> {
    auto enabled = read_bound(c, kEqEnabled);
    if (!enabled) return std::move(enabled).take_error();
    auto id = read_bound(c, kEqProfileId);
    if (!id) return std::move(id).take_error();
    auto params = read_bound(c, kEqProfileParams);
    if (!params) return std::move(params).take_error();

    StoredEqPrefs out;
    out.enabled = is_on(*enabled);
    auto id_text = non_empty(std::move(id).value());
    auto params_text = non_empty(std::move(params).value());
    // Half a profile is no profile: the engine needs both to apply one.
    if (id_text && params_text) {
      out.profile_id = std::move(id_text);
      out.profile_params = std::move(params_text);
    }
    return out;
  });
}

// Touches only the switch; a stored profile survives being turned off and on again.
Status LibraryDb::set_eq_enabled(bool enabled) {
  return with_conn([&](Connection& c) { return upsert_fixed(c, kEqEnabled, on_off(enabled)); });
}

// The id and params belong together, so both writes share a transaction and commit is reached only
// when both have succeeded. An empty text for either one makes get_eq_prefs report no profile.
Status LibraryDb::set_eq_profile(std::string_view profile_id, std::string_view params_json) {
  return with_conn([&](Connection& c) -> Status {
    auto tx = sqlite::Transaction::begin(c);
    if (!tx) return std::move(tx).take_error();
    if (auto s = upsert_bound(c, kEqProfileId, profile_id); !s) return s;
    if (auto s = upsert_bound(c, kEqProfileParams, params_json); !s) return s;
    return tx->commit();
  });
}

Result<std::optional<std::string>> LibraryDb::get_multich_out() {
  return with_conn([](Connection& c) { return read_text_setting(c, kMultichOut); });
}

// An empty mode is stored as an empty row, not deleted, and get_multich_out then reads it as no
// value.
Status LibraryDb::set_multich_out(std::string_view mode) {
  return with_conn([&](Connection& c) { return upsert_fixed(c, kMultichOut, mode); });
}

Result<std::optional<std::string>> LibraryDb::get_crossfeed_mode() {
  return with_conn([](Connection& c) { return read_text_setting(c, kCrossfeedMode); });
}

Status LibraryDb::set_crossfeed_mode(std::string_view mode) {
  return with_conn([&](Connection& c) { return upsert_fixed(c, kCrossfeedMode, mode); });
}

// The gain stays text in both directions; nothing here parses it or checks its range.
Result<std::optional<std::string>> LibraryDb::get_lfe_downmix_gain() {
  return with_conn([](Connection& c) { return read_text_setting(c, kLfeDownmixGain); });
}

Status LibraryDb::set_lfe_downmix_gain(std::string_view gain) {
  return with_conn([&](Connection& c) { return upsert_fixed(c, kLfeDownmixGain, gain); });
}

// Read as text, not as a flag: a stored "0" comes back as "0", not as off or absent.
Result<std::optional<std::string>> LibraryDb::get_spatial_head_tracking() {
  return with_conn([](Connection& c) { return read_text_setting(c, kSpatialHeadTracking); });
}

Status LibraryDb::set_spatial_head_tracking(std::string_view value) {
  return with_conn([&](Connection& c) { return upsert_fixed(c, kSpatialHeadTracking, value); });
}

Result<std::optional<std::string>> get_head_tracker_port(LibraryDb& db) {
  return db.with_conn([](Connection& c) { return read_text_setting(c, kHeadTrackerPort); });
}

// No port is stored as empty text, which get_head_tracker_port reads back as no value. Port 0 is
// stored as "0" and stays a value.
Status set_head_tracker_port(LibraryDb& db, std::optional<uint16_t> port) {
  // Built outside the lambda because upsert_fixed takes only a view; the string has to outlive the
  // call.
  const std::string value = port ? std::to_string(*port) : std::string();
  return db.with_conn([&](Connection& c) { return upsert_fixed(c, kHeadTrackerPort, value); });
}

// Off until "1" has been stored, since a missing row reads as false.
Result<bool> LibraryDb::get_upload_pref() {
  return with_conn([](Connection& c) { return read_flag_setting(c, kUploadPref); });
}

Status LibraryDb::set_upload_pref(bool on) {
  return with_conn([&](Connection& c) { return upsert_fixed(c, kUploadPref, on_off(on)); });
}

Result<bool> LibraryDb::get_online_lookups_pref() {
  return with_conn([](Connection& c) { return read_flag_setting(c, kOnlineLookups); });
}

// Turning it off stores "0" and keeps the row; get_online_lookups_pref gives false for that and
// for no row alike.
Status LibraryDb::set_online_lookups_pref(bool on) {
  return with_conn([&](Connection& c) { return upsert_fixed(c, kOnlineLookups, on_off(on)); });
}

Result<std::optional<std::string>> LibraryDb::get_acoustid_key() {
  return with_conn([](Connection& c) { return read_text_setting(c, kAcoustidKey); });
}

// An empty key removes the row and any other text replaces it. Clearing a key that was never set
// succeeds too, as a DELETE that matches no row is no error in SQLite.
Status LibraryDb::set_acoustid_key(std::string_view key) {
  return with_conn([&](Connection& c) -> Status {
    // Clearing the key is how the user goes back to the environment's key.
    if (key.empty()) {
      return c.exec("DELETE FROM app_settings WHERE key = 'acoustid_client_key'");
    }
    return upsert_fixed(c, kAcoustidKey, key);
  });
}

}  // namespace kavro::library
