#include "platform/shell/bridge_server.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/shell/asset_route.hpp"
#include "platform/shell/bridge_secret.hpp"
#include "platform/shell/embedded_assets.hpp"
#include "platform/shell/json_text.hpp"
#include "platform/system/thread_name.hpp"
#include "src/common/log.hpp"
#include "src/common/startup_trace.hpp"

namespace kavro::shell {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using json = nlohmann::ordered_json;

std::string bridge_json_text(const json& value) {
  // nlohmann writes NaN and infinities as null already; `replace` keeps a
  // stray non-UTF-8 byte (a file name, say) from turning a reply into an
  // exception. The same text as nlohmann's dump with that handler, written
  // several times faster (a whole library's track list is tens of MB).
  return json_text(value);
}

namespace {

constexpr std::string_view kIpcPath = "/ipc";
constexpr std::string_view kCookieName = "kavro_session";

std::string_view content_type_for(std::string_view path) {
  const size_t dot = path.rfind('.');
  const std::string_view ext =
      dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"otf", "font/otf"},
      {"ttf", "font/ttf"},
      {"glb", "model/gltf-binary"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain; charset=utf-8"},
      {"md", "text/markdown; charset=utf-8"},
  };
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

// Splits "/ipc?token=abc&x=y" into its path and the value of `key`, if any.
std::pair<std::string_view, std::optional<std::string_view>> split_target(std::string_view target,
                                                                          std::string_view key) {
  const size_t q = target.find('?');
  const std::string_view path = target.substr(0, q);
  if (q == std::string_view::npos) return {path, std::nullopt};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) {
      return {path, eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1)};
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {path, std::nullopt};
}

// Far deeper than any request needs. Refused before parsing, so that no
// recursive copy or print of a hostile value can run out of stack.
constexpr int kMaxNesting = 64;

bool nested_too_deeply(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// A slice of an open file as a response body, read in pieces as the socket
// takes them, so that a whole film never sits in memory.
struct FileSliceBody {
  struct value_type {
    std::shared_ptr<const int> fd;
    uint64_t offset = 0;
    uint64_t length = 0;
  };

  static uint64_t size(const value_type& body) { return body.length; }

  class writer {
   public:
    using const_buffers_type = net::const_buffer;

    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

    void init(beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (done_ >= body_.length) return boost::none;
      const size_t want =
          static_cast<size_t>(std::min<uint64_t>(buffer_.size(), body_.length - done_));
      ssize_t n = 0;
      do {
        n = ::pread(*body_.fd, buffer_.data(), want, static_cast<off_t>(body_.offset + done_));
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        // The file shrank or failed under us: the promised length cannot be
        // kept, so the connection ends.
        ec = n < 0 ? beast::error_code(errno, beast::system_category()) : http::error::short_read;
        return boost::none;
      }
      done_ += static_cast<uint64_t>(n);
      return std::make_pair(net::const_buffer(buffer_.data(), static_cast<size_t>(n)),
                            done_ < body_.length);
    }

   private:
    const value_type& body_;
    uint64_t done_ = 0;
    std::array<char, 64 * 1024> buffer_{};
  };
};

// True when one of the request's cookies is this launch's session cookie.
bool has_session_cookie(const http::request<http::string_body>& req, std::string_view secret) {
  const auto [from, to] = req.equal_range(http::field::cookie);
  for (auto field = from; field != to; ++field) {
    std::string_view rest = field->value();
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      const size_t eq = pair.find('=');
      if (eq == std::string_view::npos || pair.substr(0, eq) != kCookieName) continue;
      if (secrets_equal(pair.substr(eq + 1), secret)) return true;
    }
  }
  return false;
}

// The socket under a page's WebSocket. Beast's handshake always names the
// library and its version in a Server header, which tells a prober what it
// talks to; this layer takes that line out of the upgrade reply (the first
// bytes written) and passes everything else through untouched.
class UpgradeStream {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;

  explicit UpgradeStream(tcp::socket socket) : socket_(std::move(socket)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  next_layer_type& next_layer() noexcept { return socket_; }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return socket_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return net::async_initiate<Handler, void(beast::error_code, size_t)>(
        [this](auto done, const ConstBuffers& b) { write_some(std::move(done), b); }, handler,
        buffers);
  }

