/*
 * Implements the file, fixture and environment helpers for tests. TempDir and ScopedEnv do their
 * work in the constructor and undo it in the destructor, while the other functions keep no state.
 */
#include "tests/support/test_support.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace kavro::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kavro-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only entries behind; make everything removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Runs before the iterator advances, so a directory without read permission is opened up
    // before the walk descends into it.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path fixture_dir() {
  if (const char* env = std::getenv("KAVRO_FIXTURES"); env && *env) return env;
  return KAVRO_FIXTURE_DIR;
}

std::string fixture(std::string_view name) {
  const auto p = fixture_dir() / name;
  EXPECT_TRUE(std::filesystem::exists(p)) << "fixture missing: " << p;
  return p.string();
}

void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("write failed: " + p.string());
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Only the pointer to name is kept, so the string must outlive this object. The old value is
// copied because setenv may invalidate what getenv returned.
ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_, old_->c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  // 0xFFFF lies above the largest real result, 07777 (0xFFF), so a failed stat cannot pass for a
  // mode.
  if (::stat(p.c_str(), &st) != 0) return 0xFFFFu;
  return st.st_mode & 07777u;
}

}  // namespace kavro::test
