// The page is typed from contract/wire.json. These tests hold the back end to
// the same file: every registered command with its argument keys and kinds,
// and the keys (in order) of the records the page reads. A key renamed on
// either side fails here or in the page's type check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "src/app/commands/commands.hpp"
#include "src/app/playback/status.hpp"
#include "src/app/track_rows_text.hpp"
#include "src/app/ui_event_sink.hpp"
#include "src/app/wire/library_json.hpp"

namespace kavro::app {
namespace {

json load_contract() {
  std::ifstream in(std::string(KAVRO_SOURCE_ROOT) + "/contract/wire.json");
  EXPECT_TRUE(in.good()) << "contract/wire.json is missing";
  return json::parse(in);
}

// A command's arguments as the contract writes them: "key" or "key?" to kind.
json args_of(const CommandDef& def) {
  json out = json::object();
  for (const ArgSpec& a : def.args) {
    out[std::string(a.key) + (a.optional ? "?" : "")] = a.type;
  }
  return out;
}

std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

std::vector<std::string> contract_keys(const json& contract, const std::string& record) {
  return keys_of(contract.at("records").at(record));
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

  for (const auto& [name, entry] : registered.items()) {
    ASSERT_TRUE(listed.contains(name)) << "command \"" << name << "\" is not in contract/wire.json";
    EXPECT_EQ(listed.at(name).at("args"), entry.at("args")) << "arguments of \"" << name << "\"";
    EXPECT_EQ(listed.at(name).value("reply", json()), entry.at("reply"))
        << "reply of \"" << name << "\"";
  }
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
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(keys_of(parsed[0]), expected) << "fast writer";
  }
}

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

}  // namespace
}  // namespace kavro::app
