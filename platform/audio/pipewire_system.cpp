/*
 * Presents the sinks of a PipeWire daemon as output devices and plays their I/O procs through a
 * playback stream, or straight to the ALSA card while a device is held exclusively. Registry, node
 * and metadata events arrive on the connection's loop thread, update the device records under mu_
 * and raise notifications; control calls read those records and talk to the daemon under the loop
 * lock. Locks nest in one order: a device's ctl_mu, then the loop lock, then mu_. The stream
 * exists while procs run, and a separate thread rebuilds the connection after the daemon is lost.
 */
#include "platform/audio/pipewire_system.hpp"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/raw-types.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include <fmt/format.h>

#include "platform/audio/io_procs.hpp"
#include "platform/audio/monotonic.hpp"
#include "platform/system/thread_name.hpp"
#include "src/common/log.hpp"

namespace kavro::hw {
namespace {

// Rates offered for the graph clock: the server runs its graph at any of
// them and converts for a sink that cannot follow.
constexpr double kGraphRates[] = {8000,  11025, 16000,  22050,  32000,  44100,  48000,  64000,
                                  88200, 96000, 176400, 192000, 352800, 384000, 705600, 768000};
// Bounds the stack arrays for volumes and gains below. node_info() clamps the sink's channel count
// to it, so a count taken from a device's positions fits those arrays.
constexpr uint32_t kMaxChannels = 64;
// The longest a control call waits for the daemon.
constexpr auto kRoundTrip = std::chrono::milliseconds(1000);
// How long the device must stay idle before the graph rate is given back.
constexpr auto kGiveBackDelay = std::chrono::milliseconds(500);
// The longest a drain waits for the server to play what it holds.
constexpr auto kDrainWait = std::chrono::milliseconds(2000);

// pw_init() acts on the whole process while several systems may be built in it, so it runs once; a
// second constructor that arrives during the call waits until it has finished.
void init_pipewire_once() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// A missing dictionary, a missing key and an empty value all read as the empty string, so callers
// can compare the result without testing for null first.
std::string dict_get(const spa_dict* props, const char* key) {
  const char* v = props ? spa_dict_lookup(props, key) : nullptr;
  return v ? v : "";
}

// A card or device index: a whole number from 0.
std::optional<int> index_number(const spa_dict* props, const char* key) {
  const char* text = props ? spa_dict_lookup(props, key) : nullptr;
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  // The whole text has to be a number: "1" gives 1, while "1a" stops at the letter and is refused,
  // as are "-1" and "5000". A value too large for long comes back from strtol as LONG_MAX and
  // fails the upper bound too.
  if (*end != '\0' || v < 0 || v > 4096) return std::nullopt;
  return static_cast<int>(v);
}

// Unlike index_number() this accepts text after the number. Zero counts as no value, which is how
// a "clock.force-rate" of "0" turns into "not forced" in settings_property().
std::optional<double> positive_number(const char* text) {
  if (text == nullptr) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || !std::isfinite(v) || v <= 0) return std::nullopt;
  return v;
}

// The tests run from the specific to the general, and their order matters: a USB or HDMI output
// usually has the api "alsa" as well, so it would come out as BuiltIn if that test stood first.
Transport transport_of(const spa_dict* props) {
  const std::string api = dict_get(props, "device.api");
  const std::string node = dict_get(props, PW_KEY_NODE_NAME);
  const std::string bus = dict_get(props, "device.bus");
  if (api == "bluez5" || node.rfind("bluez", 0) == 0) return Transport::Bluetooth;
  if (bus == "usb" || node.find(".usb-") != std::string::npos) return Transport::Usb;
  if (node.find("hdmi") != std::string::npos ||
      dict_get(props, "api.alsa.pcm.id").find("HDMI") != std::string::npos) {
    return Transport::Hdmi;
  }
  if (dict_get(props, PW_KEY_FACTORY_NAME) == "support.null-audio-sink") return Transport::Virtual;
  if (api == "alsa" || bus == "pci" || node.find(".pci-") != std::string::npos)
    return Transport::BuiltIn;
  return Transport::Other;
}

// Channel positions in the spellings of "audio.position" ("[ FL FR ]",
// "FL,FR").
std::vector<uint32_t> parse_positions(const std::string& text) {
  std::vector<uint32_t> out;
  std::string word;
  const auto flush = [&] {
    // Separators may follow one another, as in "[ FL FR ]", where the bracket and the space after
    // it would otherwise add an empty channel.
    if (word.empty()) return;
    uint32_t pos = SPA_AUDIO_CHANNEL_UNKNOWN;
    for (const spa_type_info* t = spa_type_audio_channel; t->name != nullptr; ++t) {
      // SPA spells the type names as paths with colons, and the sink gives just the last part, so
      // the comparison starts after the last colon. A name that matches nothing is still pushed as
      // UNKNOWN, which keeps the number of channels right.
      const char* short_name = std::strrchr(t->name, ':');
      if (short_name != nullptr && word == short_name + 1) pos = t->type;
    }
    out.push_back(pos);
    word.clear();
  };
  for (char c : text) {
    if (c == '[' || c == ']' || c == ',' || c == ' ') {
      flush();
    } else {
      word.push_back(c);
    }
  }
  // The last word may have no separator after it: without this call "FL,FR" would give FL alone.
  flush();
  return out;
}

// Positions for a stream of `channels` when the sink named none.
std::vector<uint32_t> default_positions(uint32_t channels) {
  switch (channels) {
    case 1:
      return {SPA_AUDIO_CHANNEL_MONO};
    case 2:
      return {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR};
    case 4:
      return {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_RL,
              SPA_AUDIO_CHANNEL_RR};
    case 6:
      return {SPA_AUDIO_CHANNEL_FL,  SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_FC,
              SPA_AUDIO_CHANNEL_LFE, SPA_AUDIO_CHANNEL_RL, SPA_AUDIO_CHANNEL_RR};
    case 8:
      return {SPA_AUDIO_CHANNEL_FL,  SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_FC,
              SPA_AUDIO_CHANNEL_LFE, SPA_AUDIO_CHANNEL_RL, SPA_AUDIO_CHANNEL_RR,
              SPA_AUDIO_CHANNEL_SL,  SPA_AUDIO_CHANNEL_SR};
    default:
      break;
  }
  // Counts without a layout above get numbered auxiliary channels: 3 gives AUX0, AUX1 and AUX2. In
  // every case the result has exactly `channels` entries, and callers rely on that because the
  // size of a device's positions serves as its channel count.
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < channels; ++i) out.push_back(SPA_AUDIO_CHANNEL_AUX0 + i);
  return out;
}

}  // namespace

// A negative card means that no card is known behind the sink, and the result is then empty. Card
// 1 with device 0 gives "hw:1,0"; a negative device number is taken as 0.
std::optional<AlsaPcmSpec> card_pcm_for_sink(const std::string& uid, int card, int device) {
  if (card < 0) return std::nullopt;
  AlsaPcmSpec spec;
  spec.uid = uid;
  spec.pcm = fmt::format("hw:{},{}", card, std::max(device, 0));
  spec.reserve = audio_device_name(card);
  spec.max_channels = 32;
  return spec;
}

// ---- state shared with the connection's thread ----

struct PipeWireSystem::Device {
  PipeWireSystem* sys = nullptr;
  // Both ids come from the one counter in adopt_sink(), so a device and a stream cannot share a
  // number and object_exists() can look a value up as either. They stay with the record when its
  // sink goes and returns.
  DeviceId id = 0;
  StreamId stream_id = 0;
  // The daemon's own number for the sink, given anew each time the sink appears. SPA_ID_INVALID
  // means that the server has withdrawn it; adopt_sink() and the exclusive-access calls test for
  // that.
  uint32_t node_id = 0;
  std::string uid;  // node.name
  int priority = 0;

  // Guarded by the system's mu_.
  std::string name;
  Transport transport = Transport::Other;
  std::vector<uint32_t> positions;
  // While false, by_id() and by_stream() act as if the device did not exist, so no caller sees it
  // before its channels and card are known.
  bool ready = false;  // its node info has arrived
  bool has_volume = false;
  bool muted = false;
  std::vector<float> volumes;
  std::vector<RateRange> rates;  // what the sink takes without converting; empty: not known

  // The connection's thread only.
  pw_proxy* node = nullptr;
  spa_hook node_listener{};
  // Belongs to the current node proxy, not to the device: a newly bound proxy needs its own
  // subscription, so registry_global() clears this.
  bool subscribed = false;

  // The stream's life: start, stop and removal serialise on ctl_mu, which is
  // taken before the connection's lock.
  std::mutex ctl_mu;
  // The procs belong to the device and not to its output. Either the stream or the card drives
  // this same table, which lets acquire_hog() and release_hog() change the output underneath procs
  // that remain started.
  IoProcTable procs;
  pw_stream* stream = nullptr;
  spa_hook stream_listener{};
  StreamFormat stream_format;  // fixed while the stream exists
  double sample_time = 0;      // the data thread only
  // The rate last reported by a running cycle. 0 means none has been reported since the stream was
  // made or the rate was set; graph_rate_locked() then falls back on the daemon's settings.
  std::atomic<uint32_t> graph_rate{0};
  std::atomic<bool> gone{false};
  std::atomic<uint64_t> underruns{0};
  std::atomic<int> procs_alive{0};  // created and not yet destroyed
  std::mutex drain_mu;
  std::condition_variable drain_cv;
  bool drained = false;
  bool unity_set = false;  // the connection's thread only

