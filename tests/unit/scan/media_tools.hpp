// Test helpers that make small audio files with ffmpeg and tag them with
// Debian's mutagen, so the tags are not written by the reader under test.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

namespace kavro::scan::test {

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs a shell command; false (and a test failure) when it does not exit 0.
inline bool run(const std::string& command) {
  const int rc = std::system(("( " + command + " ) >/dev/null 2>&1").c_str());
  EXPECT_EQ(rc, 0) << command;
  return rc == 0;
}

// A short tone in the container and codec the arguments name.
inline bool make_tone(const std::string& out, const std::string& codec_args, int rate = 44100, double seconds = 0.2) {
  return run("ffmpeg -nostdin -v error -y -f lavfi -i " +
             shell_quote("sine=f=440:sample_rate=" + std::to_string(rate) + ":d=" + std::to_string(seconds)) +
             " -ac 2 -map_metadata -1 " + codec_args + " " + shell_quote(out));
}

// Runs a Python script with Debian's interpreter (which has mutagen); the
// script reads its arguments from sys.argv[1:].
inline bool python(const kavro::test::TempDir& dir, const std::string& script, const std::vector<std::string>& args) {
  const std::string file = dir.file("script.py");
  kavro::test::write_file(file, script);
  std::string cmd = "/usr/bin/python3 " + shell_quote(file);
  for (const auto& a : args) cmd += " " + shell_quote(a);
  return run(cmd);
}

}  // namespace kavro::scan::test
