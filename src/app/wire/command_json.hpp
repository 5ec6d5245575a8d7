// Records the command layer builds itself (from the application's state, the
// system, the file system or the engine) and their JSON forms, as the pages
// read them; key names and order are part of the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavro-engine/adm/adm_plan.hpp"
#include "src/app/wire/wire_name.hpp"

namespace kavro::app {

// What a problem report says about the program and the system it runs on.
struct BugReportMetadata {
  std::string app_display_name;
  std::string version;
  std::string build;
  std::string os_version;
  std::string architecture;
};
void to_json(nlohmann::ordered_json& j, const BugReportMetadata& m);

// The headphone equaliser's switch and stored profile.
struct EqState {
  bool enabled = false;
  std::optional<std::string> profile_id;
};
void to_json(nlohmann::ordered_json& j, const EqState& s);

// One folder's sub-folders, for the page's folder chooser; `parent` is none
// at the root.
struct FolderListing {
  std::string path;
  std::optional<std::string> parent;
  std::vector<std::string> folders;
};
void to_json(nlohmann::ordered_json& j, const FolderListing& l);

// Whether Ogg files can be decoded here: "supported", "unsupported" or
// "samplesUnavailable".
struct OggSupportReply {
  std::string state;
};
void to_json(nlohmann::ordered_json& j, const OggSupportReply& r);

// What an M3U import did with each entry of the list.
struct M3uImportResult {
  int64_t playlist_id = 0;
  uint64_t added = 0;
  std::vector<std::string> duplicate;
  std::vector<std::string> ambiguous_basename;
  std::vector<std::string> not_found;
  std::vector<std::string> unparseable;
};
void to_json(nlohmann::ordered_json& j, const M3uImportResult& r);

// The main window's outer size in physical pixels.
struct WindowSize {
  int width = 0;
  int height = 0;
};
void to_json(nlohmann::ordered_json& j, const WindowSize& s);

#define KAVRO_WIRE_NAME(Type, Name)                \
  template <>                                      \
  struct WireName<Type> {                          \
    static constexpr std::string_view name = Name; \
  };
KAVRO_WIRE_NAME(BugReportMetadata, "BugReportMetadata")
KAVRO_WIRE_NAME(EqState, "EqState")
KAVRO_WIRE_NAME(FolderListing, "FolderListing")
KAVRO_WIRE_NAME(OggSupportReply, "OggSupport")
KAVRO_WIRE_NAME(M3uImportResult, "M3uImportResult")
KAVRO_WIRE_NAME(WindowSize, "WindowSize")
KAVRO_WIRE_NAME(engine::adm::AdmVisualData, "AdmVisual")
#undef KAVRO_WIRE_NAME

}  // namespace kavro::app

namespace kavro::engine::adm {
// {"objects", "bed_channels", "keyframe_times", "positions", "is_dynamic"}:
// the object and bed names of the loaded file and the objects' positions,
// keyframe-major x, y, z, each the shortest decimal of its single-precision
// value (the number the document wrote, not its binary expansion).
void to_json(nlohmann::ordered_json& j, const AdmVisualData& v);
}  // namespace kavro::engine::adm
