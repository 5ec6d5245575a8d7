// KAVRO_VIRTUAL_DEVICES and the other environment switches of the virtual backend.
#include <cmath>
#include <cstdlib>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/audio/virtual_system.hpp"
#include "src/common/log.hpp"

namespace kavro::hw {
namespace {

using nlohmann::json;

// A larger count is refused here with a message that names the key; add_device_quietly has the
// same ceiling but answers only with a status.
constexpr uint32_t kMaxJsonChannels = 64;

// Fills a spec from one list entry and gives up at the first bad value. An unknown key is an
// error, so a misspelt one does not pass unnoticed. Messages count from 1: the entry at index 0 is
// "device 1".
Result<VirtualDeviceSpec> parse_device(const json& j, size_t index) {
  const auto where = [&](std::string_view key) { return fmt::format("device {}: \"{}\"", index + 1, key); };
  if (!j.is_object()) return err(fmt::format("device {}: not an object", index + 1));
  VirtualDeviceSpec s;
  // Emptied so that having no rates after the loop can only mean the key was absent, which then
  // selects the default list.
  s.rates.clear();
  bool have_uid = false;
  for (const auto& [key, v] : j.items()) {
    if (key == "uid") {
      if (!v.is_string() || v.get<std::string>().empty()) return err(where(key) + " must be a non-empty string");
      s.uid = v.get<std::string>();
      have_uid = true;
    } else if (key == "name") {
      if (v.is_null()) continue;
      if (!v.is_string()) return err(where(key) + " must be a string");
      s.name = v.get<std::string>();
    } else if (key == "channels") {
      // The range is checked on the 64-bit value before the cast, since 4294967298 cast straight
      // to 32 bits would wrap to 2 and be accepted.
      if (!v.is_number_integer() || v.get<int64_t>() < 1 || v.get<int64_t>() > kMaxJsonChannels) {
        return err(where(key) + fmt::format(" must be an integer from 1 to {}", kMaxJsonChannels));
      }
      s.channels = static_cast<uint32_t>(v.get<int64_t>());
    } else if (key == "rates") {
      if (!v.is_array() || v.empty()) return err(where(key) + " must be a non-empty list of rates in Hz");
      for (const auto& r : v) {
        if (!r.is_number() || !std::isfinite(r.get<double>()) || r.get<double>() <= 0) {
          return err(where(key) + " must hold positive numbers");
        }
        // A single rate is stored as a range with equal ends, so 48000 becomes 48000 to 48000.
        s.rates.push_back({r.get<double>(), r.get<double>()});
      }
    } else if (key == "format") {
      // A value that is not a string matches none of the names below and so gets the same message
      // as an unknown name.
      const std::string f = v.is_string() ? v.get<std::string>() : "";
      if (f == "s32") {
        s.format = SampleKind::S32;
      } else if (f == "s24") {
        s.format = SampleKind::S24Packed;
      } else if (f == "s16") {
        s.format = SampleKind::S16;
      } else if (f == "f32") {
        s.format = SampleKind::F32;
      } else {
        return err(where(key) + " must be one of \"s32\", \"s24\", \"s16\", \"f32\"");
      }
    } else if (key == "default") {
      if (!v.is_boolean()) return err(where(key) + " must be true or false");
      s.is_default = v.get<bool>();
    } else if (key == "dop") {
      if (!v.is_boolean()) return err(where(key) + " must be true or false");
      s.dop = v.get<bool>();
    } else if (key == "volume") {
      if (v.is_null()) continue;
      // Written as a negated range test so that a value that compares false with everything (NaN)
      // is refused too.
      if (!v.is_number() || !(v.get<double>() >= 0 && v.get<double>() <= 1)) {
        return err(where(key) + " must be a number from 0 to 1, or null");
      }
      s.volume = v.get<float>();
    } else if (key == "exclusiveOwnerPid") {
      if (v.is_null()) continue;
      if (!v.is_number_integer() || v.get<int64_t>() < 1 || v.get<int64_t>() > INT32_MAX) {
        return err(where(key) + " must be a process id or null");
      }
      s.exclusive_owner = static_cast<Pid>(v.get<int64_t>());
    } else {
      return err(fmt::format("device {}: unknown key \"{}\"", index + 1, key));
    }
  }
  if (!have_uid) return err(fmt::format("device {}: \"uid\" is missing", index + 1));
  // Without this a device lacking a name would answer kErrUnsupported when asked for it.
  if (!s.name) s.name = s.uid;
  if (s.rates.empty()) s.rates = default_virtual_device().rates;
  return s;
}

}  // namespace

// All or nothing: the first bad entry fails the whole list, so no caller ever gets part of one. An
// empty list is valid and gives no devices.
Result<std::vector<VirtualDeviceSpec>> parse_virtual_devices(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return err(fmt::format("not valid JSON: {}", e.what()));
  }
  if (!doc.is_array()) return err("not a JSON list of devices");
  std::vector<VirtualDeviceSpec> out;
  std::set<std::string> uids;
  for (size_t i = 0; i < doc.size(); ++i) {
    auto d = parse_device(doc[i], i);
    if (!d) return std::move(d).take_error();
    // The uid is how devices are looked up, and the system itself would turn the second one away.
    if (!uids.insert(d->uid).second) return err(fmt::format("device {}: uid \"{}\" is used twice", i + 1, d->uid));
    out.push_back(std::move(d).value());
  }
  return out;
}

// Bad settings never stop the start: each is logged and replaced by its default. Variables that
// are set but empty count as unset.
VirtualOptions virtual_options_from_env() {
  VirtualOptions o;
  // An explicit "[]" means a machine with no device at all.
  if (const char* list = std::getenv("KAVRO_VIRTUAL_DEVICES"); list != nullptr && *list != '\0') {
    auto parsed = parse_virtual_devices(list);
    if (parsed) {
      o.devices = std::move(parsed).value();
    } else {
      log("[audio] KAVRO_VIRTUAL_DEVICES: {}; using the default virtual device", parsed.error());
      // A list that cannot be read still leaves one device to play on, unlike an explicit empty
      // list.
      o.devices.push_back(default_virtual_device());
    }
  } else {
    o.devices.push_back(default_virtual_device());
  }
  if (const char* dir = std::getenv("KAVRO_VIRTUAL_CAPTURE_DIR"); dir != nullptr && *dir != '\0') {
    o.capture_dir = dir;
  }
  if (const char* clock = std::getenv("KAVRO_VIRTUAL_CLOCK"); clock != nullptr && *clock != '\0') {
    const std::string c = clock;
    if (c == "fast") {
      o.clock = ClockMode::Fast;
    } else if (c != "realtime") {
      log("[audio] KAVRO_VIRTUAL_CLOCK=\"{}\" is not \"fast\" or \"realtime\"; using real time", c);
    }
  }
  return o;
}

}  // namespace kavro::hw
