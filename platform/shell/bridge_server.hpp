// The command bridge: the page talks to the back end through this loopback
// server. It serves the embedded front end over HTTP and carries commands and
// events over one WebSocket per page, at ws://127.0.0.1:PORT/ipc?token=TOKEN.
//
//   page -> back end   {"id": N, "cmd": "name", "args": {...}}      (text frames)
//   back end -> page   {"id": N, "ok": true, "value": V}
//                      {"id": N, "ok": false, "error": "text"}
//                      {"event": "name", "payload": P}              (to every page)
//
// Nothing here knows a command: each call goes to the handler given at start,
// which answers it exactly once through the call's reply function.
//
// Who may talk to it: the socket is bound to 127.0.0.1 only; every request must
// name Host 127.0.0.1:PORT exactly (no DNS-rebound name reaches it); a request
// carrying a foreign Origin is refused; the WebSocket needs the per-launch
// secret; no CORS header is ever sent; every response carries the page's
// content-security policy.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/shell/json_text.hpp"
#include "platform/shell/reply_budget.hpp"
#include "src/common/result.hpp"

namespace kavro::shell {

// The first port tried. A fixed port keeps the page's origin, and with it the
// page's local storage, the same from one launch to the next.
inline constexpr uint16_t kDefaultBridgePort = 17430;

// One command as a page sent it.
struct BridgeCall {
  std::string cmd;
  // The request's "args"; an empty object when the page sent none.
  nlohmann::ordered_json args;
  // Sends the reply: a value, or the error text. Callable from any thread, also
  // after the page or the server has gone (the reply is then dropped); only the
  // first call counts.
  std::function<void(Result<ReplyValue>)> reply;
  // The connection the call came on, numbered from 1 per server: work behind
  // the bridge can take turns between pages by it.
  uint64_t source = 0;
  // The bytes of that page's replies still waiting to go out. Work behind
  // the bridge starts a call only when it has room (ReplyBudget::when_room),
  // so that a page that reads nothing cannot make the player build reply
  // after reply for it.
  std::shared_ptr<ReplyBudget> budget;
};

// Runs on the bridge's network thread for every well-formed request, in the
// order the requests arrived; it must hand the work on and return at once.
using CallHandler = std::function<void(BridgeCall)>;

struct BridgeOptions {
  uint16_t port = kDefaultBridgePort;  // 0: any free port
  unsigned port_attempts = 64;         // ports tried upwards from `port` while taken
  std::string token;                   // required on the WebSocket (make_bridge_secret)
  // Value of the HttpOnly SameSite=Strict cookie handed to a page when its
  // WebSocket is accepted, for routes that a page cannot add a token to (video
  // elements). Made fresh when empty.
  std::string cookie_secret;
  size_t max_message_bytes = size_t{4} << 20;
  // Connections that have not shown the token (page files, upgrades on their
  // way): beyond this many the oldest is closed to make room, so idle sockets
  // can never keep a page out. A WebSocket with the token is not counted.
  size_t max_unauthenticated = 16;
  // How long a connection without the token may take to send a request.
  std::chrono::milliseconds unauthenticated_deadline{5000};
  // Per page: while this many of its calls wait for their reply, or while
  // this many bytes of its replies (from the moment a command hands one over
  // until the socket has taken it) or events wait to be sent to it, its
  // requests are not read (the page's own socket then holds them back); and
  // while its replies alone pass the byte bound, none of its calls that has
  // not started yet starts (BridgeCall::budget). A page asks for one cover
  // per visible album, and those lookups wait at the web services' gates for
  // minutes while holding no thread: the count leaves room for them and for
  // the commands the user gives meanwhile.
  size_t max_calls_in_flight = 1024;
  size_t max_unsent_bytes = size_t{16} << 20;
  // Events waiting for one slow page beyond this many bytes are dropped for
  // that page (replies never are).
  size_t max_queued_event_bytes = size_t{8} << 20;
  // Told the number of pages whose WebSocket is open, each time it changes.
  // Runs on the network thread; it must return at once.
  std::function<void(size_t pages)> on_pages_changed;
};

class BridgeServer {
 public:
  // Binds 127.0.0.1 (trying the next ports while the chosen one is taken),
  // listens and starts the network thread.
  static Result<std::unique_ptr<BridgeServer>> start(BridgeOptions options, CallHandler on_call);

  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:PORT"
  std::string origin() const;
  // The address to open: origin + "/#t=" + token. The fragment never reaches
  // a server; the page reads it.
  std::string page_url() const;
  const std::string& content_security_policy() const;

  // Sends one event to every connected page. Any thread; never blocks on a page.
  void broadcast(std::string_view event, const nlohmann::ordered_json& payload);

  // Stops accepting, says goodbye to every page (close code "going away"),
  // waits at most `bound` for them, then ends the network thread. Later calls
  // do nothing.
  void shutdown(std::chrono::milliseconds bound = std::chrono::milliseconds(500));

 private:
  struct Impl;
  explicit BridgeServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Writes JSON for a page: compact, non-finite numbers as null, and text that
// is not UTF-8 repaired rather than refused.
std::string bridge_json_text(const nlohmann::ordered_json& value);

}  // namespace kavro::shell