  // Exclusive access. The card behind the sink (mu_); the direct path while
  // held (mu_ for the pointer, set and cleared under ctl_mu); `held` from the
  // moment the card is asked for, so that the server withdrawing the sink
  // does not take the device away.
  int alsa_card = -1;
  int alsa_device = 0;
  std::shared_ptr<PipeWireSystem::Direct> direct;
  std::atomic<bool> held{false};
};

// The card opened around the server while the device is held: an ALSA system
// of one PCM whose single proc runs the device's own procs.
struct PipeWireSystem::Direct {
  std::unique_ptr<AlsaSystem> alsa;
  DeviceId dev = 0;
  StreamId stream = 0;
  IoProcId proc = 0;
  // Whether the proc on the card is started. start() returns early when it is, and stop_output()
  // leaves a card alone that is already idle.
  bool running = false;  // ctl_mu
};

// One client's end of the daemon connection. The loop and the context last as long as the system,
// while the core, the registry and the metadata proxies are made by connect() and dropped by
// disconnect(). Once the loop runs, the members are used on its thread or under its lock.
struct PipeWireSystem::Conn {
  PipeWireSystem* sys = nullptr;
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  spa_hook core_listener{};
  spa_hook registry_listener{};
  pw_metadata* settings = nullptr;
  uint32_t settings_id = SPA_ID_INVALID;
  spa_hook settings_listener{};
  pw_metadata* defaults = nullptr;
  uint32_t defaults_id = SPA_ID_INVALID;
  spa_hook defaults_listener{};
  // The number of the newest sync request. core_done() ignores other numbers, so a late answer to
  // a round trip that timed out cannot complete the next one.
  int pending_seq = -1;
  bool synced = false;
  bool lost = false;

  // Loop lock held. Waits for the daemon to answer everything sent before.
  bool round_trip(std::chrono::milliseconds timeout) {
    if (core == nullptr || lost) return false;
    synced = false;
    pending_seq = pw_core_sync(core, PW_ID_CORE, 0);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The wait gives up the loop lock, which lets the loop's thread deliver core_done() or
    // core_error(). It may also wake for another signal, hence the loop; the deadline is fixed
    // beforehand, so repeated wakes do not lengthen the total wait.
    while (!synced && !lost) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The remainder is cut to whole milliseconds, so less than one millisecond left already
      // counts as a timeout.
      if (left.count() <= 0) return false;
      timespec abstime{};
      pw_thread_loop_get_time(loop, &abstime,
                              static_cast<int64_t>(left.count()) * SPA_NSEC_PER_MSEC);
      pw_thread_loop_timed_wait_full(loop, &abstime);
    }
    return synced;
  }
};

namespace {

using Device = PipeWireSystem::Device;
using Conn = PipeWireSystem::Conn;

// Holds the loop lock for a scope. Meanwhile the loop's thread dispatches no events, so proxies
// and streams can be made or destroyed without a callback running into them. The data thread that
// runs stream_process() is not stopped by it. A null loop is allowed and locks nothing.
class LoopLock {
 public:
  explicit LoopLock(pw_thread_loop* loop) : loop_(loop) {
    if (loop_) pw_thread_loop_lock(loop_);
  }
  ~LoopLock() {
    if (loop_) pw_thread_loop_unlock(loop_);
  }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pw_thread_loop* loop_;
};

// ---- node events ----

uint32_t channels_from_info(const pw_node_info* info) {
  // Takes the best source at hand: the stated channel count, then the number of named positions,
  // then the input ports, and stereo if there are none. "FL,FR" without a stated count gives 2.
  // The result has no upper bound yet; node_info() applies it.
  const spa_dict* p = info->props;
  if (auto c = positive_number(p ? spa_dict_lookup(p, PW_KEY_AUDIO_CHANNELS) : nullptr)) {
    return static_cast<uint32_t>(*c);
  }
  const auto positions = parse_positions(dict_get(p, SPA_KEY_AUDIO_POSITION));
  if (!positions.empty()) return static_cast<uint32_t>(positions.size());
  return info->n_input_ports > 0 ? info->n_input_ports : 2;
}

}  // namespace

// Friends of the system: the C callbacks hand their data pointer here.
struct PipeWireCallbacks {
  // The daemon sends this again whenever the node changes. The descriptive fields are refreshed
  // each time, but the subscription is made once per proxy and sink_ready() announces the device
  // once per appearance.
  static void node_info(void* data, const pw_node_info* info) {
    auto* d = static_cast<Device*>(data);
    {
      std::lock_guard lock(d->sys->mu_);
      const std::string description = dict_get(info->props, PW_KEY_NODE_DESCRIPTION);
      if (!description.empty()) d->name = description;
      if (info->props) d->transport = transport_of(info->props);
      const uint32_t channels = std::clamp(channels_from_info(info), 1u, kMaxChannels);
      auto positions = parse_positions(dict_get(info->props, SPA_KEY_AUDIO_POSITION));
      // The positions must match the channel count, since their size is used as that count from
      // here on. A sink that states 6 channels but names 2 gets the default six-channel layout.
      if (positions.size() != channels) positions = default_positions(channels);
      d->positions = std::move(positions);
      // The ALSA card a card's sink plays through ("alsa.card" from the ALSA
      // nodes, "api.alsa.pcm.card" from the card-profile ones).
      auto card = index_number(info->props, "alsa.card");
      if (!card) card = index_number(info->props, "api.alsa.pcm.card");
      d->alsa_card = card.value_or(-1);
      d->alsa_device = index_number(info->props, "alsa.device").value_or(0);
    }
    if (!d->subscribed && d->node) {
      uint32_t ids[] = {SPA_PARAM_Props, SPA_PARAM_EnumFormat};
      // The subscription makes the daemon send the present values and later changes to
      // node_param(): volume and mute as Props, and the supported rates as EnumFormat.
      pw_node_subscribe_params(reinterpret_cast<pw_node*>(d->node), ids, 2);
      d->subscribed = true;
    }
    // sink_ready() takes mu_ itself, so the scope above has to have ended.
    d->sys->sink_ready(*d);
  }

  static void node_param(void* data, int /*seq*/, uint32_t id, uint32_t /*index*/,
                         uint32_t /*next*/, const spa_pod* param) {
    if (param == nullptr || !spa_pod_is_object(param)) return;
    auto* d = static_cast<Device*>(data);
    if (id == SPA_PARAM_EnumFormat) {
      sink_rates(*d, param);
      return;
    }
    if (id != SPA_PARAM_Props) return;
    float vols[kMaxChannels];
    uint32_t n = 0;
    bool have_mute = false;
    bool mute = false;
    const auto* obj = reinterpret_cast<const spa_pod_object*>(param);
    const spa_pod_prop* prop = nullptr;
    SPA_POD_OBJECT_FOREACH(obj, prop) {
      if (prop->key == SPA_PROP_channelVolumes) {
        // The copy is limited to the size of vols; channels beyond that are left out.
        n = spa_pod_copy_array(&prop->value, SPA_TYPE_Float, vols, kMaxChannels);
      } else if (prop->key == SPA_PROP_mute) {
        have_mute = spa_pod_get_bool(&prop->value, &mute) >= 0;
      }
    }
    if (n == 0) return;
    {
      std::lock_guard lock(d->sys->mu_);
      // Volumes and mute are collected first and stored under one lock, so a reader gets the two
      // as they arrived together. An event that names no mute state leaves the last known one in
      // place.
      d->volumes.assign(vols, vols + n);
      d->has_volume = true;
      if (have_mute) d->muted = mute;
    }
    d->sys->notify(d->id, Prop::Volume);
  }

  // The rates a sink's formats offer: one value, a range or a list.
  static void sink_rates(Device& d, const spa_pod* param) {
    const spa_pod_prop* prop = spa_pod_find_prop(param, nullptr, SPA_FORMAT_AUDIO_rate);
    if (prop == nullptr) return;
    uint32_t n = 0;
    uint32_t choice = 0;
    const spa_pod* values = spa_pod_get_values(&prop->value, &n, &choice);
    if (values == nullptr || values->type != SPA_TYPE_Int || n == 0) return;
    const auto* v = static_cast<const int32_t*>(SPA_POD_BODY_CONST(values));
    std::vector<RateRange> found;
    // SPA puts the default value first in a choice. A range holds default, minimum and maximum, so
    // 48000, 44100, 192000 gives 44100 to 192000. A list repeats its default among the
    // alternatives, so 48000, 44100, 48000, 96000 gives 44100, 48000 and 96000 from index 1 on. A
    // step choice is treated as its range.
    if (choice == SPA_CHOICE_None) {
      found.push_back({static_cast<double>(v[0]), static_cast<double>(v[0])});
    } else if ((choice == SPA_CHOICE_Range || choice == SPA_CHOICE_Step) && n >= 3) {
      found.push_back({static_cast<double>(v[1]), static_cast<double>(v[2])});
    } else if (choice == SPA_CHOICE_Enum) {
      for (uint32_t i = 1; i < n; ++i)
        found.push_back({static_cast<double>(v[i]), static_cast<double>(v[i])});
    }
    std::lock_guard lock(d.sys->mu_);
    // A sink may send several formats, one event for each, so the rates add up to the union over
    // them and repeats are dropped. adopt_sink() empties the list when a retired sink returns.
    for (const RateRange& r : found) {
      if (std::find(d.rates.begin(), d.rates.end(), r) == d.rates.end()) d.rates.push_back(r);
    }
  }

