/*
 * Drives the local server behind the player's page over real loopback connections, with plain HTTP
 * requests and WebSocket clients. The fixture starts a server with a fresh token, and its handler
 * answers each command itself, counts the calls and keeps the reply budget of the latest one.
 * Tests then check what is served, what is refused before it reaches the handler, and how the
 * server behaves with slow, silent or oversized traffic. Those that need other limits drop the
 * fixture's server and call start() again before opening a page. The last tests cover port
 * selection and the secret without the fixture.
 */
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/shell/bridge_secret.hpp"
#include "platform/shell/bridge_server.hpp"
#include "platform/shell/embedded_assets.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/ws_test_client.hpp"

namespace kavro::shell {
namespace {

using kavro::test::http_request;
using kavro::test::WsTestClient;
namespace http = boost::beast::http;
using json = nlohmann::ordered_json;

// Large enough that a few replies reach the limits set below: four of them make 262144 bytes.
constexpr size_t kBigReplyBytes = 64 * 1024;

// A server whose calls are answered by the test: "echo" returns its arguments,
// "big" a text of kBigReplyBytes,
// "later" answers from another thread after a short while (twice, to prove
// only one reply goes out), anything else fails.
class BridgeServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(BridgeOptions{}); }

  // Takes the options by value, since it overwrites port and token in its own copy. Each start
  // makes a new token, so a page must be opened after the start it belongs to.
  void start(BridgeOptions options) {
    auto secret = make_bridge_secret();
    ASSERT_TRUE(secret.ok()) << secret.error();
    token_ = *secret;
    // The system picks a free port, so tests running side by side do not collide; everything else
    // asks the server for the number.
    options.port = 0;
    options.token = token_;
    auto s = BridgeServer::start(options, [this](BridgeCall call) {
      // Counted before the command is looked at, so unknown commands count too. A count of 0
      // therefore means that no request got as far as the handler.
      calls_.fetch_add(1);
      {
        std::lock_guard lock(budget_mutex_);
        budget_ = call.budget;
      }
      if (call.cmd == "echo") {
        call.reply(ReplyValue(call.args));
      } else if (call.cmd == "big") {
        call.reply(ReplyValue(json(std::string(kBigReplyBytes, 'b'))));
      } else if (call.cmd == "later") {
        // The thread takes its own copy of the reply function, because the call itself is gone
        // once the handler returns.
        std::thread([reply = call.reply] {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          reply(ReplyValue(json("first")));
          reply(ReplyValue(json("second")));
        }).detach();
      } else {
        call.reply(err("unknown: " + call.cmd));
      }
    });
    ASSERT_TRUE(s.ok()) << s.error();
    server_ = std::move(s).value();
  }

  // Connects with the token in the query, as needed for the socket to be accepted. Pages opened
  // this way share the server but have separate connections.
  WsTestClient page() { return WsTestClient(server_->port(), {"/ipc?token=" + token_, "", {}}); }

  std::string host() const { return fmt::format("127.0.0.1:{}", server_->port()); }

  // Returns the budget of whichever page made the latest call, or null before the first call.
  std::shared_ptr<ReplyBudget> last_budget() {
    std::lock_guard lock(budget_mutex_);
    return budget_;
  }

  std::string token_;
  std::atomic<int> calls_{0};
  std::mutex budget_mutex_;
  std::shared_ptr<ReplyBudget> budget_;
  // Declared last and so destroyed first, while the mutex, counter and budget that its handler
  // uses still exist.
  std::unique_ptr<BridgeServer> server_;
};

bool has_cors_header(const http::response<http::string_body>& res) {
  // Looks for the whole family of headers by prefix, so a single one of them is enough to fail the
  // caller.
  for (const auto& field : res) {
    if (std::string(field.name_string()).rfind("Access-Control-", 0) == 0) return true;
  }
  return false;
}

