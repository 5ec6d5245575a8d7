// Helpers shared by every test binary: private temporary directories, the
// generated audio fixtures, and small file utilities.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::test {

// A fresh directory under $TMPDIR (mkdtemp), removed with its contents when
// the object goes out of scope. Tests never touch a shared directory.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Directory of the fixtures that tests/fixtures/generate.py made for this
// build (KAVRO_FIXTURES overrides it).
std::filesystem::path fixture_dir();

// Full path of one generated fixture; fails the calling test when it is absent.
std::string fixture(std::string_view name);

void write_file(const std::filesystem::path& p, std::string_view bytes);
std::string read_file(const std::filesystem::path& p);

// Sets (or, with no value, unsets) an environment variable for one scope and
// puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ScopedEnv(const char* name, const char* value)
      : ScopedEnv(name, value ? std::optional<std::string>(value) : std::nullopt) {}
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Mode bits (the low 12) of a path, following symbolic links.
unsigned mode_of(const std::filesystem::path& p);

}  // namespace kavro::test
