/*
 * Checks how LibraryDb reads and writes user settings kept as key and text rows in the
 * app_settings table. The fixture gives a test a fresh in-memory database, then works from two
 * sides: raw SQL plants or inspects rows, while the typed getters and setters do the other half of
 * the trip. That separation lets a wrong encoding show up even when a setter and its getter agree
 * with each other. The last test uses a file instead, because an in-memory database ends with its
 * connection.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/library/library_db.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/library/library_test_util.hpp"

namespace kavro::library {
namespace {

using testing::column_texts;
using testing::exec_or_fail;
using testing::open_db;
using Strings = std::vector<std::string>;

// A new database is opened for each test, so rows and triggers left by one cannot reach another.
class LibraryDbSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = open_db(":memory:");
    // A fatal failure in SetUp keeps the test body from running, so the tests may dereference db_
    // unchecked.
    ASSERT_TRUE(db_);
  }

  // Stores a raw value as another writer (or an older version) could have.
  void store(const std::string& key, const std::string& value_sql) {
    // value_sql is pasted in as an SQL expression, so the caller picks the storage type: '1' in
    // quotes is text, x'31' is a blob. The key gets its quotes here. OR REPLACE lets a loop store
    // the same key again.
    db_->with_conn([&](sqlite::Connection& c) {
      exec_or_fail(c, "INSERT OR REPLACE INTO app_settings (key, value) VALUES ('" + key + "', " +
                          value_sql + ")");
    });
  }
  Strings stored(const std::string& key) {
    // The result tells a missing row from an empty one: no row gives an empty vector, an empty
    // value gives a vector holding one empty string.
    return column_texts(*db_, "SELECT value FROM app_settings WHERE key = '" + key + "'");
  }

  std::shared_ptr<LibraryDb> db_;
};

TEST_F(LibraryDbSettings, FreshDatabaseReadsAsAbsentAndOff) {
  auto eq = db_->get_eq_prefs();
  ASSERT_TRUE(eq.ok()) << eq.error();
  EXPECT_FALSE(eq->enabled);
  EXPECT_FALSE(eq->profile_id);
  EXPECT_FALSE(eq->profile_params);
  EXPECT_EQ(*db_->get_upload_pref(), false);
  EXPECT_EQ(*db_->get_online_lookups_pref(), false);
  // The loop compiles only while these getters share one signature, since the list needs a single
  // member pointer type.
  for (auto get : {&LibraryDb::get_multich_out, &LibraryDb::get_crossfeed_mode,
                   &LibraryDb::get_lfe_downmix_gain, &LibraryDb::get_spatial_head_tracking,
                   &LibraryDb::get_acoustid_key}) {
    auto v = ((*db_).*get)();
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_FALSE(v->has_value());
  }
  // Runs after the getters on purpose: reading a setting must not insert a default row.
  EXPECT_EQ(column_texts(*db_, "SELECT count(*) FROM app_settings"), Strings{"0"});
}

TEST_F(LibraryDbSettings, FlagsAreOnOnlyForExactlyOne) {
  const std::pair<const char*, bool> cases[] = {
      {"'1'", true}, {"'0'", false},  {"'true'", false}, {"'1 '", false}, {"' 1'", false},
      {"''", false}, {"'on'", false}, {"'01'", false},   {"1", true},  // an integer lands as text
                                                                       // '1'
  };
  for (const auto& [raw, on] : cases) {
    // The same raw value goes under three keys, because all three flags must follow one parsing
    // rule.
    store("online_lookups", raw);
    store("acoustid_fingerprint_upload", raw);
    store("eq_enabled", raw);
    EXPECT_EQ(*db_->get_online_lookups_pref(), on) << raw;
    EXPECT_EQ(*db_->get_upload_pref(), on) << raw;
    EXPECT_EQ(db_->get_eq_prefs()->enabled, on) << raw;
  }
}

TEST_F(LibraryDbSettings, SettersStoreTheirEncodings) {
  struct Case {
    const char* what;
    // Takes the database as an argument, so the table can be built without capturing the fixture.
    std::function<Status(LibraryDb&)> set;
    const char* key;
    const char* value;
  };
  const Case cases[] = {
      {"eq on", [](LibraryDb& d) { return d.set_eq_enabled(true); }, "eq_enabled", "1"},
      {"eq off", [](LibraryDb& d) { return d.set_eq_enabled(false); }, "eq_enabled", "0"},
      {"upload on", [](LibraryDb& d) { return d.set_upload_pref(true); },
       "acoustid_fingerprint_upload", "1"},
      {"upload off", [](LibraryDb& d) { return d.set_upload_pref(false); },
       "acoustid_fingerprint_upload", "0"},
      {"lookups on", [](LibraryDb& d) { return d.set_online_lookups_pref(true); }, "online_lookups",
       "1"},
      {"lookups off", [](LibraryDb& d) { return d.set_online_lookups_pref(false); },
       "online_lookups", "0"},
      {"multich", [](LibraryDb& d) { return d.set_multich_out("binaural"); }, "multich_out",
       "binaural"},
      {"crossfeed", [](LibraryDb& d) { return d.set_crossfeed_mode("mild"); }, "crossfeed_mode",
       "mild"},
      {"lfe", [](LibraryDb& d) { return d.set_lfe_downmix_gain("-10"); }, "lfe_downmix_gain",
       "-10"},
      {"head tracking", [](LibraryDb& d) { return d.set_spatial_head_tracking("off"); },
       "spatial_head_tracking", "off"},
      {"key kept byte for byte", [](LibraryDb& d) { return d.set_acoustid_key("  k3y\t"); },
       "acoustid_client_key", "  k3y\t"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.set(*db_).ok()) << c.what;
    // Comparing the whole list also proves there is one row per key: "eq off" follows "eq on" on
    // the same key and must replace "1" with "0", not add to it.
    EXPECT_EQ(stored(c.key), Strings{c.value}) << c.what;
  }
  // The getter must hand back the blanks and the tab too; trimming on read would pass the stored
  // check above and fail here.
  EXPECT_EQ(*db_->get_acoustid_key(), std::optional<std::string>("  k3y\t"));
  EXPECT_EQ(*db_->get_spatial_head_tracking(), std::optional<std::string>("off"));
}

TEST_F(LibraryDbSettings, EmptyTextReadsAsAbsent) {
  ASSERT_TRUE(db_->set_multich_out("").ok());
  // The row exists with an empty value, so it is the getter that turns it into absent. The
  // AcoustID key below behaves differently and loses its row.
  EXPECT_EQ(stored("multich_out"), Strings{""});
  EXPECT_EQ(*db_->get_multich_out(), std::nullopt);

  ASSERT_TRUE(db_->set_crossfeed_mode("").ok());
  EXPECT_EQ(*db_->get_crossfeed_mode(), std::nullopt);
}

TEST_F(LibraryDbSettings, EmptyAcoustidKeyDeletesTheRow) {
  ASSERT_TRUE(db_->set_acoustid_key("").ok());  // nothing to delete is fine
  ASSERT_TRUE(db_->set_acoustid_key("abc").ok());
  ASSERT_TRUE(db_->set_acoustid_key("").ok());
  // An empty list means no row at all, which a row holding an empty string would not satisfy.
  EXPECT_EQ(stored("acoustid_client_key"), Strings{});
  EXPECT_EQ(*db_->get_acoustid_key(), std::nullopt);
}

TEST_F(LibraryDbSettings, WritingAKeyTwiceKeepsOneRowWithTheSecondValue) {
  ASSERT_TRUE(db_->set_lfe_downmix_gain("-3").ok());
  ASSERT_TRUE(db_->set_lfe_downmix_gain("0").ok());
  EXPECT_EQ(stored("lfe_downmix_gain"), Strings{"0"});
  // "0" is a real gain value here, so it must come back as text and not be taken for absent.
  EXPECT_EQ(*db_->get_lfe_downmix_gain(), std::optional<std::string>("0"));
}

TEST_F(LibraryDbSettings, EqProfileCountsOnlyWhenBothPartsAreStored) {
  // One combination of the three EQ rows and what get_eq_prefs must make of it.
  struct Case {
    const char* what;
    const char* enabled;  // SQL literal or nullptr for no row
    const char* id;
    const char* params;
    bool expect_enabled;
    bool expect_profile;
  };
  const Case cases[] = {
      {"both", "'1'", "'hd600'", "'{\"preamp_db\":-3}'", true, true},
      {"id only", "'1'", "'hd600'", nullptr, true, false},
      {"params only", "'0'", nullptr, "'{}'", false, false},
      {"empty params", "'1'", "'hd600'", "''", true, false},
      {"empty id", nullptr, "''", "'{}'", false, false},
  };
  for (const auto& c : cases) {
    // A nullptr in a case means nothing is stored, so a row left from the case before would be
    // read in its place.
    db_->with_conn(
        [](sqlite::Connection& conn) { exec_or_fail(conn, "DELETE FROM app_settings"); });
    if (c.enabled) store("eq_enabled", c.enabled);
    if (c.id) store("eq_profile_id", c.id);
    if (c.params) store("eq_profile_params", c.params);
    auto eq = db_->get_eq_prefs();
    ASSERT_TRUE(eq.ok()) << c.what << ": " << eq.error();
    EXPECT_EQ(eq->enabled, c.expect_enabled) << c.what;
    // Half a profile hides both halves: "id only" stores 'hd600' and still expects neither field,
    // while enabled stays true because it is read on its own.
    EXPECT_EQ(eq->profile_id.has_value(), c.expect_profile) << c.what;
    EXPECT_EQ(eq->profile_params.has_value(), c.expect_profile) << c.what;
    if (c.expect_profile) {
      EXPECT_EQ(*eq->profile_id, "hd600");
      EXPECT_EQ(*eq->profile_params, "{\"preamp_db\":-3}");
    }
  }
}

TEST_F(LibraryDbSettings, EqProfileIsWrittenAllOrNothing) {
  ASSERT_TRUE(db_->set_eq_profile("old-id", "{\"old\":1}").ok());
  ASSERT_TRUE(db_->set_eq_profile("new-id", "{\"new\":1}").ok());
  EXPECT_EQ(stored("eq_profile_id"), Strings{"new-id"});
  EXPECT_EQ(stored("eq_profile_params"), Strings{"{\"new\":1}"});

  // Make the second of the two writes fail.
  db_->with_conn([](sqlite::Connection& c) {
    // The trigger fires on updates only, so both rows must exist by now; a first insert of the key
    // would pass it by.
    exec_or_fail(c, R"sql(
      CREATE TRIGGER refuse_params BEFORE UPDATE ON app_settings
      WHEN NEW.key = 'eq_profile_params' BEGIN SELECT RAISE(ABORT, 'params refused'); END
    )sql");
  });
  auto s = db_->set_eq_profile("third-id", "{\"third\":1}");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "params refused");
  // The id is written before the refused params, so seeing "new-id" and not "third-id" proves the
  // first write was rolled back.
  EXPECT_EQ(stored("eq_profile_id"), Strings{"new-id"});
  EXPECT_EQ(stored("eq_profile_params"), Strings{"{\"new\":1}"});
  // A transaction left open would swallow whatever is written next on this connection.
  db_->with_conn([](sqlite::Connection& c) { EXPECT_FALSE(c.in_transaction()); });
}

TEST_F(LibraryDbSettings, ValuesThatAreNotTextAreErrorsNotDefaults) {
  // The blob holds the byte of the character 1, yet it must fail: the storage type decides, not
  // the bytes.
  store("online_lookups", "x'31'");
  auto flag = db_->get_online_lookups_pref();
  ASSERT_FALSE(flag.ok());
  EXPECT_EQ(flag.error(), "Invalid column type Blob at index: 0, name: value");

  // The cast keeps the type as text, so this gets past the type check and fails on the encoding,
  // as the byte FF never occurs in UTF-8.
  store("multich_out", "CAST(x'FF' AS TEXT)");
  auto text = db_->get_multich_out();
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "Invalid UTF-8 text at index: 0, name: value");

  // get_eq_prefs stops at the first failing key and returns nothing else.
  store("eq_enabled", "'1'");
  store("eq_profile_id", "x'00'");
  auto eq = db_->get_eq_prefs();
  ASSERT_FALSE(eq.ok());
  EXPECT_EQ(eq.error(), "Invalid column type Blob at index: 0, name: value");
}

TEST(LibraryDbSettingsFile, SettingsOutliveTheHandle) {
  // Declared before the database handles, so it is destroyed after them.
  kavro::test::TempDir dir;
  const std::string path = dir.file("lib.db");
  {
    // The inner scope drops this handle before the file is opened again, so the values read below
    // come from the file.
    auto db = open_db(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->set_eq_enabled(true).ok());
    ASSERT_TRUE(db->set_eq_profile("hd650", "{\"preamp_db\":-6.5,\"filters\":[]}").ok());
    ASSERT_TRUE(db->set_spatial_head_tracking("on").ok());
  }
  auto db = open_db(path);
  ASSERT_TRUE(db);
  auto eq = db->get_eq_prefs();
  ASSERT_TRUE(eq.ok());
  EXPECT_TRUE(eq->enabled);
  EXPECT_EQ(eq->profile_id, std::optional<std::string>("hd650"));
  EXPECT_EQ(eq->profile_params, std::optional<std::string>("{\"preamp_db\":-6.5,\"filters\":[]}"));
  EXPECT_EQ(*db->get_spatial_head_tracking(), std::optional<std::string>("on"));
}

}  // namespace
}  // namespace kavro::library
