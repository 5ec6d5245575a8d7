// Routing of ADM beds and objects onto the twelve-channel bed, and the plan
// built from a file's metadata.

#include "kavro-engine/adm/adm_plan.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "src/common/text.hpp"

namespace kavro::engine::adm {

namespace {

// Turns the metadata of an ADM file into gains from source tracks to output channels, once as a
// static matrix and, when there are objects with more than one point in time, as a timed schedule
// of matrices. parse_render_plan reads the chunks and the index, PlanBuilder sorts each "chna" row
// into bed, object or neither, and build_schedule turns the objects' blocks into keyframes, picks
// the points in time and evaluates a matrix at each. The panning functions share one rule: a
// source split over several speakers keeps its power, the sum of squared gains. Tracks count from
// 1, matrix rows and output channels from 0.
constexpr double kDensifyStep = 0.05;
constexpr size_t kMaxSchedulePoints = 40000;
constexpr size_t kMaxDensifyRetries = 8;
// Bounds the work of one subdivision pass before densify has found a step that fits: past this
// size no more inner points are added, though the end of each interval still is.
constexpr size_t kMaxPassPoints = 320000;
// The square root of one half: two speakers at this gain together carry the power of one at full
// gain.
constexpr float kHalfPower = 0.70710677f;

// Brings an angle into -180 up to but not including 180, so 270 becomes -90 and 180 becomes -180.
// A value that is not finite counts as front.
float wrap_azimuth(float a) {
  if (!std::isfinite(a)) return 0.0f;
  a = std::fmod(a + 180.0f, 360.0f);
  if (a < 0) a += 360.0f;
  a -= 180.0f;
  // Needed for rounding: an angle a hair below -180 can become exactly 360 after the addition
  // above, and so 180 here.
  return a >= 180.0f ? a - 360.0f : a;
}

// Bounds are inclusive with a small tolerance, so a speaker standing on the edge of a zone counts
// as inside it.
bool inside(const Zone& z, const Position& p) {
  constexpr float kTol = 0.000001f;
  return z[0] - kTol <= p.x && p.x <= z[1] + kTol && z[2] - kTol <= p.y && p.y <= z[3] + kTol &&
         z[4] - kTol <= p.z && p.z <= z[5] + kTol;
}

float power(const Routes& routes) {
  float sum = 0.0f;
  for (const Route& r : routes) sum += r.gain * r.gain;
  return sum;
}

}  // namespace

// Matches the name without case, spaces, hyphens or underscores: "Room Centric Left" becomes
// "roomcentricleft" and goes to channel 0. The whole key must match, so "left 2" is no bed. None
// tells PlanBuilder to try the entry as an object instead.
std::optional<Routes> bed_routes(std::string_view channel_format_name) {
  std::string key;
  for (char c : channel_format_name) {
    if (c == ' ' || c == '-' || c == '_') continue;
    key += text::ascii_lower(c);
  }
  struct Label {
    std::array<std::string_view, 4> names;
    Routes routes;
  };
  // The top surrounds feed two output channels each, at half power, so the total stays that of one
  // speaker.
  static const std::array<Label, 10> kLabels = {{
      {{"l", "left", "roomcentricleft", ""}, {{0, 1.0f}}},
      {{"r", "right", "roomcentricright", ""}, {{1, 1.0f}}},
      {{"c", "center", "centre", "roomcentriccenter"}, {{2, 1.0f}}},
      {{"lfe", "roomcentriclfe", "", ""}, {{3, 1.0f}}},
      {{"ls", "lss", "leftsidesurround", "roomcentricleftsidesurround"}, {{4, 1.0f}}},
      {{"rs", "rss", "rightsidesurround", "roomcentricrightsidesurround"}, {{5, 1.0f}}},
      {{"lrs", "leftrearsurround", "roomcentricleftrearsurround", ""}, {{6, 1.0f}}},
      {{"rrs", "rightrearsurround", "roomcentricrightrearsurround", ""}, {{7, 1.0f}}},
      {{"lts", "lefttopsurround", "roomcentriclefttopsurround", ""},
       {{8, kHalfPower}, {10, kHalfPower}}},
      {{"rts", "righttopsurround", "roomcentricrighttopsurround", ""},
       {{9, kHalfPower}, {11, kHalfPower}}},
  }};
  if (key.empty()) return std::nullopt;
  for (const Label& l : kLabels) {
    if (std::find(l.names.begin(), l.names.end(), key) != l.names.end()) return l.routes;
  }
  return std::nullopt;
}

// Finds the two neighbouring speakers around the azimuth and pans between them with constant
// power. The ring must be sorted by ascending azimuth. An empty ring yields no routes.
Routes layer_routes(std::span<const RingSpeaker> ring, float azimuth, float gain) {
  const float a = wrap_azimuth(azimuth);
  const size_t n = ring.size();
  for (size_t i = 0; i < n; ++i) {
    const RingSpeaker& lo = ring[i];
    const RingSpeaker& hi = ring[(i + 1) % n];
    // The last segment closes the circle by lifting the first speaker by 360. With a last speaker
    // at 110 and a first at -110, it runs from 110 to 250; azimuth -170 is then looked up as 190,
    // which is 80/140 = 0.57 of the way.
    const float hi_azimuth = i + 1 < n ? hi.azimuth : hi.azimuth + 360.0f;
    const float a2 = a < lo.azimuth ? a + 360.0f : a;
    if (!(lo.azimuth - 0.0001f <= a2 && a2 <= hi_azimuth + 0.0001f)) continue;
    const float u =
        std::clamp((a2 - lo.azimuth) / std::max(hi_azimuth - lo.azimuth, 0.000001f), 0.0f, 1.0f);
    // At either end the source is one route, not a pair with a gain near zero, so a neighbour that
    // gets nothing cannot count as a used speaker in source_routes.
    if (u <= 0.000001f) return {{lo.channel, gain}};
    if (u >= 0.999999f) return {{hi.channel, gain}};
    const float t = u * std::numbers::pi_v<float> / 2.0f;
    // Cosine and sine squared add up to 1, so the power stays gain squared; halfway, both speakers
    // get 0.707 of the gain.
    return {{lo.channel, gain * std::cos(t)}, {hi.channel, gain * std::sin(t)}};
  }
  return {};
}

// Height splits the source between the ear and top rings, and direction pans it within each. At z
// = 0.6 the ear ring gets 0.8 of the gain and the top ring 0.6, and 0.64 + 0.36 = 1. Heights below
// 0 count as ear level. Distance from the centre has no effect on the direction.
Routes object_routes(Position p, float gain) {
  const float z = std::clamp(p.z, 0.0f, 1.0f);
  float azimuth = 0.0f;
  // Straight above the centre, or at it, there is no direction to compute, so front is used.
  if (std::fabs(p.x) >= 0.000001f || std::fabs(p.y) >= 0.000001f) {
    // With x first, the angle runs clockwise from the front: x = 1, y = 0 is +90, to the right.
    // The document's azimuth has the opposite sign, but it has been turned into x and y before
    // this.
    azimuth = wrap_azimuth(std::atan2(p.x, p.y) * 180.0f / std::numbers::pi_v<float>);
  }
  const float ear = gain * std::sqrt(std::max(1.0f - z * z, 0.0f));
  const float top = gain * z;
  Routes routes;
  if (ear > 0.000001f) routes = layer_routes(EAR_LAYER_RING, azimuth, ear);
  if (top > 0.000001f) {
    const Routes t = layer_routes(TOP_LAYER_RING, azimuth, top);
    routes.insert(routes.end(), t.begin(), t.end());
  }
  return routes;
}

// Places one point source under a block's rules: channel lock first, then ordinary panning with
// excluded speakers taken out.
Routes source_routes(Position p, const BlockRenderMeta& meta, float gain) {
  if (meta.channel_lock) {
    std::optional<uint32_t> nearest;
    float best = 0.0f;
    for (uint32_t i = 0; i < kOutputChannels; ++i) {
      if (meta.excluded[i]) continue;
      const Position& s = SPEAKER_POSITIONS[i];
      const float d = std::sqrt((p.x - s.x) * (p.x - s.x) + (p.y - s.y) * (p.y - s.y) +
                                (p.z - s.z) * (p.z - s.z));
      // The strict comparison lets the lower channel number win a tie.
      if (!nearest || d < best) {
        nearest = i;
        best = d;
      }
    }
    // If the nearest speaker is beyond the maximum distance, or no speaker is left to lock to, the
    // source is panned as if it had no lock.
    if (nearest && (!meta.max_distance || best <= *meta.max_distance)) return {{*nearest, gain}};
  }
  Routes routes = object_routes(p, gain);
  const bool hits_excluded = std::any_of(routes.begin(), routes.end(), [&](const Route& r) {
    return r.channel < kOutputChannels && meta.excluded[r.channel];
  });
  if (!hits_excluded) return routes;
  Routes kept;
  for (const Route& r : routes) {
    if (r.channel < kOutputChannels && !meta.excluded[r.channel]) kept.push_back(r);
  }
  const float kept_power = power(kept);
  // When the exclusions would leave nothing to play the source, the unrestricted routes are used,
  // so it is still heard.
  if (kept.empty() || kept_power < 1e-12f) return routes;
  // Gives the remaining speakers the power of those removed. With gains 0.6 and 0.8 and the second
  // excluded, the scale is sqrt(1 / 0.36) = 1.667 and the first ends at 1.0.
  const float scale = std::sqrt(power(routes) / kept_power);
  for (Route& r : kept) r.gain *= scale;
  return kept;
}

// Divergence splits the source into a centre and two copies turned to the sides. At 0.5 the centre
// gets 0.707 of the gain and the sides 0.5 each: 0.5 + 0.25 + 0.25 = 1. Each part goes through
// source_routes, so lock and exclusions apply to all three.
Routes object_routes_with_meta(Position p, const BlockRenderMeta& meta, float gain) {
  const float d = std::clamp(meta.divergence.value_or(0.0f), 0.0f, 1.0f);
  if (d <= 0.000001f) return source_routes(p, meta, gain);
  const float centre = gain * std::sqrt(std::max(1.0f - d, 0.0f));
  const float side = gain * std::sqrt(d / 2.0f);
  const float spread = meta.azimuth_range.value_or(45.0f);
  std::array<float, kOutputChannels> acc{};
  auto add = [&](const Routes& routes) {
    for (const Route& r : routes) {
      // Parts that meet in one speaker add as powers; adding gains would make the source louder
      // wherever they overlap. The square root below turns the sum back into a gain.
      if (r.channel < kOutputChannels) acc[r.channel] += r.gain * r.gain;
    }
  };
  if (centre > 1e-9f) add(source_routes(p, meta, centre));
  if (side > 1e-9f) {
    for (const float sign : {-1.0f, 1.0f}) {
      const float theta = sign * spread * std::numbers::pi_v<float> / 180.0f;
      // Turns the point about the vertical axis and keeps its height. A positive angle moves it
      // clockwise, so front goes to the right.
      const Position q{std::cos(theta) * p.x + std::sin(theta) * p.y,
                       std::cos(theta) * p.y - std::sin(theta) * p.x, p.z};
      add(source_routes(q, meta, side));
    }
  }
  Routes out;
  for (uint32_t c = 0; c < kOutputChannels; ++c) {
    if (acc[c] > 1e-12f) out.push_back({c, std::sqrt(acc[c])});
  }
  return out;
}

BlockRenderMeta block_render_meta(const AdmBlock& block) {
  BlockRenderMeta m;
  m.max_distance = block.max_distance;
  m.divergence = block.divergence;
  m.azimuth_range = block.azimuth_range;
  m.channel_lock = block.channel_lock;
  for (uint32_t i = 0; i < kOutputChannels; ++i) {
    // Channel 3 is where bed_routes sends the LFE; zones do not exclude it.
    if (i == 3) continue;
    m.excluded[i] = std::any_of(block.zones.begin(), block.zones.end(),
                                [&](const Zone& z) { return inside(z, SPEAKER_POSITIONS[i]); });
  }
  return m;
}

// Turns blocks into keyframes in ascending time, with at least one in the result. The first block
// sets the state from time 0, whatever its rtime. A later block adds two: one holding the old
// values where the change begins and one with the new values where it ends. A block without a
// position or gain carries on the previous one.
std::vector<ObjectKeyframe> object_keyframes(const std::vector<AdmBlock>& blocks,
                                             Position initial_position, float initial_gain) {
  if (blocks.empty())
    return {ObjectKeyframe{BlockRenderMeta{}, 0.0, initial_position, initial_gain}};
  std::vector<const AdmBlock*> order;
  order.reserve(blocks.size());
  for (const AdmBlock& b : blocks) order.push_back(&b);
  // Pointers are sorted so the caller's blocks stay as they are. Blocks without an rtime count as
  // 0, and equal times keep document order.
  std::stable_sort(order.begin(), order.end(), [](const AdmBlock* a, const AdmBlock* b) {
    return a->rtime.value_or(0) < b->rtime.value_or(0);
  });
  const AdmBlock& first = *order.front();
  Position position = first.position.value_or(initial_position);
  float gain = first.gain.value_or(initial_gain);
  std::vector<ObjectKeyframe> keys;
  keys.reserve(order.size() * 2 - 1);
  keys.push_back({block_render_meta(first), 0.0, position, gain});
  for (size_t i = 1; i < order.size(); ++i) {
    const AdmBlock& b = *order[i];
    const double start = b.rtime.value_or(0);
    const Position next_position = b.position.value_or(position);
    const float next_gain = b.gain.value_or(gain);
    const BlockRenderMeta meta = block_render_meta(b);
    if (b.jump_position && b.interpolation_length.value_or(0) > 1e-9) {
      keys.push_back({meta, start, position, gain});
      keys.push_back({meta, start + *b.interpolation_length, next_position, next_gain});
    } else if (b.jump_position) {
      // A jump without interpolation is a ramp of one microsecond that ends at the block's start.
      // That gap is wide enough for union_of_times to keep both points.
      keys.push_back({meta, std::max(start - 0.000001, 0.0), position, gain});
      keys.push_back({meta, start, next_position, next_gain});
    } else {
      const double d = b.duration.value_or(0);
      keys.push_back({meta, start, position, gain});
      // Without a jump the move takes the block's whole duration: a block at 2 s lasting 0.5 s
      // leaves the old position at 2 and arrives at 2.5. With no duration both keyframes share one
      // time.
      keys.push_back({meta, d > 1e-9 ? start + d : start, next_position, next_gain});
    }
    position = next_position;
    gain = next_gain;
  }
  // A ramp may run past the start of the next block, which leaves times out of order, and evaluate
  // searches by time. A stable sort keeps old before new where two times are equal.
  std::stable_sort(keys.begin(), keys.end(), [](const ObjectKeyframe& a, const ObjectKeyframe& b) {
    return a.time < b.time;
  });
  return keys;
}

namespace {

// The meta pointer refers into the keyframe list, so that list must outlive this value.
struct Evaluated {
  const BlockRenderMeta* meta;
  Position position;
  float gain;
};

// The state of an object at t; the list must be sorted and not empty. Times outside it hold the
// first or last keyframe. Position and gain are interpolated, while the meta is taken from the
// earlier keyframe, since a lock or zone has no halfway state.
Evaluated evaluate(const std::vector<ObjectKeyframe>& keys, double t) {
  const ObjectKeyframe& first = keys.front();
  const ObjectKeyframe& last = keys.back();
  if (t <= first.time) return {&first.meta, first.position, first.gain};
  if (t >= last.time) return {&last.meta, last.position, last.gain};
  const size_t i = static_cast<size_t>(
      std::lower_bound(keys.begin(), keys.end(), t,
                       [](const ObjectKeyframe& k, double v) { return k.time < v; }) -
      keys.begin());
  // The early return for t at or before the first time means the search cannot land on index 0, so
  // i - 1 is valid.
  const ObjectKeyframe& a = keys[i - 1];
  const ObjectKeyframe& b = keys[i];
  const auto u =
      static_cast<float>(std::clamp((t - a.time) / std::max(b.time - a.time, 1e-9), 0.0, 1.0));
  const Position p{a.position.x + (b.position.x - a.position.x) * u,
                   a.position.y + (b.position.y - a.position.y) * u,
                   a.position.z + (b.position.z - a.position.z) * u};
  return {&a.meta, p, a.gain + (b.gain - a.gain) * u};
}

// Comparing the two ends is enough because build_schedule passes the keyframe times themselves,
// and between neighbouring ones a position moves in a straight line. A change of gain alone does
// not count as movement.
bool moves_between(const std::vector<std::vector<ObjectKeyframe>>& objects, double a, double b) {
  for (const auto& keys : objects) {
    const Position pa = evaluate(keys, a).position;
    const Position pb = evaluate(keys, b).position;
    if (std::fabs(pa.x - pb.x) > 0.000001f || std::fabs(pa.y - pb.y) > 0.000001f ||
        std::fabs(pa.z - pb.z) > 0.000001f) {
      return true;
    }
  }
  return false;
}

// Adds points at a fixed step inside intervals where something moves. Panning is not linear in
// position, so the matrices at both ends do not show what a moving object passes through. From 0
// to 0.12 with step 0.05 the result is 0, 0.05, 0.10, 0.12.
std::vector<double> subdivide_pass(const std::vector<double>& times,
                                   const std::vector<std::vector<ObjectKeyframe>>& objects,
                                   double step) {
  std::vector<double> out;
  if (times.empty()) return out;
  out.push_back(times.front());
  for (size_t i = 0; i + 1 < times.size(); ++i) {
    const double a = times[i];
    const double b = times[i + 1];
    if (std::isfinite(step) && step > 0 && step < b - a && moves_between(objects, a, b)) {
      for (double k = 1;; ++k) {
        // Multiplied from the start of the interval rather than summed up, so rounding errors do
        // not accumulate.
        const double t = a + k * step;
        // Stops just short of the end, which is pushed after the loop; otherwise the two could
        // nearly coincide.
        if (!(t < b - 1e-9) || out.size() >= kMaxPassPoints) break;
        out.push_back(t);
      }
    }
    out.push_back(b);
  }
  return out;
}

// The densest schedule the point cap allows: finer steps where objects move.
std::vector<double> densify(const std::vector<double>& times,
                            const std::vector<std::vector<ObjectKeyframe>>& objects, size_t cap) {
  if (times.size() < 2 || times.size() >= cap) return times;
  double step = kDensifyStep;
  std::vector<double> result = subdivide_pass(times, objects, step);
  for (size_t retry = 0; result.size() > cap && retry < kMaxDensifyRetries; ++retry) {
    // Widens the step by how far the result overshot, plus a fifth: 3000 points against a cap of
    // 1000 turn 0.05 into 0.18. The keyframe times themselves are not reduced by this, so several
    // rounds may be needed, and if none fits the original times are returned.
    step = step * (static_cast<double>(result.size()) / static_cast<double>(cap)) * 1.2;
    if (!std::isfinite(step) || step <= 0) return times;
    result = subdivide_pass(times, objects, step);
  }
  return result.size() <= cap ? result : times;
}

// Evenly thinned to `cap` points, first and last kept: only a document with
// more keyframes than the budget holds ever needs it.
std::vector<double> thin(const std::vector<double>& times, size_t cap) {
  if (times.size() <= cap || cap < 2) return times;
  std::vector<double> out;
  out.reserve(cap);
  // Whole-number spacing: 10 times thinned to 4 take indices 0, 3, 6 and 9. More times than cap
  // means no index comes twice, and the guard above keeps cap - 1 from being zero.
  for (size_t k = 0; k < cap; ++k) out.push_back(times[k * (times.size() - 1) / (cap - 1)]);
  return out;
}

}  // namespace

namespace {

using Keyframes = std::vector<std::vector<ObjectKeyframe>>;

// Every keyframe time of every object, ascending, without near-duplicates.
std::vector<double> union_of_times(const Keyframes& keyframes) {
  std::vector<double> all;
  for (const auto& keys : keyframes) {
    for (const ObjectKeyframe& k : keys) all.push_back(k.time);
  }
  std::sort(all.begin(), all.end());
  std::vector<double> times;
  for (const double t : all) {
    // Compares with the last time kept, not the last one seen, so a run of tiny steps cannot merge
    // into one point without limit.
    if (times.empty() || t > times.back() + 1e-9) times.push_back(t);
  }
  return times;
}

// Computes the full gain matrix for a moment: one row per track, kOutputChannels wide. It holds
// references, so it is meant to live no longer than the call it is built for. keyframes[o] must
// belong to objects[o].
struct MatrixBuilder {
  const std::vector<std::pair<uint32_t, Routes>>& beds;
  const std::vector<ScheduleObject>& objects;
  const Keyframes& keyframes;
  uint32_t channels;

