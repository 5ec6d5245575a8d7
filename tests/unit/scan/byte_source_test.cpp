// The cached file source answers every read with exactly the file's bytes,
// whichever of its windows (or none) serves it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/scan/byte_source.hpp"
#include "tests/support/test_support.hpp"

namespace kavro::scan {
namespace {

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return s;
}

struct Read {
  uint64_t offset;
  size_t size;
};

TEST(CachedFileSource, EveryReadGivesTheFilesBytes) {
  kavro::test::TempDir dir;
  // Files shorter than a window, about one window, and several windows.
  for (const size_t file_size : {size_t{0}, size_t{100}, size_t{16 * 1024}, size_t{100'000}}) {
    const std::string bytes = pattern(file_size);
    const auto path = dir.file("f" + std::to_string(file_size));
    kavro::test::write_file(path, bytes);
    auto src = CachedFileSource::open(path);
    ASSERT_TRUE(src.ok()) << src.error();
    EXPECT_EQ(*src->length(), file_size);

    // Head, tail and middle in turn (as tag readers go), reads that cross a
    // window's edge, a large read, and reads at and past the end.
    const std::vector<Read> reads = {
        {0, 4},
        {4, 34},
        {file_size - std::min<size_t>(file_size, 128), 128},
        {10, 20},
        {16'380, 10},
        {50'000, 40'000},
        {99'990, 64},
        {file_size, 8},
        {file_size + 1000, 8},
        {3, 16 * 1024},
        {file_size / 2, 5},
    };
    for (const Read& r : reads) {
      std::string out(r.size, '\x55');
      auto n = src->read_at(r.offset, std::span<char>(out.data(), out.size()));
      ASSERT_TRUE(n.ok()) << n.error();
      const std::string want =
          r.offset >= file_size ? std::string() : bytes.substr(r.offset, r.size);
      EXPECT_EQ(out.substr(0, *n), want)
          << "file " << file_size << ", read " << r.size << " at " << r.offset;
    }
  }
}

TEST(CachedFileSource, MissingFileGivesTheSystemsText) {
  kavro::test::TempDir dir;
  auto src = CachedFileSource::open(dir.file("absent.flac"));
  ASSERT_FALSE(src.ok());
  EXPECT_EQ(src.error(), "No such file or directory");
}

}  // namespace
}  // namespace kavro::scan