 private:
  template <class Done, class ConstBuffers>
  void write_some(Done done, const ConstBuffers& buffers) {
    if (header_sent_) {
      socket_.async_write_some(buffers, std::move(done));
      return;
    }
    // Collects the reply's header, answering each piece as written, and
    // sends it without the Server line once it is complete.
    const size_t n = net::buffer_size(buffers);
    const size_t before = pending_.size();
    pending_.resize(before + n);
    net::buffer_copy(net::buffer(pending_.data() + before, n), buffers);
    const size_t end = pending_.find("\r\n\r\n");
    if (end == std::string::npos) {
      net::post(socket_.get_executor(),
                beast::bind_front_handler(std::move(done), beast::error_code{}, n));
      return;
    }
    header_sent_ = true;
    auto out = std::make_shared<std::string>(std::move(pending_));
    pending_.clear();
    for (size_t at = out->find("\r\n"); at != std::string::npos && at < out->find("\r\n\r\n");
         at = out->find("\r\n", at + 2)) {
      if (out->size() - at > 9 &&
          beast::iequals(std::string_view(*out).substr(at + 2, 7), "Server:")) {
        out->erase(at, out->find("\r\n", at + 2) - at);
        break;
      }
    }
    net::async_write(socket_, net::buffer(*out),
                     [out, done = std::move(done), n](beast::error_code ec, size_t) mutable {
                       done(ec, ec ? 0 : n);
                     });
  }

  tcp::socket socket_;
  bool header_sent_ = false;
  std::string pending_;
};

template <class Handler>
void async_teardown(beast::role_type role, UpgradeStream& stream, Handler&& handler) {
  websocket::async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

class WsSession;
class HttpSession;

// What every connection shares. It lives in the server object, outside the
// io_context, so that connections destroyed with the io_context still find it.
struct ServerState {
  BridgeOptions options;
  CallHandler on_call;
  uint16_t port = 0;
  std::string host;    // "127.0.0.1:PORT"
  std::string origin;  // "http://127.0.0.1:PORT"
  std::string csp;
  std::string set_cookie;
  std::unordered_map<std::string_view, const EmbeddedAsset*> assets;

  // Network thread only.
  std::unordered_set<WsSession*> sessions;
  // Connections without the token yet, oldest first.
  std::list<HttpSession*> unauthenticated;
  uint64_t last_source = 0;
  bool stopping = false;
  std::function<void()> on_last_session_closed;
};

// The way in from other threads: posting to the network thread while the
// server lives, and dropping the work once it is gone.
struct Outbox {
  std::mutex mutex;
  net::io_context* io = nullptr;

  template <class F>
  void post(F&& f) {
    std::lock_guard lock(mutex);
    if (io != nullptr) net::post(*io, std::forward<F>(f));
  }
  void close() {
    std::lock_guard lock(mutex);
    io = nullptr;
  }
};

template <class Body>
void add_common_headers(http::response<Body>& res, const ServerState& state) {
  res.set("Content-Security-Policy", state.csp);
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.set("X-Frame-Options", "DENY");
  res.set(http::field::cache_control, "no-cache");
}

http::message_generator plain_response(const ServerState& state, http::status status,
                                       unsigned version, std::string text, bool keep_alive) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  add_common_headers(res, state);
  if (status == http::status::method_not_allowed) res.set(http::field::allow, "GET, HEAD");
  res.keep_alive(keep_alive);
  res.body() = std::move(text);
  res.prepare_payload();
  return res;
}

// Why a request may not go on, or nothing when it may.
std::optional<std::string> refusal(const ServerState& state,
                                   const http::request<http::string_body>& req) {
  // Exactly one Host, naming this very socket: a page reached through any
  // other name (a rebound DNS name, "localhost") is not ours to serve.
  if (req.count(http::field::host) != 1 || req[http::field::host] != state.host) {
    return "forbidden: unexpected Host";
  }
  // Browsers send Origin on cross-site requests and on every WebSocket; a
  // page of another origin gets nothing. Clients that are not browsers send
  // none and still need the secret for anything that matters.
  if (req.count(http::field::origin) > 1) return "forbidden: foreign Origin";
  if (auto it = req.find(http::field::origin); it != req.end() && it->value() != state.origin) {
    return "forbidden: foreign Origin";
  }
  return std::nullopt;
}

// A reply whose value was written as text: sent as head, value and the
// closing brace in one message, the value where it was written, or written
// as it is sent.
struct ReplyFrame {
  std::string head;
  std::shared_ptr<const std::string> text;
  std::shared_ptr<RawJson::Source> source;  // instead of text
  size_t size() const { return head.size() + (source ? source->size() : text->size()) + 1; }
};

// The frame of a successful reply whose value is written text: the same
// bytes as the frame of its JSON value.
std::shared_ptr<const ReplyFrame> raw_reply_frame(const json& id, RawJson raw) {
  auto out = std::make_shared<ReplyFrame>();
  out->head = "{\"id\":" + bridge_json_text(id) + ",\"ok\":true,\"value\":";
  if (raw.source) {
    out->source = std::move(raw.source);
    return out;
  }
  out->text = std::shared_ptr<std::string>(new std::string(std::move(raw.text)),
                                           [recycle = std::move(raw.recycle)](std::string* sent) {
                                             if (recycle) recycle(std::move(*sent));
                                             delete sent;
                                           });
  return out;
}

// One WebSocket: one page.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket socket, ServerState& state, std::shared_ptr<Outbox> outbox)
      : ws_(std::move(socket)),
        state_(state),
        outbox_(std::move(outbox)),
        source_(++state.last_source),
        budget_(std::make_shared<ReplyBudget>(state.options.max_unsent_bytes)) {}