TEST_F(BridgeServerTest, ServesTheEmbeddedFrontEndWithItsPolicy) {
  // The port is chosen at start, so the WebSocket address in the policy can only be filled in now.
  const std::string expected_csp = fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
      "media-src 'self'; connect-src 'self' ws://127.0.0.1:{}",
      server_->port());
  EXPECT_EQ(server_->content_security_policy(), expected_csp);

  ASSERT_FALSE(embedded_assets().empty());
  std::vector<std::pair<std::string, std::string_view>> wanted;  // target, content
  for (const EmbeddedAsset& a : embedded_assets())
    wanted.emplace_back(std::string(a.path), a.content);
  std::string_view index;
  for (const EmbeddedAsset& a : embedded_assets()) {
    if (a.path == "/index.html") index = a.content;
  }
  ASSERT_FALSE(index.empty()) << "no /index.html among the embedded files";
  // The bare root must give the same bytes as /index.html, so it joins the list as one more
  // target.
  wanted.emplace_back("/", index);

  for (const auto& [target, content] : wanted) {
    SCOPED_TRACE(target);
    auto res = http_request(server_->port(), http::verb::get, target);
    ASSERT_EQ(res.status, 200u);
    EXPECT_EQ(res.message.body(), content);
    EXPECT_EQ(res.message["Content-Security-Policy"], expected_csp);
    EXPECT_EQ(res.message["X-Content-Type-Options"], "nosniff");
    EXPECT_FALSE(has_cors_header(res.message));
    if (target.ends_with(".html") || target == "/") {
      EXPECT_EQ(res.message[http::field::content_type], "text/html; charset=utf-8");
    }
    if (target.ends_with(".js")) {
      EXPECT_EQ(res.message[http::field::content_type], "text/javascript; charset=utf-8");
    }

    auto head = http_request(server_->port(), http::verb::head, target);
    EXPECT_EQ(head.status, 200u);
    // A HEAD answer has to announce the length that the GET above delivered.
    EXPECT_EQ(head.message[http::field::content_length], std::to_string(content.size()));
  }
}

