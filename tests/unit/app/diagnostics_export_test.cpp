// "diagnostics_export": the report's form and content, and that a failed
// export leaves nothing behind and spoils nothing.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/app/desktop/diagnostics_report.hpp"
#include "src/app/diag.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/app/playback_harness.hpp"

namespace kavro::app {
namespace {

using engine::test::device;
using testing::PlaybackLayer;

// Returns the keys in iteration order. The lists compared below are not alphabetical (version
// before bundle_id), so they match only while json keeps insertion order.
std::vector<std::string> keys_of(const json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST(DiagnosticsExport, ReportKeysFormAndContent) {
  PlaybackLayer p({device("dac")}, {commands::report_commands()});
  test::TempDir dir;
  const std::string path = dir.file("report.json");
  // Recorded before the export so that the line is in the ring when the report is built; it
  // carries one secret after "=" and one after ": ".
  diag::record("[device] a line before the export access_token=abc123 key: s3cret");

  // No upload setting stored; LFE preference off.
  p.state<LfePrefs>()->set_index(0);
  ASSERT_TRUE(p.ok("diagnostics_export", {{"path", path}}).is_null());
  const std::string text = test::read_file(path);
  ASSERT_FALSE(text.empty());
  // The file ends at the closing brace, with no newline after it. The next check fixes an indent
  // of two spaces and "app" as the first key.
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.substr(0, 12), "{\n  \"app\": {");
  const json report = json::parse(text);
  EXPECT_EQ(keys_of(report), (std::vector<std::string>{"app", "generated_at", "playback_status",
                                                       "output_devices", "prefs", "recent_log"}));
  EXPECT_EQ(keys_of(report["app"]), (std::vector<std::string>{"version", "bundle_id"}));
  EXPECT_EQ(report["app"]["bundle_id"], "com.brelham.kavro.player.tolvane");
  EXPECT_TRUE(report["generated_at"].is_number_integer());
  EXPECT_TRUE(report["playback_status"].contains("renderPath"));
  ASSERT_TRUE(report["output_devices"].is_array());
  EXPECT_EQ(keys_of(report["prefs"]),
            (std::vector<std::string>{"auto_sr", "exclusive", "render_mode", "lfe_downmix_db",
                                      "upload_pref", "online_lookups"}));
  // Index 0 is the "off" choice and is written as null, so the key stays present.
  EXPECT_TRUE(report["prefs"]["lfe_downmix_db"].is_null());
  EXPECT_EQ(report["prefs"]["upload_pref"], false);
  EXPECT_EQ(report["prefs"]["render_mode"], "downmix");
  // The ring's lines are there, their secrets are not.
  bool found = false;
  for (const auto& line : report["recent_log"]) {
    const std::string l = line.get<std::string>();
    // Checked on each line, not just the one recorded above, so a secret copied into another log
    // line would fail too.
    EXPECT_EQ(l.find("abc123"), std::string::npos) << l;
    EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
    // find is used because the stored line starts with a timestamp that the test cannot know. The
    // names and separators survive and only the values are replaced.
    if (l.find("a line before the export access_token=[redacted] key: [redacted]") !=
        std::string::npos)
      found = true;
  }
  EXPECT_TRUE(found);

  // -10 dB is written as -10.0; the stored upload flag is read.
  p.state<LfePrefs>()->set_index(4);
  // Changes the stored flag between two exports to the same path, so the second report must read
  // it afresh and replace the first.
  ASSERT_TRUE(p.db().set_upload_pref(true).ok());
  p.ok("diagnostics_export", {{"path", path}});
  const std::string again = test::read_file(path);
  // Compared as text because parsed JSON treats -10 and -10.0 as equal; only the raw file shows
  // that the fraction was written.
  EXPECT_NE(again.find("\"lfe_downmix_db\": -10.0,"), std::string::npos);
  EXPECT_EQ(json::parse(again)["prefs"]["upload_pref"], true);
}

TEST(DiagnosticsExport, FailedWriteLeavesNothingAndSpoilsNothing) {
  PlaybackLayer p({device("dac")}, {commands::report_commands()});
  test::TempDir dir;
  const std::string missing = dir.file("no-such-folder/report.json");
  auto r = p.call("diagnostics_export", {{"path", missing}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "failed to write diagnostics to " + missing + ": No such file or directory");
  // The export must not create missing parent folders.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "no-such-folder"));

  // A folder in the way: refused, the folder stays.
  std::filesystem::create_directory(dir.path() / "taken.json");
  r = p.call("diagnostics_export", {{"path", dir.file("taken.json")}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "failed to write diagnostics to " + dir.file("taken.json") + ": Is a directory");

  // A pipe or a device in the way is refused and left as it was; a link is
  // written through to its file and stays a link.
  const std::string fifo = dir.file("fifo.json");
  // Nothing reads this FIFO, so a plain blocking open for writing would wait forever; the export
  // has to refuse it for the call to return.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  r = p.call("diagnostics_export", {{"path", fifo}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "failed to write diagnostics to " + fifo + ": not a regular file");
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  const std::string device = dir.file("null");
  // Creating a device node usually needs privileges, so this part is skipped where mknod fails.
  if (::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0) {
    r = p.call("diagnostics_export", {{"path", device}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "failed to write diagnostics to " + device + ": not a regular file");
    EXPECT_TRUE(std::filesystem::is_character_file(device));
  }
  test::write_file(dir.path() / "kept.json", "old");
  const std::string link = dir.file("link.json");
  // The target is relative and resolves against the link's own folder, so it names the kept.json
  // written just above.
  ASSERT_EQ(::symlink("kept.json", link.c_str()), 0);
  p.ok("diagnostics_export", {{"path", link}});
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  // Finding "recent_log" in the target shows that "old" was replaced through the link, and that
  // the link itself was not swapped for a new file.
  EXPECT_TRUE(json::parse(test::read_file(dir.path() / "kept.json")).contains("recent_log"));

  // A read-only folder: the old report stays whole, no temporary file stays.
  if (::geteuid() != 0) {
    // Root is left out because permission bits do not stop it from writing, so the refusal
    // expected here would not occur.
    const auto ro = dir.path() / "ro";
    std::filesystem::create_directory(ro);
    test::write_file(ro / "report.json", "old");
    ::chmod(ro.c_str(), 0555);
    // Only the folder's mode forbids writing; the report file's mode is untouched. The export is
    // therefore expected to fail even where opening the old file in place could have worked.
    r = p.call("diagnostics_export", {{"path", (ro / "report.json").string()}});
    ::chmod(ro.c_str(), 0755);
    // The folder's mode is restored before this assertion, since a failure returns at once and
    // would leave a folder whose entries cannot be removed.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(test::read_file(ro / "report.json"), "old");
    // One entry, the old report itself, means that no partial or temporary file was left beside
    // it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(ro), {}), 1);
  }
}

TEST(DiagnosticsExport, RedactsSecretsInLogLines) {
  // A value ends at a space, "&", ";" or ",", and the text after it is kept: "token=abc&x=1" keeps
  // "&x=1". "Bearer" stays and only the token after it goes. The last two cases guard against
  // overreach: "keyboard" contains "key" and "owner=1234" has the name=value form, yet both lines
  // must pass unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"open http://127.0.0.1:8123/#t=deadbeef01 now",
       "open http://127.0.0.1:8123/#t=[redacted] now"},
      {"GET /ipc?token=abc&x=1", "GET /ipc?token=[redacted]&x=1"},
      {"client=K3y; api_key=zz", "client=[redacted]; api_key=[redacted]"},
      {"Authorization: Bearer eyJ.x.y", "Authorization: Bearer [redacted]"},
      {"password: hunter2, next", "password: [redacted], next"},
      {"[device] rate 44100: matched", "[device] rate 44100: matched"},
      {"[hog] owner=1234 keyboard", "[hog] owner=1234 keyboard"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(diagnostics::redact_secrets(in), out) << in;
}

}  // namespace
}  // namespace kavro::app
