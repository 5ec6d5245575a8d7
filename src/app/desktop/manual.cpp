/*
 * Turns a language tag into a request to show the manual: that language's Markdown is read, coded
 * as Base64 and placed in a script that waits for the viewer page to load. open_manual first asks
 * the host to focus a window it already has, and only when there is none does make_request read
 * from disk. Nothing is kept between calls.
 */
#include "src/app/desktop/manual.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/fs/fs.hpp"
#include "platform/shell/file_manager.hpp"
#include "src/common/text.hpp"

namespace kavro::app::manual {

namespace {

constexpr std::array<std::string_view, 8> kLanguages = {"en", "ja", "ko",      "de",
                                                        "fr", "es", "zh-Hans", "zh-Hant"};

// A manual is a page of text; anything larger is not one of ours.
constexpr size_t kMaxManualBytes = size_t{16} << 20;

}  // namespace

std::string_view manual_language(std::string_view lang) {
  for (const auto l : kLanguages) {
    // Returns the table's own view rather than the argument, so the result outlives the caller's
    // text.
    if (l == lang) return l;
  }
  return "en";
}

std::string viewer_config(std::string_view lang) {
  nlohmann::ordered_json config;
  config["lang"] = lang;
  config["product"] = "kavro-player";
  config["title"] = kManualTitle;
  return config.dump();
}

// The Base64 text can stand between single quotes because its alphabet has neither quotes nor
// backslashes; the JSON goes in bare, as an object literal. "QQ==" and {"lang":"en"} give
// renderBase64Markdown('QQ==',{"lang":"en"}).
std::string init_script(std::string_view markdown_base64, std::string_view config) {
  return fmt::format(
      "window.addEventListener('DOMContentLoaded',function(){{renderBase64Markdown('{}',{});}});",
      markdown_base64, config);
}

Result<ManualWindowRequest> make_request(const std::filesystem::path& resource_dir,
                                         std::string_view lang) {
  // Only a table entry goes into the file name: a `lang` of "../x" reads en.md.
  const std::string_view chosen = manual_language(lang);
  const std::filesystem::path md = resource_dir / "manual" / fmt::format("{}.md", chosen);
  const std::filesystem::path viewer = resource_dir / "manual" / "viewer.html";
  const std::string md_path = md.string();
  const files::FileBytes text = files::read_regular_file(md_path, kMaxManualBytes);
  if (text.failure) {
    std::string why = text.error;
    if (*text.failure == files::ReadFailure::NotRegular) why = "not a regular file";
    if (*text.failure == files::ReadFailure::TooLarge) why = "file too large";
    return err(fmt::format("failed to read {}: {}", md_path, why));
  }
  ManualWindowRequest request;
  request.lang = std::string(chosen);
  // A file URI needs an absolute path; the viewer page itself is not opened here.
  request.viewer_path = std::filesystem::absolute(viewer).lexically_normal().string();
  const auto url = shell::file_uri(request.viewer_path);
  if (!url) return err("bad viewer path");
  request.viewer_url = *url;
  const std::string_view bytes(reinterpret_cast<const char*>(text.bytes.data()), text.bytes.size());
  request.init_script = init_script(text::base64(bytes), viewer_config(chosen));
  return request;
}

Status open_manual(WindowHost& host, const std::filesystem::path& resource_dir,
                   std::string_view lang) {
  auto focused = host.focus_manual();
  if (!focused) return std::move(focused).take_error();
  if (*focused) return {};
  auto request = make_request(resource_dir, lang);
  if (!request) return std::move(request).take_error();
  return host.open_manual(*request);
}

}  // namespace kavro::app::manual