  void add(std::vector<float>& m, uint32_t track, const Routes& routes) const {
    if (track < 1 || track > channels) return;
    float* row = m.data() + static_cast<size_t>(track - 1) * kOutputChannels;
    for (const Route& r : routes) {
      // Gains are added, so several beds or objects on the same track share its row.
      if (r.channel < kOutputChannels) row[r.channel] += r.gain;
    }
  }

  void at(double t, std::vector<float>& m) const {
    // The buffers are reused from point to point, so old gains must be cleared before anything is
    // added.
    std::fill(m.begin(), m.end(), 0.0f);
    for (const auto& [track, routes] : beds) add(m, track, routes);
    for (size_t o = 0; o < objects.size(); ++o) {
      const Evaluated e = evaluate(keyframes[o], t);
      add(m, objects[o].track_index, object_routes_with_meta(e.position, *e.meta, e.gain));
    }
  }
};

// The matrices at `times` with interior points equal to both neighbours
// dropped as they are met, so only the kept matrices are ever held.
void reduce_into(const MatrixBuilder& build, const std::vector<double>& times, size_t per_point,
                 Schedule& s) {
  std::vector<float> prev(per_point), cur(per_point), next(per_point);
  // At most every point is kept, and the point cap keeps that within budget.
  s.matrices.reserve(times.size() * per_point);
  // Needs at least two times. From here prev, cur and next slide along the points, so each matrix
  // is computed once.
  build.at(times[0], cur);
  s.times.push_back(times[0]);
  s.matrices.insert(s.matrices.end(), cur.begin(), cur.end());
  std::swap(prev, cur);
  build.at(times[1], cur);
  for (size_t i = 1; i + 1 < times.size(); ++i) {
    build.at(times[i + 1], next);
    // A run of equal matrices keeps its first and last point: for A A A A B the second and third
    // go, and the fourth stays so that the change to B still begins there.
    if (!(cur == prev && cur == next)) {
      s.times.push_back(times[i]);
      s.matrices.insert(s.matrices.end(), cur.begin(), cur.end());
    }
    std::swap(prev, cur);
    std::swap(cur, next);
  }
  // After the final swap cur holds the matrix of the last time, which is kept even if it equals
  // the one before.
  s.times.push_back(times.back());
  s.matrices.insert(s.matrices.end(), cur.begin(), cur.end());
}

}  // namespace

// Needs two or more points in time to produce a schedule; otherwise it returns a static result
// with no times or matrices and just the objects' starting positions. The blocks behind each
// object must stay alive during the call.
Schedule build_schedule(const std::vector<std::pair<uint32_t, Routes>>& beds,
                        const std::vector<ScheduleObject>& objects, uint32_t channels) {
  Keyframes keyframes;
  keyframes.reserve(objects.size());
  for (const ScheduleObject& o : objects) {
    keyframes.push_back(object_keyframes(*o.blocks, o.initial_position, o.initial_gain));
  }
  std::vector<double> times =
      objects.empty() ? std::vector<double>{0.0} : union_of_times(keyframes);

  // The matrices are what costs: the cap on points follows from their size.
  const size_t per_point = static_cast<size_t>(std::max<uint32_t>(channels, 1)) * kOutputChannels;
  // At least 2, so thin can keep both the first and the last time.
  const size_t cap =
      std::clamp<size_t>(kScheduleByteBudget / (per_point * sizeof(float)), 2, kMaxSchedulePoints);
  times = thin(densify(times, keyframes, cap), cap);

  Schedule s;
  if (times.size() >= 2)
    reduce_into(MatrixBuilder{beds, objects, keyframes, channels}, times, per_point, s);
  std::vector<double> visual_times = {0.0};
  if (s.times.size() >= 2) {
    s.is_dynamic = true;
    // Positions are sampled at the times that survived the reduction, so they line up with the
    // matrices.
    visual_times = s.times;
  } else {
    s.times.clear();
    s.matrices.clear();
  }
  s.visual_positions.reserve(visual_times.size() * objects.size() * 3);
  for (const double t : visual_times) {
    for (const auto& keys : keyframes) {
      const Position p = evaluate(keys, t).position;
      // Laid out by time, then object, then x, y, z: object o at point k starts at 3 * (k *
      // objects + o).
      s.visual_positions.insert(s.visual_positions.end(), {p.x, p.y, p.z});
    }
  }
  return s;
}

// Grows the plan to more tracks, with silent rows for the new ones; a smaller or equal width
// changes nothing.
void AdmRenderPlan::pad_to(uint32_t width) {
  if (width <= channels) return;
  const size_t old_size = static_cast<size_t>(channels) * kOutputChannels;
  const size_t new_size = static_cast<size_t>(width) * kOutputChannels;
  // Rows are stored one after another, so the new tracks simply follow the old ones.
  matrix.resize(new_size, 0.0f);
  if (!schedule_times.empty()) {
    std::vector<float> padded(schedule_times.size() * new_size, 0.0f);
    for (size_t k = 0; k < schedule_times.size(); ++k) {
      // Scheduled matrices lie back to back, so each has to move to its new spacing: going from 2
      // to 3 tracks, the second point moves from offset 24 to 36.
      std::copy_n(schedule_matrices.begin() + static_cast<std::ptrdiff_t>(k * old_size), old_size,
                  padded.begin() + static_cast<std::ptrdiff_t>(k * new_size));
    }
    schedule_matrices = std::move(padded);
  }
  channels = width;
}

namespace {

// Collects the static matrix, the layout and the inputs of build_schedule in one pass over the
// "chna" rows. The index and the plan are borrowed and must stay in place while it is in use.
struct PlanBuilder {
  const AdmXmlIndex& index;
  AdmRenderPlan& plan;
  std::vector<std::pair<uint32_t, Routes>> beds;
  std::vector<ScheduleObject> objects;