  static void registry_global(void* data, uint32_t id, uint32_t /*permissions*/, const char* type,
                              uint32_t /*version*/, const spa_dict* props) {
    auto* c = static_cast<Conn*>(data);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
      // An object without properties reads as an empty class here and leaves, so the lookups below
      // work on a real dictionary.
      if (dict_get(props, PW_KEY_MEDIA_CLASS) != "Audio/Sink") return;
      const std::string node_name = dict_get(props, PW_KEY_NODE_NAME);
      if (node_name.empty()) return;
      // Devices are matched by node name because the numeric id changes whenever the sink appears
      // anew.
      std::shared_ptr<Device> d = c->sys->adopt_sink(node_name);
      {
        std::lock_guard lock(c->sys->mu_);
        d->node_id = id;
        const std::string description = dict_get(props, PW_KEY_NODE_DESCRIPTION);
        if (!description.empty()) d->name = description;
        d->transport = transport_of(props);
        if (auto p = positive_number(spa_dict_lookup(props, PW_KEY_PRIORITY_SESSION)))
          d->priority = static_cast<int>(*p);
      }
      d->subscribed = false;
      d->node = static_cast<pw_proxy*>(pw_registry_bind(c->registry, id, type, PW_VERSION_NODE, 0));
      if (d->node) {
        // The hook keeps a pointer to this table rather than a copy, so the table has to outlive
        // the listener; being static ensures that.
        static const pw_node_events events = [] {
          pw_node_events e{};
          e.version = PW_VERSION_NODE_EVENTS;
          e.info = node_info;
          e.param = node_param;
          return e;
        }();
        // The listener gets a plain pointer. It stays valid because the record lives on in
        // devices_ or retired_, and the hook is removed before the proxy is destroyed.
        pw_node_add_listener(reinterpret_cast<pw_node*>(d->node), &d->node_listener, &events,
                             d.get());
      }
      return;
    }
    if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) bind_metadata(c, id, type, props);
  }

  static pw_metadata_events metadata_events(int (*property)(void*, uint32_t, const char*,
                                                            const char*, const char*)) {
    pw_metadata_events e{};
    e.version = PW_VERSION_METADATA_EVENTS;
    e.property = property;
    return e;
  }

  // Binds the two metadata objects this client follows: "settings" for the graph clock and
  // "default" for the chosen sink. The first object of each name is taken while none is bound, and
  // its id is kept so that registry_global_remove() can recognise it.
  static void bind_metadata(Conn* c, uint32_t id, const char* type, const spa_dict* props) {
    static const pw_metadata_events settings_events = metadata_events(settings_property);
    static const pw_metadata_events defaults_events = metadata_events(defaults_property);
    const std::string name = dict_get(props, PW_KEY_METADATA_NAME);
    if (name == "settings" && c->settings == nullptr) {
      c->settings = static_cast<pw_metadata*>(
          pw_registry_bind(c->registry, id, type, PW_VERSION_METADATA, 0));
      c->settings_id = id;
      if (c->settings)
        pw_metadata_add_listener(c->settings, &c->settings_listener, &settings_events, c);
    } else if (name == "default" && c->defaults == nullptr) {
      c->defaults = static_cast<pw_metadata*>(
          pw_registry_bind(c->registry, id, type, PW_VERSION_METADATA, 0));
      c->defaults_id = id;
      if (c->defaults)
        pw_metadata_add_listener(c->defaults, &c->defaults_listener, &defaults_events, c);
    }
  }

  // The graph clock: "clock.rate" and "clock.force-rate" (0 or absent: not forced).
  static int settings_property(void* data, uint32_t subject, const char* key, const char* /*type*/,
                               const char* value) {
    auto* c = static_cast<Conn*>(data);
    if (subject != PW_ID_CORE) return 0;
    const std::string k = key ? key : "";
    // An empty key means that the object's properties were cleared as a whole. That counts as news
    // about the forced rate, which a null value then resets, while the last known clock rate
    // stays.
    if (!k.empty() && k != "clock.force-rate" && k != "clock.rate") return 0;
    {
      std::lock_guard lock(c->sys->mu_);
      if (k.empty() || k == "clock.force-rate") c->sys->force_rate_ = positive_number(value);
      if (k == "clock.rate") c->sys->clock_rate_ = positive_number(value).value_or(48000);
    }
    c->sys->settings_changed();
    return 0;
  }

  // The session manager's choice of default sink: {"name": "<node name>"}.
  static int defaults_property(void* data, uint32_t subject, const char* key, const char* /*type*/,
                               const char* value) {
    auto* c = static_cast<Conn*>(data);
    if (subject != PW_ID_CORE) return 0;
    const std::string k = key ? key : "";
    if (!k.empty() && k != "default.audio.sink") return 0;
    std::string sink;
    if (value != nullptr) {
      // Parsing runs with exceptions off, because none may pass through the C library that calls
      // this. Malformed text gives a value that is not an object, so the name stays empty and
      // default_locked() falls back on priorities.
      const auto j = nlohmann::json::parse(value, nullptr, false);
      if (j.is_object() && j.contains("name") && j["name"].is_string())
        sink = j["name"].get<std::string>();
    }
    {
      std::lock_guard lock(c->sys->mu_);
      // The same choice sent again ends here, without a notification.
      if (c->sys->default_sink_ == sink) return 0;
      c->sys->default_sink_ = sink;
    }
    c->sys->default_changed();
    return 0;
  }

  static void registry_global_remove(void* data, uint32_t id) {
    auto* c = static_cast<Conn*>(data);
    if (id == c->settings_id && c->settings) {
      // The hook comes off first, as its listener list is part of the proxy destroyed on the next
      // line.
      spa_hook_remove(&c->settings_listener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(c->settings));
      c->settings = nullptr;
      c->settings_id = SPA_ID_INVALID;
      return;
    }
    if (id == c->defaults_id && c->defaults) {
      spa_hook_remove(&c->defaults_listener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(c->defaults));
      c->defaults = nullptr;
      c->defaults_id = SPA_ID_INVALID;
      return;
    }
    c->sys->sink_removed(id);
  }

  // Completes the round trip that waits on the loop lock. The signal does not ask for an
  // acknowledgement, so the loop's thread goes on at once.
  static void core_done(void* data, uint32_t id, int seq) {
    auto* c = static_cast<Conn*>(data);
    if (id == PW_ID_CORE && seq == c->pending_seq) {
      c->synced = true;
      pw_thread_loop_signal(c->loop, false);
    }
  }

  static void core_error(void* data, uint32_t id, int /*seq*/, int res, const char* message) {
    auto* c = static_cast<Conn*>(data);
    // A broken pipe on the core object means that the connection itself is gone; other errors
    // concern single requests and are ignored here. The signal below wakes a waiting round_trip(),
    // which then fails at once instead of running to its deadline.
    if (id != PW_ID_CORE || res != -EPIPE) return;
    c->lost = true;
    pw_thread_loop_signal(c->loop, false);
    c->sys->daemon_lost(message ? message : "connection closed");
  }

  // ---- our stream ----

  static void stream_state(void* data, pw_stream_state /*old*/, pw_stream_state state,
                           const char* /*error*/) {
    auto* d = static_cast<Device*>(data);
    if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
      // A stream can pass through these states many times. The flag limits the controls to once
      // per stream, and start_stream() clears it for the next one.
      if (!d->unity_set) {
        // Unity gain and no mute, whatever a session manager would restore:
        // the server must pass the samples on as they are.
        float one[kMaxChannels];
        const uint32_t n = std::max(1u, d->stream_format.channels_per_frame);
        std::fill_n(one, n, 1.0f);
        float zero = 0.0f;
        pw_stream_set_control(d->stream, SPA_PROP_volume, 1, one, SPA_PROP_channelVolumes, n, one,
                              SPA_PROP_mute, 1, &zero, 0);
        d->unity_set = true;
      }
      return;
    }
    // Our own teardown does not come this way: end_stream() removes the listener before it
    // destroys the stream.
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED)
      d->sys->stream_failed(*d);
  }

  static void stream_drained(void* data) {
    auto* d = static_cast<Device*>(data);
    std::lock_guard lock(d->drain_mu);
    d->drained = true;
    d->drain_cv.notify_all();
  }

  // RT-SAFE. The data thread: one graph cycle.
  static void stream_process(void* data) {
    auto* d = static_cast<Device*>(data);
    pw_stream* s = d->stream;
    pw_buffer* b = pw_stream_dequeue_buffer(s);
    if (b == nullptr) return;
    spa_data& sd = b->buffer->datas[0];
    const StreamFormat& f = d->stream_format;
    const uint32_t stride = f.bytes_per_frame;
    // The buffer size sets the ceiling and the server's request may lower it. With stereo float32
    // the stride is 8, so 8192 bytes hold 1024 frames, and a request for 256 makes this 256. A
    // buffer without memory gives 0 frames and goes back empty.
    uint32_t frames = sd.data != nullptr && stride > 0 ? sd.maxsize / stride : 0;
    if (b->requested > 0 && b->requested < frames) frames = static_cast<uint32_t>(b->requested);
    pw_time t{};
    // The rate is a fraction of a second per tick, so with a numerator of 1 the denominator is the
    // graph's rate. The value stands alone, with no other data published through it, so relaxed
    // ordering is enough.
    if (pw_stream_get_time_n(s, &t, sizeof t) == 0 && t.rate.num == 1 && t.rate.denom > 0) {
      d->graph_rate.store(t.rate.denom, std::memory_order_relaxed);
    }
    Buffer out{f.channels_per_frame, frames * stride, sd.data};
    BufferList list{1, &out};
    const IoCycle cycle{{d->sample_time, monotonic_ns()}, f, frames};
    const Status st = frames > 0 ? d->procs.run_cycle(cycle, list) : kErrIllegalState;
    // No proc running (stopping or draining): hand the buffer back empty.
    const uint32_t played = st == kErrIllegalState ? 0 : frames;
    sd.chunk->offset = 0;
    sd.chunk->stride = static_cast<int32_t>(stride);
    sd.chunk->size = played * stride;
    d->sample_time += played;
    // A buffer that was dequeued has to be queued again on every path, even when empty, or the
    // stream would run out of buffers.
    pw_stream_queue_buffer(s, b);
  }
};

