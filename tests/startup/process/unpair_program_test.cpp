// The real program unpaired by the person in its panel while the keyring is locked, then stopped and started
// again with the keyring open: the pairing that ended stays ended. The panel is worked through the desktop's
// accessibility bus, as an assistive tool would work it; the keyring is the wrapper's throwaway one, locked
// and unlocked over the Secret Service bus.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "api/backend_paths.hpp"
#include "core/identity.hpp"
#include "core/process/child.hpp"
#include "core/runtime/clock.hpp"
#include "fakes/backend/fake_backend.hpp"
#include "keychain/keychain.hpp"
#include "keychain/store.hpp"
#include "panel_access.hpp"
#include "support/scratch.hpp"
#include "support/test_keyring.hpp"
#include "support/wait.hpp"
#include "worker_program.hpp"

namespace ombrel {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDeviceToken = "dt_unpair_program_token";
constexpr std::string_view kSession = "Bearer at_unpair_program";
constexpr std::string_view kSite = "acme.wd5.myworkdayjobs.com";
constexpr std::string_view kServerNow = R"("server_now":"2025-01-01T00:00:00Z")";

const std::string kState = api::edge_path(api::kQueueStateFunction);
const std::string kHeartbeat = api::edge_path(api::kHeartbeatFunction);
const std::string kQueue = api::edge_path(api::kQueueFunction);
const std::string kMintSession = api::edge_path(api::kMintSessionFunction);
const std::string kRevoke = api::edge_path(api::kRevokeFunction);
const std::string kNeedsYou = api::rpc_path(api::kNeedsYouListProcedure);

using ombrel::testing::PanelAccess;
using ombrel::testing::worker_data_dir;
using ombrel::testing::worker_log;
using ombrel::testing::worker_logged;

core::Child start_worker(const std::filesystem::path& home) {
  core::Command command = ombrel::testing::worker_command(home);
  // The panel is reached through the accessibility bus, which the wrapper's toolkit setting turns off.
  command.env_remove("NO_AT_BRIDGE");
  return ombrel::testing::start_worker(command);
}

void stop_worker(core::Child& worker) {
  ASSERT_EQ(::kill(worker.pid(), SIGTERM), 0);
  const auto status = worker.wait_for(60s);
  ASSERT_TRUE(status && status->has_value());
}

// A paired computer: the device token and a saved job-site password in the keyring, the settings naming
// the fake backend and the pairing.
class UnpairProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through wrapper.sh";
    ASSERT_TRUE(keychain_.set(keychain_.service(), keychain::kDeviceTokenAccount, kDeviceToken));
    ASSERT_TRUE(keychain_.set_portal_item(kSite, R"({"username":"ada","password":"site-secret"})"));
    backend_.reply(kState, {.body = R"({"auto_mode":false})"});
    backend_.reply(kHeartbeat, {.body = R"({"commands":[]})"});
    backend_.reply(kMintSession,
                   {.body = R"({"access_token":"at_unpair_program","refresh_token":"rt_unpair",)"
                            R"("expires_at":4102444800})"});
    backend_.reply(kNeedsYou, {.body = "[]"});
    backend_.handle(kQueue, [](const fakes::FakeRequest& request) {
      // Nothing to pick; the long polls are held as the server holds them.
      const auto body = nlohmann::json::parse(request.body, nullptr, false);
      const int wait = body.is_object() ? body.value("max_wait_seconds", 0) : 0;
      return fakes::FakeReply{.body = "{" + std::string(kServerNow) + "}",
                              .delay = std::chrono::seconds(wait)};
    });
    ombrel::testing::write_text(
        worker_data_dir(home_.path()) / "config.json",
        R"({"api_base":")" + backend_.base_url() +
            R"(","device_id":"dev-program","account_id":"acct-program","onboarding_seen":true})");
  }

  void TearDown() override { ombrel::testing::unlock_default_collection(); }

  bool keyring_holds(std::string_view service, std::string_view account) const {
    const auto read = store_->get(service, account);
    return !read || read->has_value();
  }

  // Started paired and working, its panel shown (a second start shows it) with the unpair sheet open, the
  // passwords' box ticked, the keyring locked; then "Unpair" pressed.
  void unpair_in_the_panel() {
    ASSERT_TRUE(backend_.wait_for_count(kHeartbeat, 1, 90s)) << worker_log(home_.path());
    ASSERT_EQ(backend_.requests_to(kHeartbeat).front().header("X-Ombrel-Device-Token"), kDeviceToken);
    core::Child second = start_worker(home_.path());
    const auto second_status = second.wait_for(60s);
    ASSERT_TRUE(second_status && second_status->has_value());
    ASSERT_TRUE(
        ombrel::testing::eventually([&] { return panel_.press("push button", "Unpair this computer"); }, 90s))
        << worker_log(home_.path());
    ASSERT_TRUE(ombrel::testing::eventually(
        [&] { return panel_.press("check box", "Also forget my job site passwords"); }, 60s));
    ASSERT_TRUE(ombrel::testing::eventually(
        [&] { return panel_.shows("check box", "Also forget my job site passwords", true); }, 30s));
    ombrel::testing::lock_default_collection();
    ASSERT_TRUE(ombrel::testing::eventually([&] { return panel_.press("push button", "Unpair"); }, 60s));
    ASSERT_TRUE(ombrel::testing::eventually(
        [&] { return worker_logged(home_.path(), "the person unpaired this computer from the panel"); }, 60s))
        << worker_log(home_.path());
  }

  // Started again with the keyring open: nothing of the ended pairing is used, and the keyring ends up
  // without its token and the forgotten password.
  void expect_the_pairing_stays_ended() {
    ombrel::testing::unlock_default_collection();
    const std::size_t before = backend_.total_requests();
    core::Child worker = start_worker(home_.path());
    const bool cleared = ombrel::testing::eventually(
        [&] {
          return !keyring_holds(keychain_.service(), keychain::kDeviceTokenAccount) &&
                 !keyring_holds(keychain_.portal_service(), kSite) &&
                 !std::filesystem::exists(worker_data_dir(home_.path()) / "unpair_owed.json") &&
                 panel_.shows("heading", "Pair this computer");
        },
        90s);
    stop_worker(worker);
    EXPECT_TRUE(cleared) << worker_log(home_.path());
    const auto requests = backend_.requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      if (requests[i].header("X-Ombrel-Device-Token") == kDeviceToken) {
        EXPECT_EQ(requests[i].path, kRevoke) << "the ended pairing's token went to " << requests[i].path;
      }
      EXPECT_NE(requests[i].header("Authorization"), kSession) << requests[i].path;
    }
    EXPECT_EQ(worker_log(home_.path()).find("PANIC"), std::string::npos);
  }

  ombrel::testing::ScratchDir home_;
  std::shared_ptr<keychain::Store> store_ = keychain::make_secret_service_store();
  const keychain::Keychain keychain_{store_, core::real_clock(), std::string(identity::kAppIdentifier)};
  fakes::FakeBackend backend_;
  PanelAccess panel_;
};

