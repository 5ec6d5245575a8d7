/*
 * Gives the wording, the severity and the stored form of an integrity result. The analysis stages
 * call the builders in `findings` and push what they return into a report, and `apply_verdict`
 * then derives verdict and headline from that list, so it has to run after the last finding is in.
 * Output goes through one ordered JSON tree. Reading goes the other way in steps: strict parse,
 * lookup of fields by position, then a typed check of each one, where the first failure ends the
 * read with its message. A report read back keeps its stored verdict and headline; they are not
 * derived again.
 */
#include "src/scan/analysis/integrity_report.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

namespace kavro::scan::integrity {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Ends without a full stop, because the builders that quote it put it inside a longer sentence and
// close that themselves.
constexpr std::string_view kCodecCaveat =
    "a perceptual codec, a sample-rate conversion and a deliberate lowpass cannot be told apart "
    "from this file alone";

// A cutoff of 16000 Hz at a rate of 44100 gives "content to 16.00 kHz of 22.05 kHz Nyquist; ...".
// No closing full stop: some callers use the text whole, others append to it.
std::string spectral_summary(double cutoff_hz, uint32_t sample_rate, double depth, double slope) {
  return fmt::format("content to {} of {} Nyquist; wall depth {:.1f} dB, slope {:.1f} dB/kHz",
                     findings::khz(cutoff_hz), findings::khz(sample_rate * 0.5), depth, slope);
}

Finding make(std::string_view code, std::string_view severity, bool caveat, std::string headline,
             std::string evidence) {
  // Filled by position, so the order here has to follow the member order of `Finding`; swapping
  // the two strings at the end would still compile.
  return Finding{std::string(code), std::string(severity), caveat, std::move(headline),
                 std::move(evidence)};
}

// JSON has no NaN or infinity, so a non-finite value becomes null in the tree itself, not just in
// the printed text.
OJson number(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

// Each field in the declared order: its key, and how it is read.
constexpr std::array<std::string_view, 17> kReportKeys{
    "verdict",          "headline",        "codec",           "sampleRate",    "channels",
    "bitsClaimed",      "analysisChannel", "cutoffHz",        "wallDepthDb",   "wallSlopeDbPerKhz",
    "upperSilenceFrac", "midSilenceFrac",  "midSilenceTiles", "bitsEffective", "peakDbfs",
    "findings",         "engineVersion"};
// The order is a contract: `finding_from` picks fields by index, and the array form of a finding
// carries no names at all.
constexpr std::array<std::string_view, 5> kFindingKeys{"code", "severity", "isCaveat", "headline",
                                                       "evidence"};

// The fields of an object or an array, by declared position.
template <size_t N>
Result<std::array<const Json*, N>> fields(const Json& v,
                                          const std::array<std::string_view, N>& keys,
                                          std::string_view what, size_t optional_index) {
  // The pointers refer into `v`, which must outlive the result. They start as null, and only the
  // optional field of an object can stay that way.
  std::array<const Json*, N> out{};
  if (v.is_array()) {
    // The array form has no way to leave a field out: even the optional one needs its slot,
    // holding null if there is no value.
    if (v.size() != N) {
      return err(fmt::format("invalid length {}, expected {} with {} elements", v.size(), what, N));
    }
    for (size_t i = 0; i < N; ++i) out[i] = &v[i];
    return out;
  }
  if (!v.is_object()) return err(fmt::format("invalid type, expected {}", what));
  for (size_t i = 0; i < N; ++i) {
    // Only the declared keys are looked up, so unknown extra keys in an object are ignored.
    const auto it = v.find(std::string(keys[i]));
    if (it == v.end()) {
      // Passing N or more as `optional_index` makes every field required, as no `i` reaches it.
      if (i == optional_index) continue;
      return err(fmt::format("missing field `{}`", keys[i]));
    }
    out[i] = &*it;
  }
  return out;
}

// `v` must not be null; `fields` ensures that for each required field.
Result<std::string> text_of(const Json* v, std::string_view key) {
  if (!v->is_string()) return err(fmt::format("invalid type for `{}`, expected a string", key));
  return v->get<std::string>();
}

// The parser stores integers without a minus sign as unsigned and negative ones as signed, so -1
// gets the "expected an unsigned integer" message with its value, while 1.0 is a float and falls
// to the type error. A tree built in code from a signed int is refused too, even when the number
// is positive.
template <class U>
Result<U> unsigned_of(const Json* v, std::string_view key) {
  // Must be tested first, since `is_number_integer` is also true for unsigned values.
  if (v->is_number_unsigned()) {
    const auto n = v->get<uint64_t>();
    // Checked before the cast, which would wrap: 4294967296 read as `uint32_t` would otherwise
    // become 0.
    if (n <= std::numeric_limits<U>::max()) return static_cast<U>(n);
    return err(fmt::format("invalid value {} for `{}`, out of range", n, key));
  }
  if (v->is_number_integer()) {
    return err(fmt::format("invalid value {} for `{}`, expected an unsigned integer",
                           v->get<int64_t>(), key));
  }
  return err(fmt::format("invalid type for `{}`, expected an unsigned integer", key));
}

// Whole numbers pass as well, so -200 reads as -200.0; null does not.
Result<double> double_of(const Json* v, std::string_view key) {
  if (!v->is_number()) return err(fmt::format("invalid type for `{}`, expected a number", key));
  return v->get<double>();
}

Result<Finding> finding_from(const Json& v) {
  // The size is one past the last index, so no field of a finding is optional.
  auto f = fields(v, kFindingKeys, "a finding", kFindingKeys.size());
  if (!f) return std::move(f).take_error();
  Finding out;
  auto code = text_of((*f)[0], "code");
  if (!code) return std::move(code).take_error();
  auto severity = text_of((*f)[1], "severity");
  if (!severity) return std::move(severity).take_error();
  // No helper is needed for the single boolean; 0 and 1 are numbers in JSON and are refused.
  if (!(*f)[2]->is_boolean()) return err("invalid type for `isCaveat`, expected a boolean");
  auto headline = text_of((*f)[3], "headline");
  if (!headline) return std::move(headline).take_error();
  auto evidence = text_of((*f)[4], "evidence");
  if (!evidence) return std::move(evidence).take_error();
  return Finding{std::move(code).value(), std::move(severity).value(), (*f)[2]->get<bool>(),
                 std::move(headline).value(), std::move(evidence).value()};
}

}  // namespace

std::string_view verdict_name(Verdict v) {
  switch (v) {
    case Verdict::Pass:
      return "PASS";
    case Verdict::Suspect:
      return "SUSPECT";
    case Verdict::Fail:
      return "FAIL";
    case Verdict::Unsupported:
      return "UNSUPPORTED";
  }
  // Reached only by a value outside the enumerators, for instance one cast from an integer.
  return "UNSUPPORTED";
}

// Compares against `verdict_name`, so both directions share one set of spellings. The match is
// exact, "pass" finds nothing, and a new verdict has to be added to this list to be readable.
std::optional<Verdict> verdict_from_name(std::string_view name) {
  for (Verdict v : {Verdict::Pass, Verdict::Suspect, Verdict::Fail, Verdict::Unsupported}) {
    if (verdict_name(v) == name) return v;
  }
  return std::nullopt;
}

namespace findings {

std::string khz(double hz) { return fmt::format("{:.2f} kHz", hz / 1000.0); }

Finding unsupported(std::string reason) {
  return make("unsupported", "info", false, "Format not supported by the integrity engine.",
              std::move(reason));
}

Finding lossy_container(std::string_view codec, std::optional<uint32_t> kbps, double cutoff_hz,
                        uint32_t sample_rate) {
  // With a bitrate the label reads like "mp3, 320 kbps"; without one it is the codec name alone.
  const std::string label = kbps ? fmt::format("{}, {} kbps", codec, *kbps) : std::string(codec);
  return make("lossy-container", "info", false, fmt::format("Declared lossy ({})", label),
              fmt::format("content to {} of {} Nyquist", khz(cutoff_hz), khz(sample_rate * 0.5)));
}

Finding transcode(double cutoff_hz, uint32_t sample_rate, double depth_db, double slope) {
  return make("transcode", "fail", false, "The top of the spectrum was removed by a steep filter.",
              fmt::format("{}; {}.", spectral_summary(cutoff_hz, sample_rate, depth_db, slope),
                          kCodecCaveat));
}

Finding band_limited(bool warn, double cutoff_hz, uint32_t sample_rate, double depth_db,
                     double slope) {
  // The flag decides more than the label: "warn" can turn the verdict to Suspect, while "info"
  // leaves it alone.
  return make("band-limited", warn ? "warn" : "info", false,
              fmt::format("Content stops at {}.", khz(cutoff_hz)),
              spectral_summary(cutoff_hz, sample_rate, depth_db, slope));
}

Finding upsampled(uint32_t sample_rate, uint32_t source_rate, double cutoff_hz, double depth_db,
                  double slope) {
  return make("upsampled", "fail", false,
              fmt::format("Upsampled: {} Hz file carries only {} Hz worth of content.", sample_rate,
                          source_rate),
              fmt::format("{}; consistent with a {} Hz original.",
                          spectral_summary(cutoff_hz, sample_rate, depth_db, slope), source_rate));
}

// Both fractions are in 0..1 and printed as percentages: 0.985 gives "98.5%", and the control band
// keeps three decimals so that 0.00012 still shows as "0.012%".
Finding codec_silence(double upper_frac, double cutoff_hz, uint64_t mid_tiles, double mid_frac) {
  return make(
      "codec-silence", "fail", false, "The band above the spectrum top is digitally silent.",
      fmt::format("{:.1f}% of the tiles above {} are exact digital zeros while the 4-10 kHz "
                  "control band is not ({} tiles, {:.3f}% silent); {}.",
                  100.0 * upper_frac, khz(cutoff_hz), mid_tiles, 100.0 * mid_frac, kCodecCaveat));
}

Finding bit_depth(uint32_t claimed, uint32_t effective) {
  return make("bit-depth", "info", false,
              fmt::format("Bit depth {} bits, all of them used.", claimed),
              fmt::format("effective resolution {} bits", effective));
}

// `effective` must not exceed `claimed`, or the unsigned difference in the evidence wraps.
// `bit_depth` clamps it, and reports padding only from a gap of 4 bits: 24 claimed and 16
// effective gives "the lowest 8 bits".
Finding bit_padding(uint32_t claimed, uint32_t effective) {
  return make(
      "bit-padding", "fail", false,
      fmt::format("Padded bit depth: a {}-bit container carries only {} bits.", claimed, effective),
      fmt::format("the lowest {} bits are zero in every sample of the analysed window",
                  claimed - effective));
}

// Marked as a caveat, so without a fail or warn it can end up in the headline of a passing report.
Finding bit_depth_blind_spot() {
  return make("bit-depth-blind-spot", "info", true,
              "At 16-bit resolution the earlier history of this file cannot be read.",
              "A 16-bit file that once passed through a lossy encoder leaves no bit-level trace.");
}

// Both counts are totals over the channels: three bursts inside each of two channels make 6 runs
// and a warning. A run is not counted at a channel's first sample, so clipped samples with 0 runs
// are possible.
Finding clipping(uint64_t clipped, uint64_t runs, double peak_dbfs) {
  return make(
      "clipping", runs >= 5 ? "warn" : "info", false,
      fmt::format("{} samples sit at full scale.", clipped),
      fmt::format("{} clipped samples in {} runs, peak {:.2f} dBFS", clipped, runs, peak_dbfs));
}

// `channel` is the zero-based index and is printed as it is, so the first channel reads "Channel
// 0".
Finding dc_offset(uint32_t channel, double mean) {
  return make("dc-offset", "warn", false, fmt::format("Channel {} carries a DC offset.", channel),
              fmt::format("mean sample value {:.5f} on channel {}", mean, channel));
}

// The -120 dBFS in the text is the 1e-6 limit of `measure_levels` (20 * log10(1e-6) = -120);
// change the two together.
Finding silent_window() {
  return make("silent-window", "info", true,
              "The analysed window is silent, so nothing could be measured.",
              "every channel stayed below -120 dBFS across the whole window");
}

Finding fake_stereo() {
  return make("fake-stereo", "warn", false,
              "Both channels are bit-identical \u2014 this is mono in a stereo container.",
              "left and right samples match exactly across the analysed window");
}

// In mono or stereo a dead channel fails the file; with more channels it is only information. The
// list shows zero-based indices, so {2, 3} prints as "Channel(s) 2, 3".
Finding silent_channel(const std::vector<uint32_t>& silent, uint32_t channels) {
  return make("silent-channel", channels <= 2 ? "fail" : "info", false,
              fmt::format("Channel(s) {} carry no signal.", fmt::join(silent, ", ")),
              fmt::format("{} of {} channels stayed below -120 dBFS", silent.size(), channels));
}

}  // namespace findings

// Sets the verdict directly. `apply_verdict` must not run on this report: its only finding is
// "info", which would turn it into a Pass.
IntegrityReport IntegrityReport::unsupported(std::string reason) {
  IntegrityReport r;
  r.verdict = Verdict::Unsupported;
  r.headline = "This format cannot be analysed by the integrity engine.";
  r.peak_dbfs = -200.0;
  r.findings.push_back(findings::unsupported(std::move(reason)));
  return r;
}

// One pass over the list per severity, so a fail wins over a warn that was pushed earlier: a
// "band-limited" warning followed by "bit-padding" gives Fail with the padding headline. Within
// one severity the first finding pushed supplies the headline.
void apply_verdict(IntegrityReport& report) {
  for (const char* severity : {"fail", "warn"}) {
    for (const auto& f : report.findings) {
      if (f.severity == severity) {
        report.verdict = std::string_view(severity) == "fail" ? Verdict::Fail : Verdict::Suspect;
        report.headline = f.headline;
        return;
      }
    }
  }
  report.verdict = Verdict::Pass;
  for (const auto& f : report.findings) {
    // Reached only without any fail or warn. The first caveat in the list is the one quoted.
    if (!f.is_caveat) continue;
    // A copy, because the finding keeps its capital while the quote continues a sentence: "At
    // 16-bit resolution" becomes "at 16-bit resolution".
    std::string h = f.headline;
    // The caveat headlines are ours and start with an ASCII letter.
    if (!h.empty() && h[0] >= 'A' && h[0] <= 'Z') h[0] = static_cast<char>(h[0] - 'A' + 'a');
    report.headline = "Nothing wrong found in the analysed window, but " + h;
    return;
  }
  report.headline = "No integrity problems found in the analysed window.";
}

// The ordered tree keeps insertion order, so the order of these statements is the order in the
// text. The keys are spelled again in `kReportKeys`, and a renamed or added field has to change in
// both places.
OJson to_json(const IntegrityReport& r) {
  OJson j = OJson::object();
  j["verdict"] = verdict_name(r.verdict);
  j["headline"] = r.headline;
  j["codec"] = r.codec;
  j["sampleRate"] = r.sample_rate;
  j["channels"] = r.channels;
  j["bitsClaimed"] = r.bits_claimed;
  j["analysisChannel"] = r.analysis_channel;
  j["cutoffHz"] = number(r.cutoff_hz);
  j["wallDepthDb"] = number(r.wall_depth_db);
  j["wallSlopeDbPerKhz"] = number(r.wall_slope_db_per_khz);
  j["upperSilenceFrac"] = number(r.upper_silence_frac);
  j["midSilenceFrac"] = number(r.mid_silence_frac);
  j["midSilenceTiles"] = r.mid_silence_tiles;
  // The key is written even without a value, as null, which the reader treats like an absent key.
  j["bitsEffective"] = r.bits_effective ? OJson(*r.bits_effective) : OJson(nullptr);
  j["peakDbfs"] = number(r.peak_dbfs);
  OJson list = OJson::array();
  for (const auto& f : r.findings) {
    OJson o = OJson::object();
    o["code"] = f.code;
    o["severity"] = f.severity;
    o["isCaveat"] = f.is_caveat;
    o["headline"] = f.headline;
    o["evidence"] = f.evidence;
    list.push_back(std::move(o));
  }
  j["findings"] = std::move(list);
  j["engineVersion"] = r.engine_version;
  return j;
}

std::string to_json_text(const IntegrityReport& report) {
  // Compact, with non-ASCII text left as UTF-8. The `replace` handler puts U+FFFD in place of
  // invalid bytes; the default handler would throw on them.
  return to_json(report).dump(-1, ' ', false, OJson::error_handler_t::replace);
}

// The library itself accepts a repeated key without an error, so the callback watches for one.
// There is one set of keys per open object, which lets each finding have its own "code", while
// {"a":1,"a":2} fails at the second insert.
Result<Json> parse_strict(std::string_view text) {
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  auto on_event = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        // Only the first repeat is kept for the message.
        if (!open_objects.empty() && !open_objects.back().insert(key).second && !duplicate) {
          duplicate = key;
        }
        break;
      }
      default:
        break;
    }
    // True keeps the value; returning false would drop it from the tree.
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), on_event);
    // Checked after the parse, so a syntax error anywhere in the text is reported ahead of a
    // duplicate.
    if (duplicate) return err(fmt::format("duplicate field `{}`", *duplicate));
    return value;
  } catch (const Json::exception& e) {
    // Cuts the library's "[json.exception...] " tag off the message. The view points into `e`,
    // hence the copy into a string before the handler ends.
    std::string_view m = e.what();
    if (m.starts_with("[json.exception.")) {
      if (const size_t end = m.find("] "); end != std::string_view::npos) m.remove_prefix(end + 2);
    }
    return err(std::string(m));
  }
}