// ---- construction ----

PipeWireSystem::PipeWireSystem(PipeWireOptions options) : options_(std::move(options)) {
  init_pipewire_once();
  auto c = std::make_unique<Conn>();
  c->sys = this;
  c->loop = pw_thread_loop_new("kavro-pipewire", nullptr);
  // conn_ stays null on this path, which is why the methods that reach the daemon test it first.
  if (c->loop == nullptr) {
    last_error_ = "cannot create the PipeWire thread loop";
    return;
  }
  c->context = pw_context_new(pw_thread_loop_get_loop(c->loop), nullptr, 0);
  if (c->context == nullptr || pw_thread_loop_start(c->loop) < 0) {
    last_error_ = "cannot start the PipeWire client";
    // The half-built connection is kept so that the destructor frees the loop and the context. No
    // reconnect thread is started in this case.
    conn_ = std::move(c);
    return;
  }
  conn_ = std::move(c);
  connect();
  if (options_.reconnect_interval.count() > 0)
    reconnector_ = std::thread([this] { reconnect_loop(); });
}

bool PipeWireSystem::connect() {
  Conn& cn = *conn_;
  LoopLock lock(cn.loop);
  cn.lost = false;
  pw_properties* props =
      options_.remote.empty()
          ? nullptr
          : pw_properties_new(PW_KEY_REMOTE_NAME, options_.remote.c_str(), nullptr);
  cn.core = pw_context_connect(cn.context, props, 0);
  if (cn.core == nullptr) {
    std::lock_guard guard(mu_);
    last_error_ = fmt::format("no PipeWire daemon answers ({})", std::strerror(errno));
    return false;
  }
  static const pw_core_events core_events = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = PipeWireCallbacks::core_done;
    e.error = PipeWireCallbacks::core_error;
    return e;
  }();
  pw_core_add_listener(cn.core, &cn.core_listener, &core_events, &cn);
  cn.registry = pw_core_get_registry(cn.core, PW_VERSION_REGISTRY, 0);
  static const pw_registry_events registry_events = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = PipeWireCallbacks::registry_global;
    e.global_remove = PipeWireCallbacks::registry_global_remove;
    return e;
  }();
  pw_registry_add_listener(cn.registry, &cn.registry_listener, &registry_events, &cn);
  // The first answer lists the objects; the second, what binding them sent.
  const auto half = options_.connect_timeout / 2;
  // Each wait gets half of the timeout: with 2000 ms, up to 1000 ms for the list and 1000 ms for
  // what binding sends. What was built stays in place after a failure; it is freed by
  // disconnect(), which reconnect_loop() runs before each attempt, or by the destructor.
  if (!cn.round_trip(half) || !cn.round_trip(half)) {
    std::lock_guard guard(mu_);
    last_error_ = "the PipeWire daemon did not answer in time";
    return false;
  }
  std::lock_guard guard(mu_);
  connected_ = true;
  last_error_.clear();
  ++connections_;
  return true;
}

// Drops the connection's objects (the daemon's side is gone or going). Every
// stream of ours goes first: a stream must not outlive its core.
void PipeWireSystem::disconnect() {
  std::vector<std::shared_ptr<Device>> all;
  {
    std::lock_guard lock(mu_);
    connected_ = false;
    for (auto& [id, d] : devices_) all.push_back(d);
    // Retired devices are included because one may still have a stream whose posted teardown has
    // not run. The list is a copy, since end_stream() takes mu_ itself.
    all.insert(all.end(), retired_.begin(), retired_.end());
  }
  for (auto& d : all) {
    std::lock_guard ctl(d->ctl_mu);
    end_stream(*d, false);
  }
  Conn& c = *conn_;
  LoopLock lock(c.loop);
  for (auto& d : all) {
    if (d->node) {
      spa_hook_remove(&d->node_listener);
      pw_proxy_destroy(d->node);
      d->node = nullptr;
    }
  }
  if (c.settings) {
    spa_hook_remove(&c.settings_listener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(c.settings));
    c.settings = nullptr;
    c.settings_id = SPA_ID_INVALID;
  }
  if (c.defaults) {
    spa_hook_remove(&c.defaults_listener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(c.defaults));
    c.defaults = nullptr;
    c.defaults_id = SPA_ID_INVALID;
  }
  if (c.registry) {
    spa_hook_remove(&c.registry_listener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(c.registry));
    c.registry = nullptr;
  }
  if (c.core) {
    spa_hook_remove(&c.core_listener);
    pw_core_disconnect(c.core);
    c.core = nullptr;
  }
}

// Looks for the daemon again while it is away: a restarted server brings its
// sinks back under their old ids, and playback can start on them again.
void PipeWireSystem::reconnect_loop() {
  sys::name_this_thread("pw-reconnect");
  for (;;) {
    {
      std::unique_lock lock(rc_mu_);
      rc_cv_.wait(lock, [&] { return rc_quit_ || rc_wanted_; });
      if (rc_quit_) return;
    }
    disconnect();
    if (connect()) {
      {
        // The request is cleared after a connection has succeeded. A failed attempt leaves it set,
        // so once the interval below has passed, the wait at the top returns at once and the next
        // attempt begins.
        std::lock_guard lock(rc_mu_);
        rc_wanted_ = false;
      }
      post_after(std::chrono::milliseconds(0),
                 [] { log("[audio] connected to the PipeWire daemon again"); });
      continue;
    }
    std::unique_lock lock(rc_mu_);
    // This wait looks at rc_quit_ alone, so the destructor can cut the interval short.
    rc_cv_.wait_for(lock, options_.reconnect_interval, [&] { return rc_quit_; });
    if (rc_quit_) return;
  }
}

PipeWireSystem::~PipeWireSystem() {
  {
    std::lock_guard lock(rc_mu_);
    rc_quit_ = true;
  }
  rc_cv_.notify_all();
  // The reconnect thread goes first: it also tears down and rebuilds the connection, which must
  // not happen while the objects are released below.
  if (reconnector_.joinable()) reconnector_.join();
  shut_down_listeners();
  std::vector<std::shared_ptr<Device>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, d] : devices_) all.push_back(d);
    all.insert(all.end(), retired_.begin(), retired_.end());
  }
  for (auto& d : all) {
    d->procs.stop_all();
    std::lock_guard ctl(d->ctl_mu);
    stop_output(*d, false);
    std::shared_ptr<Direct> direct;
    {
      std::lock_guard lock(mu_);
      direct = std::move(d->direct);
      d->direct = nullptr;
    }
    // Closing the card gives its reservation back to the server.
    if (direct) direct->alsa->destroy_io_proc(direct->dev, direct->proc);
  }
  // This writes to the daemon and waits for the answer, so it has to run while the loop is alive.
  // It also has to follow the streams' end, because it declines while one exists.
  give_back_rate_if_idle();
  if (!conn_) return;
  Conn& c = *conn_;
  // Stopping joins the loop's thread, so it is called without the loop lock. After it no callback
  // can run, and the objects below are released without locking, the core after its proxies and
  // the loop last.
  if (c.loop) pw_thread_loop_stop(c.loop);
  for (auto& d : all) {
    if (d->node) {
      spa_hook_remove(&d->node_listener);
      pw_proxy_destroy(d->node);
      d->node = nullptr;
    }
  }
  if (c.settings) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(c.settings));
  if (c.defaults) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(c.defaults));
  if (c.registry) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(c.registry));
  if (c.core) pw_core_disconnect(c.core);
  if (c.context) pw_context_destroy(c.context);
  if (c.loop) pw_thread_loop_destroy(c.loop);
}

