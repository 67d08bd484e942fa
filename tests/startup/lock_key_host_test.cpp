#include "startup/lock_key_host.hpp"

#include <gtest/gtest.h>

#include "support/app_harness.hpp"

namespace ombrel::startup {
namespace {

app::testing::HarnessOptions options() {
  app::testing::HarnessOptions o;
  o.engine_slots = 0;
  o.config.device_id = "device-1";
  return o;
}

TEST(LockKeyHost, RecordsTheRegistrationOnlyForTheCurrentDevice) {
  app::testing::Harness h(options());
  AppLockKeyHost host(h.app);
  const auto copy = host.copy_state();
  EXPECT_EQ(copy.device_id, "device-1");
  EXPECT_EQ(copy.client.device_token(), "device-token-1");

  host.record_registered("device-0");  // paired anew meanwhile
  EXPECT_FALSE(h.state()->config.lockbox_key_device_id.has_value());
  EXPECT_FALSE(std::filesystem::exists(h.data.path() / "config.json"));

  host.record_registered("device-1");
  EXPECT_EQ(h.state()->config.lockbox_key_device_id, "device-1");
  EXPECT_EQ(config::load(h.data.path()).lockbox_key_device_id, "device-1");
}

TEST(LockKeyHost, ClearsTheQueuePullersFlag) {
  app::testing::Harness h(options());
  h.state()->intake.lock_key_task_running = true;
  AppLockKeyHost(h.app).lock_key_task_ended();
  EXPECT_FALSE(h.state()->intake.lock_key_task_running);
}

// A routine whose pairing ended meanwhile (another account paired this computer with the same device id)
// records nothing, and the state it copies has no device token to register with.
TEST(LockKeyHost, ARunWhosePairingEndedRegistersNothing) {
  app::testing::Harness h(options());
  AppLockKeyHost host(h.app);
  worker::begin_pairing(*h.state(), "dt_next_pairing");
  EXPECT_FALSE(host.copy_state().client.device_token().has_value());
  host.record_registered("device-1");
  EXPECT_FALSE(h.state()->config.lockbox_key_device_id.has_value());
  EXPECT_FALSE(std::filesystem::exists(h.data.path() / "config.json"));
}

}  // namespace
}  // namespace ombrel::startup
