/*
 * Checks the routine that gives a paired device its lock key: read the keychain, make and store a
 * key if none is usable, upload the public half, then record the device id as registered. A fake
 * host supplies the worker's state and the pairing gate, while the fixture supplies a fake
 * keychain store, a fake backend, a clock and a log capture. The tests compare three things that
 * must agree: the stored item, the uploaded key and the host's record. Later tests cover the
 * background task, the lock code and the key store on their own.
 */
#include "lockbox/ensure_key.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/encoding/base64.hpp"
#include "core/encoding/hex.hpp"
#include "lockbox/key_store.hpp"
#include "support/api_fixture.hpp"

namespace ombrel::lockbox {
namespace {

const std::string kDevice = "0b8f2f8e-0d3c-4c1e-9a51-3f0f6f1f2a10";
constexpr std::string_view kUpload = "/functions/v1/worker-register/lockbox/key";

// The worker state's side of the routine, kept in memory. Its gate is open while `paired` holds: closing
// it is the routine's pairing ending, after which nothing of the routine passes.
class FakeHost final : public LockKeyHost {
 public:
  // The keychain is kept by reference, so it must outlive the host.
  FakeHost(api::ApiClient client, const keychain::Keychain& keychain)
      : client_(std::move(client)), keychain_(keychain) {}

  LockKeyState copy_state() override {
    std::scoped_lock lock(mutex_);
    return {device_id, registered_for, client_};
  }
  // The effect runs under the lock, so end_pairing() cannot slip in between the check and the
  // effect. The mutex is not recursive: an effect that calls a locking method of this host would
  // deadlock.
  bool while_paired(const std::function<void()>& effect) override {
    std::scoped_lock lock(mutex_);
    if (!paired) return false;
    effect();
    return true;
  }
  // Unlike while_paired(), the lock is dropped before the request, which may take long. A test's
  // backend handler takes the same mutex to change the device id, so holding it here would block
  // the answer the request waits for. The gate is therefore checked at the start of a request, not
  // during it.
  bool call(const std::function<void(const api::ApiClient&)>& request) override {
    {
      std::scoped_lock lock(mutex_);
      if (!paired) return false;
    }
    request(client_);
    return true;
  }
  // Attempts are counted even when refused, so a test can tell "asked and turned down" from "never
  // asked". The id is compared again here because the settings may have changed while the upload
  // was under way.
  void record_registered(const std::string& id) override {
    std::scoped_lock lock(mutex_);
    ++records;
    if (paired && device_id == id) registered_for = id;
  }
  // The result tells whether the pairing still holds, not whether a record was erased: a record
  // for some other id is left alone and the answer is still true.
  bool forget_registered(const std::string& id) override {
    std::scoped_lock lock(mutex_);
    if (!paired) return false;
    if (registered_for == id) registered_for.reset();
    return true;
  }
  const keychain::Keychain& keychain() override { return keychain_; }
  void lock_key_task_ended() override { ++task_ends; }

  // The routine's pairing ends.
  void end_pairing() {
    std::scoped_lock lock(mutex_);
    paired = false;
  }

  // Public so that tests can set up the state and read the result directly; a test that touches it
  // while the routine runs takes the mutex itself.
  std::mutex mutex_;
  std::optional<std::string> device_id = kDevice;
  std::optional<std::string> registered_for;
  bool paired = true;
  int records = 0;
  int task_ends = 0;

 private:
  api::ApiClient client_;
  const keychain::Keychain& keychain_;
};

// Reads work, writes fail: a keychain that refuses to store.
class ReadOnlyStore final : public keychain::Store {
 public:
  explicit ReadOnlyStore(std::shared_ptr<keychain::Store> inner) : inner_(std::move(inner)) {}
  keychain::ReadResult get(std::string_view service, std::string_view account) override {
    return inner_->get(service, account);
  }
  std::expected<void, keychain::KeychainError> set(std::string_view, std::string_view,
                                                   std::string_view) override {
    return std::unexpected(keychain::KeychainError{keychain::KeychainError::Kind::Failed, "read-only"});
  }
  std::expected<void, keychain::KeychainError> remove(std::string_view s, std::string_view a) override {
    return inner_->remove(s, a);
  }
  std::expected<std::vector<std::string>, keychain::KeychainError> accounts(std::string_view s) override {
    return inner_->accounts(s);
  }

