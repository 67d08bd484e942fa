// The Secret Service store against a real gnome-keyring-daemon on a private session bus
// (started by this folder's wrapper.sh). There is no display, so any unlock prompt fails at once, as a
// dismissed one does.
#include <fmt/format.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "api/client.hpp"
#include "core/log/capture_sink.hpp"
#include "core/runtime/clock.hpp"
#include "keychain/keychain.hpp"
#include "keychain/store.hpp"
#include "lockbox/key_store.hpp"
#include "portal/index.hpp"
#include "portal/password.hpp"
#include "support/keychain_wait.hpp"
#include "support/scratch.hpp"
#include "support/test_keyring.hpp"
#include "support/wait.hpp"
#include "worker/pairing/forget_passwords.hpp"
#include "worker/pairing/unpair.hpp"
#include "worker/pairing/unpair_record.hpp"

namespace ombrel::keychain {
namespace {

using ombrel::testing::lock_default_collection;
using ombrel::testing::unlock_default_collection;

// The value read, or what went wrong, as text.
std::string text_of(const ReadResult& read) {
  if (!read) return "error: " + read.error().text();
  if (!*read) return "missing";
  return std::string((*read)->text());
}

// A stray item of this program's schema, written around the program: with the attribute "pairing" as well
// when `pairing` is given, and in the keyring's in-memory session collection when `collection` says so (the
// daemon writes the login keyring to disk at every change, which makes hundreds of items slow).
void store_stray(const std::string& service, const std::string& account, const char* pairing = nullptr,
                 const char* collection = SECRET_COLLECTION_DEFAULT) {
  SecretSchema schema{};
  schema.name = "com.ombrel.worker.Password";
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[2] = {"pairing", SECRET_SCHEMA_ATTRIBUTE_STRING};
  GError* error = nullptr;
  if (pairing != nullptr) {
    secret_password_store_sync(&schema, collection, "stray", "{}", nullptr, &error, "service",
                               service.c_str(), "account", account.c_str(), "pairing", pairing, nullptr);
  } else {
    secret_password_store_sync(&schema, collection, "stray", "{}", nullptr, &error, "service",
                               service.c_str(), "account", account.c_str(), nullptr);
  }
  if (error != nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
}

// Saves a job-site password through the panel's path, so the index names it.
bool save_acme_password(const portal::PortalEnv& env) {
  portal::PortalSaveInput input;
  input.link_or_host = "https://acme.wd5.myworkdayjobs.com/careers";
  input.username = "ada";
  input.password = "saved-password";
  return portal::save_password(env, input, portal::PortalSource::Panel).has_value();
}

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
  EXPECT_EQ(text_of(store_->get(service, "device-token")), "dt_first");

  ASSERT_TRUE(store_->set(service, "device-token", "dt_second ünïcode"));
  EXPECT_EQ(text_of(store_->get(service, "device-token")), "dt_second ünïcode");

  // Items are told apart by service and by account.
  ASSERT_TRUE(store_->set(service + ".portal", "acme.wd1.myworkdayjobs.com", R"({"password":"p"})"));
  ASSERT_TRUE(store_->set(service + ".portal", "acme.wd1.myworkdayjobs.com#prev", R"({"password":"old"})"));
  ASSERT_TRUE(store_->set(service + ".portal", "acme.wd1.myworkdayjobs.com", R"({"password":"new"})"));
  EXPECT_EQ(text_of(store_->get(service + ".portal", "acme.wd1.myworkdayjobs.com#prev")),
            R"({"password":"old"})");
  EXPECT_EQ(text_of(store_->get(service, "device-token")), "dt_second ünïcode");

  ASSERT_TRUE(store_->remove(service, "device-token"));
  EXPECT_EQ(text_of(store_->get(service, "device-token")), "missing") << "a missing item is not a failure";
  EXPECT_TRUE(store_->remove(service, "device-token")) << "deleting a missing item is no error";
  EXPECT_EQ(text_of(store_->get(service + ".portal", "acme.wd1.myworkdayjobs.com")), R"({"password":"new"})");
}

TEST_F(SecretServiceStoreTest, AnItemNeverWrittenIsMissingNotFailed) {
  EXPECT_EQ(text_of(store_->get("com.ombrel.worker.test", "never-written")), "missing");
}

TEST_F(SecretServiceStoreTest, BoundedReadsAndTheUninstallClearWorkAgainstTheRealKeyring) {
  Keychain keychain(store_, core::real_clock(), "com.ombrel.worker.clear-test",
                    ombrel::testing::keychain_wait(core::real_clock()));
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

// A keyring that stays locked (its unlock prompt dismissed) is no answer about its items: nothing reads
// as missing, so no caller takes a secret for gone (the lockbox would otherwise give up every sealed
// password as unreadable), and a delete does not pass for done.
TEST_F(SecretServiceStoreTest, ALockedKeyringFailsEveryReadAndDeleteInsteadOfReadingAsMissing) {
  Keychain keychain(store_, core::real_clock(), "com.ombrel.worker.locked-test",
                    ombrel::testing::keychain_wait(core::real_clock()));
  ASSERT_TRUE(keychain.set(keychain.service(), kDeviceTokenAccount, "dt_locked"));
  ASSERT_TRUE(keychain.set(
      keychain.service(), kLockKeyAccount,
      R"({"device_id":"dev-1","sk":"00000000000000000000000000000000000000000000000000000000000000ff"})"));
  ASSERT_TRUE(keychain.set_portal_item("acme.wd1.myworkdayjobs.com", R"({"password":"p"})"));
  lock_default_collection();
  log::ScopedCapture capture;

  const auto read = store_->get(keychain.service(), kDeviceTokenAccount);
  ASSERT_FALSE(read.has_value()) << text_of(read);
  EXPECT_EQ(read.error().kind, KeychainError::Kind::Unavailable);
  EXPECT_EQ(keychain.read(keychain.service(), kDeviceTokenAccount).kind, ReadAnswer::Kind::Failed);
  EXPECT_EQ(keychain.read_device_token_bounded().kind, TimedRead::Kind::Failed);
  EXPECT_EQ(keychain.read_portal_item("acme.wd1.myworkdayjobs.com").kind, TimedRead::Kind::Failed);
  EXPECT_EQ(lockbox::read_lock_key(keychain, "dev-1").kind, lockbox::LockKeyRead::Kind::Unanswered);
  EXPECT_TRUE(capture.sink().contains(
      "keychain read failed: keychain unavailable: the keyring is locked and was not unlocked"));

  const auto removed = store_->remove(keychain.service(), kDeviceTokenAccount);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().kind, KeychainError::Kind::Unavailable);

  // Unlocked again, every item is still there.
  unlock_default_collection();
  EXPECT_EQ(text_of(store_->get(keychain.service(), kDeviceTokenAccount)), "dt_locked");
  EXPECT_EQ(keychain.read_portal_item("acme.wd1.myworkdayjobs.com").text(), R"({"password":"p"})");
  EXPECT_EQ(lockbox::read_lock_key(keychain, "dev-1").kind, lockbox::LockKeyRead::Kind::Usable);
}

// The search finds every item of a service by its attributes alone, without reading or unlocking any
// secret: also in a locked keyring, whose unlock prompt would fail here.
TEST_F(SecretServiceStoreTest, TheSearchFindsEveryItemOfAServiceAlsoInALockedKeyring) {
  const std::string service = "com.ombrel.worker.search-test.portal";
  for (const auto* account :
       {"b.wd1.myworkdayjobs.com", "a.wd1.myworkdayjobs.com#prev", "a.wd1.myworkdayjobs.com"})
    ASSERT_TRUE(store_->set(service, account, "{}"));
  ASSERT_TRUE(store_->set("com.ombrel.worker.search-test", "device-token", "dt"));
  ASSERT_TRUE(store_->set(service + "x", "c.wd1.myworkdayjobs.com", "{}"));
  const std::vector<std::string> expected = {"a.wd1.myworkdayjobs.com", "a.wd1.myworkdayjobs.com#prev",
                                             "b.wd1.myworkdayjobs.com"};
  const auto sorted = [](std::vector<std::string> accounts) {
    std::sort(accounts.begin(), accounts.end());
    return accounts;
  };

  auto found = store_->accounts(service);
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_EQ(sorted(*found), expected);
  auto none = store_->accounts("com.ombrel.worker.never-written");
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_TRUE(none->empty());

  lock_default_collection();
  found = store_->accounts(service);
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_EQ(sorted(*found), expected);
  unlock_default_collection();
}

// Unpairing with "forget the passwords" leaves no job-site password of this program in the keyring: not the
// ones its files name, and not one whose row was never written (a save that crashed between its write and
// its row). Items of other services stay.
TEST_F(SecretServiceStoreTest, ForgettingThePasswordsRemovesEveryJobSiteItemAlsoOneNoFileNames) {
  const ombrel::testing::ScratchDir data;
  Keychain keychain(store_, core::real_clock(), "com.ombrel.worker.forget-test",
                    ombrel::testing::keychain_wait(core::real_clock()));
  portal::PortalLocks locks;
  const portal::PortalEnv env{data.path(), keychain, core::real_clock(), locks};

  ASSERT_TRUE(save_acme_password(env));
  ASSERT_TRUE(keychain.set_portal_item("stray.wd1.myworkdayjobs.com", R"({"password":"stray"})"));
  ASSERT_TRUE(keychain.set_portal_item("stray.wd1.myworkdayjobs.com#prev", R"({"password":"older"})"));
  ASSERT_TRUE(keychain.set(keychain.service(), kDeviceTokenAccount, "dt"));
  ASSERT_TRUE(store_->set("com.ombrel.worker.other.portal", "stray.wd1.myworkdayjobs.com", "theirs"));

  worker::forget_job_site_passwords(env);

  for (const auto* account :
       {"acme.wd5.myworkdayjobs.com", "stray.wd1.myworkdayjobs.com", "stray.wd1.myworkdayjobs.com#prev"}) {
    EXPECT_EQ(text_of(store_->get(keychain.portal_service(), account)), "missing") << account;
  }
  EXPECT_TRUE(portal::load_index(data.path()).empty());
  EXPECT_EQ(text_of(store_->get(keychain.service(), kDeviceTokenAccount)), "dt");
  EXPECT_EQ(text_of(store_->get("com.ombrel.worker.other.portal", "stray.wd1.myworkdayjobs.com")), "theirs");
}

// Searches and deletes that meet items deleted meanwhile by someone else pass over them as gone: the search
// answers with the rest, the delete counts as done.
TEST_F(SecretServiceStoreTest, SearchesAndDeletesPassOverItemsDeletedMeanwhile) {
  const std::string service = "com.ombrel.worker.race-test.portal";
  std::vector<std::string> accounts;
  for (int n = 0; n < 200; ++n) accounts.push_back(fmt::format("site-{:03}.example", n));
  for (const auto& account : accounts) store_stray(service, account, nullptr, SECRET_COLLECTION_SESSION);

  const auto other_store = make_secret_service_store();
  std::jthread deleting([&] {
    for (const auto& account : accounts) EXPECT_TRUE(other_store->remove(service, account)) << account;
  });
  for (bool all_gone = false; !all_gone;) {
    const auto found = store_->accounts(service);
    ASSERT_TRUE(found.has_value()) << found.error().text();
    for (const auto& account : *found)
      EXPECT_NE(std::find(accounts.begin(), accounts.end(), account), accounts.end()) << account;
    all_gone = found->empty();
  }
  deleting.join();

  // Two deletes of the same items at once: both succeed.
  for (const auto& account : accounts) store_stray(service, account, nullptr, SECRET_COLLECTION_SESSION);
  std::jthread second([&] {
    for (const auto& account : accounts) EXPECT_TRUE(other_store->remove(service, account)) << account;
  });
  for (const auto& account : accounts) EXPECT_TRUE(store_->remove(service, account)) << account;
  second.join();
  const auto left = store_->accounts(service);
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(left->empty());
}

// Forgetting the passwords leaves no item of the job-site service, whatever its account name or attributes
// and however many there are: an item of an older pairing that no file names, one with an attribute more,
// one with an empty or a non-ASCII account name, and hundreds of strays. The saved site is deleted while the
// search still lists it.
TEST_F(SecretServiceStoreTest, ForgettingThePasswordsLeavesNoJobSiteItemOfAnyShapeOrCount) {
  for (const int strays : {1, 2, 3, 33, 600}) {
    SCOPED_TRACE(fmt::format("{} strays", strays));
    const ombrel::testing::ScratchDir data;
    Keychain keychain(store_, core::real_clock(), "com.ombrel.worker.shapes-test",
                      ombrel::testing::keychain_wait(core::real_clock()));
    portal::PortalLocks locks;
    const portal::PortalEnv env{data.path(), keychain, core::real_clock(), locks};
    ASSERT_TRUE(save_acme_password(env));

    const std::string portal_service = keychain.portal_service();
    const std::vector<std::string> shapes = {"older.wd1.myworkdayjobs.com",
                                             "older.wd1.myworkdayjobs.com#prev", "", "bücher-日本.example",
                                             "extra.wd1.myworkdayjobs.com"};
    // Each shape once in the login keyring; past them, numbered strays of every shape in the session one.
    for (int n = 0; n < strays; ++n) {
      const std::size_t shape = static_cast<std::size_t>(n) % shapes.size();
      const bool first = n < static_cast<int>(shapes.size());
      const std::string account = first ? shapes[shape] : fmt::format("{}{}", n, shapes[shape]);
      const char* collection = first ? SECRET_COLLECTION_DEFAULT : SECRET_COLLECTION_SESSION;
      if (first && shape == 1) {
        ASSERT_TRUE(store_->set(portal_service, account, R"({"password":"stray"})"));
      } else {
        store_stray(portal_service, account, shape == shapes.size() - 1 ? "dev-older" : nullptr, collection);
      }
    }
    ASSERT_TRUE(store_->set("com.ombrel.worker.shapes-test.portalx", "kept.example", "theirs"));

    const bool gone = worker::forget_job_site_passwords(env);
    const auto left = [&] {
      const auto found = store_->accounts(portal_service);
      return found ? found->size() : std::size_t{9999};
    };
    // Deletes the keychain did not answer within the forget's wait run on.
    if (gone) {
      EXPECT_EQ(left(), 0u);
    }
    EXPECT_TRUE(ombrel::testing::eventually([&] { return left() == 0; }, std::chrono::seconds(60))) << left();
    EXPECT_TRUE(worker::forget_job_site_passwords(env)) << "run again, the forget confirms every item gone";
    EXPECT_EQ(text_of(store_->get("com.ombrel.worker.shapes-test.portalx", "kept.example")), "theirs");
  }
}

// Unpairing with the keyring locked (its unlock prompt refused) deletes nothing and says so: the keyring
// refuses to keep the ended pairing's token for its give-back, so nothing is deleted and no delete is tried
// (each would prompt again), the closing line names what is left, and the unpair stays written down in the
// data folder. Finished once the keyring is open, it deletes every item and the record goes.
TEST_F(SecretServiceStoreTest, AnUnpairRefusedByALockedKeyringIsLoggedKeptAndFinishedLater) {
  const ombrel::testing::ScratchDir data;
  const auto keychain =
      std::make_shared<Keychain>(store_, core::real_clock(), "com.ombrel.worker.locked-unpair-test",
                                 ombrel::testing::keychain_wait(core::real_clock()));
  portal::PortalLocks locks;
  const portal::PortalEnv env{data.path(), *keychain, core::real_clock(), locks};
  auto services = std::make_shared<api::ApiServices>();
  services->keychain = keychain;
  core::Guarded<worker::WorkerState> state(worker::new_state(
      config::Config{},
      api::make_api_client("http://127.0.0.1:9", "dt_locked", std::nullopt, nullptr, services),
      core::real_clock(), data.path()));
  for (auto account : {kDeviceTokenAccount, kUserSessionAccount, kLockKeyAccount})
    ASSERT_TRUE(keychain->set(keychain->service(), account, "dt_locked"));
  ASSERT_TRUE(save_acme_password(env));
  ASSERT_TRUE(keychain->set_portal_item("stray.wd1.myworkdayjobs.com", "{}"));
  lock_default_collection();
  log::ScopedCapture capture;

  auto ending = worker::unpair(*state.lock(), true, true);
  std::move(ending).finish({state, &env});
  EXPECT_TRUE(capture.sink().contains("the keychain did not keep the token of device with token " +
                                      worker::token_fingerprint("dt_locked") + " for its give-back"));
  EXPECT_FALSE(capture.sink().contains("keychain delete failed"));
  EXPECT_TRUE(capture.sink().contains(
      "device unpaired, 0 held browser(s) abandoned; the keychain has not confirmed removing device-token, "
      "user-session, lockbox-key and the job site passwords: that stays owed and is finished at the next "
      "start or pairing"));
  EXPECT_FALSE(capture.sink().contains("keychain cleared"));
  ASSERT_TRUE(worker::unpair_owed(data.path()));
  struct stat record {};
  ASSERT_EQ(::stat((data.path() / worker::kUnpairOwedFile).c_str(), &record), 0);
  EXPECT_EQ(record.st_mode & 0777, 0600u);
  EXPECT_FALSE(worker::finish_owed_unpair({state, &env}).none()) << "still locked";
  // Listed without unlocking: nothing was deleted.
  const auto held = store_->accounts(keychain->service());
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->size(), 3u) << "an item was deleted, or the token given back was kept beside them";
  const auto passwords = store_->accounts(keychain->portal_service());
  ASSERT_TRUE(passwords.has_value());
  EXPECT_FALSE(passwords->empty());

  unlock_default_collection();
  EXPECT_TRUE(worker::finish_owed_unpair({state, &env}).none());
  EXPECT_TRUE(capture.sink().contains("the unpair left unfinished is done: keychain cleared"));
  EXPECT_FALSE(worker::unpair_owed(data.path()));
  for (auto account : {kDeviceTokenAccount, kUserSessionAccount, kLockKeyAccount})
    EXPECT_EQ(text_of(store_->get(keychain->service(), account)), "missing") << account;
  const auto left = store_->accounts(keychain->portal_service());
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(left->empty());
}

}  // namespace
}  // namespace ombrel::keychain
