/*
 * Runs HTTP transfers for the whole process on one background thread around a libcurl multi
 * handle. send and at only put work in queues under a mutex and wake that thread; its loop starts
 * queued transfers, runs due timers, drives libcurl and waits. libcurl calls on_header and on_body
 * as data arrives, and finish turns the ended transfer into a response or a TransportFailure for
 * the caller's callback. The helpers before the client build status texts, encode queries and
 * choose a proxy from the environment.
 */
#include "src/online/http_client.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>

#include "platform/fs/fs.hpp"
#include "platform/system/thread_name.hpp"
#include "src/common/text.hpp"

namespace kavro::online {

namespace {

// The bundle Debian's ca-certificates keeps current.
constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";
// 8 MiB, the most that create reads for the certificate bundle.
constexpr size_t kMaxCaBundleBytes = size_t{8} << 20;
constexpr long kMaxRedirects = 10;
constexpr long kIdleConnectionSecs = 90;

// Keeps unset apart from set but empty; proxy_for treats both as not set.
std::optional<std::string> read_env(const char* name) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read-only environment
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string lower(std::string_view s) { return text::ascii_lower(s); }

// The host part of an http(s) address, without port, brackets or user.
std::string host_of(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    return lower(rest.substr(1, close == std::string_view::npos ? rest.size() : close - 1));
  }
  return lower(rest.substr(0, rest.find(':')));
}

// Walks a comma-separated list, ignoring case, blanks around an entry and one leading dot. The
// entry "example.org" matches that host and "api.example.org", but not "myexample.org", because
// the character before the suffix must be a dot. A lone "*" matches every host.
bool no_proxy_matches(std::string_view list, const std::string& host) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string entry = lower(list.substr(start, end - start));
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (entry == "*") return true;
    if (!entry.empty()) {
      if (entry.front() == '.') entry.erase(0, 1);
      if (host == entry) return true;
      if (host.size() > entry.size() && host.ends_with(entry) &&
          host[host.size() - entry.size() - 1] == '.') {
        return true;
      }
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

std::string_view reason_phrase(long status) {
  static const std::map<long, std::string_view> kPhrases = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // An unlisted code still gets a text, so status_text(299) reads "299 <unknown status code>".
  const auto it = kPhrases.find(status);
  return it == kPhrases.end() ? std::string_view("<unknown status code>") : it->second;
}

std::string status_text(long status) { return fmt::format("{} {}", status, reason_phrase(status)); }

// Counts characters, not bytes, so the cut does not split one. The text is made valid UTF-8 first,
// which is what allows the lead byte alone to give the length: with n = 2, a one-byte character
// followed by a two-byte one ends the text after 3 bytes.
std::string first_chars(std::string_view body, size_t n) {
  const std::string valid = text::utf8_lossy(body);
  size_t count = 0;
  size_t i = 0;
  while (i < valid.size() && count < n) {
    const auto lead = static_cast<unsigned char>(valid[i]);
    i += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    ++count;
  }
  return valid.substr(0, std::min(i, valid.size()));
}

// Works byte by byte and leaves only letters, digits and "-._~" as they are. "a b&c" becomes
// "a+b%26c" with space_as_plus and "a%20b%26c" without it.
std::string percent_encode(std::string_view s, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (const char ch : s) {
    // The unsigned value is needed for the hex digits below: a negative char shifted right would
    // index outside the table.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// Picks the proxy for one address; an empty result means a direct connection. The variable for the
// scheme goes before all_proxy, lower case before upper case, and an empty value counts as unset.
// The no_proxy list is checked last and can cancel the choice.
std::string proxy_for(std::string_view url,
                      const std::function<std::optional<std::string>(const char*)>& env) {
  const bool https = lower(url.substr(0, 8)) == "https://";
  auto first_set = [&](std::initializer_list<const char*> names) -> std::string {
    for (const char* name : names) {
      if (auto v = env(name); v && !v->empty()) return *v;
    }
    return {};
  };
  std::string proxy =
      https ? first_set({"https_proxy", "HTTPS_PROXY"}) : first_set({"http_proxy", "HTTP_PROXY"});
  if (proxy.empty()) proxy = first_set({"all_proxy", "ALL_PROXY"});
  if (proxy.empty()) return {};
  const std::string no_proxy = first_set({"no_proxy", "NO_PROXY"});
  if (!no_proxy.empty() && no_proxy_matches(no_proxy, host_of(url))) return {};
  return proxy;
}

// ---------------------------------------------------------------------------

namespace {

// Everything one request needs from queue to callback. libcurl holds raw pointers into it (the
// error buffer, the form body, the object itself as callback data), so it must stay at one address
// and outlive the easy handle's use.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  HttpRequest request;
  HttpCallback done;
  std::string url;
  std::string proxy;
  HttpResponse response;
  std::string content_type;  // of the latest response head
  long head_status = 0;
  // Becomes true once the head of a final answer is complete, and is passed on in a
  // TransportFailure so the receiver can tell whether the answer had begun.
  bool head_received = false;
  bool too_large = false;
  std::array<char, CURL_ERROR_SIZE> error{};

  // The handle goes before the header list, which libcurl does not copy. By then the handle must
  // have been removed from the multi handle.
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headers != nullptr) curl_slist_free_all(headers);
  }
};

// libcurl passes one header line at a time and aborts the transfer if the returned count differs
// from the bytes given.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  std::string_view line(data, bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response head (after a redirect or a 100 Continue).
    t->content_type.clear();
    t->head_status = 0;
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      // Parsing stops at the first non-digit, so "HTTP/1.1 404 Not Found" yields 404.
      std::from_chars(line.data() + sp + 1, line.data() + line.size(), code);
      t->head_status = code;
    }
    return bytes;
  }
  if (line.empty()) {
    // A blank line ends a head, but after a 1xx or a redirect another head is expected, so those
    // do not count as the answer. 304 does, as it has no target to follow.
    const bool interim = t->head_status >= 100 && t->head_status < 200;
    const bool redirect = t->head_status >= 300 && t->head_status < 400 && t->head_status != 304;
    if (!interim && !redirect) t->head_received = true;
    return bytes;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return bytes;
  const std::string name = lower(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (name == "content-type") {
    t->content_type = std::string(value);
  } else if (name == "content-length") {
    // The length on a redirect describes a body that is not the answer, so it is not held against
    // the limit.
    const bool redirect = t->head_status >= 300 && t->head_status < 400;
    uint64_t length = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (!redirect && ec == std::errc() && length > t->request.max_bytes) {
      // Announced too large: stop before reading any of it.
      t->too_large = true;
      // Any count other than the full one aborts the transfer. too_large tells finish why, since
      // libcurl only sees a refused write.
      return 0;
    }
  }
  return bytes;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  // Checked before appending, so the body cannot grow past max_bytes; exactly max_bytes is still
  // accepted. This also covers answers that announce no length.
  if (t->response.body.size() + bytes > t->request.max_bytes) {
    t->too_large = true;
    return 0;
  }
  t->response.body.append(data, bytes);
  return bytes;
}

struct Timer {
  Clock::time_point when;
  uint64_t order;
  std::function<void()> work;
};

}  // namespace

