// The façade's share of object audio: the ADM plan of each loaded file.

#include <cstdio>

#include "kavro-engine/native/engine2.hpp"
#include "kavro-engine/src/player.hpp"
#include "src/common/log.hpp"

namespace kavro::engine {

void ZazevAdaduv::install_adm_plan(std::string_view path, uint32_t channels, EngineKind kind,
                                   Engine2Player* engine) {
  {
    std::lock_guard lock(adm_visual_lock_);
    adm_visual_.reset();
  }
  if (channels == 0) return;
  auto plan = adm::parse_render_plan(path, channels);
  if (!plan) {
    log("[adm] no render plan for this file: {}", plan.error());
    return;
  }
  if (!plan->has_value()) return;
  adm::AdmRenderPlan& p = **plan;
  {
    std::lock_guard lock(adm_visual_lock_);
    adm_visual_ = p.visual;
  }
  if (kind != EngineKind::Engine || engine == nullptr) return;
  // The engine carries three to eleven channels as its twelve-channel bed
  // (and mono as stereo): the plan's gains cover the file's channels and
  // the rest of the ring stays silent.
  p.pad_to(zezuz2_get_source_channels(engine));
  const int32_t m = zezuz2_set_render_matrix(engine, p.matrix.data(), p.channels, p.matrix.size());
  if (m != kZezuz2Ok) log("[adm] zezuz2_set_render_matrix failed with code {}", m);
  if (p.is_dynamic && !p.schedule_times.empty()) {
    const auto count = static_cast<uint32_t>(p.schedule_times.size());
    const int32_t r = zezuz2_set_render_schedule(
        engine, p.schedule_times.data(), p.schedule_matrices.data(), count, p.channels,
        p.schedule_times.size(), p.schedule_matrices.size());
    if (r != kZezuz2Ok) std::fprintf(stderr, "zezuz2_set_render_schedule failed with code %d\n", r);
  }
}

std::optional<adm::AdmVisualData> ZazevAdaduv::adm_visual() {
  std::lock_guard lock(adm_visual_lock_);
  return adm_visual_;
}

}  // namespace kavro::engine
