// The render plan of an ADM file: which source channels are bed channels and
// which are objects, the static gains from each source channel to the
// twelve-channel bed, the schedule of gains while objects move, and the data
// of the object view.
//
// Output channels: 0 L, 1 R, 2 C, 3 LFE, 4 Ls, 5 Rs, 6 Lrs, 7 Rrs, 8 Ltf,
// 9 Rtf, 10 Ltr, 11 Rtr. Objects are panned pairwise at constant power on
// the ear-level ring and the height ring, split between the rings by
// height. Azimuths here count clockwise from the front (negative is left).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavro-engine/adm/adm_model.hpp"
#include "src/common/result.hpp"

namespace kavro::engine::adm {

inline constexpr uint32_t kOutputChannels = 12;
// The widest source a plan is built for; the engine carries no more.
inline constexpr uint32_t kMaxPlanChannels = 128;
// The widest source this module accepts at all.
inline constexpr uint32_t kMaxSourceChannels = 1024;
// What the schedule's matrices may take, whatever the channel count.
inline constexpr size_t kScheduleByteBudget = size_t{64} << 20;

struct Route {
  uint32_t channel = 0;
  float gain = 0.0f;
};
using Routes = std::vector<Route>;

struct RingSpeaker {
  uint32_t channel;
  float azimuth;
};
inline constexpr std::array<RingSpeaker, 7> EAR_LAYER_RING = {
    {{6, -145}, {4, -100}, {0, -30}, {2, 0}, {1, 30}, {5, 100}, {7, 145}}};
inline constexpr std::array<RingSpeaker, 4> TOP_LAYER_RING = {
    {{10, -135}, {8, -45}, {9, 45}, {11, 135}}};
inline constexpr std::array<Position, kOutputChannels> SPEAKER_POSITIONS = {{{-1, 1, 0},
                                                                             {1, 1, 0},
                                                                             {0, 1, 0},
                                                                             {0, 1, -1},
                                                                             {-1, 0, 0},
                                                                             {1, 0, 0},
                                                                             {-1, -1, 0},
                                                                             {1, -1, 0},
                                                                             {-1, 1, 1},
                                                                             {1, 1, 1},
                                                                             {-1, -1, 1},
                                                                             {1, -1, 1}}};

struct BlockRenderMeta {
  std::optional<float> max_distance;
  std::optional<float> divergence;
  std::optional<float> azimuth_range;
  std::array<bool, kOutputChannels> excluded = {false, false, false, true,  false, false,
                                                false, false, false, false, false, false};
  bool channel_lock = false;
};

struct ObjectKeyframe {
  BlockRenderMeta meta;
  double time = 0;
  Position position;
  float gain = 1.0f;
};

struct AdmLayoutObject {
  std::string name;
  uint32_t track_index = 0;
  Position position;
  float gain = 1.0f;
};

struct AdmLayout {
  std::vector<std::pair<std::string, uint32_t>> beds;
  std::vector<AdmLayoutObject> objects;
};

struct AdmVisualObject {
  uint32_t track_index = 0;
  std::string name;
};

struct AdmVisualData {
  std::vector<AdmVisualObject> objects;
  std::vector<std::string> bed_channels;
  std::vector<double> keyframe_times;
  std::vector<float> positions;  // keyframe-major x, y, z per object
  bool is_dynamic = false;
};

struct AdmRenderPlan {
  AdmLayout layout;
  uint32_t channels = 0;
  std::vector<float> matrix;  // channels x 12
  std::vector<double> schedule_times;
  std::vector<float> schedule_matrices;  // per time, channels x 12
  bool is_dynamic = false;
  AdmVisualData visual;

  // The plan for a source `width` channels wide (width >= channels): the
  // channels it does not cover stay silent.
  void pad_to(uint32_t width);
};

// Routing, pure functions.
std::optional<Routes> bed_routes(std::string_view channel_format_name);
Routes layer_routes(std::span<const RingSpeaker> ring, float azimuth, float gain);
Routes object_routes(Position p, float gain);
Routes source_routes(Position p, const BlockRenderMeta& meta, float gain);
Routes object_routes_with_meta(Position p, const BlockRenderMeta& meta, float gain);
BlockRenderMeta block_render_meta(const AdmBlock& block);

// The keyframes of one object's trajectory (sorted by time).
std::vector<ObjectKeyframe> object_keyframes(const std::vector<AdmBlock>& blocks,
                                             Position initial_position, float initial_gain);

struct ScheduleObject {
  const std::vector<AdmBlock>* blocks;
  uint32_t track_index;
  Position initial_position;
  float initial_gain;
};
struct Schedule {
  std::vector<double> times;
  std::vector<float> matrices;
  bool is_dynamic = false;
  std::vector<float> visual_positions;
};
Schedule build_schedule(const std::vector<std::pair<uint32_t, Routes>>& beds,
                        const std::vector<ScheduleObject>& objects, uint32_t channels);

// None when the file has no ADM metadata or it names no bed and no object.
// A source wider than the engine carries is planned for its first 128
// channels.
Result<std::optional<AdmRenderPlan>> parse_render_plan(std::string_view path, uint32_t channels);

}  // namespace kavro::engine::adm
