// A blocking WebSocket and HTTP client for tests of the command bridge, over
// Boost.Beast. Every read gives up after a timeout so that a broken server
// fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace kavro::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

inline constexpr std::chrono::seconds kTestIoTimeout{10};

// Runs one asynchronous operation on `io` to its end, or cancels the socket
// after `timeout`; the error is net::error::timed_out then.
template <class Start>
beast::error_code run_op(net::io_context& io, tcp::socket& socket, Start&& start,
                         std::chrono::milliseconds timeout = kTestIoTimeout) {
  beast::error_code result = net::error::would_block;
  bool done = false;
  start([&](beast::error_code ec) {
    result = ec;
    done = true;
  });
  io.restart();
  io.run_for(timeout);
  if (!done) {
    beast::error_code ignored;
    socket.cancel(ignored);
    io.restart();
    io.run();
    return net::error::timed_out;
  }
  return result;
}

// Connected, or closed when the server refused the connection.
inline tcp::socket connect_loopback(net::io_context& io, uint16_t port) {
  tcp::socket s(io);
  const auto ec = run_op(io, s, [&](auto done) {
    s.async_connect(tcp::endpoint(net::ip::address_v4::loopback(), port), done);
  });
  if (!ec) s.set_option(tcp::no_delay(true));
  return s;
}

struct HttpReply {
  unsigned status = 0;
  http::response<http::string_body> message;
};

// One HTTP request on a fresh connection. `host` empty: "127.0.0.1:PORT".
inline HttpReply http_request(uint16_t port, http::verb method, const std::string& target,
                              std::string host = {},
                              std::vector<std::pair<std::string, std::string>> headers = {}) {
  net::io_context io;
  tcp::socket s = connect_loopback(io, port);
  HttpReply out;
  if (!s.is_open()) return out;
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, host.empty() ? "127.0.0.1:" + std::to_string(port) : host);
  for (auto& [k, v] : headers) req.set(k, v);
  req.prepare_payload();
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.skip(method == http::verb::head);
  if (run_op(io, s, [&](auto done) {
        http::async_write(s, req, [done](auto ec, size_t) { done(ec); });
      })) {
    return out;
  }
  if (run_op(io, s, [&](auto done) {
        http::async_read(s, buffer, parser, [done](auto ec, size_t) { done(ec); });
      })) {
    return out;
  }
  out.message = parser.release();
  out.status = out.message.result_int();
  return out;
}

// One page's WebSocket.
class WsTestClient {
 public:
  struct Options {
    std::string target;  // "/ipc?token=..."
    std::string host;    // empty: "127.0.0.1:PORT"
    std::optional<std::string> origin;
  };

  // Connects and upgrades; on a refusal `refused_status` holds the HTTP status.
  WsTestClient(uint16_t port, const Options& o) : ws_(connect_loopback(io_, port)) {
    ws_.read_message_max(0);  // no limit: a whole library's list is tens of MB
    if (o.origin) {
      std::string origin = *o.origin;
      ws_.set_option(websocket::stream_base::decorator(
          [origin](websocket::request_type& req) { req.set(http::field::origin, origin); }));
    }
    if (!ws_.next_layer().is_open()) return;
    const std::string host = o.host.empty() ? "127.0.0.1:" + std::to_string(port) : o.host;
    websocket::response_type res;
    const auto ec = run_op(io_, ws_.next_layer(),
                           [&](auto done) { ws_.async_handshake(res, host, o.target, done); });
    handshake_response_ = res;
    if (ec) {
      refused_status_ = res.result_int();
      return;
    }
    open_ = true;
  }

  bool open() const { return open_; }
  unsigned refused_status() const { return refused_status_; }
  const websocket::response_type& handshake_response() const { return handshake_response_; }

  bool send_text(const std::string& text) { return send(text, true); }
  bool send_binary(const std::string& bytes) { return send(bytes, false); }

  // The next message as text, or none when the connection ended or the read
  // timed out.
  std::optional<std::string> read_text(std::chrono::milliseconds timeout = kTestIoTimeout) {
    beast::flat_buffer buffer;
    const auto ec = run_op(
        io_, ws_.next_layer(),
        [&](auto done) { ws_.async_read(buffer, [done](auto e, size_t) { done(e); }); }, timeout);
    if (ec) {
      last_error_ = ec;
      return std::nullopt;
    }
    return beast::buffers_to_string(buffer.data());
  }

  std::optional<nlohmann::ordered_json> read_json(
      std::chrono::milliseconds timeout = kTestIoTimeout) {
    auto text = read_text(timeout);
    if (!text) return std::nullopt;
    return nlohmann::ordered_json::parse(*text, nullptr, false);
  }

  // Sends {id, cmd, args} and returns the reply with that id; events that
  // arrive meanwhile are kept in events().
  std::optional<nlohmann::ordered_json> call(
      int64_t id, const std::string& cmd,
      const nlohmann::ordered_json& args = nlohmann::ordered_json::object()) {
    nlohmann::ordered_json request;
    request["id"] = id;
    request["cmd"] = cmd;
    request["args"] = args;
    if (!send_text(request.dump())) return std::nullopt;
    return reply_to(id);
  }

  std::optional<nlohmann::ordered_json> reply_to(int64_t id) {
    for (;;) {
      auto msg = read_json();
      if (!msg) return std::nullopt;
      if (msg->contains("event")) {
        events_.push_back(*msg);
        continue;
      }
      if ((*msg)["id"] == id) return msg;
    }
  }

  std::vector<nlohmann::ordered_json>& events() { return events_; }
  beast::error_code last_error() const { return last_error_; }
  websocket::close_reason close_reason() const { return ws_.reason(); }

 private:
  bool send(const std::string& data, bool text) {
    ws_.text(text);
    const auto ec = run_op(io_, ws_.next_layer(), [&](auto done) {
      ws_.async_write(net::buffer(data), [done](auto e, size_t) { done(e); });
    });
    if (ec) last_error_ = ec;
    return !ec;
  }

  net::io_context io_;
  websocket::stream<tcp::socket> ws_;
  bool open_ = false;
  unsigned refused_status_ = 0;
  websocket::response_type handshake_response_;
  std::vector<nlohmann::ordered_json> events_;
  beast::error_code last_error_;
};

}  // namespace kavro::test
