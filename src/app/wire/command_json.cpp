/*
 * Turns the command layer's own records, and the engine's object-audio data, into ordered JSON.
 * Each converter first resets its target to an empty value, then adds keys in wire order, so
 * moving a line changes the output. Absent optionals keep their key with null.
 */
#include "src/app/wire/command_json.hpp"

#include <charconv>
#include <utility>

namespace kavro::app {

using Json = nlohmann::ordered_json;

void to_json(Json& j, const BugReportMetadata& m) {
  j = Json::object();
  j["appDisplayName"] = m.app_display_name;
  j["version"] = m.version;
  j["build"] = m.build;
  j["macOSVersion"] = m.os_version;
  j["architecture"] = m.architecture;
}

void to_json(Json& j, const EqState& s) {
  j = Json::object();
  j["enabled"] = s.enabled;
  j["profileId"] = s.profile_id ? Json(*s.profile_id) : Json(nullptr);
}

void to_json(Json& j, const FolderListing& l) {
  j = Json::object();
  j["path"] = l.path;
  j["parent"] = l.parent ? Json(*l.parent) : Json(nullptr);
  j["folders"] = l.folders;
}

void to_json(Json& j, const OggSupportReply& r) {
  j = Json::object();
  j["state"] = r.state;
}

void to_json(Json& j, const M3uImportResult& r) {
  j = Json::object();
  j["playlistId"] = r.playlist_id;
  j["added"] = r.added;
  j["duplicate"] = r.duplicate;
  j["ambiguousBasename"] = r.ambiguous_basename;
  j["notFound"] = r.not_found;
  j["unparseable"] = r.unparseable;
}

// nlohmann reads a braced list of string-and-value pairs as an object, not as an array of arrays.
void to_json(Json& j, const WindowSize& s) { j = Json{{"width", s.width}, {"height", s.height}}; }

}  // namespace kavro::app

namespace kavro::engine::adm {
namespace {

// Prints the float in its shortest form and reads that text back as a double: 0.1f gives 0.1,
// where a plain cast would give 0.10000000149011612.
double shortest(float v) {
  char buf[32];
  const auto w = std::to_chars(buf, buf + sizeof buf, v);
  double d = v;
  std::from_chars(buf, w.ptr, d);
  return d;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const AdmVisualData& v) {
  using Json = nlohmann::ordered_json;
  j = Json::object();
  Json list = Json::array();
  for (const AdmVisualObject& o : v.objects) {
    Json e;
    e["track_index"] = o.track_index;
    e["name"] = o.name;
    list.push_back(std::move(e));
  }
  j["objects"] = std::move(list);
  j["bed_channels"] = v.bed_channels;
  j["keyframe_times"] = v.keyframe_times;
  Json flat = Json::array();
  // Stays one flat list in source order; the reader does the grouping.
  for (const float p : v.positions) flat.push_back(shortest(p));
  j["positions"] = std::move(flat);
  j["is_dynamic"] = v.is_dynamic;
}

}  // namespace kavro::engine::adm
