// A whole application for the panel's command tests: the lib test harness with the real invoke handler
// installed in its fake shell, a backend context on the fake backend sharing the harness's keychain store,
// and calls made as the page makes them.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "api/http_client.hpp"
#include "core/log/capture_sink.hpp"
#include "fakes/backend/fake_backend.hpp"
#include "panel/view.hpp"
#include "startup/panel_bridge.hpp"
#include "support/app_harness.hpp"
#include "worker/pairing/give_back.hpp"

namespace ombrel::panel::testing {

using namespace std::chrono_literals;

struct PanelOptions {
  bool paired = true;
  // The real state push (emitting to the fake shell) instead of the recorded one.
  bool real_push = false;
  bool manual_clock = false;
  std::function<void(app::Collaborators&)> adjust = {};
  // False: this computer has no way to ask the device owner.
  bool owner_check = true;
  // False: the page has not drawn its first view yet.
  bool page_drawn = true;
};

class PanelHarness {
 public:
  explicit PanelHarness(PanelOptions options = {}) : h(harness_options(options)) {
    keychain = std::make_shared<keychain::Keychain>(h.store, h.clock(), std::string(identity::kAppIdentifier),
                                                    ombrel::testing::keychain_wait(h.clock()));
    auto services = std::make_shared<api::ApiServices>();
    services->clock = &h.clock();
    services->keychain = keychain;
    services->jitter = [](std::uint64_t) { return 0; };
    services->sleep = [](std::chrono::milliseconds) {};
    auto http = api::make_http_client(api::shared_http_settings());
    EXPECT_TRUE(http.has_value());
    {
      auto state = h.state();
      state->api = api::make_api_client(backend.base_url(),
                                        options.paired ? core::SecretText("device-token-1") : std::nullopt,
                                        std::string("anon-key"), *http, services);
      state->run.stage = options.paired ? worker::WorkStage::Idle : worker::WorkStage::Unpaired;
    }
    const app::AppHandle app = h.app;
    platform::ShellHandlers handlers;
    handlers.on_invoke = [app](const platform::InvokeRequest& request, const platform::InvokeReply& reply) {
      return app->collaborators().invoke(app, request, reply);
    };
    h.shell.install(std::move(handlers));
  }

  ~PanelHarness() {
    h.store->release();
    give_backs.reset();
  }

  // Runs the give-back task, which sends the revokes of the devices given back, until the test ends.
  void run_give_backs() {
    give_backs.emplace([this](std::stop_token stop) { worker::run_give_backs(*h.app->worker_state, stop); });
  }

  // The call as the page makes it; the reply within the deadline.
  platform::InvokeOutcome call(const std::string& command, const std::string& args = "{}",
                               std::chrono::milliseconds deadline = 20s) {
    auto reply = h.shell.invoke(command, args);
    if (reply.wait_for(deadline) != std::future_status::ready) {
      ADD_FAILURE() << command << " did not answer in time";
      return {false, "no answer"};
    }
    return reply.get();
  }

  std::size_t pushes() const { return h.recorder->count("push_state"); }

  // The last view emitted by the real push, parsed.
  nlohmann::json last_view() const {
    const auto emitted = h.shell.emitted();
    for (auto it = emitted.rbegin(); it != emitted.rend(); ++it) {
      if (it->event == "worker://state") return nlohmann::json::parse(it->payload_json);
    }
    return nullptr;
  }

  fakes::FakeBackend backend;
  app::testing::Harness h;
  std::shared_ptr<keychain::Keychain> keychain;
  log::ScopedCapture capture;
  std::optional<std::jthread> give_backs;

 private:
  static app::testing::HarnessOptions harness_options(const PanelOptions& options) {
    app::testing::HarnessOptions o;
    o.manual_clock = options.manual_clock;
    o.owner_check = options.owner_check;
    o.page_drawn = options.page_drawn;
    if (!options.paired) o.device_token.reset();
    o.adjust = [options](app::Collaborators& c) {
      c.invoke = startup::invoke_handler;
      if (options.real_push) {
        c.push_state = startup::push_state;
        c.push_changed_state = startup::push_changed_state;
      }
      if (options.adjust) options.adjust(c);
    };
    return o;
  }
};

}  // namespace ombrel::panel::testing
