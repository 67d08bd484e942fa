// The Secret Service store against a real gnome-keyring-daemon on a private session bus
// (started by this folder's wrapper.sh).
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/runtime/clock.hpp"
#include "keychain/keychain.hpp"
#include "keychain/store.hpp"

namespace ombrel::keychain {
namespace {

class SecretServiceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Never run against the keyring of whoever started the program by hand.
    if (std::getenv("OMBREL_PRIVATE_KEYRING") == nullptr) GTEST_SKIP() << "run through wrapper.sh";
    store_ = make_secret_service_store();
  }
  std::shared_ptr<Store> store_;
};

TEST_F(SecretServiceStoreTest, WritesReadsReplacesAndDeletesItems) {
  const std::string service = "com.ombrel.worker.test";
  ASSERT_TRUE(store_->set(service, "device-token", "dt_first")) << "write";
  auto read = store_->get(service, "device-token");
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(*read, "dt_first");

  ASSERT_TRUE(store_->set(service, "device-token", "dt_second ünïcode"));
  EXPECT_EQ(*store_->get(service, "device-token"), "dt_second ünïcode");

  // Items are told apart by service and by account.
  ASSERT_TRUE(store_->set(service + ".portal", "acme.wd1.myworkdayjobs.com", R"({"password":"p"})"));
  ASSERT_TRUE(store_->set(service + ".portal", "acme.wd1.myworkdayjobs.com#prev", R"({"password":"old"})"));
  ASSERT_TRUE(store_->set(service + ".portal", "acme.wd1.myworkdayjobs.com", R"({"password":"new"})"));
  EXPECT_EQ(*store_->get(service + ".portal", "acme.wd1.myworkdayjobs.com#prev"), R"({"password":"old"})");
  EXPECT_EQ(*store_->get(service, "device-token"), "dt_second ünïcode");

  ASSERT_TRUE(store_->remove(service, "device-token"));
  auto gone = store_->get(service, "device-token");
  ASSERT_TRUE(gone.has_value()) << "a missing item is not a failure: " << gone.error().text();
  EXPECT_FALSE(gone->has_value());
  EXPECT_TRUE(store_->remove(service, "device-token")) << "deleting a missing item is no error";
  EXPECT_EQ(*store_->get(service + ".portal", "acme.wd1.myworkdayjobs.com"), R"({"password":"new"})");
}

TEST_F(SecretServiceStoreTest, AnItemNeverWrittenIsMissingNotFailed) {
  auto read = store_->get("com.ombrel.worker.test", "never-written");
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_FALSE(read->has_value());
}

TEST_F(SecretServiceStoreTest, BoundedReadsAndTheUninstallClearWorkAgainstTheRealKeyring) {
  Keychain keychain(store_, core::real_clock(), "com.ombrel.worker.clear-test");
  for (auto account : {kDeviceTokenAccount, kUserSessionAccount, kLockKeyAccount}) {
    ASSERT_TRUE(keychain.set(keychain.service(), account, "value"));
  }
  ASSERT_TRUE(keychain.set_portal_item("acme.wd1.myworkdayjobs.com", "{}"));
  EXPECT_EQ(keychain.read_user_session().text(), "value");
  EXPECT_EQ(keychain.read_device_token_bounded().text(), "value");

  keychain.clear_all();
  EXPECT_EQ(keychain.read_user_session().kind, TimedRead::Kind::Absent);
  EXPECT_EQ(keychain.read_device_token(), std::nullopt);
  EXPECT_EQ(keychain.get(keychain.service(), kLockKeyAccount), std::nullopt);
  EXPECT_EQ(keychain.read_portal_item("acme.wd1.myworkdayjobs.com").text(), "{}");
}

}  // namespace
}  // namespace ombrel::keychain