  ~WsSession() { leave(); }

  void run(http::request<http::string_body> req) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    const std::string cookie = state_.set_cookie;
    ws_.set_option(websocket::stream_base::decorator(
        [cookie](websocket::response_type& res) { res.set(http::field::set_cookie, cookie); }));
    ws_.read_message_max(state_.options.max_message_bytes);
    // A message goes out as one frame: cut into the default 4 KB fragments,
    // a whole-library reply became some ten thousand writes here and as many
    // frames for the page to join.
    ws_.auto_fragment(false);
    ws_.async_accept(req,
                     [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
  }

  // Queues one text message. Replies always go; events are dropped for a page
  // that has fallen too far behind. A reply counted in the page's budget
  // leaves it once written (or dropped).
  void send(std::shared_ptr<const std::string> text, bool is_event, bool counted = false) {
    if (closing_) {
      if (counted) budget_->release(text->size());
      return;
    }
    if (is_event && queued_bytes_ > state_.options.max_queued_event_bytes) return;
    queued_bytes_ += text->size();
    queue_.push_back(Outgoing{std::move(text), nullptr, std::nullopt, counted});
    if (!writing_) write_next();
  }

  void send(std::shared_ptr<const ReplyFrame> frame) {
    if (closing_) {
      budget_->release(frame->size());
      return;
    }
    queued_bytes_ += frame->size();
    queue_.push_back(Outgoing{nullptr, std::move(frame), std::nullopt, true});
    if (!writing_) write_next();
  }

  // Sends a close frame after everything already queued.
  void close(websocket::close_reason reason) {
    if (closing_) return;
    closing_ = true;
    queue_.push_back(Outgoing{nullptr, nullptr, std::move(reason)});
    if (!writing_) write_next();
  }

 private:
  struct Outgoing {
    std::shared_ptr<const std::string> text;
    std::shared_ptr<const ReplyFrame> frame;
    std::optional<websocket::close_reason> close;
    bool counted = false;  // in the page's reply budget
    size_t size() const { return text ? text->size() : frame ? frame->size() : 0; }
  };

  void on_accept(beast::error_code ec) {
    if (ec) return;
    state_.sessions.insert(this);
    joined_ = true;
    if (state_.options.on_pages_changed) state_.options.on_pages_changed(state_.sessions.size());
    if (state_.stopping) {
      close(websocket::close_reason(websocket::close_code::going_away));
      return;
    }
    read_next();
  }

  void leave() {
    // Work held back for this page runs (its replies go nowhere).
    budget_->close();
    if (!joined_) return;
    joined_ = false;
    state_.sessions.erase(this);
    if (state_.options.on_pages_changed) state_.options.on_pages_changed(state_.sessions.size());
    if (state_.stopping && state_.sessions.empty() && state_.on_last_session_closed) {
      state_.on_last_session_closed();
    }
  }

  // Reads the next request unless one is being read, or the page has too
  // much waiting already: then the next reply or write resumes reading.
  void read_next() {
    if (reading_ || closing_) return;
    if (in_flight_ >= state_.options.max_calls_in_flight ||
        queued_bytes_ >= state_.options.max_unsent_bytes || !budget_->has_room()) {
      return;
    }
    reading_ = true;
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->on_read(ec, n);
    });
  }

  void on_reply(std::shared_ptr<const std::string> frame) {
    if (in_flight_ > 0) --in_flight_;
    send(std::move(frame), false, true);
    read_next();
  }

  void on_reply(std::shared_ptr<const ReplyFrame> frame) {
    if (in_flight_ > 0) --in_flight_;
    send(std::move(frame));
    read_next();
  }

  void on_read(beast::error_code ec, size_t) {
    reading_ = false;
    if (ec) {
      leave();
      return;
    }
    if (closing_) return;
    if (!ws_.got_text()) {
      // Commands are JSON text; a binary frame is not something a page of
      // ours sends, so the connection ends.
      buffer_.consume(buffer_.size());
      close(websocket::close_reason(websocket::close_code::unknown_data, "text frames only"));
      return;
    }
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    handle_request(text);
    read_next();
  }

  void reply_now(const json& id, const Result<json>& result) {
    json msg;
    msg["id"] = id;
    msg["ok"] = result.ok();
    if (result.ok()) {
      msg["value"] = result.value();
    } else {
      msg["error"] = result.error();
    }
    send(std::make_shared<const std::string>(bridge_json_text(msg)), false);
  }

  // Built on the caller's thread: the network thread only sends.
  // The reply counts in the page's budget from here until it is written.
  static void post_reply(const std::weak_ptr<WsSession>& weak, Outbox& outbox,
                         const std::shared_ptr<ReplyBudget>& budget, const json& id,
                         Result<ReplyValue> result) {
    if (result.ok() && std::holds_alternative<RawJson>(result.value())) {
      auto out = raw_reply_frame(id, std::get<RawJson>(std::move(result).value()));
      budget->add(out->size());
      outbox.post([weak, budget, out = std::move(out)] {
        if (auto self = weak.lock()) {
          self->on_reply(out);
        } else {
          budget->release(out->size());
        }
      });
      return;
    }
    json msg;
    msg["id"] = id;
    msg["ok"] = result.ok();
    if (result.ok()) {
      msg["value"] = std::get<json>(std::move(result).value());
    } else {
      msg["error"] = result.error();
    }
    auto frame = std::make_shared<const std::string>(bridge_json_text(msg));
    budget->add(frame->size());
    outbox.post([weak, budget, frame = std::move(frame)] {
      if (auto self = weak.lock()) {
        self->on_reply(frame);
      } else {
        budget->release(frame->size());
      }
    });
  }

  void handle_request(const std::string& text) {
    if (nested_too_deeply(text)) {
      reply_now(nullptr,
                err(fmt::format("malformed request: nested deeper than {} levels", kMaxNesting)));
      return;
    }
    json request;
    try {
      request = json::parse(text);
    } catch (const json::exception& e) {
      // Syntax errors, and numbers beyond the range of a double (1e400).
      reply_now(nullptr, err(fmt::format("malformed request: {}", e.what())));
      return;
    }
    if (!request.is_object()) {
      reply_now(nullptr, err("malformed request: expected an object {id, cmd, args}"));
      return;
    }
    const auto id_it = request.find("id");
    if (id_it == request.end() || !(id_it->is_number_integer() || id_it->is_string())) {
      reply_now(nullptr, err("malformed request: \"id\" must be an integer or a string"));
      return;
    }
    const json id = *id_it;
    const auto cmd_it = request.find("cmd");
    if (cmd_it == request.end() || !cmd_it->is_string()) {
      reply_now(id, err("malformed request: \"cmd\" must be a string"));
      return;
    }
    BridgeCall call;
    call.source = source_;
    call.budget = budget_;
    call.cmd = cmd_it->get<std::string>();
    if (auto args_it = request.find("args"); args_it != request.end()) {
      call.args = std::move(*args_it);
    } else {
      call.args = json::object();
    }
    auto replied = std::make_shared<std::atomic<bool>>(false);
    call.reply = [weak = weak_from_this(), outbox = outbox_, budget = budget_, id,
                  replied](Result<ReplyValue> result) {
      if (replied->exchange(true)) return;
      post_reply(weak, *outbox, budget, id, std::move(result));
    };
    ++in_flight_;
    auto reply = call.reply;
    try {
      state_.on_call(std::move(call));
    } catch (const std::exception& e) {
      reply(err(fmt::format("the command could not be started: {}", e.what())));
    } catch (...) {
      reply(err("the command could not be started"));
    }
  }

  void write_next() {
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    Outgoing& next = queue_.front();
    if (next.close) {
      ws_.async_close(*next.close, [self = shared_from_this()](beast::error_code) {
        self->queue_.clear();
        self->writing_ = false;
        self->leave();
      });
      return;
    }
    ws_.text(true);
    if (next.frame && next.frame->source) {
      frame_sent_ = 0;
      write_frame_part();
      return;
    }
    auto done = [self = shared_from_this()](beast::error_code ec, size_t) { self->on_write(ec); };
    if (next.frame) {
      static constexpr char kTail = '}';
      const std::array<net::const_buffer, 3> pieces = {
          net::buffer(next.frame->head), net::buffer(*next.frame->text), net::buffer(&kTail, 1)};
      ws_.async_write(pieces, std::move(done));
      return;
    }
    ws_.async_write(net::buffer(*next.text), std::move(done));
  }

  // A reply written as it is sent goes out as fragments of its one message,
  // each put together in a buffer the session keeps: memory that is already
  // the process's and warm in the cache, where a buffer the size of a whole
  // library's list would be fresh memory on every call.
  void write_frame_part() {
    const ReplyFrame& frame = *queue_.front().frame;
    if (!part_) part_ = std::make_unique<char[]>(kPartBytes);
    // The head (whose id the page chose, so it may be long), the value, the
    // closing brace: as much of them as the buffer holds.
    const size_t head = frame.head.size();
    const size_t value_end = head + frame.source->size();
    size_t filled = 0;
    if (frame_sent_ < head) {
      filled = std::min(kPartBytes, head - frame_sent_);
      std::memcpy(part_.get(), frame.head.data() + frame_sent_, filled);
    }
    if (filled < kPartBytes && frame_sent_ + filled < value_end) {
      const size_t asked = std::min(kPartBytes - filled, value_end - frame_sent_ - filled);
      const size_t written = frame.source->write(part_.get() + filled, asked);
      if (written < asked) {
        // The text ended before the length it gave: the message cannot be
        // finished, so the page is let go rather than sent a broken reply.
        on_write(beast::errc::make_error_code(beast::errc::io_error));
        return;
      }
      filled += written;
    }
    if (filled < kPartBytes && frame_sent_ + filled == value_end) part_[filled++] = '}';
    frame_sent_ += filled;
    const bool last = frame_sent_ == frame.size();
    ws_.async_write_some(last, net::buffer(part_.get(), filled),
                         [self = shared_from_this(), last](beast::error_code ec, size_t) {
                           if (ec || last) {
                             self->on_write(ec);
                             return;
                           }
                           self->write_frame_part();
                         });
  }

  void on_write(beast::error_code ec) {
    if (!queue_.empty()) {
      queued_bytes_ -= queue_.front().size();
      if (queue_.front().counted) budget_->release(queue_.front().size());
      queue_.pop_front();
    }
    if (ec) {
      for (const Outgoing& dropped : queue_) {
        if (dropped.counted) budget_->release(dropped.size());
      }
      queue_.clear();
      queued_bytes_ = 0;
      writing_ = false;
      leave();
      return;
    }
    write_next();
    read_next();
  }

  websocket::stream<UpgradeStream> ws_;
  ServerState& state_;
  std::shared_ptr<Outbox> outbox_;
  const uint64_t source_;
  const std::shared_ptr<ReplyBudget> budget_;
  beast::flat_buffer buffer_;
  std::deque<Outgoing> queue_;
  size_t queued_bytes_ = 0;
  size_t in_flight_ = 0;  // calls handed on and not answered yet
  // A frame written as it is sent: how many of its bytes have gone, and the
  // buffer its fragments are put together in.
  static constexpr size_t kPartBytes = size_t{256} << 10;
  size_t frame_sent_ = 0;
  std::unique_ptr<char[]> part_;
  bool reading_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool joined_ = false;
};