TEST_F(BridgeServerTest, RefusesRequestsThatAreNotFromItsOwnPage) {
  const std::string port = std::to_string(server_->port());
  // Adding one to 65535 would not give a valid port, so port 1 is used in that case.
  const std::string other_port = std::to_string(server_->port() == 65535 ? 1 : server_->port() + 1);
  struct Case {
    const char* what;
    http::verb method;
    std::string target;
    std::string host;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
  };
  // The host must be the numeric loopback address with this server's port; a name, another port or
  // no port gives 403. An Origin may be absent, but if sent it must be that same numeric address.
  // POST and OPTIONS get 405, even from the own origin, and the socket path is 404 without an
  // upgrade, even with the right token.
  const std::vector<Case> cases = {
      {"own page", http::verb::get, "/", "", {}, 200},
      {"query ignored", http::verb::get, "/index.html?v=1", "", {}, 200},
      {"own origin", http::verb::get, "/", "", {{"Origin", "http://127.0.0.1:" + port}}, 200},
      {"host by name", http::verb::get, "/", "localhost:" + port, {}, 403},
      {"rebound name", http::verb::get, "/", "evil.example:" + port, {}, 403},
      {"host of another port", http::verb::get, "/", "127.0.0.1:" + other_port, {}, 403},
      {"host without port", http::verb::get, "/", "127.0.0.1", {}, 403},
      {"foreign origin", http::verb::get, "/", "", {{"Origin", "http://evil.example"}}, 403},
      {"opaque origin", http::verb::get, "/", "", {{"Origin", "null"}}, 403},
      {"origin by name", http::verb::get, "/", "", {{"Origin", "http://localhost:" + port}}, 403},
      {"a write", http::verb::post, "/", "", {}, 405},
      {"a preflight",
       http::verb::options,
       "/ipc",
       "",
       {{"Access-Control-Request-Method", "GET"}, {"Origin", "http://127.0.0.1:" + port}},
       405},
      {"unknown file", http::verb::get, "/nope.js", "", {}, 404},
      {"a climb out", http::verb::get, "/../../etc/passwd", "", {}, 404},
      {"the socket path over plain HTTP", http::verb::get, "/ipc?token=" + token_, "", {}, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = http_request(server_->port(), c.method, c.target, c.host, c.headers);
    EXPECT_EQ(res.status, c.status);
    EXPECT_FALSE(has_cors_header(res.message));
  }
  // Not even the request that carried the valid token came through to the handler.
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(BridgeServerTest, TheSocketCarriesCommandsRepliesAndEvents) {
  WsTestClient a = page();
  // The second page is there for the broadcast at the end, which has to reach both.
  WsTestClient b = page();
  ASSERT_TRUE(a.open());
  ASSERT_TRUE(b.open());

  // The cookie for routes a page cannot add the secret to: HttpOnly,
  // same-site only, and not the secret itself.
  const std::string cookie(a.handshake_response()[http::field::set_cookie]);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find(token_), std::string::npos) << cookie;

  json args;
  args["x"] = 1;
  // JSON has no NaN, so it travels as null and comes back as null.
  args["nan"] = NAN;
  auto echo = a.call(1, "echo", args);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->dump(), R"({"id":1,"ok":true,"value":{"x":1,"nan":null}})");

  auto failed = a.call(2, "nope");
  ASSERT_TRUE(failed);
  // The handler's error text reaches the page unchanged, beside the id and in place of a value.
  EXPECT_EQ(failed->dump(), R"({"id":2,"ok":false,"error":"unknown: nope"})");

  // A string id comes back as it was sent.
  a.send_text(R"({"id":"x-1","cmd":"echo"})");
  auto by_string = a.read_json();
  ASSERT_TRUE(by_string);
  EXPECT_EQ((*by_string)["id"], "x-1");
  // The request had no args at all; the handler sees an empty object then, and echo sends it back.
  EXPECT_EQ((*by_string)["value"], json::object());

  // A late reply from another thread; the second reply to the same request
  // never reaches the page (the echo after it is the next message).
  a.send_text(R"({"id":3,"cmd":"later","args":{}})");
  auto late = a.read_json();
  ASSERT_TRUE(late);
  EXPECT_EQ((*late)["value"], "first");
  auto next = a.call(4, "echo");
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["id"], 4);

  server_->broadcast("av:position", json{{"position", 1.5}, {"duration", NAN}});
  for (WsTestClient* p : {&a, &b}) {
    auto ev = p->read_json();
    ASSERT_TRUE(ev);
    // An event has no id, which tells it from a reply. The unknown duration turns into null here
    // as well.
    EXPECT_EQ(ev->dump(), R"({"event":"av:position","payload":{"position":1.5,"duration":null}})");
  }
}

TEST_F(BridgeServerTest, ShutdownSaysGoodbyeToEveryPage) {
  WsTestClient a = page();
  ASSERT_TRUE(a.open());
  ASSERT_TRUE(a.call(1, "echo"));
  // The page answers the goodbye while the server waits for it.
  bool got_message = true;
  // This read ends only with a message or with the connection. Since the flag starts as true, only
  // a read that ended without a message can clear it.
  std::thread reader([&] { got_message = a.read_text().has_value(); });
  const auto t0 = std::chrono::steady_clock::now();
  server_->shutdown(std::chrono::milliseconds(5000));
  // Staying under 4 seconds when 5 were allowed shows that shutdown returned because the page had
  // answered, not because the time ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4000));
  // The thread writes the flag and works on the client, so both may be looked at only after the
  // join.
  reader.join();
  EXPECT_FALSE(got_message);
  EXPECT_EQ(a.close_reason().code, boost::beast::websocket::close_code::going_away);
  // Nothing listens any more, and a broadcast afterwards is harmless.
  server_->broadcast("av:ended", nullptr);
  EXPECT_EQ(http_request(server_->port(), http::verb::get, "/").status, 0u);
}

