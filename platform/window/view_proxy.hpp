// Which proxy the windows' web views use. Their pages come from the player's
// own server on the loopback interface, which a proxy cannot reach (a company
// proxy, or a proxy variable pointing at a port nobody listens on): the views
// go straight to 127.0.0.1, localhost and ::1 and keep the user's proxy for
// every other host. Links the user opens go to the desktop's browser, which
// reads the user's environment as it is.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kavro::window {

struct ViewProxy {
  enum class Mode {
    System,  // no proxy variable set: the desktop's own proxy settings
    Direct,  // no proxy for any host ("no_proxy=*")
    Custom,  // the proxies below, never for the hosts in `ignore_hosts`
  };
  Mode mode = Mode::System;
  std::string default_uri;  // for every scheme without its own; empty for none
  std::vector<std::pair<std::string, std::string>> schemes;  // {"http", uri}, {"https", uri}
  std::vector<std::string> ignore_hosts;
};

// The views' proxy from the proxy variables (http_proxy, https_proxy,
// all_proxy and no_proxy, each also in upper case; the lower-case one wins).
// `env` reads one variable: null or empty when it is not set.
ViewProxy view_proxy(const std::function<const char*(const char*)>& env);

}  // namespace kavro::window
