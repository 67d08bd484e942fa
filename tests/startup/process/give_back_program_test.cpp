// The real program giving back the devices it let go of, on an account that takes one worker: found from
// their keychain items whatever the record holds, given back by the quit while the keyring does not answer,
// and before a pairing that comes while the backend's back-off still runs. Each case ends with the account
// holding no device of this computer but the live pairing's, and the next pairing working.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "api/backend_paths.hpp"
#include "one_device_program.hpp"
#include "support/scratch.hpp"
#include "worker/state/give_back_record.hpp"
#include "worker_program.hpp"

namespace ombrel {
namespace {

using namespace std::chrono_literals;
using ombrel::testing::start_panel_worker;
using ombrel::testing::while_running;
using ombrel::testing::worker_data_dir;
using ombrel::testing::worker_log;
using ombrel::testing::worker_logged;

// A device an earlier run let go of: registered on the account, its token in its own keychain item.
constexpr std::string_view kOwedToken = "dt_owed_by_an_earlier_run";

class GiveBackProgram : public ombrel::testing::OneDeviceProgram {
 protected:
  void owe_a_device_from_an_earlier_run() {
    ASSERT_TRUE(keychain_.set(keychain_.service(), given_back_item(kOwedToken), kOwedToken));
    account_.adopt(std::string(kOwedToken));
  }
};

struct DamagedRecord {
  std::string name;
  std::function<void(const std::filesystem::path&)> damage;
};

void PrintTo(const DamagedRecord& record, std::ostream* out) { *out << record.name; }

class GiveBackProgramWithADamagedRecord : public GiveBackProgram,
                                          public ::testing::WithParamInterface<DamagedRecord> {};

// The record of what is owed can't be read: the device is still owed from its item, given back at the start,
// its item goes, and the pairing in the panel is not refused.
TEST_P(GiveBackProgramWithADamagedRecord, TheDeviceInItsItemIsGivenBackAndThePairingWorks) {
  ASSERT_NO_FATAL_FAILURE(owe_a_device_from_an_earlier_run());
  GetParam().damage(worker_data_dir(home_.path()) / worker::kGiveBackFile);

  core::Child worker = start_panel_worker(home_.path());
  ASSERT_TRUE(while_running(
      worker, home_.path(), [&] { return account_.live().empty(); }, 60s))
      << "the device owed stayed on the account\n"
      << worker_log(home_.path());
  ASSERT_TRUE(while_running(
      worker, home_.path(), [&] { return !keyring_holds(given_back_item(kOwedToken)); }, 30s))
      << worker_log(home_.path());
  pair_in_the_panel(worker, 1);
  expect_paired_as(worker, 1);
  expect_only_revokes_carry(kOwedToken, 0);
  ombrel::testing::stop_in_order(worker, home_.path());
}

INSTANTIATE_TEST_SUITE_P(
    Records, GiveBackProgramWithADamagedRecord,
    ::testing::Values(DamagedRecord{"Garbage",
                                    [](const std::filesystem::path& record) {
                                      ombrel::testing::write_text(record, "{\"devices\": [ not json");
                                    }},
                      DamagedRecord{"AFolder",
                                    [](const std::filesystem::path& record) {
                                      std::filesystem::create_directories(record / "inside");
                                    }}),
    [](const ::testing::TestParamInfo<DamagedRecord>& record) { return record.param.name; });

// The keyring does not answer from before the code is typed until after the exit, so the new device's token
// is held only in memory once its pairing fails at the token write. Its first revoke is refused; the desktop
// quits the program at once: the quit gives the device back within the shutdown's bound, and the next start
// pairs.
TEST_F(GiveBackProgram, AQuitGivesBackTheDeviceHeldOnlyInMemoryWhenItsFirstRevokeWasRefused) {
  core::Child worker = start_panel_worker(home_.path());
  ASSERT_TRUE(ombrel::testing::eventually([&] { return panel_.shows("heading", "Pair this computer"); }, 90s))
      << worker_log(home_.path());
  account_.refuse_revokes(1);
  frozen_.emplace();
  pair_in_the_panel(worker, 1);
  ASSERT_TRUE(while_running(
      worker, home_.path(), [&] { return account_.wait_for_revokes(1, 0s); }, 60s))
      << worker_log(home_.path());

  stop_within_bound(worker);
  EXPECT_TRUE(account_.live().empty()) << "the device stayed on the account\n" << worker_log(home_.path());
  EXPECT_GE(account_.revokes(), 2U);
  EXPECT_TRUE(worker_logged(home_.path(), "the backend confirmed giving back device dev-1"))
      << worker_log(home_.path());

  // The keyring answers again, and may take the failed pairing's writes only now.
  frozen_.reset();
  const std::size_t requests = backend_.total_requests();
  core::Child again = start_panel_worker(home_.path());
  pair_in_the_panel(again, 2);
  expect_paired_as(again, 2);
  expect_only_revokes_carry("dt_one_device_1", requests);
  ombrel::testing::stop_in_order(again, home_.path());
}

// The backend refuses revokes long enough for its back-off to grow past its first step; it answers again
// within the longer wait, when the person types a code: the pairing gives the owed device back first, so
// its registration is not refused.
TEST_F(GiveBackProgram, APairingDuringTheBackOffGivesTheOwedDeviceBackBeforeItsRegister) {
  ASSERT_NO_FATAL_FAILURE(owe_a_device_from_an_earlier_run());
  account_.fail_revokes(true);
  core::Child worker = start_panel_worker(home_.path());
  ASSERT_TRUE(ombrel::testing::eventually([&] { return panel_.shows("heading", "Pair this computer"); }, 90s))
      << worker_log(home_.path());
  // The first try and the one after the first wait: the next waits twice as long.
  ASSERT_TRUE(while_running(
      worker, home_.path(), [&] { return account_.wait_for_revokes(2, 0s); }, 90s))
      << worker_log(home_.path());
  const auto second_refused = std::chrono::steady_clock::now();
  account_.fail_revokes(false);

  pair_in_the_panel(worker, 1);
  ASSERT_LT(std::chrono::steady_clock::now() - second_refused, 25s)
      << "the code was typed too late to come within the back-off";
  expect_paired_as(worker, 1);
  EXPECT_EQ(account_.registers(), 1U) << "the first registration was refused\n" << worker_log(home_.path());
  EXPECT_TRUE(while_running(
      worker, home_.path(), [&] { return !keyring_holds(given_back_item(kOwedToken)); }, 30s))
      << "the given-back device's item stayed\n"
      << worker_log(home_.path());
  ombrel::testing::stop_in_order(worker, home_.path());
}

// The backend, down for revokes, hands the owed device and its token back at a pairing, as a backend that
// registers the same computer again may: the token is live again and never given back, also once the backend
// answers revokes and the back-off ends.
TEST_F(GiveBackProgram, ATokenOwedThatAPairingGetsBackStaysLive) {
  ASSERT_NO_FATAL_FAILURE(owe_a_device_from_an_earlier_run());
  account_.fail_revokes(true);
  backend_.handle(api::edge_path(api::kRegisterFunction), [](const fakes::FakeRequest&) {
    return fakes::FakeReply{.body = R"({"device_token":")" + std::string(kOwedToken) +
                                    R"(","device_id":"dev-again","account_id":"acct-one"})"};
  });
  core::Child worker = start_panel_worker(home_.path());
  ASSERT_TRUE(while_running(
      worker, home_.path(), [&] { return account_.wait_for_revokes(1, 0s); }, 90s))
      << worker_log(home_.path());
  ASSERT_TRUE(ombrel::testing::eventually([&] { return panel_.shows("heading", "Pair this computer"); }, 90s))
      << worker_log(home_.path());
  ASSERT_TRUE(ombrel::testing::eventually(
      [&] {
        return ombrel::testing::type_into_window(worker.pid(), "\b\b\b\b\b\b\b123456\n") &&
               backend_.wait_for_count(api::edge_path(api::kRegisterFunction), 1, 15s);
      },
      120s))
      << worker_log(home_.path());
  ASSERT_TRUE(while_running(
      worker, home_.path(),
      [&] { return worker_logged(home_.path(), "paired successfully: device=dev-again, account=acct-one"); },
      60s))
      << worker_log(home_.path());
  const std::size_t revokes = account_.revokes();
  account_.fail_revokes(false);

  // Working: its beats are answered, which ends any wait toward the backend.
  const std::string heartbeat = api::edge_path(api::kHeartbeatFunction);
  const std::size_t beats = backend_.count(heartbeat);
  ASSERT_TRUE(while_running(
      worker, home_.path(), [&] { return backend_.count(heartbeat) >= beats + 2; }, 90s))
      << worker_log(home_.path());
  EXPECT_FALSE(ombrel::testing::eventually([&] { return account_.revokes() > revokes; }, 5s))
      << "the live pairing's token was given back\n"
      << worker_log(home_.path());
  EXPECT_EQ(account_.live(), (std::vector<std::string>{std::string(kOwedToken)}));
  EXPECT_EQ(device_token(), kOwedToken);
  EXPECT_TRUE(while_running(
      worker, home_.path(), [&] { return !keyring_holds(given_back_item(kOwedToken)); }, 30s))
      << "the item of the token taken back stayed\n"
      << worker_log(home_.path());
  EXPECT_EQ(backend_.requests_to(heartbeat).back().header("X-Ombrel-Device-Token"), kOwedToken);
  ombrel::testing::stop_in_order(worker, home_.path());
}

}  // namespace
}  // namespace ombrel