// One HTTP connection: embedded files, or the upgrade to the command channel.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, ServerState& state, std::shared_ptr<Outbox> outbox)
      : stream_(std::move(socket)), state_(state), outbox_(std::move(outbox)) {}

  ~HttpSession() { forget(); }

  // Network thread. Makes room for this connection among those without the
  // token by closing the oldest beyond the limit.
  void run() {
    while (!state_.unauthenticated.empty() &&
           state_.unauthenticated.size() >=
               std::max<size_t>(1, state_.options.max_unauthenticated)) {
      state_.unauthenticated.front()->evict();
    }
    place_ = state_.unauthenticated.insert(state_.unauthenticated.end(), this);
    listed_ = true;
    read_next();
  }

 private:
  void forget() {
    if (!listed_) return;
    listed_ = false;
    state_.unauthenticated.erase(place_);
  }

  void evict() {
    forget();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.cancel();
  }

  void read_next() {
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(64 * 1024);
    stream_.expires_after(state_.options.unauthenticated_deadline);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      return;
    }
    http::request<http::string_body> req = parser_->release();
    const unsigned version = req.version();
    const bool keep_alive = req.keep_alive();

    if (auto why = refusal(state_, req)) {
      write(plain_response(state_, http::status::forbidden, version, *why, false));
      return;
    }

    if (websocket::is_upgrade(req)) {
      const auto [path, token] = split_target(req.target(), "token");
      if (path != kIpcPath) {
        write(plain_response(state_, http::status::not_found, version, "not found", false));
        return;
      }
      if (!token || !secrets_equal(*token, state_.options.token)) {
        write(plain_response(state_, http::status::forbidden, version,
                             "forbidden: missing or wrong token", false));
        return;
      }
      stream_.expires_never();
      forget();
      startup_mark("command channel opened");
      std::make_shared<WsSession>(stream_.release_socket(), state_, outbox_)->run(std::move(req));
      return;
    }

    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      write(plain_response(state_, http::status::method_not_allowed, version, "method not allowed",
                           keep_alive));
      return;
    }
    std::string_view path = split_target(req.target(), {}).first;
    if (path.starts_with(kAssetRoutePrefix)) {
      write(asset_response(req, path, version, keep_alive));
      return;
    }
    if (path == "/") path = "/index.html";
    if (startup_trace_enabled()) startup_mark(fmt::format("served {}", path));
    const auto it = state_.assets.find(path);
    if (it == state_.assets.end()) {
      write(plain_response(state_, http::status::not_found, version, "not found", keep_alive));
      return;
    }
    const EmbeddedAsset& asset = *it->second;
    http::response<http::span_body<const char>> res{http::status::ok, version};
    res.set(http::field::content_type, content_type_for(asset.path));
    add_common_headers(res, state_);
    res.keep_alive(keep_alive);
    res.content_length(asset.content.size());
    if (req.method() == http::verb::get) {
      res.body() =
          http::span_body<const char>::value_type(asset.content.data(), asset.content.size());
    }
    write(std::move(res));
  }

  // A movie file for the page's video element (asset_route.hpp).
  http::message_generator asset_response(const http::request<http::string_body>& req,
                                         std::string_view target_path, unsigned version,
                                         bool keep_alive) {
    if (!has_session_cookie(req, state_.options.cookie_secret)) {
      return plain_response(state_, http::status::forbidden, version,
                            "forbidden: missing or wrong session", keep_alive);
    }
    const auto path = asset_path_from_target(target_path);
    auto file = path ? open_asset(*path) : Result<AssetFile>(err("malformed path"));
    if (!file) {
      return plain_response(state_, http::status::not_found, version, "not found", keep_alive);
    }
    std::optional<std::string_view> range;
    if (auto it = req.find(http::field::range); it != req.end()) range = it->value();
    const RangeAnswer answer = answer_range(range, file->size);
    if (answer.kind == RangeAnswer::Kind::Unsatisfiable) {
      http::response<http::string_body> res{http::status::range_not_satisfiable, version};
      add_common_headers(res, state_);
      res.set(http::field::accept_ranges, "bytes");
      res.set(http::field::content_range, fmt::format("bytes */{}", file->size));
      res.keep_alive(keep_alive);
      res.prepare_payload();
      return res;
    }
    const bool part = answer.kind == RangeAnswer::Kind::Part;
    const uint64_t length = file->size == 0 ? 0 : answer.last - answer.first + 1;
    const auto status = part ? http::status::partial_content : http::status::ok;
    const auto headers = [&](auto& res) {
      add_common_headers(res, state_);
      res.set(http::field::content_type, file->content_type);
      res.set(http::field::accept_ranges, "bytes");
      if (part) {
        res.set(http::field::content_range,
                fmt::format("bytes {}-{}/{}", answer.first, answer.last, file->size));
      }
      res.keep_alive(keep_alive);
    };
    if (req.method() == http::verb::head) {
      http::response<http::empty_body> res{status, version};
      headers(res);
      res.set(http::field::content_length, std::to_string(length));
      return res;
    }
    http::response<FileSliceBody> res{status, version};
    headers(res);
    res.body() = FileSliceBody::value_type{file->fd, answer.first, length};
    res.content_length(length);
    return res;
  }

  void write(http::message_generator msg) {
    const bool keep_alive = msg.keep_alive();
    beast::async_write(stream_, std::move(msg),
                       [self = shared_from_this(), keep_alive](beast::error_code ec, size_t) {
                         if (ec) return;
                         if (!keep_alive) {
                           beast::error_code ignored;
                           self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                           return;
                         }
                         self->read_next();
                       });
  }

  beast::tcp_stream stream_;
  ServerState& state_;
  std::shared_ptr<Outbox> outbox_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::list<HttpSession*>::iterator place_;
  bool listed_ = false;
};

}  // namespace

