// An unpaired computer on an account that takes one worker (fakes::OneDeviceAccount, handing out
// "dt_one_device_<n>" for device "dev-<n>"), its panel worked through the accessibility bus, its keyring the
// wrapper's throwaway one, which a test may freeze. For the real-program tests of pairing and giving back.
//
//   core::Child worker = start_panel_worker(home_.path());
//   pair_in_the_panel(worker, 1);           // the code typed until the backend saw one registration
//   keyring_holds(given_back_item("dt_one_device_1"))
//   paired_before_the_start();              // or: paired as dev-0 with kPairedToken from the start
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/backend_paths.hpp"
#include "core/identity.hpp"
#include "core/process/child.hpp"
#include "core/runtime/clock.hpp"
#include "fakes/backend/fake_backend.hpp"
#include "fakes/backend/one_device_account.hpp"
#include "keychain/keychain.hpp"
#include "keychain/store.hpp"
#include "panel_access.hpp"
#include "support/desktop.hpp"
#include "support/scratch.hpp"
#include "support/test_keyring.hpp"
#include "support/wait.hpp"
#include "worker/pairing/give_back.hpp"
#include "worker/pairing/unpair_record.hpp"
#include "worker_program.hpp"

namespace ombrel::testing {

// The program with its panel reachable over the accessibility bus, which the wrapper's toolkit setting
// turns off.
inline core::Child start_panel_worker(const std::filesystem::path& home) {
  core::Command command = worker_command(home);
  command.env_remove("NO_AT_BRIDGE");
  return start_worker(command);
}

// A second start shows the running worker's panel; there the person opens the unpair sheet.
inline void open_the_unpair_sheet(core::Child& worker, const std::filesystem::path& home,
                                  PanelAccess& panel) {
  core::Child second = start_panel_worker(home);
  const auto second_status = second.wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(second_status && second_status->has_value());
  ASSERT_TRUE(while_running(
      worker, home, [&] { return panel.press("push button", "Unpair this computer"); },
      std::chrono::seconds(90)))
      << worker_log(home);
}

class OneDeviceProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through wrapper.sh";
    // The keyring outlives a test when the wrapper runs several: each starts without the last one's items.
    const auto items = store_->accounts(keychain_.service());
    ASSERT_TRUE(items.has_value());
    for (const auto& item : *items) ASSERT_TRUE(store_->remove(keychain_.service(), item).has_value());
    backend_.reply(api::edge_path(api::kQueueStateFunction), {.body = R"({"auto_mode":false})"});
    backend_.reply(api::edge_path(api::kHeartbeatFunction), {.body = R"({"commands":[]})"});
    backend_.reply(api::rpc_path(api::kNeedsYouListProcedure), {.body = "[]"});
    backend_.handle(api::edge_path(api::kQueueFunction), [](const fakes::FakeRequest& request) {
      // Nothing to pick; the long polls are held as the server holds them.
      const auto body = nlohmann::json::parse(request.body, nullptr, false);
      const int wait = body.is_object() ? body.value("max_wait_seconds", 0) : 0;
      return fakes::FakeReply{.body = R"({"server_now":"2025-01-01T00:00:00Z"})",
                              .delay = std::chrono::seconds(wait)};
    });
    write_text(worker_data_dir(home_.path()) / "config.json",
               R"({"api_base":")" + backend_.base_url() + R"(","onboarding_seen":true})");
  }

  void TearDown() override { frozen_.reset(); }

  // Asked to stop (SIGTERM), it exits with 0 after an orderly shutdown within the watchdog's 10 s.
  void stop_within_bound(core::Child& worker) {
    const auto stopped_at = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(worker.pid(), SIGTERM), 0);
    const auto status = worker.wait_for(std::chrono::seconds(60));
    const auto took = std::chrono::steady_clock::now() - stopped_at;
    ASSERT_TRUE(status && status->has_value());
    EXPECT_EQ((*status)->code, 0);
    EXPECT_LT(took, std::chrono::seconds(10)) << "the stop waited past its bound";
    expect_orderly_shutdown(home_.path());
  }

  // Paired before the start as device dev-0 with kPairedToken, which the account holds.
  void paired_before_the_start() {
    ASSERT_TRUE(keychain_.set(keychain_.service(), keychain::kDeviceTokenAccount, kPairedToken));
    write_text(worker_data_dir(home_.path()) / "config.json",
               R"({"api_base":")" + backend_.base_url() +
                   R"(","device_id":"dev-0","account_id":"acct-one","onboarding_seen":true})");
    account_.adopt(std::string(kPairedToken));
  }

  // `count` devices an earlier run let go of, "dt_owed_<n>": each on the account, its token in its own
  // keychain item, none in the record. Gives their tokens.
  std::vector<std::string> owe_devices_from_an_earlier_run(std::size_t count) {
    std::vector<std::string> tokens;
    for (std::size_t n = 1; n <= count; ++n) {
      tokens.push_back("dt_owed_" + std::to_string(n));
      EXPECT_TRUE(keychain_.set(keychain_.service(), given_back_item(tokens.back()), tokens.back()));
      account_.adopt(tokens.back());
    }
    return tokens;
  }

  // Paired and working, the person unpairs in the panel (a second start shows it).
  void unpair_in_the_panel(core::Child& worker) {
    ASSERT_NO_FATAL_FAILURE(open_the_unpair_sheet(worker, home_.path(), panel_));
    ASSERT_TRUE(while_running(
        worker, home_.path(), [&] { return panel_.press("push button", "Unpair"); },
        std::chrono::seconds(60)))
        << worker_log(home_.path());
    ASSERT_TRUE(while_running(
        worker, home_.path(),
        [&] { return worker_logged(home_.path(), "the person unpaired this computer from the panel"); },
        std::chrono::seconds(60)))
        << worker_log(home_.path());
  }

  static std::string given_back_item(std::string_view token) {
    return worker::give_back_item(worker::token_fingerprint(token));
  }
  bool keyring_holds(std::string_view account) const {
    return keychain_.get(keychain_.service(), account).has_value();
  }
  std::optional<std::string> device_token() const {
    return keychain_.get(keychain_.service(), keychain::kDeviceTokenAccount);
  }

  // No request from the `since`th on carried `token`, but revokes.
  void expect_only_revokes_carry(std::string_view token, std::size_t since) {
    const auto requests = backend_.requests();
    for (std::size_t i = since; i < requests.size(); ++i) {
      if (requests[i].header("X-Ombrel-Device-Token") == token) {
        EXPECT_EQ(requests[i].path, api::edge_path(api::kRevokeFunction))
            << "the given-back token went to " << requests[i].path;
      }
    }
  }

  // The pairing screen shows; the person types the code until the backend has seen `registers` pairings.
  void pair_in_the_panel(const core::Child& worker, std::size_t registers) {
    ASSERT_TRUE(
        eventually([&] { return panel_.shows("heading", "Pair this computer"); }, std::chrono::seconds(90)))
        << worker_log(home_.path());
    ASSERT_TRUE(eventually(
        [&] {
          return type_into_window(worker.pid(), "\b\b\b\b\b\b\b123456\n") &&
                 account_.wait_for_registers(registers, std::chrono::seconds(15));
        },
        std::chrono::seconds(120)))
        << worker_log(home_.path());
  }

  // Paired as device dev-<number> with its token: the log says so and the account holds only that device.
  void expect_paired_as(core::Child& worker, int number) {
    const std::string line =
        "paired successfully: device=dev-" + std::to_string(number) + ", account=acct-one";
    ASSERT_TRUE(while_running(
        worker, home_.path(), [&] { return worker_logged(home_.path(), line); }, std::chrono::seconds(60)))
        << worker_log(home_.path());
    EXPECT_EQ(account_.live(), (std::vector<std::string>{"dt_one_device_" + std::to_string(number)}));
  }

  static constexpr std::string_view kPairedToken = "dt_one_device_0";

  ScratchDir home_;
  fakes::FakeBackend backend_;
  fakes::OneDeviceAccount account_{backend_, "dt_one_device_", [](std::string_view token, int number) {
                                     return R"({"device_token":")" + std::string(token) +
                                            R"(","device_id":"dev-)" + std::to_string(number) +
                                            R"(","account_id":"acct-one"})";
                                   }};
  PanelAccess panel_;
  std::optional<FrozenKeyring> frozen_;
  std::shared_ptr<keychain::Store> store_ = keychain::make_secret_service_store();
  const keychain::Keychain keychain_{store_, core::real_clock(), std::string(identity::kAppIdentifier)};
};

}  // namespace ombrel::testing
