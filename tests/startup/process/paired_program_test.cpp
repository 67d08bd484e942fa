// The real program on a paired computer: its device token waits in the test's own keyring, its
// backend is the fake on 127.0.0.1, and its intake runs for real until it is asked to end.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "api/backend_paths.hpp"
#include "core/identity.hpp"
#include "core/process/child.hpp"
#include "core/runtime/clock.hpp"
#include "fakes/backend/fake_backend.hpp"
#include "keychain/keychain.hpp"
#include "keychain/store.hpp"
#include "support/keychain_wait.hpp"
#include "support/paint_watch.hpp"
#include "support/scratch.hpp"
#include "support/wait.hpp"
#include "worker_program.hpp"

namespace ombrel {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDeviceToken = "dt_program_test_token";
constexpr std::string_view kServerNow = R"("server_now":"2025-01-01T00:00:00Z")";

const std::string kState = api::edge_path(api::kQueueStateFunction);
const std::string kHeartbeat = api::edge_path(api::kHeartbeatFunction);
const std::string kQueue = api::edge_path(api::kQueueFunction);
const std::string kMintSession = api::edge_path(api::kMintSessionFunction);
const std::string kNeedsYou = api::rpc_path(api::kNeedsYouListProcedure);

using ombrel::testing::worker_log;

core::Child start_worker(const std::filesystem::path& home) {
  return ombrel::testing::start_worker(
      ombrel::testing::worker_command(home).env("OMBREL_ACK_IDLE_SECS", "0"));
}

bool is_ack(const fakes::FakeRequest& request) {
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  return body.is_object() && body.value("action", "") == "ack";
}

TEST(PairedProgram, PullsAcknowledgesBeatsAndRefreshesThenShutsDownInOrder) {
  // The wrapper gives the test a private bus with an unlocked keyring of its own.
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through wrapper.sh";
  ombrel::testing::ScratchDir home;
  {
    const keychain::Keychain keychain(keychain::make_secret_service_store(), core::real_clock(),
                                      std::string(identity::kAppIdentifier),
                                      ombrel::testing::keychain_wait(core::real_clock()));
    ASSERT_TRUE(keychain.set(keychain.service(), keychain::kDeviceTokenAccount, kDeviceToken).has_value());
  }

  fakes::FakeBackend backend;
  backend.reply(kState, {.body = R"({"auto_mode":false})"});
  backend.reply(kHeartbeat, {.body = R"({"commands":[]})"});
  backend.reply(
      kMintSession,
      {.body = R"({"access_token":"at_program","refresh_token":"rt_program","expires_at":4102444800})"});
  backend.reply(kNeedsYou, {.body = "[]"});
  backend.handle(kQueue, [](const fakes::FakeRequest& request) {
    if (is_ack(request))
      return fakes::FakeReply{.body = R"({"acked":["p-program"],)" + std::string(kServerNow) + "}"};
    // The pull that does not wait brings the pick; the long polls after it are held as the server would
    // hold them, and come back empty.
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    const int wait = body.is_object() ? body.value("max_wait_seconds", 0) : 0;
    if (wait == 0) {
      return fakes::FakeReply{
          .body =
              "{" + std::string(kServerNow) +
              R"(,"picks":[{"pick_id":"p-program","job":{"company":"Acme","title":"T","url":"u","ats":"a"}}]})"};
    }
    return fakes::FakeReply{.body = "{" + std::string(kServerNow) + "}", .delay = std::chrono::seconds(wait)};
  });

  ombrel::testing::write_text(ombrel::testing::worker_data_dir(home.path()) / "config.json",
                              R"({"api_base":")" + backend.base_url() + R"("})");
  core::Child worker = start_worker(home.path());

  // Settings, a heartbeat with the stored token, a pull, and the ack of what it brought.
  ASSERT_TRUE(ombrel::testing::eventually(
      [&] {
        for (const auto& request : backend.requests_to(kQueue)) {
          if (is_ack(request)) return true;
        }
        return false;
      },
      90s))
      << worker_log(home.path());
  ASSERT_TRUE(backend.wait_for_count(kHeartbeat, 1, 30s)) << worker_log(home.path());
  EXPECT_GE(backend.count(kState), 1u);
  const auto beat = backend.requests_to(kHeartbeat).front();
  EXPECT_EQ(beat.header("X-Ombrel-Device-Token"), kDeviceToken);
  const auto beat_body = nlohmann::json::parse(beat.body);
  EXPECT_TRUE(beat_body.contains("state") && beat_body.contains("queue_depth")) << beat.body;

  const auto requests = backend.requests_to(kQueue);
  const auto first_pull = nlohmann::json::parse(requests.front().body);
  EXPECT_EQ(first_pull["max_wait_seconds"], 0) << requests.front().body;
  for (const auto& request : requests) {
    if (!is_ack(request)) continue;
    EXPECT_EQ(request.body, R"({"action":"ack","pick_ids":["p-program"]})");
    EXPECT_EQ(request.header("X-Ombrel-Device-Token"), kDeviceToken);
  }
  // After a successful pull the next one is a long poll.
  ASSERT_TRUE(ombrel::testing::eventually([&] {
    for (const auto& request : backend.requests_to(kQueue)) {
      if (!is_ack(request) && nlohmann::json::parse(request.body)["max_wait_seconds"] == 25) return true;
    }
    return false;
  }));

  // A second start opens the running worker's panel, and an open panel refreshes the needs-you list. The
  // panel, whose page loaded while it was hidden, comes into view drawn.
  EXPECT_EQ(backend.count(kNeedsYou), 0u);
  ombrel::testing::WindowWatch watch(worker.pid(), 1500ms);
  ASSERT_TRUE(watch.ready());
  core::Child second = start_worker(home.path());
  const auto second_status = second.wait_for(60s);
  ASSERT_TRUE(second_status && second_status->has_value());
  EXPECT_EQ((*second_status)->code, 0);
  ASSERT_TRUE(backend.wait_for_count(kNeedsYou, 1, 30s)) << worker_log(home.path());
  EXPECT_EQ(backend.requests_to(kNeedsYou).front().header("Authorization"), "Bearer at_program");
  ASSERT_TRUE(watch.watching()) << "the panel did not come into view";
  const auto frames = watch.stop(60s);
  ASSERT_TRUE(frames.has_value());
  EXPECT_TRUE(frames->always_drawn()) << frames->line;
  EXPECT_EQ(frames->cut, 0) << frames->line << "\n" << worker_log(home.path());

  ASSERT_EQ(::kill(worker.pid(), SIGTERM), 0);
  const auto status = worker.wait_for(60s);
  ASSERT_TRUE(status && status->has_value());
  EXPECT_EQ((*status)->code, 0);
  ombrel::testing::expect_orderly_shutdown(home.path());
  const std::string log = worker_log(home.path());
  // The secrets the worker holds never reach its log.
  EXPECT_EQ(log.find(kDeviceToken), std::string::npos);
  EXPECT_EQ(log.find("at_program"), std::string::npos);
}

}  // namespace
}  // namespace ombrel