// State shared by the callers' threads and the I/O thread. Callers touch the queues under the
// mutex and set the stop flag; the loop does the rest.
struct HttpClient::Impl {
  HttpClientOptions options;
  std::string user_agent;
  std::string ca_bundle;
  CURLM* multi = nullptr;
  std::thread thread;
  std::atomic<bool> stop{false};

  std::mutex mutex;  // guards the two queues below
  std::deque<std::unique_ptr<Transfer>> pending;
  // Ordered by time and then by a running number, so timers due at the same moment run in the
  // order they were added.
  std::multimap<std::pair<Clock::time_point, uint64_t>, std::function<void()>> timers;
  uint64_t next_order = 0;

  // I/O thread only.
  std::map<CURL*, std::unique_ptr<Transfer>> running;

  // Hands the outcome to the executor if one is set; otherwise the callback runs right here on the
  // I/O thread and holds up other transfers until it returns.
  void deliver(HttpCallback done, HttpOutcome outcome) {
    if (!done) return;
    auto run = [done = std::move(done), outcome = std::move(outcome)]() mutable {
      done(std::move(outcome));
    };
    if (options.executor) {
      options.executor(std::move(run));
    } else {
      run();
    }
  }

  // Runs on the I/O thread. It either adds the transfer to running or reports a failure through
  // the callback, and in the second case the Transfer frees the handle as it goes out of scope.
  void start(std::unique_ptr<Transfer> t) {
    CURL* e = curl_easy_init();
    if (e == nullptr) {
      deliver(std::move(t->done),
              TransportFailure{TransportKind::Other, false, "could not create a transfer"});
      return;
    }
    t->easy = e;
    t->url = t->request.url;
    if (!t->request.query.empty()) {
      // Joins onto a query the address may already have: "/search" with term "a b" and limit 5
      // becomes "/search?term=a+b&limit=5".
      t->url += t->url.find('?') == std::string::npos ? '?' : '&';
      bool first = true;
      for (const auto& [key, value] : t->request.query) {
        if (!first) t->url += '&';
        first = false;
        t->url += percent_encode(key, true);
        t->url += '=';
        t->url += percent_encode(value, true);
      }
    }
    t->proxy = proxy_for(t->url, read_env);
    t->headers = curl_slist_append(t->headers, "Accept: */*");
    curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are held to the same two schemes, so an answer cannot lead the client to a local
    // file or another protocol.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleConnectionSecs);
    // Keeps libcurl from using signals for its timeouts, which would not suit a process with
    // several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent.c_str());
    // Our own choice of proxy replaces libcurl's reading of the environment,
    // which skips the upper-case HTTP_PROXY; "" means a direct connection.
    curl_easy_setopt(e, CURLOPT_PROXY, t->proxy.c_str());
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    // Clears the certificate file and folder built into libcurl, so the bundle passed below is the
    // one in use, for proxies too.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
    // NOCOPY means that libcurl reads ca_bundle in place. The string must not change or go away
    // while transfers exist; create fills it before the thread starts.
    curl_blob blob{ca_bundle.data(), ca_bundle.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error.data());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t->request.max_bytes));
    // Zero leaves the option unset, so such a request has no overall time limit.
    if (t->request.timeout.count() > 0) {
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(t->request.timeout.count()));
    }
    if (t->request.low_speed_bytes > 0) {
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, t->request.low_speed_bytes);
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                       static_cast<long>(t->request.low_speed_time.count()));
    }
    if (t->request.form_body) {
      t->headers = curl_slist_append(t->headers, "Content-Type: application/x-www-form-urlencoded");
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(t->request.form_body->size()));
      // libcurl keeps this pointer instead of copying the body, which works because the request
      // stays in the Transfer until the end. The explicit size also allows zero bytes in the body.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request.form_body->c_str());
    }
    if (t->request.method != "GET" && t->request.method != "POST") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->request.method.c_str());
    } else if (t->request.method == "POST" && !t->request.form_body) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      // A POST without a body needs a stated size of zero; otherwise libcurl would try to read one
      // from its read callback.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, 0L);
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    if (curl_multi_add_handle(multi, e) != CURLM_OK) {
      deliver(std::move(t->done),
              TransportFailure{TransportKind::Other, false, "could not start a transfer"});
      return;
    }
    // Moving the unique_ptr leaves the Transfer at its address, so the pointers given to libcurl
    // above stay valid.
    running.emplace(e, std::move(t));
  }

  // Takes the transfer out of running and off the multi handle before reporting it, so the
  // callback meets consistent state. Any HTTP status, 404 or 500 included, is a response here;
  // only transport trouble becomes a failure.
  void finish(CURL* e, CURLcode code) {
    auto it = running.find(e);
    if (it == running.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    running.erase(it);
    curl_multi_remove_handle(multi, e);
    if (code == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
      t->response.status = status;
      t->response.content_type = std::move(t->content_type);
      deliver(std::move(t->done), std::move(t->response));
      return;
    }
    TransportFailure f;
    f.head_received = t->head_received;
    // The error buffer is the more precise text, but libcurl may leave it empty; the general text
    // for the code stands in then.
    const std::string detail =
        t->error[0] != '\0' ? std::string(t->error.data()) : std::string(curl_easy_strerror(code));
    // Must be tested first: an abort by on_header or on_body arrives here as a write error and
    // would otherwise end up as Other.
    if (t->too_large || code == CURLE_FILESIZE_EXCEEDED) {
      f.kind = TransportKind::TooLarge;
      f.text = fmt::format("response larger than {} bytes", t->request.max_bytes);
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
      f.kind = TransportKind::Timeout;
      f.text = fmt::format("operation timed out: {}", detail);
    } else if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
               code == CURLE_COULDNT_RESOLVE_PROXY) {
      f.kind = TransportKind::Connect;
      f.text = fmt::format("error trying to connect: {}", detail);
    } else {
      f.kind = TransportKind::Other;
      f.text = detail;
    }
    deliver(std::move(t->done), std::move(f));
  }

  // Each round takes the queued work, starts it, lets libcurl progress, reports finished transfers
  // and then sleeps until something is due.
  void loop() {
    sys::name_this_thread("kavro-http");
    while (!stop.load()) {
      std::vector<std::function<void()>> due;
      std::deque<std::unique_ptr<Transfer>> starting;
      Clock::time_point next_timer = Clock::time_point::max();
      {
        // Work is only collected under the lock and run after it is released. Timer work may call
        // send, which takes the same mutex and would block forever.
        std::lock_guard lock(mutex);
        starting.swap(pending);
        const auto now = Clock::now();
        while (!timers.empty() && timers.begin()->first.first <= now) {
          due.push_back(std::move(timers.begin()->second));
          timers.erase(timers.begin());
        }
        if (!timers.empty()) next_timer = timers.begin()->first.first;
      }
      for (auto& t : starting) start(std::move(t));
      // A timer's request (sent from `work`) starts in the next round, which
      // does not wait: pending is no longer empty.
      for (auto& work : due) work();
      int active = 0;
      curl_multi_perform(multi, &active);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        // The result is passed by value because finish removes the handle, after which the message
        // is no longer valid.
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
      }
      long curl_ms = -1;
      curl_multi_timeout(multi, &curl_ms);
      long wait_ms = 1000;
      // A negative value means that libcurl has no timer of its own, so the one-second ceiling
      // stays.
      if (curl_ms >= 0) wait_ms = std::min(wait_ms, curl_ms);
      if (next_timer != Clock::time_point::max()) {
        // The cast drops fractions, so the added 1 avoids waking just too early: 4.7 ms left gives
        // 4 + 1 = 5. An overdue timer is raised to 0 below.
        const auto until =
            std::chrono::duration_cast<std::chrono::milliseconds>(next_timer - Clock::now())
                .count() +
            1;
        wait_ms = std::min<long>(wait_ms, std::max<long>(0, until));
      }
      {
        std::lock_guard lock(mutex);
        if (!pending.empty()) wait_ms = 0;
      }
      // Returns early on socket activity or curl_multi_wakeup, which is how send, at and shutdown
      // cut the wait short.
      if (wait_ms > 0) curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
    }
    // Transfers still running when the loop stops are dropped without calling their callbacks.
    for (auto& [e, t] : running) curl_multi_remove_handle(multi, e);
    running.clear();
  }
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {}

