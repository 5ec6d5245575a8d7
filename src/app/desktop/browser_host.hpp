// The windows of browser mode: the manual becomes a page of its own in the
// user's browser, opened from a file, so it has another origin than the
// player's page and no token, and cannot reach the commands.
#pragma once

#include "src/app/app_handle.hpp"
#include "src/app/desktop/window_host.hpp"

namespace kavro::app {

// The manual page written into `html` for a browser: the viewer page with a
// base address at the viewer's folder (for its script and style sheet) and
// the initialisation script ahead of the viewer's own scripts.
std::string browser_manual_page(std::string_view viewer_html, const ManualWindowRequest& request);

class BrowserWindowHost final : public WindowHost {
 public:
  explicit BrowserWindowHost(AppHandle app) : app_(std::move(app)) {}

  // A browser tab cannot be found again: every request opens the manual.
  Result<bool> focus_manual() override { return false; }
  Status open_manual(const ManualWindowRequest& request) override;

 private:
  AppHandle app_;
};

}  // namespace kavro::app