// The backend refuses every revoke, so only the keyring could end the pairing, and it is locked: after a
// restart with it open the old token serves one more revoke and nothing else.
TEST_F(UnpairProgram, ARevokeThatFailedAndALockedKeyringLeaveTheOldTokenForARevokeAlone) {
  backend_.reply(kRevoke, {.status = 503, .body = ""});
  core::Child worker = start_worker(home_.path());
  unpair_in_the_panel();
  ASSERT_TRUE(
      ombrel::testing::eventually([&] { return worker_logged(home_.path(), "device unpaired"); }, 60s))
      << worker_log(home_.path());
  ASSERT_TRUE(backend_.wait_for_count(kRevoke, 1, 60s));
  stop_worker(worker);
  EXPECT_FALSE(worker_logged(home_.path(), "keychain cleared")) << worker_log(home_.path());
  expect_the_pairing_stays_ended();
  EXPECT_TRUE(worker_logged(home_.path(), "sending the revoke of the ended pairing once more"));
}

// Stopped while the unpair still waits on the locked keyring: the forget of the passwords is not lost.
TEST_F(UnpairProgram, AStopDuringTheUnpairLeavesThePasswordsForgottenAfterARestart) {
  backend_.reply(kRevoke, {.body = R"({"revoked":true,)" + std::string(kServerNow) + "}"});
  core::Child worker = start_worker(home_.path());
  unpair_in_the_panel();
  stop_worker(worker);
  expect_the_pairing_stays_ended();
}

}  // namespace
}  // namespace ombrel