HttpClient::~HttpClient() {
  impl_->stop.store(true);
  // multi is null when create gave up early, and then there is no thread to wake or join either.
  if (impl_->multi != nullptr) curl_multi_wakeup(impl_->multi);
  if (impl_->thread.joinable()) {
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
      // The last owner let go on the I/O thread itself (a timer's work held
      // it): the loop ends at its next turn, so its state must outlive this
      // object. Only at exit; the little it holds is left to the process.
      impl_->thread.detach();
      (void)impl_.release();
      return;
    }
    impl_->thread.join();
  }
  // Only after the join, because the loop uses the multi handle up to its last turn.
  if (impl_->multi != nullptr) curl_multi_cleanup(impl_->multi);
}

// Sets up everything the I/O thread reads before starting it, and returns an error if libcurl, the
// certificate bundle or the multi handle is not available.
Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
  // A function-local static, so the global set-up runs once per process and later calls see its
  // result.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return err(std::string(curl_easy_strerror(global)));
  const std::string ca_path = options.ca_bundle_path.value_or(kSystemCaBundle);
  files::FileBytes ca = files::read_regular_file(ca_path, kMaxCaBundleBytes);
  if (ca.failure) {
    return err(fmt::format("cannot read the CA bundle {}: {}", ca_path,
                           ca.failure == files::ReadFailure::System     ? ca.error
                           : ca.failure == files::ReadFailure::TooLarge ? "too large"
                                                                        : "not a regular file"));
  }
  if (ca.bytes.empty()) return err(fmt::format("the CA bundle {} is empty", ca_path));
  std::shared_ptr<HttpClient> client(new HttpClient());
  Impl& impl = *client->impl_;
  impl.user_agent = fmt::format("KAVROPlayerTolvane/0.1 ( {} )", options.contact);
  impl.ca_bundle.assign(ca.bytes.begin(), ca.bytes.end());
  // Moved only now, since the user agent above still reads the contact.
  impl.options = std::move(options);
  impl.multi = curl_multi_init();
  if (impl.multi == nullptr) return err("cannot create the transfer set");
  impl.thread = std::thread([&impl] { impl.loop(); });
  return client;
}

