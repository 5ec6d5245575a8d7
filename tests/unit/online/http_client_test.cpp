/*
 * Checks the HTTP layer beneath the online services, from pure helpers up to real transfers. Gate
 * and Cooldown are fed invented instants, so those tests need no waiting. The client tests send
 * requests to a fake server, or to a local TLS server, and expect either an HttpResponse or a
 * TransportFailure whose kind tells what went wrong. The last tests go one level up to
 * OnlineServices, where the gate and the client work together and a client that cannot be built is
 * reported through the request's callback.
 */
#include "src/online/http_client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "src/online/services.hpp"
#include "tests/support/fake_http.hpp"

namespace kavro::online {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeReply;
using test::FakeRequest;

// The contact becomes part of the User-Agent, which the identity test compares in full. A given ca
// path names the root certificates to trust; without one the path stays unset.
std::shared_ptr<HttpClient> make_client(std::optional<std::string> ca = std::nullopt) {
  HttpClientOptions options;
  options.contact = "tests@example.invalid";
  options.ca_bundle_path = std::move(ca);
  auto c = HttpClient::create(std::move(options));
  EXPECT_TRUE(c) << c.error();
  return *c;
}

// Makes a send blocking. The 30 s are longer than any request timeout used with it, the longest
// being 20 s, so a stuck request should end by the client's own timeout first. The promise lives
// on this stack, and the final get blocks even if the wait ran out, so the function does not
// return without an answer.
HttpOutcome fetch(HttpClient& client, HttpRequest request) {
  std::promise<HttpOutcome> p;
  auto f = p.get_future();
  client.send(std::move(request), [&p](HttpOutcome o) { p.set_value(std::move(o)); });
  EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
  return f.get();
}

// Uses the limits of a lookup unless told otherwise; the cap and timeout tests pass their own.
HttpRequest get(std::string url, size_t max_bytes = kLookupMaxBytes,
                std::chrono::milliseconds timeout = 8s) {
  HttpRequest r;
  r.url = std::move(url);
  r.max_bytes = max_bytes;
  r.timeout = timeout;
  return r;
}

// The start granted is the later of now and the previous start plus the spacing. After the grant
// at 1000 ms the next free start is 2000 ms, so a request at exactly that moment does not wait.
TEST(OnlineGate, ReservesStartsOneSpacingApartInArrivalOrder) {
  Gate gate(1000ms);
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(gate.reserve(t0), t0) << "the first request of the process starts at once";
  EXPECT_EQ(gate.reserve(t0 + 400ms), t0 + 1000ms) << "0.4 s after: waits the other 0.6 s";
  EXPECT_EQ(gate.reserve(t0 + 2000ms), t0 + 2000ms) << "a whole spacing later: at once";
  // Three at the same moment: released one spacing apart.
  const Clock::time_point t1 = t0 + 10s;
  // Ten quiet seconds earn no credit: the first goes at once, but the two behind it still get 1 s
  // and 2 s.
  EXPECT_EQ(gate.reserve(t1), t1);
  EXPECT_EQ(gate.reserve(t1), t1 + 1s);
  EXPECT_EQ(gate.reserve(t1), t1 + 2s);

  Gate itunes(3000ms);
  EXPECT_EQ(itunes.reserve(t0), t0);
  // A request at 2900 ms is moved to 3000 ms, and the next spacing counts from there, so 6000 ms
  // is exactly free again.
  EXPECT_EQ(itunes.reserve(t0 + 2900ms), t0 + 3000ms);
  EXPECT_EQ(itunes.reserve(t0 + 6000ms), t0 + 6000ms);
}

// The deadline itself lies outside the cool-down: still active at 59 s, over at 60 s. One that was
// never started is inactive.
TEST(OnlineGate, CooldownRunsUntilItsDeadline) {
  Cooldown c;
  const Clock::time_point t0 = Clock::now();
  EXPECT_FALSE(c.active(t0));
  c.start_until(t0 + 60s);
  EXPECT_TRUE(c.active(t0 + 59s));
  EXPECT_FALSE(c.active(t0 + 60s));
}

TEST(OnlineHttp, StatusTextsAndBodyExcerpts) {
  EXPECT_EQ(status_text(403), "403 Forbidden");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  // A code without a known phrase still gives a complete text, so error messages keep their form.
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(first_chars(std::string(300, 'a'), 200), std::string(200, 'a'));
  // Scalar values, not bytes; ill-formed bytes count as one replacement each.
  EXPECT_EQ(first_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  // The byte FF cannot occur in UTF-8, so it becomes U+FFFD, written EF BF BD, and takes one of
  // the two places; the b is cut off. The literal is split because b is a hex digit and would
  // otherwise be read as part of the escape.
  EXPECT_EQ(first_chars("a\xFF"
                        "b",
                        2),
            "a\xEF\xBF\xBD");
  // In the form style a blank becomes a plus, so a real plus must become %2B to stay distinct. The
  // é is two bytes in UTF-8 and gives two escapes.
  EXPECT_EQ(percent_encode("a b+c/\xC3\xA9", true), "a+b%2Bc%2F%C3%A9");
  EXPECT_EQ(percent_encode("a b", false), "a%20b");
}

// proxy_for gets its variables through a function, so these cases leave the real environment
// alone. An empty result means a direct connection.
TEST(OnlineHttp, ProxyChoiceFollowsTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url;
    std::string proxy;
  };
  // The cases fix these rules: the lower-case name wins over the upper-case one, HTTP_PROXY does
  // not serve https, and ALL_PROXY does. An entry in NO_PROXY may follow a blank and ignores the
  // port, so a.test covers a.test:8. It matches whole labels only: .test covers w.a.test, but
  // a.test does not cover xa.test.
  const std::vector<Case> cases = {
      {{}, "http://a.test/x", ""},
      // The upper-case name counts for http too (libcurl alone would skip it).
      {{{"HTTP_PROXY", "http://p:1"}}, "http://a.test/x", "http://p:1"},
      {{{"http_proxy", "http://low:1"}, {"HTTP_PROXY", "http://up:1"}},
       "http://a.test/",
       "http://low:1"},
      {{{"HTTP_PROXY", "http://p:1"}}, "https://a.test/x", ""},
      {{{"HTTPS_PROXY", "http://s:1"}}, "https://a.test/x", "http://s:1"},
      {{{"ALL_PROXY", "http://all:1"}}, "https://a.test/x", "http://all:1"},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "b.test, a.test"}}, "http://a.test:8/x", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", ".test"}}, "http://w.a.test/x", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "a.test"}}, "http://xa.test/x", "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}, {"no_proxy", "*"}}, "http://a.test/x", ""},
  };
  for (const Case& c : cases) {
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(proxy_for(c.url, env), c.proxy) << c.url;
  }
}

