/*
 * Turns the proxy variables into one ViewProxy value, reading them only through the passed
 * function. The three proxy addresses come first and decide whether no_proxy is looked at. Its
 * entries are then added behind the loopback hosts, and a lone "*" entry ends the work early with
 * Direct.
 */
#include "platform/window/view_proxy.hpp"

#include <algorithm>
#include <string_view>

namespace kavro::window {

namespace {

// The hosts the player's own pages come from.
constexpr std::string_view kLoopback[] = {"127.0.0.1", "localhost", "::1"};

// An empty lower-case variable counts as unset, so the upper-case one still gets its turn.
std::string variable(const std::function<const char*(const char*)>& env, const char* lower,
                     const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* v = env(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

// "proxy.example:3128" is read as an HTTP proxy, as other programs read it.
std::string proxy_uri(std::string value) {
  if (!value.empty() && value.find("://") == std::string::npos) value.insert(0, "http://");
  return value;
}

// The result points into the caller's text, which must outlive it.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

ViewProxy view_proxy(const std::function<const char*(const char*)>& env) {
  ViewProxy p;
  const std::string http = proxy_uri(variable(env, "http_proxy", "HTTP_PROXY"));
  const std::string https = proxy_uri(variable(env, "https_proxy", "HTTPS_PROXY"));
  const std::string all = proxy_uri(variable(env, "all_proxy", "ALL_PROXY"));
  // With no_proxy alone the mode stays System and its hosts are not read.
  if (http.empty() && https.empty() && all.empty()) return p;

  for (auto host : kLoopback) p.ignore_hosts.emplace_back(host);
  // no_proxy: hosts, domains (".example.com"), addresses and ranges, each
  // with an optional port, as the proxy resolver reads them; "*" is all.
  const std::string no_proxy = variable(env, "no_proxy", "NO_PROXY");
  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view entry = trimmed(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // Wins at any position, so hosts gathered before it are dropped too.
    if (entry == "*") {
      p.mode = ViewProxy::Mode::Direct;
      p.ignore_hosts.clear();
      return p;
    }
    if (entry.empty()) continue;
    // "localhost, .example.com,," adds only ".example.com": localhost is already there from the
    // loopback list and the empty entries are skipped.
    if (std::find(p.ignore_hosts.begin(), p.ignore_hosts.end(), entry) == p.ignore_hosts.end())
      p.ignore_hosts.emplace_back(entry);
  }

  p.mode = ViewProxy::Mode::Custom;
  p.default_uri = all;
  if (!http.empty()) p.schemes.emplace_back("http", http);
  if (!https.empty()) p.schemes.emplace_back("https", https);
  return p;
}

}  // namespace kavro::window
