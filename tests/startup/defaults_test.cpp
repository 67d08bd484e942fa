/*
 * Checks the default collaborators by running them, with nothing recorded in their place. The
 * first test sends two queue-state calls through a real HTTP client to a fake backend and reads
 * back the bodies and the device token header. The second spawns two task bodies on a manual clock
 * and tells apart what ends each: a change of the worker state for the runner, a cancelled handle
 * for the poller.
 */
#include "startup/defaults.hpp"

#include <gtest/gtest.h>

#include "api/http_client.hpp"
#include "fakes/backend/fake_backend.hpp"
#include "support/app_harness.hpp"
#include "support/wait.hpp"

namespace ombrel::startup {
namespace {

using namespace std::chrono_literals;

TEST(Defaults, PauseAndResumeFromTheTrayReachTheAccount) {
  fakes::FakeBackend backend;
  backend.reply("/functions/v1/worker-queue/state", {.status = 200, .body = R"({"paused":true})"});
  auto http = api::make_http_client(api::shared_http_settings());
  ASSERT_TRUE(http.has_value());
  const auto client = api::make_api_client(backend.base_url(), "device-token-1", std::nullopt, *http,
                                           std::make_shared<api::ApiServices>());
  const app::Collaborators collaborators = default_collaborators();
  EXPECT_TRUE(collaborators.queue_state(client, "pause").has_value());
  EXPECT_TRUE(collaborators.queue_state(client, "resume").has_value());
  const auto requests = backend.requests_to("/functions/v1/worker-queue/state");
  ASSERT_EQ(requests.size(), 2U);
  // Both sides are compared as parsed JSON, so the order of the keys in the body does not matter.
  EXPECT_EQ(nlohmann::json::parse(requests[0].body),
            (nlohmann::json{{"action", "pause"}, {"source", "worker"}}));
  EXPECT_EQ(nlohmann::json::parse(requests[1].body),
            (nlohmann::json{{"action", "resume"}, {"source", "worker"}}));
  EXPECT_EQ(requests[0].header("X-Ombrel-Device-Token"), "device-token-1");
}

TEST(Defaults, TheRunnersEndAtTheShutdownAndTheDecisionPollerWithTheStop) {
  app::testing::HarnessOptions options;
  options.engine_slots = 0;
  options.manual_clock = true;
  app::testing::Harness h(options);
  const app::Collaborators collaborators = default_collaborators();
  const auto poller = app::spawn_task(h.app, "decision-poll", collaborators.tasks.decision_poller);
  const auto runner = app::spawn_task(h.app, "hold-runner", collaborators.tasks.hold_runner);
  // Without this wait the flags could be set before the runner first waits, and its end would not
  // show that a state change wakes it.
  ASSERT_TRUE(h.manual.wait_for_parked(1));  // the runner waits for a change of the state
  h.state()->run.paused = true;
  EXPECT_FALSE(runner.finished());
  // The clock never moves: the runner sees the shutdown because the state changed.
  h.state()->run.shutting_down = true;
  EXPECT_TRUE(ombrel::testing::eventually([&] { return runner.finished(); }));
  // The shutdown flag is already set here, so the poller's later end comes from its cancel.
  EXPECT_FALSE(poller.finished());
  poller.cancel();
  EXPECT_TRUE(ombrel::testing::eventually([&] { return poller.finished(); }));
}

}  // namespace
}  // namespace ombrel::startup