TEST_F(BridgeServerTest, AMessageOverTheLimitEndsTheConnection) {
  server_.reset();
  BridgeOptions options;
  options.max_message_bytes = 1024;
  start(options);
  WsTestClient a = page();
  ASSERT_TRUE(a.open());
  // 4096 bytes against a limit of 1024. The connection ends without a reply, and the handler is
  // never called.
  a.send_text(std::string(4096, ' '));
  EXPECT_FALSE(a.read_text());
  EXPECT_EQ(calls_.load(), 0);
}

// The route as the page's convertFileSrc writes it: each segment
// percent-encoded on its own.
std::string asset_target(const std::string& path) {
  std::string out = "/asset";
  for (const char c : path) {
    // A plain char can be negative, which isalnum does not accept and which would not format as
    // two hex digits.
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else {
      // A space becomes %20, # becomes %23 and ? becomes %3F, so "/a b#1?.mp4" turns into
      // "/asset/a%20b%231%3F.mp4". Left as they are, # and ? would end the path early.
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

TEST_F(BridgeServerTest, ServesMovieFilesToItsOwnPageInRanges) {
  namespace fs = std::filesystem;
  kavro::test::TempDir dir;
  std::string content(1000, '\0');
  // The pattern repeats only every 251 bytes, so a slice taken from a slightly wrong offset does
  // not match: byte 0 is 0, byte 900 is 25 and byte 990 is 153.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  const fs::path d = dir.path();
  for (const char* name : {"clip.mp4", "CLIP.MP4", "x.m4v", "X.M4V", "y.mov", "Y.MOV", "a b#1?.mp4",
                           "a.Mp4", "song.flac", "sub/deeper.mp4"}) {
    fs::create_directories((d / name).parent_path());
    kavro::test::write_file(d / name, content);
  }
  fs::create_directories(d / "folder.mp4");
  // Both links have a fitting name, but only one has a fitting target. The table expects 404 for
  // link.mp4, which leads to a .flac, and the content for alias.mp4.
  fs::create_symlink(d / "song.flac", d / "link.mp4");
  fs::create_symlink(d / "clip.mp4", d / "alias.mp4");
  // Opening a pipe that has no writer normally blocks the reader, so the 404 expected for it also
  // shows that the request does not hang.
  ASSERT_EQ(::mkfifo((d / "pipe.mp4").c_str(), 0600), 0);
  kavro::test::write_file(d / "empty.mp4", "");

  // The page's session cookie comes with its WebSocket.
  WsTestClient ws = page();
  ASSERT_TRUE(ws.open());
  std::string cookie(ws.handshake_response()[http::field::set_cookie]);
  // Set-Cookie carries attributes after the first semicolon; a request sends back only the name
  // and value before it.
  cookie = cookie.substr(0, cookie.find(';'));
  ASSERT_EQ(cookie.rfind("kavro_session=", 0), 0u) << cookie;

  struct Case {
    std::string target;
    std::string range;  // empty: none
    unsigned status;
    std::string content_range;  // expected header; empty: none
    std::string body;           // for 200 and 206
  };
  const std::string p = d.string();
  // The file has 1000 bytes, numbered 0 to 999. So -10 means 990 to 999, an end of 5000 is cut to
  // 999, and a start of 1000 is past the end and gives 416 with the size. An empty file has no
  // byte 0, so even "bytes=0-" is 416. Extensions count in all lower or all upper case, not mixed
  // as in a.Mp4. The last targets are written by hand, because asset_target would encode their
  // percent signs again.
  const std::vector<Case> cases = {
      {asset_target(p + "/clip.mp4"), "", 200, "", content},
      {asset_target(p + "/clip.mp4"), "bytes=0-99", 206, "bytes 0-99/1000", content.substr(0, 100)},
      {asset_target(p + "/clip.mp4"), "bytes=900-", 206, "bytes 900-999/1000", content.substr(900)},
      {asset_target(p + "/clip.mp4"), "bytes=-10", 206, "bytes 990-999/1000", content.substr(990)},
      {asset_target(p + "/clip.mp4"), "bytes=990-5000", 206, "bytes 990-999/1000", content.substr(990)},
      {asset_target(p + "/clip.mp4"), "bytes=1000-", 416, "bytes */1000", ""},
      {asset_target(p + "/clip.mp4"), "bytes=0-1,5-6", 200, "", content},  // several: ignored
      {asset_target(p + "/empty.mp4"), "bytes=0-", 416, "bytes */0", ""},
      {asset_target(p + "/empty.mp4"), "", 200, "", ""},
      {asset_target(p + "/CLIP.MP4"), "bytes=0-9", 206, "bytes 0-9/1000", content.substr(0, 10)},
      {asset_target(p + "/x.m4v"), "bytes=0-9", 206, "bytes 0-9/1000", content.substr(0, 10)},
      {asset_target(p + "/X.M4V"), "bytes=0-9", 206, "bytes 0-9/1000", content.substr(0, 10)},
      {asset_target(p + "/y.mov"), "bytes=0-9", 206, "bytes 0-9/1000", content.substr(0, 10)},
      {asset_target(p + "/Y.MOV"), "bytes=0-9", 206, "bytes 0-9/1000", content.substr(0, 10)},
      {asset_target(p + "/a b#1?.mp4"), "bytes=0-9", 206, "bytes 0-9/1000", content.substr(0, 10)},
      {asset_target(p + "/sub/deeper.mp4"), "bytes=0-9", 206, "bytes 0-9/1000", content.substr(0, 10)},
      {asset_target(p + "/alias.mp4"), "bytes=0-9", 206, "bytes 0-9/1000", content.substr(0, 10)},
      // Outside the scope, or not a regular file of it: not found.
      {asset_target(p + "/a.Mp4"), "", 404, "", ""},
      {asset_target(p + "/song.flac"), "", 404, "", ""},
      {asset_target(p + "/link.mp4"), "", 404, "", ""},
      {asset_target(p + "/folder.mp4"), "", 404, "", ""},
      {asset_target(p + "/pipe.mp4"), "", 404, "", ""},
      {asset_target(p + "/missing.mp4"), "", 404, "", ""},
      {asset_target("/dev/zero"), "", 404, "", ""},
      {"/asset" + p + "/sub/../clip.mp4", "", 404, "", ""},
      {"/asset" + p + "/sub/..%2Fclip.mp4", "", 404, "", ""},
      {"/asset" + p + "//clip.mp4", "", 404, "", ""},
      {"/asset" + p + "/clip.mp4%00.mp4", "", 404, "", ""},
      {"/asset" + p + "/clip%zz.mp4", "", 404, "", ""},
      {"/asset/clip.mp4", "", 404, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.range);
    // The session cookie comes second, so the server has to find it among others.
    std::vector<std::pair<std::string, std::string>> headers = {{"Cookie", "other=1; " + cookie}};
    if (!c.range.empty()) headers.emplace_back("Range", c.range);
    auto r = http_request(server_->port(), http::verb::get, c.target, {}, headers);
    EXPECT_EQ(r.status, c.status);
    // A missing header reads as an empty string, so rows with no expected range also check that
    // none was sent.
    EXPECT_EQ(std::string(r.message[http::field::content_range]), c.content_range);
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(r.message.body(), c.body);
      EXPECT_EQ(r.message[http::field::accept_ranges], "bytes");
      // Only the .mov files, in either case, have a type of their own; .m4v is served as
      // video/mp4.
      EXPECT_EQ(r.message[http::field::content_type],
                c.target.find(".mov") != std::string::npos || c.target.find(".MOV") != std::string::npos
                    ? "video/quicktime"
                    : "video/mp4");
      // For a partial answer this is the length of the slice: 100 for "bytes=0-99", not 1000.
      EXPECT_EQ(r.message[http::field::content_length], std::to_string(c.body.size()));
    }
  }

  // HEAD: the length, no body.
  auto head = http_request(server_->port(), http::verb::head, asset_target(p + "/clip.mp4"), {},
                           {{"Cookie", cookie}});
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.message[http::field::content_length], "1000");
  EXPECT_TRUE(head.message.body().empty());

  // Without the page's cookie nothing is served, however the rest looks.
  for (const std::vector<std::pair<std::string, std::string>>& headers :
       std::vector<std::vector<std::pair<std::string, std::string>>>{
           {}, {{"Cookie", "kavro_session=" + token_}}, {{"Cookie", "kavro_session="}},
           {{"Cookie", cookie + "x"}}}) {
    // The raw token does not pass as the cookie's value, and neither does the right value with one
    // character added.
    auto r = http_request(server_->port(), http::verb::get, asset_target(p + "/clip.mp4"), {}, headers);
    EXPECT_EQ(r.status, 403u);
    // The refusal must not carry the start of the file in its body either.
    EXPECT_EQ(r.message.body().find(content.substr(0, 10)), std::string::npos);
  }
  // Another origin's page, even with the cookie: refused as every route is.
  auto foreign = http_request(server_->port(), http::verb::get, asset_target(p + "/clip.mp4"), {},
                              {{"Cookie", cookie}, {"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.status, 403u);
}

TEST_F(BridgeServerTest, NumbersBeyondADoubleAreRefusedAndTheConnectionLivesOn) {
  WsTestClient a = page();
  ASSERT_TRUE(a.open());
  // The largest double is about 1.8e308, so all these numbers overflow. They sit in an argument,
  // beside an unknown command, in the id and in an array, and each must get the same kind of
  // error. The second shows that the numbers are checked before the command is.
  for (const char* text : {R"({"id":1,"cmd":"echo","args":{"x":1e400}})",
                           R"({"id":2,"cmd":"no_such_command","args":{"y":-1e309}})",
                           R"({"id":2e308,"cmd":"echo"})", R"({"id":4,"cmd":"echo","args":[1,2e308]})"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(a.send_text(text));
    auto reply = a.read_json();
    ASSERT_TRUE(reply) << "the connection is gone";
    EXPECT_EQ((*reply)["ok"], false);
    EXPECT_EQ((*reply)["error"].get<std::string>().rfind("malformed request: ", 0), 0u) << reply->dump();
  }
  auto echo = a.call(5, "echo", {{"z", 1e300}});
  ASSERT_TRUE(echo);
  EXPECT_EQ((*echo)["value"]["z"], 1e300);
  // Only the echo with 1e300, which fits a double, reached the handler; the four before it did
  // not.
  EXPECT_EQ(calls_.load(), 1);
}

TEST_F(BridgeServerTest, NoReplyNamesTheServer) {
  WsTestClient a = page();
  ASSERT_TRUE(a.open());
  // The handshake answer is built apart from the file answers, so both are checked for the header.
  EXPECT_EQ(a.handshake_response().count(http::field::server), 0u);
  EXPECT_EQ(a.handshake_response().result(), http::status::switching_protocols);
  auto page_file = http_request(server_->port(), http::verb::get, "/");
  EXPECT_EQ(page_file.status, 200u);
  EXPECT_EQ(page_file.message.count(http::field::server), 0u);
  // The channel works as before.
  ASSERT_TRUE(a.call(1, "echo"));
}

TEST_F(BridgeServerTest, APageThatDoesNotReadIsHeldBackAndLosesNothing) {
  server_.reset();
  BridgeOptions options;
  options.max_calls_in_flight = 8;
  // Room for about four big replies, 262144 bytes, while the requests below ask for 2000 of them,
  // some 125 MiB.
  options.max_unsent_bytes = 4 * kBigReplyBytes;
  start(options);
  WsTestClient flood = page();
  ASSERT_TRUE(flood.open());
  constexpr int kRequests = 2000;
  for (int id = 1; id <= kRequests; ++id) {
    // The doubled braces are how fmt writes a single one; the text sent for id 1 is
    // {"id":1,"cmd":"big"}.
    ASSERT_TRUE(flood.send_text(fmt::format(R"({{"id":{},"cmd":"big"}})", id)));
  }
  // Until the server stops taking requests from the page that reads nothing.
  int seen = -1;
  // Ends once the number of calls has stayed the same for 300 milliseconds. Starting at -1 makes
  // sure of at least one round.
  while (calls_.load() != seen) {
    seen = calls_.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // The sockets' own buffers hold some replies; the server holds a few more.
  EXPECT_LT(seen, kRequests / 5);

  // Another page is served meanwhile.
  WsTestClient other = page();
  ASSERT_TRUE(other.open());
  auto echo = other.call(1, "echo");
  ASSERT_TRUE(echo);
  EXPECT_EQ((*echo)["ok"], true);

  // Once the page reads, every request is answered, in order.
  for (int id = 1; id <= kRequests; ++id) {
    // Reading makes room, so the server takes up the waiting requests again. A dropped or
    // overtaken request would show as a wrong id here.
    auto reply = flood.read_json();
    ASSERT_TRUE(reply) << id;
    ASSERT_EQ((*reply)["id"], id);
    ASSERT_EQ((*reply)["value"].get<std::string>().size(), kBigReplyBytes);
  }
}

// Every call carries its page's reply budget: replies count from the moment
// they are handed over until the page's socket has taken them, so the budget
// fills while the page reads nothing, and work waiting for room starts once
// the page reads.
TEST_F(BridgeServerTest, RepliesWaitingForAPageFillItsBudget) {
  server_.reset();
  BridgeOptions options;
  // Only the byte limit is set here, so the budget is what the test fills.
  options.max_unsent_bytes = 4 * kBigReplyBytes;
  start(options);
  WsTestClient slow = page();
  ASSERT_TRUE(slow.open());
  // Far more than the sockets' own buffers hold.
  constexpr int kRequests = 400;
  for (int id = 1; id <= kRequests; ++id) {
    ASSERT_TRUE(slow.send_text(fmt::format(R"({{"id":{},"cmd":"big"}})", id)));
  }
  std::shared_ptr<ReplyBudget> budget;
  // Polls for up to 5 seconds. The budget is null until the first call has been handled, so the
  // loop waits both for it to exist and for it to be full.
  for (int i = 0; i < 500 && !(budget && !budget->has_room()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    budget = last_budget();
  }
  ASSERT_TRUE(budget);
  ASSERT_FALSE(budget->has_room());
  EXPECT_GE(budget->bytes(), 4 * kBigReplyBytes);
  // Atomic, because the callback may run on a thread of the server while the test polls it.
  std::atomic<bool> started{false};
  budget->when_room([&started] { started = true; });
  // Gives a callback that runs too early the time to show itself before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(started.load());

  // Another page has a budget of its own.
  WsTestClient other = page();
  ASSERT_TRUE(other.call(1, "echo"));
  // The echo was the latest call, so the fixture now holds the budget of the other page; it must
  // be a different object, and have room although the first is full.
  EXPECT_NE(last_budget(), budget);
  EXPECT_TRUE(last_budget()->has_room());

  // One of the counted calls was the other page's echo, hence the minus one: 41 calls mean 40
  // replies here. The count is read again on each round, because reading lets the server take more
  // of the waiting requests.
  for (int id = 1; id <= calls_.load() - 1; ++id) {
    auto reply = slow.read_json();
    ASSERT_TRUE(reply) << id;
    ASSERT_EQ((*reply)["id"], id);
  }
  // The callback may come a little after the last read, so it gets up to 5 seconds.
  for (int i = 0; i < 500 && !started.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(started.load());
}

TEST_F(BridgeServerTest, IdleConnectionsWithoutTheTokenNeverKeepAPageOut) {
  server_.reset();
  BridgeOptions options;
  options.unauthenticated_deadline = std::chrono::milliseconds(1500);
  start(options);
  namespace net = boost::asio;
  net::io_context io;
  // Keeping the sockets here keeps them open; a dropped one would close and no longer take up a
  // place. The list comes after the io_context, so it is destroyed before it.
  std::vector<net::ip::tcp::socket> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(kavro::test::connect_loopback(io, server_->port()));
    ASSERT_TRUE(idle.back().is_open()) << i;
  }
  // Opened while the 200 silent sockets are still held, and has to get through all the same.
  WsTestClient a = page();
  ASSERT_TRUE(a.open()) << a.last_error().message();
  ASSERT_TRUE(a.call(1, "echo"));
  // The page keeps its channel, however many more idle sockets come.
  for (int i = 0; i < 50; ++i) idle.push_back(kavro::test::connect_loopback(io, server_->port()));
  ASSERT_TRUE(a.call(2, "echo"));

  // A socket that says nothing is closed after the deadline.
  auto last = kavro::test::connect_loopback(io, server_->port());
  ASSERT_TRUE(last.is_open());
  char byte = 0;
  boost::beast::error_code ec;
  const auto t0 = std::chrono::steady_clock::now();
  ec = kavro::test::run_op(io, last, [&](auto done) {
    // The client sends nothing and expects nothing, so this read can only finish with end of file
    // once the server closes the socket.
    last.async_read_some(net::buffer(&byte, 1), [done](auto e, size_t) { done(e); });
  });
  EXPECT_EQ(ec, net::error::eof) << ec.message();
  // The deadline is 1.5 seconds; the bound of 8 leaves a wide margin for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
}

TEST(BridgeServerPorts, TakesTheNextPortWhileTheChosenOneIsBusy) {
  namespace net = boost::asio;
  using tcp = net::ip::tcp;
  net::io_context io;
  // Binds a port that the system picks and holds it until the test ends, so it stays busy for both
  // starts below.
  tcp::acceptor busy(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  const uint16_t taken = busy.local_endpoint().port();
  // 65535 is the highest port, so there would be no next one to take.
  if (taken == 65535) GTEST_SKIP() << "no port above the busy one";

  BridgeOptions options;
  // A fixed token of the usual 64 characters, which lets the page address be written out in full
  // below.
  options.token = std::string(64, 'a');
  options.port = taken;
  auto s = BridgeServer::start(options, [](BridgeCall) {});
  // Other programs may hold the ports above as well; that says nothing about the server, so the
  // test is skipped.
  if (!s && s.error().find("no free port") != std::string::npos) GTEST_SKIP() << s.error();
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_GT((*s)->port(), taken);
  EXPECT_EQ((*s)->page_url(),
            fmt::format("http://127.0.0.1:{}/#t={}", (*s)->port(), options.token));

  // With a single attempt only the busy port itself is tried, so the start fails and the error
  // names that port.
  options.port_attempts = 1;
  auto only = BridgeServer::start(options, [](BridgeCall) {});
  ASSERT_FALSE(only.ok());
  EXPECT_EQ(only.error().rfind(fmt::format("cannot bind 127.0.0.1:{}:", taken), 0), 0u)
      << only.error();
}

TEST(BridgeSecret, IsFreshAnd256BitsOfHex) {
  auto a = make_bridge_secret();
  auto b = make_bridge_secret();
  ASSERT_TRUE(a.ok() && b.ok());
  // 256 bits at 4 bits per hex digit make 64 digits, and the next line allows only lower-case
  // ones.
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(BridgeSecret, ComparesWholeSecretsOnly) {
  const std::string secret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // The secret begins with 0 and ends with f, so these two copies differ from it in exactly one
  // character, at either end. With the empty text and those of 63 and 65 characters, this covers a
  // comparison that stops early or looks only at the shorter length.
  std::string last_differs = secret;
  last_differs.back() = '0';
  std::string first_differs = secret;
  first_differs.front() = '1';
  const std::pair<std::string, bool> cases[] = {
      {secret, true}, {last_differs, false},         {first_differs, false},
      {"", false},    {secret.substr(0, 63), false}, {secret + "0", false},
  };
  for (const auto& [presented, same] : cases) {
    EXPECT_EQ(secrets_equal(presented, secret), same) << presented;
  }
}

}  // namespace
}  // namespace kavro::shell