TEST(OnlineHttp, SendsItsIdentityAndReadsTheAnswer) {
  FakeHttpServer server([](const FakeRequest&) {
    return FakeReply{201, {{"Content-Type", "image/jpeg"}}, "hello"};
  });
  auto client = make_client();
  HttpRequest r = get(server.base() + "/path?fixed=a+b");
  // The pairs are added behind the query already in the URL, which is left as written. The &
  // inside the value becomes %26, or it would cut the term in two.
  r.query = {{"term", "Night Tide & co"}, {"limit", "5"}};
  const HttpOutcome o = fetch(*client, r);
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(o));
  const auto& resp = std::get<HttpResponse>(o);
  EXPECT_EQ(resp.status, 201);
  EXPECT_EQ(resp.content_type, "image/jpeg");
  EXPECT_EQ(resp.body, "hello");
  // at throws when there is no such request or header, so a missing one fails the test instead of
  // reading past the end.
  const FakeRequest seen = server.requests().at(0);
  EXPECT_EQ(seen.target, "/path?fixed=a+b&term=Night+Tide+%26+co&limit=5");
  EXPECT_EQ(seen.headers.at("user-agent"), "KAVROPlayerTolvane/0.1 ( tests@example.invalid )");
  EXPECT_EQ(seen.headers.at("accept"), "*/*");
  // Without this header the server is not told that compressed bodies are welcome.
  EXPECT_EQ(seen.headers.count("accept-encoding"), 0U);
}

// The path holds the number of redirects still to come: /10 leads over /9 down to /0 in ten hops,
// while /11 needs one more than is allowed.
TEST(OnlineHttp, FollowsTenRedirectsAndFailsTheEleventh) {
  FakeHttpServer server([](const FakeRequest& r) {
    const int left = std::stoi(r.path().substr(1));
    if (left == 0) return FakeReply{200, {{"Content-Type", "text/plain"}}, "end"};
    return FakeReply{307, {{"Location", "/" + std::to_string(left - 1)}}, ""};
  });
  auto client = make_client();
  const HttpOutcome ten = fetch(*client, get(server.base() + "/10"));
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(ten));
  EXPECT_EQ(std::get<HttpResponse>(ten).body, "end");
  const HttpOutcome eleven = fetch(*client, get(server.base() + "/11"));
  ASSERT_TRUE(std::holds_alternative<TransportFailure>(eleven));
  // Too many redirects are reported under the general kind.
  EXPECT_EQ(std::get<TransportFailure>(eleven).kind, TransportKind::Other);
}