struct BridgeServer::Impl {
  ServerState state;
  std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>();
  // Declared after `state`: connections still queued in the io_context when it
  // is destroyed refer to the state.
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::optional<net::steady_timer> stop_timer;
  net::steady_timer retry_timer{io};
  std::thread thread;
  bool shut_down = false;

  void accept_next() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) {
        if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
        // Out of descriptors, most likely: try again shortly rather than spin.
        retry_timer.expires_after(std::chrono::milliseconds(100));
        retry_timer.async_wait([this](beast::error_code wait_ec) {
          if (!wait_ec && !state.stopping) accept_next();
        });
        return;
      }
      if (state.stopping) return;
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<HttpSession>(std::move(socket), state, outbox)->run();
      accept_next();
    });
  }

  ~Impl() {
    outbox->close();
    // Connections destroyed with the io_context below must not stop it.
    state.on_last_session_closed = nullptr;
    if (thread.joinable()) {
      io.stop();
      thread.join();
    }
  }
};

BridgeServer::BridgeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BridgeServer::~BridgeServer() { shutdown(); }

Result<std::unique_ptr<BridgeServer>> BridgeServer::start(BridgeOptions options,
                                                          CallHandler on_call) {
  if (options.token.empty()) return err("the bridge needs a token");
  if (options.cookie_secret.empty()) {
    auto secret = make_bridge_secret();
    if (!secret) return std::move(secret).take_error();
    options.cookie_secret = std::move(secret).value();
  }
  auto impl = std::make_unique<Impl>();

  // Bind the first free port from the chosen one upwards.
  const unsigned first = options.port;
  const unsigned attempts = options.port == 0 ? 1 : std::max(1u, options.port_attempts);
  const unsigned last = std::min(65535u, first + attempts - 1);
  beast::error_code ec;
  for (unsigned port = first; port <= last; ++port) {
    impl->acceptor.close(ec);
    impl->acceptor.open(tcp::v4(), ec);
    if (ec) return err(fmt::format("cannot open a socket: {}", ec.message()));
    // Lets a restart take the port back from connections still in TIME_WAIT;
    // a port that something listens on stays refused.
    impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
    impl->acceptor.bind(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<uint16_t>(port)),
                        ec);
    if (!ec) break;
    if (ec != net::error::address_in_use && ec != net::error::access_denied) {
      return err(fmt::format("cannot bind 127.0.0.1:{}: {}", port, ec.message()));
    }
  }
  if (ec) {
    return err(first == last ? fmt::format("cannot bind 127.0.0.1:{}: {}", first, ec.message())
                             : fmt::format("no free port on 127.0.0.1 from {} to {}: {}", first,
                                           last, ec.message()));
  }
  impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return err(fmt::format("cannot listen on 127.0.0.1: {}", ec.message()));

  ServerState& s = impl->state;
  s.port = impl->acceptor.local_endpoint().port();
  s.host = fmt::format("127.0.0.1:{}", s.port);
  s.origin = fmt::format("http://{}", s.host);
  s.csp = fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
      "media-src 'self'; connect-src 'self' ws://{}",
      s.host);
  s.set_cookie =
      fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kCookieName, options.cookie_secret);
  for (const EmbeddedAsset& asset : embedded_assets()) s.assets.emplace(asset.path, &asset);
  s.options = std::move(options);
  s.on_call = std::move(on_call);

  impl->outbox->io = &impl->io;
  impl->work.emplace(impl->io.get_executor());
  impl->accept_next();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    sys::name_this_thread("bridge");
    // A fault in one connection's handler must not end the others, nor the
    // process: it is logged and the loop goes on.
    for (;;) {
      try {
        raw->io.run();
        return;
      } catch (const std::exception& e) {
        log("[bridge] a connection failed: {}", e.what());
      } catch (...) {
        log("[bridge] a connection failed");
      }
    }
  });
  return std::unique_ptr<BridgeServer>(new BridgeServer(std::move(impl)));
}

