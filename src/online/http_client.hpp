// The one HTTP client of the process. Every web request of the lookups and
// the catalog downloads goes through it.
//
// All transfers run on the client's own I/O thread (one libcurl multi
// handle), so a request that waits for a slow server, or for its turn at a
// gate, holds no worker thread: it is a timer or a socket in that loop.
// Completions are handed to the executor given at creation.
//
// HTTP/1.1 only, at most 10 redirects, http and https only (also for every
// redirect), TLS always verified against one CA bundle read once when the
// client is built, proxies from the environment, no decompression, no
// retries, idle connections closed after 90 s. Every body is capped in bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "src/common/result.hpp"

namespace kavro::online {

using Clock = std::chrono::steady_clock;

// Images and JSON answers of the lookups.
inline constexpr size_t kLookupMaxBytes = size_t{16} << 20;

struct HttpRequest {
  std::string method = "GET";
  // The whole address; `query` pairs are appended percent-encoded.
  std::string url;
  std::vector<std::pair<std::string, std::string>> query;
  // Sent as application/x-www-form-urlencoded with POST.
  std::optional<std::string> form_body;
  // Covers connecting, sending and the whole body; zero: no limit.
  std::chrono::milliseconds timeout{0};
  // More than this many body bytes (announced or received) fails the request.
  size_t max_bytes = kLookupMaxBytes;
  // Aborts a transfer slower than `low_speed_bytes` a second for
  // `low_speed_time` (zero: never).
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
};

struct HttpResponse {
  long status = 0;
  // The Content-Type of the final response as sent; empty when missing.
  std::string content_type;
  std::string body;
};

enum class TransportKind {
  Timeout,   // the time limit ran out (see head_received)
  Connect,   // no connection (refused, unresolvable, proxy refused)
  TooLarge,  // the body passed max_bytes
  Other,     // TLS, redirect limit, protocol, ...
};

struct TransportFailure {
  TransportKind kind = TransportKind::Other;
  // True once the final response's head had arrived: a timeout then struck
  // during the body.
  bool head_received = false;
  std::string text;
};

using HttpOutcome = std::variant<HttpResponse, TransportFailure>;
using HttpCallback = std::function<void(HttpOutcome)>;
using Executor = std::function<void(std::function<void()>)>;

struct HttpClientOptions {
  // The contact address inside the User-Agent.
  std::string contact = "https://kavro.invalid/contact";
  // The trusted roots (PEM); none: the system's bundle.
  std::optional<std::string> ca_bundle_path;
  // Where completions run; none: on the I/O thread (they must then be quick).
  Executor executor;
};

// "Forbidden" for 403, "<unknown status code>" for a code without a phrase.
std::string_view reason_phrase(long status);
// "{code} {phrase}", as failure texts show a status.
std::string status_text(long status);
// The first `n` Unicode scalar values of `body` read as UTF-8 (ill-formed
// sequences become U+FFFD).
std::string first_chars(std::string_view body, size_t n);

// `s` percent-encoded for a query component: unreserved characters as they
// are, everything else %XX. `space_as_plus` writes a blank as "+".
std::string percent_encode(std::string_view s, bool space_as_plus = false);

// The proxy to use for `url` by the environment variables: the scheme's own
// (lower case, then upper case), then ALL_PROXY; empty for none or when
// NO_PROXY names the host. `env` reads one variable.
std::string proxy_for(std::string_view url,
                      const std::function<std::optional<std::string>(const char*)>& env);

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  // Reads the CA bundle and starts the I/O thread; a failure is the reason.
  static Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Starts the request now; `done` runs once, on the executor.
  void send(HttpRequest request, HttpCallback done);
  // Runs `work` on the I/O thread at `when` (at once when past), in the
  // order of `when`, ties in the order of the calls. `work` must be quick;
  // it may call send.
  void at(Clock::time_point when, std::function<void()> work);

  const std::string& user_agent() const;

  // Ends the I/O thread and drops every waiting timer and transfer without
  // calling it back (their owners' replies are then dropped unanswered).
  // Later sends and timers are dropped too. Not from the I/O thread.
  void shutdown();

 private:
  HttpClient();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavro::online