// The scheme must be checked for the URL given and again for a redirect's Location, or a reply
// could turn a web request into reading a local file.
TEST(OnlineHttp, RefusesSchemesOtherThanHttpAndRedirectsToThem) {
  FakeHttpServer server([](const FakeRequest&) {
    return FakeReply{302, {{"Location", "file:///etc/passwd"}}, ""};
  });
  auto client = make_client();
  const HttpOutcome redirected = fetch(*client, get(server.base() + "/x"));
  ASSERT_TRUE(std::holds_alternative<TransportFailure>(redirected));
  const HttpOutcome direct = fetch(*client, get("file:///etc/passwd"));
  ASSERT_TRUE(std::holds_alternative<TransportFailure>(direct));
}

// The cap is inclusive: 100000 bytes pass and 100001 fail, whether the size is announced or found
// only by counting.
TEST(OnlineHttp, CapsBodiesAnnouncedOrCounted) {
  constexpr size_t kCap = 100000;
  FakeHttpServer server([](const FakeRequest& r) {
    FakeReply reply;
    if (r.path() == "/announced") {
      // Announces one byte too many, then sends nothing: the client must
      // give up on the announcement alone.
      reply.headers = {{"Content-Length", std::to_string(kCap + 1)}};
      reply.hold_after_head = true;
    } else if (r.path() == "/chunked") {
      // A chunked body announces no total, so the client has to count the bytes as they come.
      reply.chunked_bytes = kCap + 1;
    } else if (r.path() == "/exact") {
      reply.generated_bytes = kCap;
    } else {
      reply.chunked_bytes = kCap;
    }
    return reply;
  });
  auto client = make_client();
  for (const char* path : {"/announced", "/chunked"}) {
    const auto start = Clock::now();
    // The timeout is set to 20 s so that an end within 5 s can only be the work of the cap.
    const HttpOutcome o = fetch(*client, get(server.base() + path, kCap, 20s));
    ASSERT_TRUE(std::holds_alternative<TransportFailure>(o)) << path;
    EXPECT_EQ(std::get<TransportFailure>(o).kind, TransportKind::TooLarge) << path;
    EXPECT_LT(Clock::now() - start, 5s) << path;
  }
  for (const char* path : {"/exact", "/exact-chunked"}) {
    const HttpOutcome o = fetch(*client, get(server.base() + path, kCap));
    ASSERT_TRUE(std::holds_alternative<HttpResponse>(o)) << path;
    EXPECT_EQ(std::get<HttpResponse>(o).body.size(), kCap) << path;
  }
}

// Both stalls end as Timeout, and head_received is what separates them: false when nothing came,
// true when the head was there and the body stopped.
TEST(OnlineHttp, TimeoutsTellAStallBeforeTheHeadFromOneInTheBody) {
  FakeHttpServer server([](const FakeRequest& r) {
    FakeReply reply;
    if (r.path() == "/before") {
      // The stall of 5 s is far longer than the client's 300 ms, so the timeout comes before any
      // part of the reply.
      reply.stall_before_head = 5s;
    } else {
      // 100 bytes are announced and 7 are sent, so the client goes on waiting for the rest.
      reply.headers = {{"Content-Length", "100"}};
      reply.body = "partial";
      reply.hold_after_head = true;
    }
    return reply;
  });
  auto client = make_client();
  const HttpOutcome before = fetch(*client, get(server.base() + "/before", kLookupMaxBytes, 300ms));
  ASSERT_TRUE(std::holds_alternative<TransportFailure>(before));
  EXPECT_EQ(std::get<TransportFailure>(before).kind, TransportKind::Timeout);
  EXPECT_FALSE(std::get<TransportFailure>(before).head_received);
  const HttpOutcome during = fetch(*client, get(server.base() + "/during", kLookupMaxBytes, 300ms));
  ASSERT_TRUE(std::holds_alternative<TransportFailure>(during));
  EXPECT_EQ(std::get<TransportFailure>(during).kind, TransportKind::Timeout);
  EXPECT_TRUE(std::get<TransportFailure>(during).head_received);
}

