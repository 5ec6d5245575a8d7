#include "src/app/desktop/browser_host.hpp"

#include <fmt/format.h>

#include "platform/fs/fs.hpp"
#include "platform/shell/bridge_file.hpp"
#include "platform/shell/file_manager.hpp"
#include "platform/shell/opener.hpp"

namespace kavro::app {

namespace {

// The viewer page is ours and small.
constexpr size_t kMaxViewerBytes = size_t{1} << 20;

// Inserts `what` right after the opening <head ...> tag, or at the very
// start when the page has none.
std::string insert_in_head(std::string_view html, std::string_view what) {
  const size_t head = html.find("<head");
  if (head != std::string_view::npos) {
    const size_t close = html.find('>', head);
    if (close != std::string_view::npos) {
      std::string out(html.substr(0, close + 1));
      out += what;
      out += html.substr(close + 1);
      return out;
    }
  }
  return std::string(what) + std::string(html);
}

}  // namespace

std::string browser_manual_page(std::string_view viewer_html, const ManualWindowRequest& request) {
  const std::string folder = request.viewer_url.substr(0, request.viewer_url.rfind('/') + 1);
  // The script text is Base64, JSON of our own and fixed code: none of it can
  // hold "</script>".
  return insert_in_head(viewer_html, fmt::format("\n<base href=\"{}\">\n<script>{}</script>\n",
                                                 folder, request.init_script));
}

Status BrowserWindowHost::open_manual(const ManualWindowRequest& request) {
  const files::FileBytes viewer = files::read_regular_file(request.viewer_path, kMaxViewerBytes);
  if (viewer.failure) {
    return err(fmt::format("failed to read {}: {}", request.viewer_path,
                           viewer.error.empty() ? "not a readable page" : viewer.error));
  }
  auto dir = shell::runtime_dir();
  if (!dir) return std::move(dir).take_error();
  const std::string_view html(reinterpret_cast<const char*>(viewer.bytes.data()),
                              viewer.bytes.size());
  auto page =
      shell::write_private_page(dir->path, "manual.html", browser_manual_page(html, request));
  if (!page) return std::move(page).take_error();
  const std::string uri = shell::file_uri(*page).value_or(*page);
  if (!shell::have_display()) {
    return err(fmt::format("no graphical session to show the manual in; it is at {}", uri));
  }
  auto pid = shell::spawn_opener(uri);
  if (!pid) return std::move(pid).take_error();
  app_.runtime().post_blocking([pid = *pid] { shell::wait_for_opener(pid); });
  return {};
}

}  // namespace kavro::app