 private:
  std::shared_ptr<keychain::Store> inner_;
};

class EnsureLockKey : public api::testing::ApiFixture {
 protected:
  std::optional<std::string> stored_item() const { return store_->value("com.ombrel.worker", "lockbox-key"); }
  void put_item(std::string_view value) { store_->put("com.ombrel.worker", "lockbox-key", value); }
  // Counts writes made through the store interface. Items seeded with put_item() are not among
  // them, which is why a test can seed a key and then expect zero.
  std::size_t keychain_writes() const {
    std::size_t writes = 0;
    for (const auto& call : store_->call_log()) writes += call.operation == "set";
    return writes;
  }
  // The public key the backend was sent, as the stored secret gives it.
  void expect_uploaded_key_matches_item() {
    ASSERT_TRUE(stored_item().has_value());
    const auto item = nlohmann::json::parse(*stored_item());
    EXPECT_EQ(item.at("device_id"), kDevice);
    const std::string sk = item.at("sk");
    EXPECT_EQ(sk.size(), 64u);
    EXPECT_EQ(sk.find_first_not_of("0123456789abcdef"), std::string::npos);
    const auto secret = core::hex_decode(sk).value();
    const auto pk = x25519_public_key(secret).value();
    const auto requests = backend_.requests_to(kUpload);
    ASSERT_FALSE(requests.empty());
    const auto body = nlohmann::json::parse(requests.back().body);
    EXPECT_EQ(body.at("public_key"), core::base64url_encode(pk));
    EXPECT_EQ(body.at("public_key").get<std::string>().size(), 43u);
    EXPECT_EQ(body.at("idempotency_key").get<std::string>().size(), 36u);
    EXPECT_EQ(requests.back().header("X-Ombrel-Device-Token"), std::string(api::testing::kDeviceToken));
  }
};

TEST_F(EnsureLockKey, MakesStoresAndRegistersAKeyOnce) {
  backend_.reply(std::string(kUpload), {.body = R"({"key_id":"abc"})"});
  FakeHost host(client(), *keychain_);
  ensure_lock_key(host);
  expect_uploaded_key_matches_item();
  EXPECT_EQ(host.registered_for, kDevice);

  // Recorded as registered, and the key is there: the next run only looks.
  const std::string item = *stored_item();
  ensure_lock_key(host);
  EXPECT_EQ(backend_.count(kUpload), 1u);
  EXPECT_EQ(keychain_writes(), 1u);
  EXPECT_EQ(*stored_item(), item);
  // The secret may be in the keychain but must not turn up in the log.
  expect_not_logged({nlohmann::json::parse(*stored_item()).at("sk").get<std::string>()});
}

TEST_F(EnsureLockKey, ReusesAStoredKeyForThisDevice) {
  const auto key = derive_key_pair().value();
  put_item(fmt::format(R"({{"device_id":"{}","sk":"{}"}})", kDevice, core::hex_lower(key.secret.view())));
  const std::string before = *stored_item();
  backend_.reply(std::string(kUpload), {.body = R"({"key_id":"abc"})"});
  FakeHost host(client(), *keychain_);
  ensure_lock_key(host);
  // A usable key is uploaded as it is. Rewriting it would be needless, and replacing it would part
  // the device from a key the backend may already know.
  EXPECT_EQ(keychain_writes(), 0u);
  EXPECT_EQ(*stored_item(), before);
  expect_uploaded_key_matches_item();
  EXPECT_EQ(host.registered_for, kDevice);
}

TEST_F(EnsureLockKey, ReplacesAKeyThatIsNotUsable) {
  const auto key = derive_key_pair().value();
  const std::string sk = core::hex_lower(key.secret.view());
  // Each item breaks one condition: the wrong device, 63 digits instead of 64, the right length
  // but with "zz" at the end, no secret at all, and text that does not parse.
  const std::string unusable[] = {
      fmt::format(R"({{"device_id":"another-device","sk":"{}"}})", sk),
      fmt::format(R"({{"device_id":"{}","sk":"{}"}})", kDevice, sk.substr(1)),
      fmt::format(R"({{"device_id":"{}","sk":"{}zz"}})", kDevice, sk.substr(2)),
      fmt::format(R"({{"device_id":"{}"}})", kDevice),
      "not json",
  };
  for (const auto& item : unusable) {
    store_->put("com.ombrel.worker", "lockbox-key", item);
    // Clearing the log makes the upload checked below belong to this item and not to the one
    // before.
    backend_.clear_log();
    backend_.reply(std::string(kUpload), {.body = R"({"key_id":"abc"})"});
    FakeHost host(client(), *keychain_);
    ensure_lock_key(host);
    EXPECT_NE(*stored_item(), item);
    expect_uploaded_key_matches_item();
  }
}

// The record that a key is registered stands for the key in the keychain: an unpair deletes the key and
// keeps the record, and the next pairing may get the same device id back.
TEST_F(EnsureLockKey, TheRegisteredRecordFollowsTheKey) {
  // The item says what the keychain holds before the run, while keychain_fails says whether the
  // routine can read it. An error is not the same as an absent key: with the keyring refusing, the
  // item is None, yet no key is made and the record stays.
  enum class Item { None, ThisDevice, OtherDevice };
  struct Case {
    std::string name;
    std::optional<std::string> registered_for;
    Item item;
    std::optional<keychain::KeychainError> keychain_fails;
    fakes::FakeReply upload;
    // Whether a new key replaced what the keychain held, and was uploaded.
    bool new_key;
    std::optional<std::string> recorded_after;
  };
  const fakes::FakeReply accepted{.body = R"({"key_id":"k"})"};
  const Case cases[] = {
      {"the same id again, its key deleted", kDevice, Item::None, std::nullopt, accepted, true, kDevice},
      {"the same id again, an older id's key left", kDevice, Item::OtherDevice, std::nullopt, accepted, true,
       kDevice},
      {"the same id again, its new key not accepted yet",
       kDevice,
       Item::None,
       std::nullopt,
       {.status = 400, .body = R"({"error":{"code":"E_BAD_KEY"}})"},
       true,
       std::nullopt},
      {"a new id", "an-older-device", Item::OtherDevice, std::nullopt, accepted, true, kDevice},
      {"registered and kept", kDevice, Item::ThisDevice, std::nullopt, accepted, false, kDevice},
      {"registered, the keyring unavailable", kDevice, Item::ThisDevice,
       keychain::KeychainError{keychain::KeychainError::Kind::Unavailable, "locked"}, accepted, false,
       kDevice},
      {"registered, the keyring refusing", kDevice, Item::None,
       keychain::KeychainError{keychain::KeychainError::Kind::Failed, "denied"}, accepted, false, kDevice},
  };
  const auto key = derive_key_pair().value();
  const std::string sk = core::hex_lower(key.secret.view());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: an earlier case's failure is lifted before the item is removed and
    // seeded, and this case's failure starts only after the starting item has been noted.
    store_->fail_with(std::nullopt);
    store_->remove("com.ombrel.worker", "lockbox-key");
    if (c.item == Item::ThisDevice) put_item(fmt::format(R"({{"device_id":"{}","sk":"{}"}})", kDevice, sk));
    if (c.item == Item::OtherDevice)
      put_item(fmt::format(R"({{"device_id":"an-older-device","sk":"{}"}})", sk));
    const auto before = stored_item();
    store_->fail_with(c.keychain_fails);
    backend_.clear_log();
    backend_.reply(std::string(kUpload), c.upload);
    FakeHost host(fresh_client(), *keychain_);
    host.registered_for = c.registered_for;

    ensure_lock_key(host);

    store_->fail_with(std::nullopt);
    EXPECT_EQ(backend_.count(kUpload), c.new_key ? 1u : 0u);
    if (c.new_key) {
      EXPECT_NE(stored_item(), before);
      expect_uploaded_key_matches_item();
    } else {
      EXPECT_EQ(stored_item(), before);
    }
    EXPECT_EQ(host.registered_for, c.recorded_after);
  }
}

// The pairing ends while the routine reads the keychain: the record of the ended pairing's key is not
// touched, and no key is made or sent for it.
TEST_F(EnsureLockKey, APairingThatEndedLeavesTheRecordAndSendsNothing) {
  backend_.reply(std::string(kUpload), {.body = R"({"key_id":"k"})"});
  FakeHost host(client(), *keychain_);
  host.registered_for = kDevice;
  // Hanging the read holds the routine at a known point, after it has copied the state and before
  // it can act on the answer. The pairing is ended in that gap, so the later steps meet a closed
  // gate.
  store_->hang("get", "lockbox-key");
  std::thread run([&] { ensure_lock_key(host); });
  const bool reached = store_->wait_for_blocked(1, std::chrono::seconds(20));
  host.end_pairing();
  store_->release();
  run.join();
  // Checked only after the join: an ASSERT returns from the test, and destroying a thread that is
  // still joinable would terminate the program.
  ASSERT_TRUE(reached) << "the routine never read the keychain";
  EXPECT_EQ(host.registered_for, kDevice);
  EXPECT_FALSE(stored_item().has_value());
  EXPECT_EQ(backend_.count(kUpload), 0u);
}

TEST_F(EnsureLockKey, UpperCaseHexIsReadToo) {
  const auto key = derive_key_pair().value();
  std::string sk = core::hex_lower(key.secret.view());
  for (char& c : sk) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  put_item(fmt::format(R"({{"device_id":"{}","sk":"{}"}})", kDevice, sk));
  backend_.reply(std::string(kUpload), {.body = R"({"key_id":"abc"})"});
  FakeHost host(client(), *keychain_);
  ensure_lock_key(host);
  // The upper-case item counts as usable and is not rewritten in lower case.
  EXPECT_EQ(keychain_writes(), 0u);
  const auto body = nlohmann::json::parse(backend_.requests_to(kUpload).at(0).body);
  EXPECT_EQ(body.at("public_key"), core::base64url_encode(key.public_key));
}

// A dropped connection, 503 and 429 are retried, with six attempts at most in the failing cases. A
// 400, a 409 and a success without key_id end after one. The 409 is recorded as registered
// although the server holds a different key, so later runs do not keep uploading; the warning
// tells the user to re-pair.
TEST_F(EnsureLockKey, UploadAnswers) {
  struct Case {
    std::string name;
    std::vector<fakes::FakeReply> replies;
    bool recorded;
    std::string warning;
    std::size_t attempts;
  };
  const Case cases[] = {
      {"the server holds another key",
       {{.status = 409, .body = R"({"error":{"code":"E_LOCKBOX_KEY_SET"}})"}},
       true,
       "lockbox: the server holds another key for this computer; re-pair to fix",
       1},
      {"unreachable", {{.drop = true}}, false, "lockbox: key upload failed (E_UNREACHABLE); will retry", 6},
      {"server errors",
       {{.status = 503, .body = "{}"}},
       false,
       "lockbox: key upload failed (E_INTERNAL); will retry",
       6},
      {"refused",
       {{.status = 400, .body = R"({"error":{"code":"E_BAD_KEY"}})"}},
       false,
       "lockbox: key upload failed (E_BAD_KEY); will retry",
       1},
      {"an answer without key_id",
       {{.body = "{}"}},
       false,
       "lockbox: key upload failed (E_INTERNAL); will retry",
       1},
      {"a retried success", {{.status = 429, .body = "{}"}, {.body = R"({"key_id":"k"})"}}, true, "", 2},
  };
  for (const auto& c : cases) {
    // The keychain is not cleared between cases, so the key made in the first case is reused in
    // the others. The request log and captured warnings are cleared, since both are checked for
    // each case.
    backend_.clear_log();
    capture_.sink().clear();
    backend_.script(std::string(kUpload), c.replies);
    // A client of its own, so that no pooled connection from an earlier case changes the count.
    FakeHost host(fresh_client(), *keychain_);
    ensure_lock_key(host);
    EXPECT_EQ(host.registered_for.has_value(), c.recorded) << c.name;
    EXPECT_EQ(backend_.count(kUpload), c.attempts) << c.name;
    // All attempts of one run must carry the idempotency key of the first, so that the backend can
    // recognise a retry as the same request.
    const auto key = nlohmann::json::parse(backend_.requests_to(kUpload).at(0).body).at("idempotency_key");
    EXPECT_EQ(backend_.attempts_for_key(key.get<std::string>()), c.attempts) << c.name;
    if (!c.warning.empty()) {
      EXPECT_TRUE(capture_.sink().contains(c.warning)) << c.name;
    }
  }
}

TEST_F(EnsureLockKey, TheSettingsDeviceIdChangingDuringTheUploadIsNotRecorded) {
  FakeHost host(client(), *keychain_);
  // The id changes after the request has left and before the answer is handled. The routine then
  // reports the id it uploaded for, and the host turns it down because its current id is another:
  // one attempt, no record.
  backend_.handle(std::string(kUpload), [&](const fakes::FakeRequest&) {
    std::scoped_lock lock(host.mutex_);
    host.device_id = "another-device";
    return fakes::FakeReply{.body = R"({"key_id":"k"})"};
  });
  ensure_lock_key(host);
  EXPECT_EQ(host.records, 1);
  EXPECT_FALSE(host.registered_for.has_value());
}

TEST_F(EnsureLockKey, DoesNothingWithoutPairingOrWhenTheKeychainDoesNotAnswer) {
  {
    FakeHost host(client(), *keychain_);
    host.device_id.reset();
    ensure_lock_key(host);
  }
  {
    FakeHost host(client(std::nullopt), *keychain_);
    ensure_lock_key(host);
  }
  // Without a device id, or with a client built from nullopt, the run ends before the keychain is
  // asked at all.
  EXPECT_EQ(store_->calls(), 0u);

  // A key is stored but the keychain fails or hangs: no new key replaces it, nothing is uploaded.
  const auto key = derive_key_pair().value();
  const std::string item =
      fmt::format(R"({{"device_id":"{}","sk":"{}"}})", kDevice, core::hex_lower(key.secret.view()));
  put_item(item);
  store_->fail_with(keychain::KeychainError{keychain::KeychainError::Kind::Unavailable, "locked"});
  {
    FakeHost host(client(), *keychain_);
    ensure_lock_key(host);
  }
  store_->fail_with(std::nullopt);
  store_->hang();
  {
    FakeHost host(client(), *keychain_);
    std::thread run([&] { ensure_lock_key(host); });
    // The routine is parked on the clock while the store hangs, so advancing by the wait limit
    // ends the wait at once. Joining before release() proves that the routine gives up by itself
    // and does not need the store to answer.
    clock_.wait_for_parked(1);
    clock_.advance(keychain::kWaitLimit);
    run.join();
  }
  store_->release();
  EXPECT_EQ(*stored_item(), item);
  EXPECT_EQ(backend_.count(kUpload), 0u);
}

TEST_F(EnsureLockKey, AKeyThatCannotBeStoredIsNotUploaded) {
  // Shares the fixture's store but refuses writes. Storing has to come before uploading: otherwise
  // the backend would hold a public key whose secret exists nowhere.
  auto refusing = std::make_shared<keychain::Keychain>(std::make_shared<ReadOnlyStore>(store_), clock_,
                                                       "com.ombrel.worker");
  FakeHost host(client(), *refusing);
  ensure_lock_key(host);
  EXPECT_TRUE(capture_.sink().contains("lockbox: could not store a new lock key"));
  EXPECT_EQ(backend_.count(kUpload), 0u);
  EXPECT_FALSE(host.registered_for.has_value());
}

TEST_F(EnsureLockKey, RunsAtOnceMakeOneKeyAndOneUpload) {
  // The delay keeps the first upload in flight long enough for the other runs to overlap it. They
  // share one host, so a single write and a single upload mean that the runs wait for or skip one
  // another.
  backend_.reply(std::string(kUpload),
                 {.body = R"({"key_id":"k"})", .delay = std::chrono::milliseconds(100)});
  FakeHost host(client(), *keychain_);
  std::vector<std::thread> runs;
  for (int i = 0; i < 4; ++i) runs.emplace_back([&] { ensure_lock_key(host); });
  for (auto& run : runs) run.join();
  EXPECT_EQ(keychain_writes(), 1u);
  EXPECT_EQ(backend_.count(kUpload), 1u);
  expect_uploaded_key_matches_item();
}

// Covers an upload that fails and a run with no device id, which returns early. Both must report
// the end of the task, or the host would go on believing that one is running.
TEST_F(EnsureLockKey, TheTaskClearsItsFlagHoweverItEnds) {
  backend_.reply(std::string(kUpload), {.status = 503, .body = "{}"});
  FakeHost host(client(), *keychain_);
  lock_key_task(host);
  EXPECT_EQ(host.task_ends, 1);
  host.device_id.reset();
  lock_key_task(host);
  EXPECT_EQ(host.task_ends, 2);
}

TEST_F(EnsureLockKey, LockCodeComesFromTheStoredKeyOfThisDevice) {
  auto key = derive_key_pair().value();
  // The device id is set by hand because the store writes it beside the secret, and reads compare
  // it with the id asked for.
  key.device_id = kDevice;
  EXPECT_EQ(derive_lock_code(*keychain_, kDevice), std::nullopt);
  ASSERT_TRUE(store_lock_key(*keychain_, key));
  EXPECT_EQ(derive_lock_code(*keychain_, kDevice), lock_code(key.public_key));
  EXPECT_EQ(derive_lock_code(*keychain_, "another-device"), std::nullopt);
  // The key is still stored, but a keychain error gives no code, just like an absent key or
  // another device's.
  store_->fail_with(keychain::KeychainError{keychain::KeychainError::Kind::Failed, "denied"});
  EXPECT_EQ(derive_lock_code(*keychain_, kDevice), std::nullopt);
}

TEST(LockKeyStore, RoundTripsTheKey) {
  core::ManualClock clock;
  auto store = std::make_shared<fakes::FakeKeychainStore>();
  keychain::Keychain keychain(store, clock, "com.ombrel.worker");
  auto key = derive_key_pair().value();
  key.device_id = kDevice;
  ASSERT_TRUE(store_lock_key(keychain, key));
  // Pins the exact stored text, including field order and the lack of spaces. It holds no public
  // key, so the one compared below must have been derived from the secret on reading.
  EXPECT_EQ(store->value("com.ombrel.worker", "lockbox-key"),
            fmt::format(R"({{"device_id":"{}","sk":"{}"}})", kDevice, core::hex_lower(key.secret.view())));
  const auto read = read_lock_key(keychain, kDevice);
  ASSERT_EQ(read.kind, LockKeyRead::Kind::Usable);
  EXPECT_EQ(read.key->public_key, key.public_key);
  EXPECT_EQ(read.key->device_id, kDevice);
  // The three outcomes must stay distinct. NoUsableKey permits making a new key, while Unanswered
  // means that one may exist, and replacing it then could destroy a registered key.
  EXPECT_EQ(read_lock_key(keychain, "other").kind, LockKeyRead::Kind::NoUsableKey);
  store->fail_with(keychain::KeychainError{keychain::KeychainError::Kind::Unavailable, "no service"});
  const auto failed = store_lock_key(keychain, key);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "keychain unavailable: no service");
  EXPECT_EQ(read_lock_key(keychain, kDevice).kind, LockKeyRead::Kind::Unanswered);
}

}  // namespace
}  // namespace ombrel::lockbox
