// Helpers for the tests of storing, scanning and reading tracks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/library/library_db.hpp"
#include "src/library/sqlite.hpp"
#include "src/scan/extracted_track.hpp"
#include "tests/unit/library/library_test_util.hpp"

namespace kavro::library::testing {

// What extraction would return for a file with no tags at all.
inline scan::ExtractedTrack untagged(std::string path) {
  scan::ExtractedTrack t;
  t.path = std::move(path);
  t.duration = 1.5;
  t.sample_rate = 44100;
  t.bit_depth = 16;
  t.channels = 2;
  t.format_id = "flac";
  return t;
}

// The first column of the first row as text, or "NULL"; "<none>" for no row.
inline std::string value_of(LibraryDb& db, std::string_view sql) {
  const auto values = column_texts(db, sql);
  return values.empty() ? "<none>" : values.front();
}

// Runs one write inside a transaction, as the scan and the import do.
template <class F>
void in_transaction(LibraryDb& db, F&& f) {
  db.with_conn([&](sqlite::Connection& c) {
    auto tx = sqlite::Transaction::begin(c);
    ASSERT_TRUE(tx.ok()) << tx.error();
    f(c);
    auto s = tx->commit();
    ASSERT_TRUE(s.ok()) << s.error();
  });
}

// True when another thread can take the database lock within a couple of
// seconds. A thread that cannot is left waiting and finishes once the lock
// comes free; it holds its own reference to the handle.
inline bool lock_is_free(const std::shared_ptr<LibraryDb>& db) {
  auto done = std::make_shared<std::promise<void>>();
  auto ready = done->get_future();
  std::thread([db, done] {
    (void)db->count_all();
    done->set_value();
  }).detach();
  return ready.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
}

// Lines that `f` writes to standard error and that start with `prefix`.
template <class F>
std::vector<std::string> stderr_lines(std::string_view prefix, F&& f) {
  ::testing::internal::CaptureStderr();
  f();
  const std::string text = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.starts_with(prefix)) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

}  // namespace kavro::library::testing