bool PipeWireSystem::connected() const {
  std::lock_guard lock(mu_);
  return connected_;
}

std::string PipeWireSystem::last_error() const {
  std::lock_guard lock(mu_);
  return last_error_;
}

uint64_t PipeWireSystem::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

// ---- events from the connection's thread ----

std::shared_ptr<Device> PipeWireSystem::adopt_sink(const std::string& uid) {
  std::lock_guard lock(mu_);
  for (auto& [id, d] : devices_) {
    // A held device stays in devices_ when its sink is withdrawn, marked by the invalid node id.
    // The sink that returns under its name joins that record instead of making a second one.
    if (d->uid == uid && d->node_id == SPA_ID_INVALID) return d;  // held; the server is back
  }
  for (auto it = retired_.rbegin(); it != retired_.rend(); ++it) {
    std::shared_ptr<Device> d = *it;
    // The newest retired record is tried first. One that still has a stream is passed over,
    // because the posted teardown has yet to destroy it.
    if (d->uid != uid || d->stream != nullptr) continue;
    // base() of a reverse iterator points one element further on, so the step forward first makes
    // it name this very element. The pointer was copied above and keeps the record alive through
    // the erase.
    retired_.erase(std::next(it).base());
    d->gone = false;
    // The device stays hidden until new node information arrives, and sink_ready() then announces
    // it again. Rates and volumes are dropped because the returning sink may offer others.
    d->ready = false;
    d->rates.clear();
    d->volumes.clear();
    d->has_volume = false;
    devices_[d->id] = d;
    return d;
  }
  auto d = std::make_shared<Device>();
  d->sys = this;
  d->uid = uid;
  d->id = next_id_++;
  d->stream_id = next_id_++;
  devices_[d->id] = d;
  return d;
}

void PipeWireSystem::sink_ready(Device& d) {
  {
    std::lock_guard lock(mu_);
    if (d.ready || d.gone.load()) return;
    d.ready = true;
  }
  notify(kSystemObject, Prop::DeviceList);
  bool is_default = false;
  {
    std::lock_guard lock(mu_);
    // A new sink becomes the default when the session manager has named it, or when no named sink
    // is ready and it ranks first. Otherwise the default has not moved and nothing is sent.
    is_default = default_locked().get() == &d;
  }
  if (is_default) notify(kSystemObject, Prop::DefaultOutputDevice);
}

void PipeWireSystem::sink_removed(uint32_t node_id) {
  std::shared_ptr<Device> d;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, dev] : devices_) {
      if (dev->node_id == node_id) d = dev;
    }
    if (!d) return;
    // The id is cleared for a held device too: release_hog() and a failed acquire_hog() read it to
    // learn that the server has no sink to go back to.
    d->node_id = SPA_ID_INVALID;
    // The server withdraws the sink of a card we hold: the device stays ours.
    if (!d->held.load()) {
      devices_.erase(d->id);
      retired_.push_back(d);
    }
  }
  if (d->node) {
    spa_hook_remove(&d->node_listener);
    pw_proxy_destroy(d->node);
    d->node = nullptr;
  }
  if (d->held.load()) return;
  d->gone = true;
  stream_failed(*d);
  notify(kSystemObject, Prop::DeviceList);
  notify(kSystemObject, Prop::DefaultOutputDevice);
}

// The stream cannot play any more: stop its procs so that nobody waits for
// cycles that will not come, and drop the stream off this thread.
void PipeWireSystem::stream_failed(Device& d) {
  {
    std::lock_guard lock(mu_);
    // A device with neither a stream nor a running proc has nothing to stop, so its going raises
    // no Alive notification here.
    if (d.stream == nullptr && !d.procs.any_running()) return;
  }
  d.procs.stop_all();
  {
    std::lock_guard lock(d.drain_mu);
    // Lets a drain that is waiting in end_stream() return now, since no drained event can be
    // expected from a failed stream.
    d.drained = true;
    d.drain_cv.notify_all();
  }
  notify(d.id, Prop::Alive);
  std::weak_ptr<Device> weak;
  {
    std::lock_guard lock(mu_);
    for (auto& r : retired_) {
      if (r.get() == &d) weak = r;
    }
    if (auto it = devices_.find(d.id); it != devices_.end()) weak = it->second;
  }
  // The teardown needs ctl_mu, and a control call may hold that mutex while it waits for the loop
  // lock this thread owns; taking it here could block both. The task holds a weak pointer, so it
  // does nothing if the device has been freed by then.
  post_after(std::chrono::milliseconds(0), [this, weak] {
    auto dev = weak.lock();
    if (!dev) return;
    std::lock_guard ctl(dev->ctl_mu);
    if (!dev->procs.any_running()) end_stream(*dev, false);
  });
}

void PipeWireSystem::settings_changed() {
  // The graph clock is shared, so a change concerns every device. The ids are copied first so that
  // mu_ is free during the notifications.
  std::vector<DeviceId> ids;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, d] : devices_) ids.push_back(id);
  }
  for (DeviceId id : ids) notify(id, Prop::NominalRate);
}

void PipeWireSystem::default_changed() { notify(kSystemObject, Prop::DefaultOutputDevice); }

void PipeWireSystem::daemon_lost(const std::string& why) {
  std::vector<uint32_t> nodes;
  {
    std::lock_guard lock(mu_);
    // The loss is handled once per connection: a second report finds connected_ already false. The
    // same test covers an attempt that breaks while connect() is still waiting.
    if (!connected_) return;
    connected_ = false;
    last_error_ = "the PipeWire daemon went away: " + why;
    // The node ids are collected first because sink_removed() takes mu_ and erases from devices_,
    // which would upset a loop over it. Devices held exclusively survive that call and play on
    // through their card.
    for (auto& [id, d] : devices_) nodes.push_back(d->node_id);
  }
  post_after(std::chrono::milliseconds(0),
             [why] { log("[audio] the PipeWire daemon went away ({})", why); });
  for (uint32_t node : nodes) sink_removed(node);
  {
    std::lock_guard lock(rc_mu_);
    // This runs on the loop's own thread, inside a callback of the core, so the core is not
    // destroyed here; the reconnect thread is asked to do it.
    rc_wanted_ = true;
  }
  rc_cv_.notify_all();
}

// ---- lookup ----

std::shared_ptr<Device> PipeWireSystem::by_id(DeviceId dev) {
  std::lock_guard lock(mu_);
  auto it = devices_.find(dev);
  return it == devices_.end() || !it->second->ready ? nullptr : it->second;
}

std::shared_ptr<Device> PipeWireSystem::by_stream(StreamId stream) {
  std::lock_guard lock(mu_);
  for (auto& [id, d] : devices_) {
    if (d->stream_id == stream && d->ready) return d;
  }
  return nullptr;
}

// For the calls that clean up: stop, destroy and release must still reach a device whose sink has
// gone, while most other calls treat it as unknown.
std::shared_ptr<Device> PipeWireSystem::by_id_or_retired(DeviceId dev) {
  if (auto d = by_id(dev)) return d;
  std::lock_guard lock(mu_);
  for (auto& r : retired_) {
    if (r->id == dev) return r;
  }
  return nullptr;
}

bool PipeWireSystem::object_exists(ObjectId object) {
  return object == kSystemObject || by_id(object) != nullptr || by_stream(object) != nullptr;
}

// ---- system object ----

Status PipeWireSystem::devices(std::vector<DeviceId>& out) {
  std::lock_guard lock(mu_);
  out.clear();
  for (auto& [id, d] : devices_) {
    if (d->ready) out.push_back(id);
  }
  return kOk;
}

// mu_ held. The session manager's default, else the sink it ranks first.
std::shared_ptr<Device> PipeWireSystem::default_locked() const {
  std::shared_ptr<Device> best;
  for (const auto& [id, d] : devices_) {
    if (!d->ready) continue;
    if (!default_sink_.empty() && d->uid == default_sink_) return d;
    // The comparison is strict, so among equal priorities the first one met is kept. If the named
    // sink is absent or not ready, the highest priority decides; with no ready sink the result is
    // null.
    if (!best || d->priority > best->priority) best = d;
  }
  return best;
}

Status PipeWireSystem::default_output_device(DeviceId& out) {
  std::lock_guard lock(mu_);
  auto d = default_locked();
  if (!d) return kErrUnknownObject;
  out = d->id;
  return kOk;
}

