// The command layer as the player runs it — main loop, task runtime, blocking
// pool, dispatcher and bridge on a free port — without the setup hook: each
// test chooses its command tables and its shared state.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/shell/bridge_secret.hpp"
#include "platform/shell/bridge_server.hpp"
#include "src/app/app_handle.hpp"
#include "src/app/bridge_routing.hpp"
#include "src/app/dispatcher.hpp"
#include "src/app/runtime.hpp"
#include "tests/support/ws_test_client.hpp"

namespace kavro::app::testing {

using kavro::test::WsTestClient;

// Runtime, application handle and dispatcher, with the main loop on a thread
// of its own.
class CommandLayer {
 public:
  explicit CommandLayer(const std::vector<std::span<const CommandDef>>& tables,
                        Runtime::Options options = {})
      : runtime_(options),
        app_(runtime_, [this] { exit_requests_.fetch_add(1); }),
        dispatcher_(std::make_shared<Dispatcher>(app_)) {
    for (auto table : tables) {
      auto s = dispatcher_->add(table);
      EXPECT_TRUE(s.ok()) << s.error();
    }
    std::promise<std::thread::id> id;
    auto main_id = id.get_future();
    runtime_.post_main([&id] { id.set_value(std::this_thread::get_id()); });
    main_thread_ = std::thread([this] { runtime_.run_main(); });
    main_id_ = main_id.get();
  }

  ~CommandLayer() {
    runtime_.stop_main();
    main_thread_.join();
  }

  CommandLayer(const CommandLayer&) = delete;
  CommandLayer& operator=(const CommandLayer&) = delete;

  AppHandle& app() { return app_; }
  Runtime& runtime() { return runtime_; }
  Dispatcher& dispatcher() { return *dispatcher_; }
  std::shared_ptr<Dispatcher> dispatcher_ptr() { return dispatcher_; }
  std::thread::id main_thread_id() const { return main_id_; }
  int exit_requests() const { return exit_requests_.load(); }

  // Dispatches one request as the bridge would and waits for its reply; a
  // name the dispatcher does not take comes back as "Command {name} not found".
  // The value comes back as a JSON value, also when the command wrote its text.
  Result<json> call(const std::string& name, CommandArgs args = json::object()) {
    auto reply = std::make_shared<std::promise<CommandReply>>();
    auto done = reply->get_future();
    CommandRequest request{name, std::move(args),
                           Responder([reply](CommandReply r) { reply->set_value(std::move(r)); })};
    if (!dispatcher_->dispatch_command(request)) {
      request.respond(err("Command " + name + " not found"));
    }
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      return err("<no reply within 10 s>");
    }
    return reply_as_json(done.get());
  }

 private:
  Runtime runtime_;
  std::atomic<int> exit_requests_{0};
  AppHandle app_;
  std::shared_ptr<Dispatcher> dispatcher_;
  std::thread main_thread_;
  std::thread::id main_id_;
};

// The command layer behind a real bridge on 127.0.0.1; with `gated`, behind
// a call gate that is still shut (as while the player's library opens).
class ShellHarness : public CommandLayer {
 public:
  explicit ShellHarness(const std::vector<std::span<const CommandDef>>& tables,
                        Runtime::Options options = {}, bool gated = false)
      : CommandLayer(tables, options) {
    auto secret = shell::make_bridge_secret();
    EXPECT_TRUE(secret.ok());
    token_ = secret.ok() ? *secret : std::string(64, '0');
    shell::BridgeOptions bo;
    bo.port = 0;
    bo.token = token_;
    AppInfo info;
    info.version = "9.9.9-test";
    shell::CallHandler handler = make_bridge_handler(app(), dispatcher_ptr(), info);
    if (gated) {
      gate_ = std::make_unique<CallGate>(std::move(handler));
      handler = gate_->handler();
    }
    auto started = shell::BridgeServer::start(bo, std::move(handler));
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
    if (started) bridge_ = std::move(started).value();
    if (bridge_) {
      listener_ = app().events().listen([b = bridge_](std::string_view event, const json& payload) {
        b->broadcast(event, payload);
      });
    }
  }

  ~ShellHarness() {
    app().events().unlisten(listener_);
    if (bridge_) bridge_->shutdown(std::chrono::milliseconds(200));
  }

  uint16_t port() const { return bridge_->port(); }
  const std::string& token() const { return token_; }
  CallGate& gate() { return *gate_; }

  WsTestClient page() { return WsTestClient(port(), {"/ipc?token=" + token_, "", {}}); }
  WsTestClient page(WsTestClient::Options o) { return WsTestClient(port(), o); }

 private:
  std::string token_;
  std::unique_ptr<CallGate> gate_;
  std::shared_ptr<shell::BridgeServer> bridge_;
  uint64_t listener_ = 0;
};

}  // namespace kavro::app::testing