// The variables are set after the client was built, so they have to be read for each request. They
// belong to the whole process, and each is unset before the assertions that could leave the test
// early, or later tests would go through a proxy that is gone.
TEST(OnlineHttp, GoesThroughTheProxyTheEnvironmentNames) {
  FakeHttpServer proxy([](const FakeRequest&) {
    return FakeReply{200, {{"Content-Type", "text/plain"}}, "via proxy"};
  });
  FakeHttpServer direct([](const FakeRequest&) {
    return FakeReply{200, {{"Content-Type", "text/plain"}}, "direct"};
  });
  auto client = make_client();
  ::setenv("HTTP_PROXY", proxy.base().c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  // Names under .invalid do not resolve, so an answer can come only through the proxy.
  const HttpOutcome via = fetch(*client, get("http://music.invalid/ws?x=1"));
  ::setenv("NO_PROXY", "127.0.0.1", 1);  // NOLINT(concurrency-mt-unsafe)
  // HTTP_PROXY is still set here; the NO_PROXY entry for the address is what makes this request go
  // direct.
  const HttpOutcome bypass = fetch(*client, get(direct.base() + "/d"));
  ::unsetenv("HTTP_PROXY");  // NOLINT(concurrency-mt-unsafe)
  ::unsetenv("NO_PROXY");    // NOLINT(concurrency-mt-unsafe)
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(via));
  EXPECT_EQ(std::get<HttpResponse>(via).body, "via proxy");
  // A proxy for plain HTTP gets the whole URL in the request line, not just the path, since it has
  // to know where to go.
  EXPECT_EQ(proxy.requests().at(0).target, "http://music.invalid/ws?x=1");
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(bypass));
  EXPECT_EQ(std::get<HttpResponse>(bypass).body, "direct");

  // HTTPS through a proxy that refuses CONNECT: a transport failure.
  ::setenv("HTTPS_PROXY", proxy.base().c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  FakeHttpServer refusing([](const FakeRequest&) { return FakeReply{403, {}, "no"}; });
  ::setenv("HTTPS_PROXY", refusing.base().c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  const HttpOutcome tunnel = fetch(*client, get("https://music.invalid/ws"));
  ::unsetenv("HTTPS_PROXY");  // NOLINT(concurrency-mt-unsafe)
  ASSERT_TRUE(std::holds_alternative<TransportFailure>(tunnel));
  // For https the client first asks the proxy for a tunnel. The 403 answers that CONNECT and not
  // the request itself, so it must not be passed on as an HttpResponse.
  EXPECT_EQ(refusing.requests().at(0).method, "CONNECT");
}

// An HTTPS server with a certificate of its own making (openssl s_server).
class SelfSignedServer {
 public:
  // Makes a key and a certificate, finds a port, starts the server and waits for it to accept
  // connections. A step that fails leaves ok_ false, and the test is then skipped, since a machine
  // without a usable openssl says nothing about the client.
  SelfSignedServer() {
    dir_ = std::filesystem::temp_directory_path() /
           ("kavro-tls-" + std::to_string(::getpid()) + "-" +
            std::to_string(Clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir_);
    const std::string gen =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout " +
        (dir_ / "key.pem").string() + " -out " + cert() + " >/dev/null 2>&1";
    ok_ = std::system(gen.c_str()) == 0;  // NOLINT(concurrency-mt-unsafe)
    if (!ok_) return;
    // A free port: bind one, then hand it to s_server.
    {
      // The probe ends with this block and gives its port back before s_server asks for it.
      FakeHttpServer probe([](const FakeRequest&) { return FakeReply{}; });
      port_ = probe.port();
    }
    const std::string port = std::to_string(port_);
    const std::string key = (dir_ / "key.pem").string();
    const std::string c = cert();
    // The array only points into port, c and key, so these strings must live until the spawn, and
    // the list has to end with a null pointer. -www makes s_server answer with a status page,
    // which gives the test its 200.
    const char* argv[] = {"openssl", "s_server", "-quiet", "-www",      "-accept", port.c_str(),
                          "-cert",   c.c_str(),  "-key",   key.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output and errors of the child go to /dev/null and stay out of the test log.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ok_ = posix_spawnp(&pid_, "openssl", &actions, nullptr, const_cast<char**>(argv), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    // Waits (bounded) until it listens.
    for (int i = 0; ok_ && i < 200; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(port_));
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (up) return;
      // 200 tries with 20 ms between them bound the wait to about 4 s.
      std::this_thread::sleep_for(20ms);
    }
    // Reached when the spawn failed or when the server never began to listen.
    ok_ = false;
  }
  // pid_ is -1 until a child is started, and kill with -1 would signal every process it is allowed
  // to reach, so the check comes first. waitpid then collects the child, which would otherwise
  // remain as a zombie.
  ~SelfSignedServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  bool ok() const { return ok_; }
  std::string cert() const { return (dir_ / "cert.pem").string(); }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::filesystem::path dir_;
  bool ok_ = false;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST(OnlineHttp, VerifiesTlsAgainstItsBundleOnly) {
  SelfSignedServer tls;
  if (!tls.ok()) GTEST_SKIP() << "openssl could not start a TLS server";
  auto system_roots = make_client();
  // The certificate is signed by itself and leads to none of the default roots, so the request
  // must end before there is any response.
  const HttpOutcome refused = fetch(*system_roots, get(tls.url()));
  ASSERT_TRUE(std::holds_alternative<TransportFailure>(refused));
  // The same server is reached once its certificate is the trusted root, so
  // the refusal above was the verification and nothing else.
  auto own_roots = make_client(tls.cert());
  const HttpOutcome accepted = fetch(*own_roots, get(tls.url()));
  // The message is built only if the assertion fails, and then the outcome does hold a
  // TransportFailure for std::get to read.
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(accepted))
      << std::get<TransportFailure>(accepted).text;
  EXPECT_EQ(std::get<HttpResponse>(accepted).status, 200);
}

TEST(OnlineServicesGate, SpacesGatedStartsWithoutHoldingAThread) {
  FakeHttpServer server([](const FakeRequest&) { return test::fake_json("{}"); });
  ServiceEndpoints endpoints;
  ServiceTimings timings;
  // Five requests at this spacing start at 0, 400, 800, 1200 and 1600 ms.
  timings.gate_spacing = 400ms;
  // One executor thread for every completion: a gate that slept on it would
  // serialise the five requests behind each other's full answers.
  std::atomic<int> done{0};
  // Runs the work on whichever thread hands it over, so a wait inside send_gated would hold up the
  // loop and show in the 100 ms check.
  auto inline_exec = [](std::function<void()> f) { f(); };
  OnlineServices services(endpoints, timings, inline_exec, inline_exec);
  const auto start = Clock::now();
  for (int i = 0; i < 5; ++i) {
    HttpRequest r = get(server.base() + "/g" + std::to_string(i));
    services.send_gated(r, [&done](Result<HttpOutcome> o) {
      EXPECT_TRUE(o);
      ++done;
    });
  }
  // Every call returned at once: the waits are timers.
  EXPECT_LT(Clock::now() - start, 100ms);
  ASSERT_TRUE(server.wait_for(5));
  const auto seen = server.requests();
  for (size_t i = 1; i < seen.size(); ++i) {
    // Arrival adds the connection's own jitter to the release instants.
    EXPECT_GE(seen[i].arrived - seen[i - 1].arrived, 300ms) << i;
    EXPECT_EQ(seen[i].path(), "/g" + std::to_string(i)) << "first come, first served";
  }
  // The server sees a request before its completion has run, so the callbacks get up to 3 s more
  // to count themselves.
  for (int i = 0; i < 300 && done.load() < 5; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done.load(), 5);
}

// The constructor has no result to return, so the unreadable bundle shows up as a failed Result
// for the request instead.
TEST(OnlineServicesGate, AClientThatCannotBeBuiltFailsEveryRequestAtOnce) {
  ServiceEndpoints endpoints;
  endpoints.ca_bundle = "/nonexistent/roots.pem";
  auto inline_exec = [](std::function<void()> f) { f(); };
  OnlineServices services(endpoints, ServiceTimings{}, inline_exec, inline_exec);
  std::string text;
  // The text is read right after this call without waiting, so the callback has to run before
  // send_gated returns.
  services.send_gated(get("http://127.0.0.1:9/"), [&](Result<HttpOutcome> o) {
    ASSERT_FALSE(o);
    text = o.error();
  });
  EXPECT_TRUE(text.starts_with("http client init failed: cannot read the CA bundle")) << text;
}

}  // namespace
}  // namespace kavro::online