  // Goes by the pack's id or its name. The name must already be lower case, while the id is
  // lowered here.
  bool is_object(const ChnaEntry& e, const std::string& pack_name) const {
    return text::ascii_lower(e.pack_format_id).find("ap_0003") != std::string::npos ||
           pack_name.find("object") != std::string::npos ||
           pack_name.find("atmos_obj") != std::string::npos;
  }

  // Prefers the name of the audioObject that lists this uid, then the pack's name, then the
  // channel format's.
  std::string object_name(const ChnaEntry& e, const ChannelFormat& format) const {
    if (const auto u = index.uid_names.find(e.uid); u != index.uid_names.end()) return u->second;
    if (const auto pack = index.packs.find(e.pack_format_id); pack != index.packs.end())
      return pack->second;
    return format.name;
  }

  void add(const ChnaEntry& e) {
    const uint32_t t = e.track_index;
    if (t < 1 || t > plan.channels) return;
    const auto link = index.format_links.find(e.track_format_id);
    // An entry whose track does not lead to a known channel format is left out without an error;
    // the others still make a plan.
    if (link == index.format_links.end()) return;
    const auto found = index.channel_formats.find(link->second);
    if (found == index.channel_formats.end()) return;
    const ChannelFormat& format = found->second;
    float* row = plan.matrix.data() + static_cast<size_t>(t - 1) * kOutputChannels;
    // Bed names are tried first, so a channel with a bed label is a bed even if its pack looks
    // like an object pack.
    if (auto routes = bed_routes(format.name)) {
      for (const Route& r : *routes) row[r.channel] += r.gain;
      plan.layout.beds.emplace_back(format.name, t);
      beds.emplace_back(t, std::move(*routes));
      return;
    }
    const auto pack = index.packs.find(e.pack_format_id);
    const std::string pack_name =
        pack != index.packs.end() ? text::ascii_lower(pack->second) : std::string();
    // A channel that is in no object pack may still be an object if its first block gives a
    // position.
    if (!is_object(e, pack_name) && !format.first_position) return;
    const Position position = format.first_position.value_or(Position{});
    const float gain = format.first_gain.value_or(1.0f);
    const BlockRenderMeta meta =
        format.blocks.empty() ? BlockRenderMeta{} : block_render_meta(format.blocks.front());
    for (const Route& r : object_routes_with_meta(position, meta, gain)) {
      if (r.channel < kOutputChannels) row[r.channel] += r.gain;
    }
    const std::string name = object_name(e, format);
    plan.layout.objects.push_back({name, t, position, gain});
    plan.visual.objects.push_back({t, name});
    // Points into the index instead of copying the blocks. The three object lists grow together,
    // so one position in them means the same object, and the schedule's positions follow that
    // order too.
    objects.push_back({&format.blocks, t, position, gain});
  }
};

}  // namespace

// An empty optional means the file has no usable ADM metadata: a chunk is missing, or no row
// became a bed or an object. Unreadable files and malformed metadata are errors.
Result<std::optional<AdmRenderPlan>> parse_render_plan(std::string_view path, uint32_t channels) {
  if (channels > kMaxSourceChannels) {
    return err("ADM source channel count " + std::to_string(channels) +
               " exceeds the supported maximum of " + std::to_string(kMaxSourceChannels));
  }
  auto chunks = read_adm_chunks_inner(path);
  if (!chunks) return std::move(chunks).take_error();
  if (!chunks->chna || !chunks->axml) return std::optional<AdmRenderPlan>{};
  auto entries = decode_chna(*chunks->chna);
  if (!entries) return std::move(entries).take_error();
  const std::string_view xml(reinterpret_cast<const char*>(chunks->axml->data()),
                             chunks->axml->size());
  if (!text::is_valid_utf8(xml)) return err("ADM axml is not UTF-8: invalid byte sequence");
  auto index = parse_axml(xml);
  if (!index) return std::move(index).take_error();

  AdmRenderPlan plan;
  // The engine carries at most its first 128 channels: a plan for more would
  // be refused whole, after costing the memory of every extra row.
  plan.channels = std::min(channels, kMaxPlanChannels);
  plan.matrix.assign(static_cast<size_t>(plan.channels) * kOutputChannels, 0.0f);
  PlanBuilder builder{*index, plan, {}, {}};
  for (const ChnaEntry& e : *entries) builder.add(e);
  if (plan.layout.beds.empty() && plan.layout.objects.empty())
    return std::optional<AdmRenderPlan>{};

  Schedule s = build_schedule(builder.beds, builder.objects, plan.channels);
  for (const auto& bed : plan.layout.beds) plan.visual.bed_channels.push_back(bed.first);
  plan.is_dynamic = s.is_dynamic;
  plan.visual.is_dynamic = s.is_dynamic;
  // The times are copied here before they are moved into the plan below; swapping the two would
  // leave the visual part empty.
  plan.visual.keyframe_times = s.is_dynamic ? s.times : std::vector<double>{0.0};
  plan.visual.positions = std::move(s.visual_positions);
  plan.schedule_times = std::move(s.times);
  plan.schedule_matrices = std::move(s.matrices);
  return std::optional<AdmRenderPlan>{std::move(plan)};
}

}  // namespace kavro::engine::adm
