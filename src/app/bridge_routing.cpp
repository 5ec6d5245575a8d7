#include "src/app/bridge_routing.hpp"

#include <utility>

#include <fmt/format.h>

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
    CommandRequest request{std::move(call.cmd), CommandArgs{std::move(call.args)},
                           Responder(std::move(call.reply)), call.source};
    if (!dispatcher->dispatch_command(request)) {
      request.respond(err(fmt::format("Command {} not found", request.name)));
    }
  };
}

}  // namespace kavro::app
