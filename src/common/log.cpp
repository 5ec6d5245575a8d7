#include "src/common/log.hpp"

#include <cstdio>
#include <string>

namespace kavro {

void log_line(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  // One call per line: the stream's lock keeps lines from different
  // threads whole, and unbuffered stderr hands the line on at once.
  std::fwrite(buf.data(), 1, buf.size(), stderr);
}

}  // namespace kavro
