// The lock key across an unpair and a next pairing, with the worker state's own gate: the unpair deletes
// the key and keeps the settings, and a backend may hand the computer its old device id again.
#include "lockbox/paired_key_host.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "api/backend_paths.hpp"
#include "config/config.hpp"
#include "support/intake_fixture.hpp"
#include "worker/pairing/unpair.hpp"

namespace ombrel::lockbox {
namespace {

const std::string kDevice = "0b8f2f8e-0d3c-4c1e-9a51-3f0f6f1f2a10";
const std::string kUploadPath = api::edge_path(api::kLockboxKeyFunction);

class PairedLockKey : public worker::testing::IntakeFixture {
 protected:
  PairedLockKey() {
    state()->config.device_id = kDevice;
    backend_.reply(kUploadPath, {.body = R"({"key_id":"k"})"});
  }

  void run_routine() {
    PairedLockKeyHost host(work(), *keychain_);
    lock_key_task(host);
  }

  // The person unpairs this computer, and it is paired again, with the device id it had.
  void unpair_and_pair_again(const std::string& token) {
    std::optional<worker::UnpairEnding> ending;
    {
      auto s = state();
      ending.emplace(worker::unpair(*s, true));
    }
    std::move(*ending).finish({*state_});
    auto s = state();
    worker::begin_pairing(*s, token);
    s->config.device_id = kDevice;
  }

  std::optional<std::string> stored_key() const { return keychain_item(keychain::kLockKeyAccount); }
  std::optional<std::string> registered_on_disk() const {
    return config::load(scratch_.path()).lockbox_key_device_id;
  }
};

TEST_F(PairedLockKey, APairingThatGetsItsOldDeviceIdBackGetsANewKey) {
  run_routine();
  for (const std::string& token : {std::string("dt_next_pairing"), std::string(worker::testing::kToken)}) {
    SCOPED_TRACE(token);
    const auto before = stored_key();
    ASSERT_TRUE(before.has_value());
    ASSERT_EQ(state()->config.lockbox_key_device_id, kDevice);

    unpair_and_pair_again(token);
    ASSERT_FALSE(stored_key().has_value()) << "the unpair deletes the key";
    backend_.clear_log();
    run_routine();

    ASSERT_TRUE(stored_key().has_value());
    EXPECT_NE(stored_key(), before);
    EXPECT_NE(stored_key()->find(kDevice), std::string::npos);
    ASSERT_EQ(backend_.count(kUploadPath), 1u);
    EXPECT_EQ(backend_.requests_to(kUploadPath).at(0).header("X-Ombrel-Device-Token"), token);
    EXPECT_EQ(state()->config.lockbox_key_device_id, kDevice);
    EXPECT_EQ(registered_on_disk(), kDevice);

    // Registered and kept: the next run sends nothing.
    backend_.clear_log();
    run_routine();
    EXPECT_EQ(backend_.total_requests(), 0u);
  }
}

// The new key's upload fails: the computer is no longer recorded as registered, so the queue puller runs
// the routine again on its next cycles.
TEST_F(PairedLockKey, ANewKeyNotYetAcceptedLeavesTheDeviceUnregistered) {
  run_routine();
  unpair_and_pair_again(std::string(worker::testing::kToken));
  backend_.reply(kUploadPath, {.status = 503, .body = "{}"});
  run_routine();
  EXPECT_EQ(state()->config.lockbox_key_device_id, std::nullopt);
  EXPECT_EQ(registered_on_disk(), std::nullopt);

  backend_.reply(kUploadPath, {.body = R"({"key_id":"k"})"});
  run_routine();
  EXPECT_EQ(state()->config.lockbox_key_device_id, kDevice);
}

}  // namespace
}  // namespace ombrel::lockbox