Status PipeWireSystem::device_for_uid(std::string_view uid, DeviceId& out) {
  std::lock_guard lock(mu_);
  for (auto& [id, d] : devices_) {
    if (d->ready && d->uid == uid) {
      out = id;
      return kOk;
    }
  }
  return kErrUnknownObject;
}

// ---- device properties ----

Status PipeWireSystem::uid(DeviceId dev, std::string& out) {
  auto d = by_id(dev);
  if (!d) return kErrUnknownObject;
  out = d->uid;
  return kOk;
}

Status PipeWireSystem::name(DeviceId dev, std::string& out) {
  auto d = by_id(dev);
  if (!d) return kErrUnknownObject;
  std::lock_guard lock(mu_);
  if (d->name.empty()) return kErrUnsupported;
  out = d->name;
  return kOk;
}

Status PipeWireSystem::transport(DeviceId dev, Transport& out) {
  auto d = by_id(dev);
  if (!d) return kErrUnknownObject;
  std::lock_guard lock(mu_);
  out = d->transport;
  return kOk;
}

Status PipeWireSystem::output_streams(DeviceId dev, std::vector<StreamId>& out) {
  auto d = by_id(dev);
  if (!d) return kErrUnknownObject;
  out.assign(1, d->stream_id);
  return kOk;
}

Status PipeWireSystem::output_stream_configuration(DeviceId dev, std::vector<uint32_t>& channels) {
  auto d = by_id(dev);
  if (!d) return kErrUnknownObject;
  if (auto direct = direct_of(*d))
    return direct->alsa->output_stream_configuration(direct->dev, channels);
  std::lock_guard lock(mu_);
  channels.assign(1, static_cast<uint32_t>(d->positions.size()));
  return kOk;
}

// mu_ held.
double PipeWireSystem::graph_rate_locked(const Device& d) const {
  // While our stream runs, the rate the graph drives it at is the truth.
  if (d.stream != nullptr) {
    // If 96000 has been forced but the running graph still reports 48000, the answer is 48000.
    // Before the first report the value is 0, and the forced rate or else the clock rate is used.
    if (const uint32_t r = d.graph_rate.load(std::memory_order_relaxed)) return r;
  }
  return force_rate_ ? *force_rate_ : clock_rate_;
}

Status PipeWireSystem::nominal_rate(DeviceId dev, double& out) {
  auto d = by_id(dev);
  if (!d) return kErrUnknownObject;
  if (auto direct = direct_of(*d)) return direct->alsa->nominal_rate(direct->dev, out);
  std::lock_guard lock(mu_);
  out = graph_rate_locked(*d);
  return kOk;
}

Status PipeWireSystem::set_nominal_rate(DeviceId dev, double rate) {
  auto d = by_id(dev);
  if (!d) return kErrUnknownObject;
  if (!std::isfinite(rate) || rate <= 0) return kErrBadParameter;
  if (auto direct = direct_of(*d)) {
    double before = 0;
    direct->alsa->nominal_rate(direct->dev, before);
    const Status s = direct->alsa->set_nominal_rate(direct->dev, rate);
    // Listeners are told when the card's rate really moved; asking for the present rate again
    // succeeds quietly.
    if (s == kOk && before != rate) {
      notify(dev, Prop::NominalRate);
      notify(d->stream_id, Prop::PhysicalFormat);
    }
    return s;
  }
  if (!offers_rate(*d, rate)) return kErrUnsupported;
  if (!conn_) return kErrHardware;
  LoopLock loop(conn_->loop);
  if (conn_->settings == nullptr) return kErrUnsupported;
  {
    std::lock_guard lock(mu_);
    if (!connected_) return kErrHardware;
    // Saved at the first change alone: going to 96000 and then to 192000 still gives back what
    // stood before 96000. "0" records that nothing was forced.
    if (!saved_force_rate_) saved_force_rate_ = force_rate_ ? fmt::format("{}", *force_rate_) : "0";
    // Keeps give_back_rate_if_idle() from undoing the change before a proc has used it;
    // create_io_proc() clears the flag.
    rate_changed_since_proc_ = true;
    force_rate_ = rate;
    // Until the graph has run a cycle at the new rate, the setting is the best guess.
    for (auto& [id, dev_] : devices_) dev_->graph_rate.store(0);
  }
  const std::string value = fmt::format("{}", static_cast<uint32_t>(rate));
  pw_metadata_set_property(conn_->settings, PW_ID_CORE, "clock.force-rate", nullptr, value.c_str());
  // The answer shows that the daemon has handled the request, so a caller that goes on to start a
  // stream does so after the change was taken in.
  if (!conn_->round_trip(kRoundTrip)) return kErrHardware;
  settings_changed();
  return kOk;
}

// Writes back the graph rate found before our first change, once no proc
// that played since the last change is left.
void PipeWireSystem::give_back_rate_if_idle() {
  std::string value;
  {
    std::lock_guard lock(mu_);
    if (!saved_force_rate_ || rate_changed_since_proc_) return;
    for (auto& [id, d] : devices_) {
      // A single remaining proc or stream on any device keeps the rate, since the graph clock is
      // common to them all.
      if (d->procs_alive.load() > 0 || d->stream != nullptr) return;
    }
    value = *saved_force_rate_;
  }
  if (!conn_) return;
  LoopLock loop(conn_->loop);
  if (conn_->settings == nullptr || conn_->lost) return;
  pw_metadata_set_property(conn_->settings, PW_ID_CORE, "clock.force-rate", nullptr, value.c_str());
  conn_->round_trip(kRoundTrip);
  std::lock_guard lock(mu_);
  // Forgetting the saved value lets the next change record afresh what it finds.
  saved_force_rate_.reset();
}

// A standard rate the sink takes as it is: forcing the graph to another one
// would only move the conversion into the server.
bool PipeWireSystem::offers_rate(const Device& d, double rate) const {
  if (std::find(std::begin(kGraphRates), std::end(kGraphRates), rate) == std::end(kGraphRates))
    return false;
  std::lock_guard lock(mu_);
  // An empty list means that the sink has not told its rates, and any standard rate is then
  // accepted. With a known range of 44100 to 192000, 96000 passes and 8000 does not.
  return d.rates.empty() || std::any_of(d.rates.begin(), d.rates.end(),
                                        [&](const RateRange& r) { return r.contains(rate); });
}

Status PipeWireSystem::available_nominal_rates(DeviceId dev, std::vector<RateRange>& out) {
  auto d = by_id(dev);
  if (!d) return kErrUnknownObject;
  if (auto direct = direct_of(*d)) return direct->alsa->available_nominal_rates(direct->dev, out);
  out.clear();
  for (double r : kGraphRates) {
    if (offers_rate(*d, r)) out.push_back({r, r});
  }
  return kOk;
}

std::shared_ptr<PipeWireSystem::Direct> PipeWireSystem::direct_of(const Device& d) const {
  // Returns a shared copy, so a caller can go on using the card outside the lock even if
  // release_hog() takes it off the device in the meantime.
  std::lock_guard lock(mu_);
  return d.direct;
}

namespace {

// RT-SAFE. The card's writer runs the device's own procs.
Status direct_cycle(void* ctx, const IoCycle& cycle, BufferList& out) {
  const Status s = static_cast<Device*>(ctx)->procs.run_cycle(cycle, out);
  // The table reports an illegal state when no proc is running. For the card's writer that is a
  // pause and not a fault, so it is told that nothing is ready.
  return s == kErrIllegalState ? kIoNotReady : s;
}

}  // namespace

Status PipeWireSystem::hog_owner(DeviceId dev, Pid& out) {
  auto d = by_id(dev);
  if (!d) return kErrUnknownObject;
  if (auto direct = direct_of(*d)) return direct->alsa->hog_owner(direct->dev, out);
  out = kNoOwner;
  return kOk;
}

