/*
 * Checks how support for Ogg and Opus is found by decoding two sample files and kept as one state.
 * Each sample gives a DeepProbeResult, combine folds the pair into an OggSupport, and a
 * SupportCell keeps the first state stored in it. The tests climb that path from extensions and
 * the folding table, through probes of single files and a resource folder, to the cell and the
 * reader that fills it on first use. The folder tests copy the shipped samples into temporary
 * trees, so the source tree must be present at run time.
 */
#include "src/scan/ogg_capability.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kavro::scan::ogg_capability;
using kavro::test::TempDir;

const fs::path kShipped = fs::path(KAVRO_SOURCE_ROOT) / "resources" / "capability";

// Returns void because ASSERT_EQ needs that. A failed run ends just this helper with a fatal
// failure recorded, and the calling test carries on.
void ffmpeg(const std::string& args, const fs::path& out) {
  const std::string cmd = "ffmpeg -v error -y " + args + " '" + out.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TEST(OggCapability, ExtensionsAreOggAndOpusInAnyCase) {
  // The last extension decides: "/m/a.ogg.mp3" is refused, and "/m/ogg" has no extension at all.
  const struct {
    const char* path;
    bool ogg;
  } cases[] = {{"/m/a.ogg", true},   {"/m/a.OGG", true},  {"/m/a.Opus", true},
               {"/m/a.oga", false},  {"/m/a.flac", false}, {"/m/ogg", false},
               {"/m/a.ogg.mp3", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(is_ogg_extension(c.path), c.ogg) << c.path;
}

TEST(OggCapability, TheTwoSamplesCombineIntoOneState) {
  using R = DeepProbeResult;
  // A missing sample tells nothing about the decoder, so NoDecodableSamples with SampleFileMissing
  // is SamplesUnavailable. The Unsupported rows have both files present and one of them failing.
  const struct {
    R ogg, opus;
    OggSupport state;
  } cases[] = {
      {R::Capable, R::Capable, OggSupport::Supported},
      {R::SampleFileMissing, R::SampleFileMissing, OggSupport::SamplesUnavailable},
      {R::NoDecodableSamples, R::SampleFileMissing, OggSupport::SamplesUnavailable},
      {R::Capable, R::NoDecodableSamples, OggSupport::Unsupported},
      {R::ContainerUnopenable, R::Capable, OggSupport::Unsupported},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(combine(c.ogg, c.opus), c.state) << name(c.ogg) << " + " << name(c.opus);
  }
  EXPECT_EQ(state_text(OggSupport::SamplesUnavailable), "samplesUnavailable");
}

TEST(OggCapability, OnlyAudibleDecodedSamplesCount) {
  TempDir dir;
  // Pure silence opens and decodes without error, so refusing it takes a look at the sample values
  // and not just at the decoder's success.
  const fs::path silent = dir.path() / "silent.ogg";
  ffmpeg("-f lavfi -i anullsrc=r=44100:cl=mono -t 0.2 -c:a libvorbis", silent);
  const fs::path junk = dir.path() / "junk.ogg";
  kavro::test::write_file(junk, std::string(4096, 'x'));

  EXPECT_EQ(probe_path_deep((kShipped / kOggSample).string()), DeepProbeResult::Capable);
  EXPECT_EQ(probe_path_deep((kShipped / kOpusSample).string()), DeepProbeResult::Capable);
  EXPECT_EQ(probe_path_deep(silent.string()), DeepProbeResult::NoDecodableSamples);
  EXPECT_EQ(probe_path_deep(junk.string()), DeepProbeResult::ContainerUnopenable);
  EXPECT_EQ(probe_path_deep(""), DeepProbeResult::ContainerUnopenable);
}

TEST(OggCapability, StartUpProbeOfAResourceFolder) {
  enum class Sample { Shipped, Junk, Missing };
  const struct {
    const char* what;
    Sample ogg, opus;
    OggSupport state;
  } cases[] = {
      {"both decode", Sample::Shipped, Sample::Shipped, OggSupport::Supported},
      {"both missing", Sample::Missing, Sample::Missing, OggSupport::SamplesUnavailable},
      {"ogg undecodable, opus missing", Sample::Junk, Sample::Missing,
       OggSupport::SamplesUnavailable},
      {"opus undecodable", Sample::Shipped, Sample::Junk, OggSupport::Unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh folder for each row keeps a sample placed by one row from being found by the next.
    TempDir res;
    const fs::path folder = res.path() / "capability";
    fs::create_directories(folder);
    // Missing matches neither branch and leaves the folder without that file.
    auto place = [&](Sample s, std::string_view name) {
      if (s == Sample::Shipped) fs::copy_file(kShipped / name, folder / name);
      if (s == Sample::Junk) kavro::test::write_file(folder / name, "not an ogg stream");
    };
    place(c.ogg, kOggSample);
    place(c.opus, kOpusSample);
    SupportCell cell;
    init_from_resource_dir(res.path(), cell);
    EXPECT_EQ(cell.peek(), c.state);
  }
}

TEST(OggCapability, TheCellIsSetOnceAndReadersProbeOnlyWhenItIsEmpty) {
  TempDir empty;  // no capability folder: every probe would say the samples are missing

  SupportCell filled;
  filled.set_if_empty(OggSupport::Unsupported);
  init_from_resource_dir(empty.path(), filled);
  EXPECT_EQ(filled.peek(), OggSupport::Unsupported) << "a later probe never replaces the state";
  // The call returns the state the cell holds afterwards: Supported is offered, the earlier
  // Unsupported comes back.
  EXPECT_EQ(filled.set_if_empty(OggSupport::Supported), OggSupport::Unsupported);

  SupportCell supported;
  supported.set_if_empty(OggSupport::Supported);
  init_from_resource_dir(empty.path(), supported);
  EXPECT_EQ(supported.peek(), OggSupport::Supported);

  // A first reader finds the resource folder through the development
  // variable and probes the shipped samples, once.
  TempDir tree;
  fs::create_directories(tree.path() / "resources" / "capability");
  for (auto name : {kOggSample, kOpusSample}) {
    fs::copy_file(kShipped / name, tree.path() / "resources" / "capability" / name);
  }
  kavro::test::ScopedEnv source("KAVRO_SOURCE_DIR", tree.path().string());
  SupportCell lazy;
  EXPECT_EQ(ogg_support(lazy), OggSupport::Supported);
  // With the samples gone a new probe would answer differently, as the last check shows, so the
  // second Supported can come only from the cell.
  fs::remove_all(tree.path() / "resources");
  EXPECT_EQ(ogg_support(lazy), OggSupport::Supported) << "the answer is cached, not re-probed";
  EXPECT_EQ(probe_sample(kOggSample), DeepProbeResult::SampleFileMissing);
}

}  // namespace
