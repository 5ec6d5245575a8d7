/*
 * Routes bridge calls by command name, answering a few on the spot and handing the rest to the
 * dispatcher, and can hold calls back until start-up has ended. The gate wraps the routing
 * handler, so a call first meets the gate's shared state, where it waits, passes or is refused,
 * and only then is matched by name. The gate settles once: whichever of open and fail comes first
 * wins, and later calls to either do nothing.
 */
#include "src/app/bridge_routing.hpp"

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "src/common/startup_trace.hpp"

namespace kavro::app {

shell::CallHandler make_bridge_handler(AppHandle app, std::shared_ptr<Dispatcher> dispatcher,
                                       AppInfo info) {
  return [app = std::move(app), dispatcher = std::move(dispatcher),
          info = std::move(info)](shell::BridgeCall call) {
    if (call.cmd == "app:info") {
      json value;
      value["name"] = info.name;
      value["version"] = info.version;
      value["identifier"] = info.identifier;
      call.reply(ReplyValue(std::move(value)));
      return;
    }
    if (call.cmd == "app:exit") {
      call.reply(ReplyValue(json(nullptr)));
      app.request_exit();
      return;
    }
    if (startup_trace_enabled()) {
      startup_mark(fmt::format("command {}", call.cmd));
      // The name is copied because call.cmd is moved into the request below. Wrapping the reply
      // here means the "not found" answer is marked too.
      call.reply = [name = call.cmd, reply = std::move(call.reply)](Result<ReplyValue> r) {
        startup_mark(fmt::format("answered {}", name));
        reply(std::move(r));
      };
    }
    CommandRequest request{std::move(call.cmd), CommandArgs{std::move(call.args)},
                           Responder(std::move(call.reply)), call.source, std::move(call.budget)};
    // A false return has to leave the request's name and responder usable, since the refusal needs
    // both.
    if (!dispatcher->dispatch_command(request)) {
      request.respond(err(fmt::format("Command {} not found", request.name)));
    }
  };
}

struct CallGate::State {
  shell::CallHandler inner;
  std::mutex mutex;
  bool open = false;
  std::optional<std::string> failure;
  std::deque<shell::BridgeCall> waiting;
};

CallGate::CallGate(shell::CallHandler inner) : state_(std::make_shared<State>()) {
  state_->inner = std::move(inner);
}

shell::CallHandler CallGate::handler() const {
  return [state = state_](shell::BridgeCall call) {
    // Held while a call is handed on, so that none overtakes the waiting ones
    // (the inner handler returns at once).
    std::lock_guard lock(state->mutex);
    if (state->failure) {
      call.reply(err(*state->failure));
    } else if (!state->open) {
      state->waiting.push_back(std::move(call));
    } else {
      state->inner(std::move(call));
    }
  };
}

void CallGate::open() {
  std::lock_guard lock(state_->mutex);
  if (state_->open || state_->failure) return;
  state_->open = true;
  // Draining under the lock keeps the order: with A and B waiting, a new C blocks on the mutex
  // until both are handed on. The mutex is not recursive, so inner must not re-enter this gate on
  // the same thread.
  for (auto& call : state_->waiting) state_->inner(std::move(call));
  state_->waiting.clear();
}

size_t CallGate::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting.size();
}

void CallGate::fail(std::string error) {
  std::lock_guard lock(state_->mutex);
  if (state_->open || state_->failure) return;
  state_->failure = std::move(error);
  for (auto& call : state_->waiting) call.reply(err(*state_->failure));
  state_->waiting.clear();
}

}  // namespace kavro::app