// Moves the device from the server's stream to the card in steps that can be undone: find the PCM,
// end the stream, take the card, register direct_cycle() on it and publish the result last. The
// procs stay in their table throughout. Failures after the stream has ended meet in one block that
// returns to the server's sink.
Status PipeWireSystem::acquire_hog(DeviceId dev, Pid& owner_after) {
  auto d = by_id(dev);
  if (!d) return kErrUnknownObject;
  int card = -1;
  int device = 0;
  {
    std::lock_guard lock(mu_);
    card = d->alsa_card;
    device = d->alsa_device;
  }
  std::lock_guard ctl(d->ctl_mu);
  // Holding the device already counts as success, so a repeated call changes nothing.
  if (direct_of(*d)) {
    owner_after = process_id();
    return kOk;
  }
  owner_after = kNoOwner;
  std::optional<AlsaPcmSpec> spec =
      options_.exclusive_pcm ? options_.exclusive_pcm(d->uid, card, device) : std::nullopt;
  if (!spec) return kErrUnsupported;  // no card behind this sink
  spec->uid = d->uid;
  AlsaOptions o;
  o.enumerate_cards = false;
  o.extra = {*spec};
  o.reservation = options_.reservation;
  auto alsa = std::make_unique<AlsaSystem>(std::move(o));
  DeviceId adev = 0;
  std::vector<StreamId> streams;
  if (alsa->device_for_uid(d->uid, adev) != kOk || alsa->output_streams(adev, streams) != kOk ||
      streams.empty()) {
    return kErrUnsupported;
  }
  // Read before the stream ends, because graph_rate_locked() prefers the rate a running stream
  // reports over the setting.
  double rate = 0;
  {
    std::lock_guard lock(mu_);
    rate = graph_rate_locked(*d);
  }
  const bool was_running = d->procs.any_running();
  // Letting go of the card, the server withdraws its sink: our stream leaves
  // first, and the sink's going must not take the device with it.
  d->held = true;
  end_stream(*d, false);
  Status s = alsa->acquire_hog(adev, owner_after);
  auto direct = std::make_shared<Direct>();
  if (s == kOk) {
    // At the graph's rate where the card takes it, so that a unit set up for
    // that rate plays on without a break.
    alsa->set_nominal_rate(adev, rate);
    direct->dev = adev;
    direct->stream = streams.front();
    s = alsa->create_io_proc(adev, &direct_cycle, d.get(), direct->proc);
    // The card is started now only if procs were running on the stream; otherwise start() does it
    // later.
    if (s == kOk && was_running) s = alsa->start(adev, direct->proc);
    direct->running = s == kOk && was_running;
    if (s != kOk) {
      Pid ignored = kNoOwner;
      alsa->release_hog(adev, ignored);
    }
  }
  if (s != kOk) {
    d->held = false;
    // The card has to be closed before the stream is tried again, so that the server can open it.
    alsa.reset();  // gives the reservation back
    bool withdrawn = false;
    {
      std::lock_guard lock(mu_);
      withdrawn = d->node_id == SPA_ID_INVALID;
    }
    // The server may have withdrawn its sink in the meantime. Then there is no node to play to and
    // the device is retired; otherwise the stream is made again for procs that were running, and
    // they are stopped if that fails, so that nobody waits for cycles.
    if (withdrawn) {
      retire_withdrawn(d);
    } else if (was_running && start_stream(*d) != kOk) {
      d->procs.stop_all();
      notify(dev, Prop::Alive);
    }
    if (s == kErrBusy && owner_after == process_id()) owner_after = kUnknownOwner;
    return s;
  }
  direct->alsa = std::move(alsa);
  {
    std::lock_guard lock(mu_);
    // Set when the card is fully built, because the property calls read it under mu_ without
    // taking ctl_mu.
    d->direct = direct;
  }
  owner_after = process_id();
  notify(dev, Prop::HogMode);
  notify(dev, Prop::NominalRate);
  notify(d->stream_id, Prop::PhysicalFormat);
  return kOk;
}

Status PipeWireSystem::release_hog(DeviceId dev, Pid& owner_after) {
  std::shared_ptr<Device> d = by_id_or_retired(dev);
  if (!d) return kErrUnknownObject;
  owner_after = kNoOwner;
  std::lock_guard ctl(d->ctl_mu);
  std::shared_ptr<Direct> direct;
  {
    std::lock_guard lock(mu_);
    // Taken off the device first, so new property calls go back to the server's values while the
    // card is being closed.
    direct = std::move(d->direct);
    d->direct = nullptr;
  }
  if (!direct) return kOk;
  direct->alsa->destroy_io_proc(direct->dev, direct->proc);
  Pid ignored = kNoOwner;
  direct->alsa->release_hog(direct->dev, ignored);
  // Closing the PCM gives the reservation back: the server takes the card again.
  direct.reset();
  // From here on a withdrawal by the server retires the device in sink_removed(); one that came
  // earlier shows in the node id and is handled below.
  d->held = false;
  bool withdrawn = false;
  {
    std::lock_guard lock(mu_);
    withdrawn = d->node_id == SPA_ID_INVALID;
  }
  if (withdrawn) {
    // Its sink comes back when the server has the card again, under this id.
    retire_withdrawn(d);
  } else if (d->procs.any_running() && start_stream(*d) != kOk) {
    d->procs.stop_all();
    notify(dev, Prop::Alive);
  }
  notify(dev, Prop::HogMode);
  notify(dev, Prop::NominalRate);
  notify(d->stream_id, Prop::PhysicalFormat);
  return kOk;
}

// A device given back while the server has no sink for it: gone until the
// sink reappears.
void PipeWireSystem::retire_withdrawn(const std::shared_ptr<Device>& d) {
  {
    std::lock_guard lock(mu_);
    // sink_removed() may have moved the record already. Adding it when the erase found something
    // keeps it from standing in retired_ twice.
    if (devices_.erase(d->id) > 0) retired_.push_back(d);
  }
  d->gone = true;
  d->procs.stop_all();
  notify(d->id, Prop::Alive);
  notify(kSystemObject, Prop::DeviceList);
  notify(kSystemObject, Prop::DefaultOutputDevice);
}

bool PipeWireSystem::has_volume(DeviceId dev, uint32_t element) {
  auto d = by_id(dev);
  if (!d) return false;
  if (auto direct = direct_of(*d)) return direct->alsa->has_volume(direct->dev, element);
  std::lock_guard lock(mu_);
  // Element 0 is the whole device and the channels count from 1: with two volumes the elements 0,
  // 1 and 2 exist and 3 does not.
  return d->has_volume && element <= d->volumes.size();
}

Status PipeWireSystem::volume_scalar(DeviceId dev, uint32_t element, float& out) {
  auto d = by_id(dev);
  if (!d) return kErrUnknownObject;
  if (auto direct = direct_of(*d)) return direct->alsa->volume_scalar(direct->dev, element, out);
  std::lock_guard lock(mu_);
  if (!d->has_volume || element > d->volumes.size()) return kErrUnsupported;
  // The server keeps linear gains; its mixers show their cube root.
  float linear = 0;
  if (element == 0) {
    // The loudest channel stands for the device. Gains of 0.125 and 0.064 give 0.5 for element 0
    // and 0.4 for element 2. The list is not empty here, because has_volume is set together with
    // at least one value.
    linear = *std::max_element(d->volumes.begin(), d->volumes.end());
  } else {
    linear = d->volumes[element - 1];
  }
  out = d->muted ? 0.0f : std::clamp(std::cbrt(linear), 0.0f, 1.0f);
  return kOk;
}

StreamFormat PipeWireSystem::format_of(const Device& d) {
  std::lock_guard lock(mu_);
  // A running stream keeps the format it was made with, because the server converts behind it. If
  // the graph moves to 96000 under a stream made at 48000, this still gives 48000, while
  // nominal_rate() gives the graph's rate.
  if (d.stream != nullptr) return d.stream_format;
  return pcm_format(SampleKind::F32, static_cast<uint32_t>(d.positions.size()),
                    graph_rate_locked(d));
}

Status PipeWireSystem::device_stream_format(DeviceId dev, StreamFormat& out) {
  auto d = by_id(dev);
  if (!d) return kErrUnknownObject;
  if (auto direct = direct_of(*d)) return direct->alsa->device_stream_format(direct->dev, out);
  out = format_of(*d);
  return kOk;
}

Status PipeWireSystem::io_underruns(DeviceId dev, uint64_t& out) {
  auto d = by_id(dev);
  if (!d) return kErrUnknownObject;
  uint64_t direct_underruns = 0;
  if (auto direct = direct_of(*d)) direct->alsa->io_underruns(direct->dev, direct_underruns);
  out = d->underruns.load() + direct_underruns;
  return kOk;
}

// ---- stream properties ----

Status PipeWireSystem::physical_format(StreamId stream, StreamFormat& out) {
  auto d = by_stream(stream);
  if (!d) return kErrUnknownObject;
  if (auto direct = direct_of(*d)) return direct->alsa->physical_format(direct->stream, out);
  std::lock_guard lock(mu_);
  out = pcm_format(SampleKind::F32, static_cast<uint32_t>(d->positions.size()),
                   graph_rate_locked(*d));
  return kOk;
}

Status PipeWireSystem::set_physical_format(StreamId stream, const StreamFormat& format) {
  auto d = by_stream(stream);
  if (!d) return kErrUnknownObject;
  if (auto direct = direct_of(*d)) {
    StreamFormat before;
    direct->alsa->physical_format(direct->stream, before);
    const Status s = direct->alsa->set_physical_format(direct->stream, format);
    if (s == kOk && !(before == format)) {
      notify(stream, Prop::PhysicalFormat);
      if (before.sample_rate != format.sample_rate) notify(d->id, Prop::NominalRate);
    }
    return s;
  }
  StreamFormat current;
  if (Status s = physical_format(stream, current)) return s;
  StreamFormat want = format;
  // With the rate evened out, the comparison covers everything else. From float32 stereo at 48000,
  // a request for the same at 96000 passes and becomes a rate change, while a request for 16-bit
  // samples is refused.
  want.sample_rate = current.sample_rate;
  if (!(want == current))
    return kErrUnsupported;  // the server takes float32 at the sink's channels only
  if (format.sample_rate == current.sample_rate) return kOk;
  return set_nominal_rate(d->id, format.sample_rate);
}

