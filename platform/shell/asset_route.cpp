/*
 * Turns a movie request into an open file and the span of bytes to send. The decoded path goes to
 * open_asset, and the size measured there goes to answer_range, so a caller needs them in that
 * order. in_asset_scope runs inside open_asset on both the given and the resolved name, and
 * content_type_of depends on it having passed. No state is kept between calls; the descriptor
 * travels in the returned AssetFile.
 */
#include "platform/shell/asset_route.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace kavro::shell {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view last_segment(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Digits only, so a sign or an empty text gives none. The 19-digit limit replaces an overflow
// check: 9999999999999999999 still fits in 64 bits.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Anything but mov and MOV counts as MP4, so the name must have passed in_asset_scope. The result
// views a literal and outlives `path`.
std::string_view content_type_of(std::string_view path) {
  const std::string_view name = last_segment(path);
  const std::string_view ext = name.substr(name.rfind('.') + 1);
  return ext == "mov" || ext == "MOV" ? "video/quicktime" : "video/mp4";
}

}  // namespace

std::optional<std::string> asset_path_from_target(std::string_view target_path) {
  if (!target_path.starts_with(kAssetRoutePrefix)) return std::nullopt;
  const std::string_view encoded = target_path.substr(kAssetRoutePrefix.size() - 1);  // keeps the "/"
  std::string path;
  path.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '%') {
      // Both digits must lie inside the text: in "/a%4" the escape starts at 2, and 2 + 2 reaches
      // the size 4, so it is refused.
      if (i + 2 >= encoded.size()) return std::nullopt;
      const int hi = hex_value(encoded[i + 1]);
      const int lo = hex_value(encoded[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Tested after decoding, which covers %00: the C calls in open_asset would stop at a NUL and
    // open a shorter name than the one checked.
    if (c == '\0') return std::nullopt;
    path.push_back(c);
  }
  // Segments as the page writes them: no empty, "." or ".." ones, so that the
  // name checked is the name opened.
  std::string_view rest = std::string_view(path).substr(1);
  // Splits the decoded text, so %2F separates segments and %2e%2e is refused like "..". A trailing
  // slash leaves an empty last segment and is refused too.
  for (;;) {
    const size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return path;
}

bool in_asset_scope(std::string_view path) {
  const std::string_view name = last_segment(path);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  for (std::string_view allowed : {"mp4", "MP4", "m4v", "M4V", "mov", "MOV"}) {
    if (ext == allowed) return true;
  }
  return false;
}

RangeAnswer answer_range(std::optional<std::string_view> header, uint64_t size) {
  RangeAnswer whole;
  whole.last = size == 0 ? 0 : size - 1;
  if (!header) return whole;
  std::string_view h = trim(*header);
  if (!h.starts_with("bytes=")) return whole;
  h = trim(h.substr(6));
  if (h.find(',') != std::string_view::npos) return whole;
  const size_t dash = h.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view a = trim(h.substr(0, dash));
  const std::string_view b = trim(h.substr(dash + 1));
  RangeAnswer out;
  out.kind = RangeAnswer::Kind::Part;
  if (a.empty()) {
    // The last n bytes.
    const auto n = parse_u64(b);
    if (!n) return whole;
    if (*n == 0 || size == 0) return RangeAnswer{RangeAnswer::Kind::Unsatisfiable, 0, 0};
    // Of 1000 bytes, "bytes=-200" gives 800 to 999; asking for more than there are starts at 0.
    out.first = *n >= size ? 0 : size - *n;
    out.last = size - 1;
    return out;
  }
  const auto first = parse_u64(a);
  if (!first) return whole;
  std::optional<uint64_t> last;
  if (!b.empty()) {
    last = parse_u64(b);
    if (!last || *last < *first) return whole;
  }
  if (*first >= size) return RangeAnswer{RangeAnswer::Kind::Unsatisfiable, 0, 0};
  out.first = *first;
  // An end past the file is clipped: of 1000 bytes, "bytes=900-5000" gives 900 to 999. The check
  // above rules out size 0, so size - 1 cannot wrap.
  out.last = last && *last < size ? *last : size - 1;
  return out;
}

Result<AssetFile> open_asset(const std::string& path) {
  if (!in_asset_scope(path)) return err(fmt::format("{}: not a movie file", path));
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) {
    return err(fmt::format("{}: {}", path, std::strerror(errno)));
  }
  if (!in_asset_scope(resolved)) {
    return err(fmt::format("{}: leads to {}, not a movie file", path, resolved));
  }
  // Non-blocking: opening a FIFO must not wait for a writer.
  const int fd = ::open(resolved, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return err(fmt::format("{}: {}", path, std::strerror(errno)));
  // Owned from here on, so the error returns below close the descriptor too.
  auto owned = std::shared_ptr<const int>(new int(fd), [](const int* p) {
    ::close(*p);
    delete p;
  });
  struct stat st {};
  // Asks the descriptor, not the path, so type and size belong to the file that was opened even if
  // the name has since changed hands.
  if (::fstat(fd, &st) != 0) return err(fmt::format("{}: {}", path, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return err(fmt::format("{}: not a regular file", path));
  return AssetFile{std::move(owned), static_cast<uint64_t>(st.st_size), content_type_of(resolved)};
}

}  // namespace kavro::shell
