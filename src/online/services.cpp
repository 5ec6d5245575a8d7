/*
 * Fills the service settings from the environment and sends the lookups' HTTP requests through one
 * client, built on first use. A gated send reserves a start instant under the gate's mutex and
 * leaves the request to a timer of the client, so the calling thread does not wait for its turn. A
 * failed build reaches the caller through the same callback as an outcome. If shutdown comes
 * before the first use, the client can no longer be built.
 */
#include "src/online/services.hpp"

#include <fmt/format.h>

namespace kavro::online {

ServiceEndpoints ServiceEndpoints::from_environment(
    const std::function<std::optional<std::string>(const char*)>& env) {
  ServiceEndpoints e;
  auto take = [&](const char* name, std::string& into) {
    auto v = env(name);
    if (!v || v->empty()) return;
    std::string s = *v;
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    into = std::move(s);
  };
  take("KAVRO_MUSICBRAINZ_URL", e.musicbrainz);
  take("KAVRO_COVERARTARCHIVE_URL", e.cover_art_archive);
  take("KAVRO_ITUNES_URL", e.itunes);
  take("KAVRO_ACOUSTID_URL", e.acoustid);
  take("KAVRO_LRCLIB_URL", e.lrclib);
  take("KAVRO_AUTOEQ_URL", e.autoeq_files);
  take("KAVRO_AUTOEQ_OWNER", e.autoeq_owner);
  take("KAVRO_OPRA_URL", e.opra_database);
  take("KAVRO_HTTP_CONTACT", e.contact);
  // A file path, so its slashes are left as they are.
  if (auto ca = env("KAVRO_CA_BUNDLE"); ca && !ca->empty()) e.ca_bundle = *ca;
  return e;
}

Clock::time_point Gate::reserve(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Clock::time_point slot = now;
  // The last reservation may lie in the future, which is how a queue forms: with 1000 ms spacing,
  // three calls at 0 get 0, 1000 and 2000, and a call at 5000 gets 5000.
  if (last_ && *last_ + spacing_ > now) slot = *last_ + spacing_;
  last_ = slot;
  return slot;
}

bool Cooldown::active(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return deadline_ && now < *deadline_;
}

void Cooldown::start_until(Clock::time_point deadline) {
  std::lock_guard lock(mutex_);
  deadline_ = deadline;
}

OnlineServices::OnlineServices(ServiceEndpoints endpoints, ServiceTimings timings, Executor tasks,
                               Executor blocking)
    : endpoints_(std::move(endpoints)),
      timings_(timings),
      tasks_(std::move(tasks)),
      blocking_(std::move(blocking)),
      gate_(timings.gate_spacing),
      itunes_gate_(timings.itunes_spacing) {}

Result<std::shared_ptr<HttpClient>> OnlineServices::client() {
  // Callers that arrive during the build wait for it. Both branches fill client_, so the
  // dereference below always finds a value.
  std::call_once(client_once_, [this] {
    HttpClientOptions options;
    options.contact = endpoints_.contact;
    options.ca_bundle_path = endpoints_.ca_bundle;
    options.executor = tasks_;
    auto built = HttpClient::create(std::move(options));
    if (built) {
      client_.emplace(std::move(built).value());
    } else {
      client_.emplace(err(fmt::format("http client init failed: {}", built.error())));
    }
  });
  return *client_;
}

void OnlineServices::shutdown() {
  std::shared_ptr<HttpClient> c;
  // Shares the flag with client(): a build under way is waited for, and if none has started, this
  // error becomes the lasting result.
  std::call_once(client_once_,
                 [this] { client_.emplace(err("http client init failed: shut down")); });
  if (client_ && client_->ok()) c = client_->value();
  if (c) c->shutdown();
}

void OnlineServices::send_gated(HttpRequest request,
                                std::function<void(Result<HttpOutcome>)> done) {
  auto c = client();
  if (!c) {
    tasks_([done = std::move(done), e = c.error()] { done(err(e)); });
    return;
  }
  const Clock::time_point slot = gate_.reserve(Clock::now());
  // Held weakly, so a waiting request does not keep the client alive; if it is gone when the timer
  // fires, nothing is sent and done is not called.
  std::weak_ptr<HttpClient> weak = *c;
  (*c)->at(slot, [weak, request = std::move(request), done = std::move(done)]() mutable {
    if (auto client = weak.lock()) {
      client->send(std::move(request),
                   [done = std::move(done)](HttpOutcome o) { done(std::move(o)); });
    }
  });
}

void OnlineServices::send_ungated(HttpRequest request,
                                  std::function<void(Result<HttpOutcome>)> done) {
  auto c = client();
  if (!c) {
    tasks_([done = std::move(done), e = c.error()] { done(err(e)); });
    return;
  }
  (*c)->send(std::move(request), [done = std::move(done)](HttpOutcome o) { done(std::move(o)); });
}

std::string request_failed_text(std::string_view service, const TransportFailure& f) {
  return fmt::format("{} request failed: {}", service, f.text);
}

std::string http_status_text(std::string_view service, const HttpResponse& r) {
  return fmt::format("{} http {}: {}", service, status_text(r.status), first_chars(r.body, 200));
}

}  // namespace kavro::online