Status PipeWireSystem::available_physical_formats(StreamId stream, std::vector<RangedFormat>& out) {
  auto d = by_stream(stream);
  if (!d) return kErrUnknownObject;
  if (auto direct = direct_of(*d))
    return direct->alsa->available_physical_formats(direct->stream, out);
  std::vector<RateRange> rates;
  if (Status s = available_nominal_rates(d->id, rates)) return s;
  std::lock_guard lock(mu_);
  out.clear();
  const auto channels = static_cast<uint32_t>(d->positions.size());
  // On the server's path each range is a single rate, so its minimum is the rate of the format.
  for (const RateRange& r : rates) out.push_back({pcm_format(SampleKind::F32, channels, r.min), r});
  return kOk;
}

// ---- I/O procs and the stream ----

Status PipeWireSystem::create_io_proc(DeviceId dev, IoProc proc, void* ctx, IoProcId& out) {
  auto d = by_id(dev);
  if (!d) return kErrUnknownObject;
  if (Status s = d->procs.create(proc, ctx, out)) return s;
  d->procs_alive.fetch_add(1);
  std::lock_guard lock(mu_);
  // A proc set up after the change plays at the changed rate: from now on
  // the change is given back once that proc is gone.
  rate_changed_since_proc_ = false;
  return kOk;
}

Status PipeWireSystem::destroy_io_proc(DeviceId dev, IoProcId id) {
  std::shared_ptr<Device> d = by_id_or_retired(dev);
  if (!d) return kErrUnknownObject;
  // Refused inside a cycle: the proc would be removing itself from the table that is calling it.
  if (d->procs.in_cycle()) return kErrIllegalState;
  // Stops the proc first, which also ends the output if it was the last one. The result is not
  // needed, since the proc may have been stopped before.
  stop(dev, id);
  const Status s = d->procs.destroy(id);
  if (s == kOk) d->procs_alive.fetch_sub(1);
  // Later, and only if still idle then: a unit that sets itself up again
  // (a new channel count, a new device) destroys its proc and creates the
  // next one at once, and playback has not stopped.
  post_after(kGiveBackDelay, [this] { give_back_rate_if_idle(); });
  return s;
}

// ctl_mu held. Creates and connects the stream at the device's format.
Status PipeWireSystem::start_stream(Device& d) {
  if (d.stream != nullptr) return kOk;
  if (!conn_) return kErrHardware;
  const StreamFormat f = format_of(d);
  std::vector<uint32_t> positions;
  {
    std::lock_guard lock(mu_);
    if (!connected_) return kErrHardware;
    positions = d.positions;
  }
  if (f.channels_per_frame == 0 || f.channels_per_frame > SPA_AUDIO_MAX_CHANNELS)
    return kErrUnsupported;
  LoopLock loop(conn_->loop);
  const auto rate = static_cast<uint32_t>(std::lround(f.sample_rate));
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE, "Music",
      PW_KEY_APP_NAME, "Kavro Player", PW_KEY_NODE_NAME, "kavro-player", PW_KEY_TARGET_OBJECT,
      d.uid.c_str(), PW_KEY_NODE_DONT_RECONNECT, "true", "state.restore-props", "false", nullptr);
  // The latency is a fraction of a second: a quantum of 512 at 48000 reads "512/48000".
  pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%u/%u", options_.quantum, rate);
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = PipeWireCallbacks::stream_state;
    e.process = PipeWireCallbacks::stream_process;
    e.drained = PipeWireCallbacks::stream_drained;
    return e;
  }();
  pw_stream* s = pw_stream_new(conn_->core, "Kavro Player", props);
  if (s == nullptr) return kErrHardware;
  {
    std::lock_guard lock(mu_);
    // Set before the stream connects, because its callbacks read both the stream and the format
    // from the device.
    d.stream = s;
    d.stream_format = f;
  }
  d.sample_time = 0;
  d.unity_set = false;
  d.graph_rate.store(0);
  {
    std::lock_guard lock(d.drain_mu);
    // A flag left over from the previous stream would end the next drain before anything had been
    // played.
    d.drained = false;
  }
  pw_stream_add_listener(s, &d.stream_listener, &events, &d);
  uint8_t pod_buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(pod_buffer, sizeof pod_buffer);
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = rate;
  info.channels = f.channels_per_frame;
  std::copy(positions.begin(), positions.end(), info.position);
  // A single format is offered, so the server converts to it and stream_format holds for the
  // stream's whole life.
  const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
  // The real-time flag puts stream_process() on the data thread, which is why it takes none of the
  // locks. Mapped buffers give it memory it can write to directly, and autoconnect has the stream
  // linked to the sink named in the properties.
  const auto flags = static_cast<pw_stream_flags>(
      PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
  if (pw_stream_connect(s, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0) {
    pw_stream_destroy(s);
    std::lock_guard lock(mu_);
    d.stream = nullptr;
    return kErrHardware;
  }
  return kOk;
}

// ctl_mu held, no proc running. With `drain`, lets the server play what it
// holds first (bounded).
void PipeWireSystem::end_stream(Device& d, bool drain) {
  if (d.stream == nullptr || !conn_) return;
  // A sink that has gone will play nothing more, so waiting for it would just use up the time
  // limit.
  if (drain && !d.gone.load()) {
    {
      LoopLock loop(conn_->loop);
      pw_stream_flush(d.stream, true);
    }
    std::unique_lock wait(d.drain_mu);
    // The loop lock was released above because the drained event comes from the loop's thread.
    // Testing the flag also covers an event that arrives before this wait begins.
    d.drain_cv.wait_for(wait, kDrainWait, [&] { return d.drained; });
  }
  LoopLock loop(conn_->loop);
  // Our own disconnect is not a failure of the stream.
  spa_hook_remove(&d.stream_listener);
  // Once this returns, the data thread makes no more calls into the device, and the pointer can be
  // cleared. That happens under mu_, since graph_rate_locked() and format_of() read it there.
  pw_stream_destroy(d.stream);
  std::lock_guard lock(mu_);
  d.stream = nullptr;
}

// ctl_mu held, no proc running.
void PipeWireSystem::stop_output(Device& d, bool drain) {
  if (auto direct = direct_of(d)) {
    // The proc on the card stays registered and the card stays ours; just its playing stops, so
    // that start() can resume it.
    if (!direct->running) return;
    if (drain) {
      direct->alsa->drain(direct->dev, direct->proc);
    } else {
      direct->alsa->stop(direct->dev, direct->proc);
    }
    direct->running = false;
    return;
  }
  end_stream(d, drain);
}

Status PipeWireSystem::start(DeviceId dev, IoProcId id) {
  auto d = by_id(dev);
  if (!d) return kErrUnknownObject;
  bool first = false;
  // A proc may start another one from inside a cycle. The output is running then, and ctl_mu must
  // not be waited for on the I/O thread, as its holder may be waiting for this cycle to end.
  if (d->procs.in_cycle()) return d->procs.start(id, first);
  std::lock_guard ctl(d->ctl_mu);
  // The proc is marked running before the output starts, so that the first cycle finds it. If the
  // output then fails, the mark is taken back below.
  if (Status s = d->procs.start(id, first)) return s;
  Status s = kOk;
  if (auto direct = direct_of(*d)) {
    if (direct->running) return kOk;
    s = direct->alsa->start(direct->dev, direct->proc);
    direct->running = s == kOk;
  } else if (d->stream == nullptr) {
    s = start_stream(*d);
  }
  if (s != kOk) {
    bool last = false;
    d->procs.stop(id, last);
  }
  return s;
}

Status PipeWireSystem::stop(DeviceId dev, IoProcId id) {
  std::shared_ptr<Device> d = by_id_or_retired(dev);
  if (!d) return kErrUnknownObject;
  bool last = false;
  if (Status s = d->procs.stop(id, last)) return s;
  // Inside a cycle the output is left running, because tearing it down would mean waiting for the
  // thread this runs on. A later stop() from a control thread does it.
  if (d->procs.in_cycle()) return kOk;
  std::lock_guard ctl(d->ctl_mu);
  // Also when the proc had stopped itself inside a cycle: the output goes
  // once nothing runs.
  if (d->procs.any_running()) return kOk;
  stop_output(*d, false);
  return kOk;
}

Status PipeWireSystem::drain(DeviceId dev, IoProcId id) {
  auto d = by_id(dev);
  // by_id() does not find a device whose sink has gone. There is no server left to play the rest,
  // so a plain stop, which also looks among the retired devices, takes its place.
  if (!d) return stop(dev, id);
  if (d->procs.in_cycle()) return stop(dev, id);
  bool last = false;
  if (Status s = d->procs.stop(id, last)) return s;
  std::lock_guard ctl(d->ctl_mu);
  // Another proc still needs the output. The wait for the server happens when the last one leaves.
  if (d->procs.any_running()) return kOk;
  stop_output(*d, true);
  return kOk;
}

}  // namespace kavro::hw