Result<IntegrityReport> from_json_text(std::string_view text) {
  auto value = parse_strict(text);
  if (!value) return std::move(value).take_error();
  return from_json_value(*value);
}

Result<IntegrityReport> from_json_value(const Json& value) {
  // 13 is the index of "bitsEffective", the one field an object may omit.
  auto f = fields(value, kReportKeys, "an integrity report", 13);
  if (!f) return std::move(f).take_error();
  const auto& v = *f;
  IntegrityReport r;
  auto verdict_text = text_of(v[0], "verdict");
  if (!verdict_text) return std::move(verdict_text).take_error();
  const auto verdict = verdict_from_name(*verdict_text);
  if (!verdict) return err(fmt::format("unknown variant `{}` for `verdict`", *verdict_text));
  r.verdict = *verdict;
  auto headline = text_of(v[1], "headline");
  if (!headline) return std::move(headline).take_error();
  r.headline = std::move(headline).value();
  auto codec = text_of(v[2], "codec");
  if (!codec) return std::move(codec).take_error();
  r.codec = std::move(codec).value();
  // In the order of keys 3 to 6; the loop pairs target and key by offset alone.
  uint32_t* u32_fields[] = {&r.sample_rate, &r.channels, &r.bits_claimed, &r.analysis_channel};
  for (size_t i = 0; i < 4; ++i) {
    auto n = unsigned_of<uint32_t>(v[3 + i], kReportKeys[3 + i]);
    if (!n) return std::move(n).take_error();
    *u32_fields[i] = *n;
  }
  // Likewise for keys 7 to 11.
  double* doubles[] = {&r.cutoff_hz, &r.wall_depth_db, &r.wall_slope_db_per_khz,
                       &r.upper_silence_frac, &r.mid_silence_frac};
  for (size_t i = 0; i < 5; ++i) {
    auto d = double_of(v[7 + i], kReportKeys[7 + i]);
    if (!d) return std::move(d).take_error();
    *doubles[i] = *d;
  }
  auto tiles = unsigned_of<uint64_t>(v[12], "midSilenceTiles");
  if (!tiles) return std::move(tiles).take_error();
  r.mid_silence_tiles = *tiles;
  // No value comes in two forms: a missing key leaves the pointer null, and an explicit null is a
  // JSON null. The pointer has to be tested first.
  if (v[13] != nullptr && !v[13]->is_null()) {
    auto bits = unsigned_of<uint32_t>(v[13], "bitsEffective");
    if (!bits) return std::move(bits).take_error();
    r.bits_effective = *bits;
  }
  auto peak = double_of(v[14], "peakDbfs");
  if (!peak) return std::move(peak).take_error();
  r.peak_dbfs = *peak;
  if (!v[15]->is_array()) return err("invalid type for `findings`, expected a sequence");
  // One malformed finding rejects the whole report. Code and severity may be any string here.
  for (const auto& item : *v[15]) {
    auto finding = finding_from(item);
    if (!finding) return std::move(finding).take_error();
    r.findings.push_back(std::move(finding).value());
  }
  // Read as stored and not compared with the running engine's version; that is left to the caller.
  auto version = unsigned_of<uint32_t>(v[16], "engineVersion");
  if (!version) return std::move(version).take_error();
  r.engine_version = *version;
  return r;
}

}  // namespace kavro::scan::integrity
