// The acoustic fingerprint of a file: Chromaprint's TEST2 fingerprint of its
// first 120 seconds, compressed and Base64-encoded (URL-safe, no "=").
#pragma once

#include <string>

#include "src/common/result.hpp"
#include "src/online/metadata.hpp"

namespace kavro::online::metadata {

// Blocking: decodes the file. Duration: the stream's stated length rounded,
// else the decoded length truncated; at least 1 s.
Result<FingerprintResult> fingerprint_file(const std::string& path);

}  // namespace kavro::online::metadata
