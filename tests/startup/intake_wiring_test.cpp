// The application's intake tasks, as set-up starts them, against the fake backend: settings pulled, the
// heartbeat's body, picks pulled and queued, acknowledged after the idle time, the side tasks started and
// ended, and the needs-you list fetched while the panel is open.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/backend_paths.hpp"
#include "app/tray_wiring.hpp"
#include "fakes/backend/fake_backend.hpp"
#include "startup/defaults.hpp"
#include "support/app_harness.hpp"
#include "support/scratch.hpp"
#include "support/wait.hpp"
#include "worker/intake/ack.hpp"

namespace ombrel::startup {
namespace {

using namespace std::chrono_literals;

const std::string kState = api::edge_path(api::kQueueStateFunction);
const std::string kHeartbeat = api::edge_path(api::kHeartbeatFunction);
const std::string kQueue = api::edge_path(api::kQueueFunction);
const std::string kNeedsYou = api::rpc_path(api::kNeedsYouListProcedure);

constexpr std::string_view kPick =
    R"({"pick_id":"p1","job":{"company":"Acme","title":"T","url":"u","ats":"workday"}})";

class IntakeWiring : public ::testing::Test {
 protected:
  IntakeWiring() : h_(options()) {
    auto services = std::make_shared<api::ApiServices>();
    services->clock = &h_.clock();
    services->sleep = [](std::chrono::milliseconds) {};
    h_.state()->api =
        api::make_api_client(backend_.base_url(), "device-token-1", std::nullopt,
                             api::make_http_client(api::shared_http_settings()).value(), services);
    // A live user session, so the needs-you procedure goes straight out.
    h_.state()->api.session->replace(api::WorkerSession{"at_live", "rt_live", 4'102'444'800});
  }

  static app::testing::HarnessOptions options() {
    app::testing::HarnessOptions o;
    o.engine_slots = 0;
    o.manual_clock = true;
    return o;
  }

  app::TaskHandle start(core::ThreadName name, app::TaskBody body) {
    auto handle = app::spawn_task(h_.app, name, std::move(body));
    tasks_.push_back(handle);
    return handle;
  }

  ~IntakeWiring() override {
    for (const auto& task : tasks_) task.cancel();
  }

  // Ack at once, so the test needs no minute of (manual) time.
  ombrel::testing::ScopedEnv idle_{std::string(worker::kAckIdleVariable), "0"};
  fakes::FakeBackend backend_;
  app::testing::Harness h_;
  std::vector<app::TaskHandle> tasks_;
  const app::Collaborators defaults_ = default_collaborators();
};

TEST_F(IntakeWiring, APairedWorkerPullsItsSettingsBeatsPullsQueuesAndAcknowledges) {
  backend_.reply(kState, {.body = R"({"pace_profile":"brisk"})"});
  backend_.reply(kHeartbeat, {.body = R"({"commands":[]})"});
  auto pulls = std::make_shared<std::atomic<int>>(0);
  backend_.handle(kQueue, [pulls](const fakes::FakeRequest& request) -> fakes::FakeReply {
    if (request.body.find(R"("action":"ack")") != std::string::npos) {
      return {.body = R"({"acked":["p1"],"server_now":"2025-01-01T00:00:00Z"})"};
    }
    // One pick with a workshop task and a box waiting; then a refusal that parks the puller.
    if ((*pulls)++ > 0) return {.status = 404, .body = R"({"error":{"code":"E_PARKED"}})"};
    return {.body = R"({"server_now":"2025-01-01T00:00:00Z","lockbox_pending":1,"picks":[)" +
                    std::string(kPick) + R"(],"tasks":[{"kind":"workshop_file","workshop_id":"w1"}]})"};
  });
  app::EnginePaths paths{"python3", "extract.py", "apply.py"};
  start("heartbeat", defaults_.tasks.heartbeat);
  start("queue-puller", [this, paths](const app::AppHandle& app, std::stop_token stop) {
    defaults_.tasks.queue_puller(app, paths, std::move(stop));
  });
  start("ack-task", defaults_.tasks.ack);

  ASSERT_TRUE(backend_.wait_for_count(kHeartbeat, 1, 20s));
  // Its state may already be "error", after the puller's refusal.
  const auto beat = nlohmann::json::parse(backend_.requests_to(kHeartbeat)[0].body);
  EXPECT_TRUE(beat.contains("queue_depth") && beat.contains("held_count") && beat.contains("app_version") &&
              beat.contains("portal_password_count"))
      << beat.dump();
  ASSERT_TRUE(ombrel::testing::eventually([&] {
    auto state = h_.state();
    return state->jobs.queue.size() == 1 && !state->run.offline && state->config.pace_per_hour == 20;
  }));
  // The side tasks ran (the stand-ins) and cleared their markers.
  ASSERT_TRUE(ombrel::testing::eventually([&] {
    auto state = h_.state();
    return state->resumes.workshop_in_flight.empty() && !state->intake.lockbox_pull_running;
  }));
  // The ack task's first pass is 2 s after its start.
  ASSERT_TRUE(ombrel::testing::eventually([&] {
    h_.manual.advance(1s);
    return h_.state()->jobs.queue.front().acked;
  }));
  for (const auto& request : backend_.requests_to(kQueue)) {
    if (request.body.find("ack") != std::string::npos) {
      EXPECT_EQ(request.body, R"({"action":"ack","pick_ids":["p1"]})");
    }
  }
}

TEST_F(IntakeWiring, TheNeedsYouListIsFetchedOnlyWhenThePanelIsShown) {
  backend_.reply(kNeedsYou, {.body = "[]"});
  start("needs-you", defaults_.tasks.needs_you_refresher);
  ASSERT_TRUE(h_.manual.wait_for_parked(1));
  // Hidden: time alone neither fetches nor asks the main thread whether the panel is shown.
  h_.manual.advance(1h);
  ASSERT_TRUE(h_.manual.wait_for_parked(1));
  EXPECT_FALSE(h_.shell.run_pending());
  EXPECT_EQ(h_.shell.tasks_run(), 0u);
  EXPECT_EQ(backend_.count(kNeedsYou), 0u);

  app::show_panel(h_.app, h_.panel());
  ASSERT_TRUE(h_.shell.wait_until([&] { return backend_.count(kNeedsYou) == 1; }));
  EXPECT_TRUE(ombrel::testing::eventually([&] { return !h_.state()->needs.loading; }));
  // Whether it is shown is known without a main-thread call.
  EXPECT_EQ(h_.shell.tasks_run(), 0u);
}

}  // namespace
}  // namespace ombrel::startup