uint16_t BridgeServer::port() const { return impl_->state.port; }

std::string BridgeServer::origin() const { return impl_->state.origin; }

std::string BridgeServer::page_url() const {
  return fmt::format("{}/#t={}", impl_->state.origin, impl_->state.options.token);
}

const std::string& BridgeServer::content_security_policy() const { return impl_->state.csp; }

void BridgeServer::broadcast(std::string_view event, const nlohmann::ordered_json& payload) {
  json msg;
  msg["event"] = event;
  msg["payload"] = payload;
  auto text = std::make_shared<const std::string>(bridge_json_text(msg));
  Impl* impl = impl_.get();
  impl->outbox->post([impl, text = std::move(text)] {
    for (WsSession* session : impl->state.sessions) session->send(text, true);
  });
}

void BridgeServer::shutdown(std::chrono::milliseconds bound) {
  Impl* impl = impl_.get();
  if (impl == nullptr || impl->shut_down) return;
  impl->shut_down = true;
  auto begin = [impl, bound] {
    ServerState& s = impl->state;
    s.stopping = true;
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    impl->work.reset();
    auto stop = [impl] {
      impl->state.on_last_session_closed = nullptr;
      impl->io.stop();
    };
    if (s.sessions.empty()) {
      stop();
      return;
    }
    s.on_last_session_closed = stop;
    impl->stop_timer.emplace(impl->io, bound);
    impl->stop_timer->async_wait([stop](beast::error_code) { stop(); });
    // Copied: a close may end a session, and with it its place in the set.
    const std::vector<WsSession*> open(s.sessions.begin(), s.sessions.end());
    for (WsSession* session : open) {
      session->close(websocket::close_reason(websocket::close_code::going_away));
    }
  };
  // Posted twice: a reply handed over by a handler that was still running
  // when the shutdown was asked for (the reply to a quit request, say) waits
  // in that handler's own queue until it returns, and must go out before the
  // goodbye.
  impl->outbox->post([impl, begin] { net::post(impl->io, begin); });
  // Nothing posted from now on runs: replies and events for the pages are
  // dropped.
  impl->outbox->close();
  if (impl->thread.joinable()) impl->thread.join();
}

}  // namespace kavro::shell
