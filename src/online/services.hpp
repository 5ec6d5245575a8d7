// What every online lookup shares: the service addresses, the one HTTP
// client and the request gates.
//
// The gates are reservations, not sleeps: a caller takes the next free start
// instant (at least the gate's spacing after the previous one, first come
// first served) and its request is sent by a timer of the client's I/O
// thread at that instant. Hundreds of waiting lookups are hundreds of timers,
// not hundreds of blocked threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/common/result.hpp"
#include "src/online/http_client.hpp"

namespace kavro::online {

// The base addresses of the web services (no trailing "/"); each is a
// setting: ServiceEndpoints::from_environment reads KAVRO_MUSICBRAINZ_URL,
// KAVRO_COVERARTARCHIVE_URL, KAVRO_ITUNES_URL, KAVRO_ACOUSTID_URL,
// KAVRO_LRCLIB_URL, KAVRO_AUTOEQ_URL, KAVRO_AUTOEQ_OWNER, KAVRO_OPRA_URL,
// KAVRO_HTTP_CONTACT and KAVRO_CA_BUNDLE (a PEM file of trusted roots in
// place of the system's bundle).
struct ServiceEndpoints {
  std::string musicbrainz = "https://musicbrainz.org";
  std::string cover_art_archive = "https://coverartarchive.org";
  std::string itunes = "https://itunes.apple.com";
  std::string acoustid = "https://api.acoustid.org";
  std::string lrclib = "https://lrclib.net";
  std::string autoeq_files = "https://raw.githubusercontent.com";
  std::string autoeq_owner = "jaakkopasanen";
  std::string opra_database =
      "https://raw.githubusercontent.com/opra-project/OPRA/main/dist/database_v1.jsonl";
  std::string contact = "https://kavro.invalid/contact";
  std::optional<std::string> ca_bundle;

  static ServiceEndpoints from_environment(
      const std::function<std::optional<std::string>(const char*)>& env);
};

// The spacings and limits; tests shorten them.
struct ServiceTimings {
  std::chrono::milliseconds gate_spacing{1000};
  std::chrono::milliseconds itunes_spacing{3000};
  std::chrono::milliseconds itunes_cooldown{60000};
  std::chrono::milliseconds lookup_timeout{8000};
  std::chrono::milliseconds opra_timeout{60000};
  // AutoEq files are small; a generous total limit and a stall limit keep a
  // dead server from holding a download for ever.
  std::chrono::milliseconds autoeq_timeout{300000};
  std::chrono::seconds autoeq_stall{60};
};

// One gate: start instants at least `spacing` apart, in the order asked.
class Gate {
 public:
  explicit Gate(Clock::duration spacing) : spacing_(spacing) {}
  // The instant the caller may start: now, or `spacing` after the previous
  // reservation when that is later. The first reservation starts at once.
  Clock::time_point reserve(Clock::time_point now);

 private:
  std::mutex mutex_;
  Clock::duration spacing_;
  std::optional<Clock::time_point> last_;
};

// The iTunes cool-down after a 403.
class Cooldown {
 public:
  bool active(Clock::time_point now);
  void start_until(Clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::optional<Clock::time_point> deadline_;
};

class OnlineServices {
 public:
  // `tasks` runs completions (quick work, database calls); `blocking` runs
  // long file work (tag reads, fingerprints).
  OnlineServices(ServiceEndpoints endpoints, ServiceTimings timings, Executor tasks,
                 Executor blocking);

  const ServiceEndpoints& endpoints() const { return endpoints_; }
  const ServiceTimings& timings() const { return timings_; }

  // The client, built on the first call; a failed build is kept as
  // "http client init failed: {e}" for the life of the process.
  Result<std::shared_ptr<HttpClient>> client();

  // Sends `request` at its turn of the one-second gate. The error is the
  // client's build failure (nothing waited, nothing sent).
  void send_gated(HttpRequest request, std::function<void(Result<HttpOutcome>)> done);
  // Sends at once, through no gate (the catalogs).
  void send_ungated(HttpRequest request, std::function<void(Result<HttpOutcome>)> done);

  // Stops the client (when built): nothing waits or is sent any more.
  void shutdown();

  Gate& itunes_gate() { return itunes_gate_; }
  Cooldown& itunes_cooldown() { return itunes_cooldown_; }

  void post_task(std::function<void()> work) const { tasks_(std::move(work)); }
  void post_blocking(std::function<void()> work) const { blocking_(std::move(work)); }

 private:
  ServiceEndpoints endpoints_;
  ServiceTimings timings_;
  Executor tasks_;
  Executor blocking_;
  std::once_flag client_once_;
  std::optional<Result<std::shared_ptr<HttpClient>>> client_;
  Gate gate_;
  Gate itunes_gate_;
  Cooldown itunes_cooldown_;
};

// The failure texts of the lookups: "{service} request failed: {e}" for a
// transport failure, "{service} http {status}: {first 200 chars}" for a
// status the caller does not expect.
std::string request_failed_text(std::string_view service, const TransportFailure& f);
std::string http_status_text(std::string_view service, const HttpResponse& r);

}  // namespace kavro::online