// May be called from any thread, timer work included. It returns at once; the transfer is created
// later on the I/O thread.
void HttpClient::send(HttpRequest request, HttpCallback done) {
  auto t = std::make_unique<Transfer>();
  t->request = std::move(request);
  t->done = std::move(done);
  {
    std::lock_guard lock(impl_->mutex);
    impl_->pending.push_back(std::move(t));
  }
  curl_multi_wakeup(impl_->multi);
}

// The work runs on the I/O thread, so it should be short. A time already past makes it due in the
// next round.
void HttpClient::at(Clock::time_point when, std::function<void()> work) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->timers.emplace(std::make_pair(when, impl_->next_order++), std::move(work));
  }
  curl_multi_wakeup(impl_->multi);
}

const std::string& HttpClient::user_agent() const { return impl_->user_agent; }

void HttpClient::shutdown() {
  impl_->stop.store(true);
  curl_multi_wakeup(impl_->multi);
  // When called from the I/O thread itself the join is skipped, as a thread cannot wait for its
  // own end.
  if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) {
    impl_->thread.join();
  }
  // Dropped outside the lock: a callback's last share may end its owner.
  std::deque<std::unique_ptr<Transfer>> pending;
  std::multimap<std::pair<Clock::time_point, uint64_t>, std::function<void()>> timers;
  {
    std::lock_guard lock(impl_->mutex);
    pending.swap(impl_->pending);
    timers.swap(impl_->timers);
  }
  for (auto& [e, t] : impl_->running) curl_multi_remove_handle(impl_->multi, e);
  // Moved to a local first, so the callbacks are destroyed at the end of the function, when the
  // client's own map is already empty. Neither they nor the queued ones are called.
  auto running = std::move(impl_->running);
  impl_->running.clear();
}

}  // namespace kavro::online
