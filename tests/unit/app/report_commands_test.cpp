/*
 * Pins down how the system's version text is derived and how it reaches the bug report reply. The
 * first two tests feed os-release text, then files, to the parser and the reader; the last sends
 * bug_report_metadata through a CommandLayer and compares the reply with the same reader and with
 * uname. A field with no usable source comes back as "unknown".
 */
#include <sys/utsname.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/app/bridge_routing.hpp"
#include "src/app/commands/commands.hpp"
#include "src/app/system_facts.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/app/shell_harness.hpp"

namespace kavro::app {
namespace {

using testing::CommandLayer;

// PRETTY_NAME wins when usable; otherwise NAME is joined to VERSION_ID, or to VERSION if there is
// no id, and NAME may stand alone. An unusable line costs only itself: after the unterminated
// PRETTY_NAME, the next two lines still give "Ubuntu 24.04".
TEST(SystemFacts, OsVersionFromOsRelease) {
  struct Case {
    const char* what;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"pretty name in double quotes",
       "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"single quotes, comments and blank lines", "# a comment\n\nPRETTY_NAME='Fedora Linux 40'\n",
       "Fedora Linux 40"},
      {"shell escapes inside double quotes", R"(PRETTY_NAME="Say \"hi\" \$5 \\ ok")", "Say \"hi\" $5 \\ ok"},
      {"unquoted value, CRLF line ends", "PRETTY_NAME=Alpine\r\n", "Alpine"},
      {"no pretty name: name and version id", "NAME=Arch\nVERSION_ID=rolling\n", "Arch rolling"},
      {"no version id: name and version", "NAME=Gentoo\nVERSION=\"2.15\"\n", "Gentoo 2.15"},
      {"name alone", "NAME=\"Void\"\n", "Void"},
      {"blank pretty name falls back", "PRETTY_NAME=\"   \"\nNAME=Mint\nVERSION_ID=22\n", "Mint 22"},
      {"pretty name not UTF-8 falls back", "PRETTY_NAME=\"bad \xff\xfe\"\nNAME=Suse\n", "Suse"},
      {"unterminated quote is skipped", "PRETTY_NAME=\"cut\nNAME=Ubuntu\nVERSION_ID=24.04\n",
       "Ubuntu 24.04"},
      {"nothing usable", "ID=debian\nHOME_URL=x\n", "unknown"},
      {"empty file", "", "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os_version_from_os_release(c.text), c.expected) << c.what;
  }
}

TEST(SystemFacts, OsVersionReadsTheFirstFileThatExists) {
  test::TempDir dir;
  const std::string first = dir.file("etc-os-release");
  const std::string second = dir.file("lib-os-release");
  // Only the later path exists so far, so the reader has to pass over a missing file; once both
  // exist, list order decides.
  test::write_file(second, "PRETTY_NAME=\"From Lib\"\n");
  EXPECT_EQ(read_os_version({first, second}), "From Lib");
  test::write_file(first, "PRETTY_NAME=\"From Etc\"\n");
  EXPECT_EQ(read_os_version({first, second}), "From Etc");
  EXPECT_EQ(read_os_version({dir.file("none"), dir.file("neither")}), "unknown");
  // A directory cannot be read as the file.
  EXPECT_EQ(read_os_version({dir.path().string()}), "unknown");
}

TEST(ReportCommands, BugReportMetadataNamesTheProgramAndTheSystem) {
  CommandLayer layer({commands::report_commands()});
  utsname u{};
  ASSERT_EQ(uname(&u), 0);

  // Without a registered identity the built-in product name stands in.
  auto bare = layer.call("bug_report_metadata");
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_EQ(bare.value()["appDisplayName"], "KAVRO Player Tolvane");
  EXPECT_EQ(bare.value()["version"], "unknown");

  AppInfo info;
  info.version = "1.1.2";
  // Managed between two calls on the same layer, so the command must look up the identity on each
  // call.
  ASSERT_TRUE(layer.app().state().manage(std::make_shared<AppInfo>(info)));
  auto reply = layer.call("bug_report_metadata", json::parse(R"({"ignored": true})"));
  ASSERT_TRUE(reply.ok()) << reply.error();
  const json& m = reply.value();
  std::vector<std::string> keys;
  for (const auto& item : m.items()) keys.push_back(item.key());
  // Comparing vectors fixes the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"appDisplayName", "version", "build", "macOSVersion",
                                            "architecture"}));
  for (const auto& item : m.items()) EXPECT_TRUE(item.value().is_string()) << item.key();
  EXPECT_EQ(m["appDisplayName"], "KAVRO Player Tolvane");
  EXPECT_EQ(m["version"], "1.1.2");
  // Only the version was set above, so the build stays unknown.
  EXPECT_EQ(m["build"], "unknown");
  EXPECT_EQ(m["macOSVersion"], read_os_version());
  // The equality above would also hold if both sides were empty.
  EXPECT_NE(m["macOSVersion"], "");
  EXPECT_EQ(m["architecture"], std::string(u.machine));
}

}  // namespace
}  // namespace kavro::app
