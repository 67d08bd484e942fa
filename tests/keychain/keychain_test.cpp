#include "keychain/keychain.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <type_traits>
#include <vector>

#include "core/log/capture_sink.hpp"
#include "core/runtime/manual_clock.hpp"
#include "fakes/keychain/fake_keychain_store.hpp"
#include "support/thread_limit.hpp"
#include "support/wait.hpp"

namespace ombrel::keychain {
namespace {

using namespace std::chrono_literals;
using fakes::FakeKeychainStore;
using ombrel::testing::eventually;

constexpr std::string_view kService = "com.ombrel.worker";

// Releases the store when it goes. Declared after the future of a call that may hang in the store, it lets
// the call finish before the future waits for it, also when an assertion ends the test early.
struct ReleaseOnExit {
  FakeKeychainStore& store;
  ~ReleaseOnExit() { store.release(); }
};

class KeychainTest : public ::testing::Test {
 protected:
  void TearDown() override { store_->release(); }

  // Runs `call` on its own thread: it blocks until the test moves the clock or releases the store.
  template <typename F>
  auto start(F call) {
    return std::async(std::launch::async, std::move(call));
  }

  // Runs `call` until its deadline on the test's clock passes (once `blocked` calls are blocked in the
  // store) and gives its result. A call that never waits on the clock fails the test; the store is
  // released so that it can end.
  template <typename F>
  auto give_up_on(FakeKeychainStore& store, F call, std::size_t blocked = 0) {
    auto done = start(std::move(call));
    if (!clock_.wait_for_parked(1)) {
      ADD_FAILURE() << "the call does not wait on the clock";
      store.release();
    } else {
      EXPECT_TRUE(blocked == 0 || store.wait_for_blocked(blocked));
      clock_.advance(kWaitLimit);
    }
    return done.get();
  }

  std::shared_ptr<FakeKeychainStore> store_ = std::make_shared<FakeKeychainStore>();
  core::ManualClock clock_;
  Keychain keychain_{store_, clock_, std::string(kService)};
  log::ScopedCapture capture_;
};

TEST_F(KeychainTest, GetTellsValuesFromMissingEmptyAndFailedItemsAndLogsOnlyFailures) {
  store_->put(kService, "device-token", "dt_123");
  store_->put(kService, "empty", "");
  EXPECT_EQ(keychain_.get(kService, "device-token"), "dt_123");
  EXPECT_EQ(keychain_.get(kService, "empty"), std::nullopt);
  EXPECT_EQ(keychain_.get(kService, "missing"), std::nullopt);
  EXPECT_EQ(keychain_.read(kService, "empty").kind, ReadAnswer::Kind::Absent);
  EXPECT_TRUE(capture_.sink().records().empty());

  store_->fail_with(KeychainError{KeychainError::Kind::Unavailable, "no secret service"});
  EXPECT_EQ(keychain_.read(kService, "device-token").kind, ReadAnswer::Kind::Failed);
  EXPECT_EQ(keychain_.get(kService, "device-token"), std::nullopt);
  store_->fail_with(KeychainError{KeychainError::Kind::Failed, "access denied"});
  EXPECT_EQ(keychain_.get(kService, "device-token"), std::nullopt);

  const auto records = capture_.sink().records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "keychain read failed: keychain unavailable: no secret service");
  EXPECT_EQ(records[2].message, "keychain read failed: access denied");
  for (const auto& record : records) {
    EXPECT_EQ(record.level, log::Level::Warn);
    EXPECT_EQ(record.target, "ombrel_worker_lib::keychain");
  }
}

TEST_F(KeychainTest, BoundedReadsAnswerOnTheirNamedThreads) {
  store_->put(kService, "device-token", "dt_1");
  store_->put(kService, "user-session", "rt_1");
  store_->put(std::string(kService) + ".portal", "acme.wd1.myworkdayjobs.com", R"({"password":"p"})");
  store_->put(std::string(kService) + ".portal", "blank.wd1.myworkdayjobs.com", "");

  EXPECT_EQ(keychain_.read_device_token_bounded().text(), "dt_1");
  EXPECT_EQ(keychain_.read_user_session().text(), "rt_1");
  EXPECT_EQ(keychain_.read_portal_item("acme.wd1.myworkdayjobs.com").text(), R"({"password":"p"})");
  EXPECT_EQ(keychain_.read_portal_item("blank.wd1.myworkdayjobs.com").kind, TimedRead::Kind::Absent);
  EXPECT_EQ(keychain_.read_portal_item("none.wd1.myworkdayjobs.com").kind, TimedRead::Kind::Absent);
  store_->fail_with(KeychainError{KeychainError::Kind::Failed, "denied"});
  EXPECT_EQ(keychain_.read_user_session().kind, TimedRead::Kind::Failed);

  const auto calls = store_->call_log();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].thread, "keychain-read");
  EXPECT_EQ(calls[1].thread, "keychain-rd-ses");
  EXPECT_EQ(calls[1].account, "user-session");
  EXPECT_EQ(calls[2].thread, "keychain-read");
  EXPECT_EQ(calls[2].service, "com.ombrel.worker.portal");
}

TEST_F(KeychainTest, AHungReadTimesOutAtItsDeadlineAndItsLateAnswerCanStillBeAwaited) {
  store_->put(kService, "user-session", "rt_late");
  store_->hang();
  auto read = start([this] { return keychain_.read_user_session(); });
  const ReleaseOnExit release{*store_};
  ASSERT_TRUE(store_->wait_for_blocked(1));
  ASSERT_TRUE(clock_.wait_for_parked(1));

  clock_.advance(4999ms);
  EXPECT_EQ(read.wait_for(0s), std::future_status::timeout) << "gave up before its deadline";
  clock_.advance(1ms);
  TimedRead result = read.get();
  EXPECT_EQ(result.kind, TimedRead::Kind::TimedOut);
  EXPECT_TRUE(capture_.sink().contains("the keychain did not answer a user-session read in 5s"));
  ASSERT_TRUE(result.late.has_value());

  store_->release();
  auto late = result.late->receive();
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->text(), "rt_late");
}

// Reads behind one unanswered prompt must not pile up a thread each: while a read of an item is out,
// later reads of it share its answer.
TEST_F(KeychainTest, AHungItemHasOneReadingThreadWhoseAnswerEveryWaitingReadShares) {
  store_->put(kService, "user-session", "rt_late");
  store_->hang();
  std::vector<std::future<TimedRead>> reads;
  std::future<TimedRead> other;
  const ReleaseOnExit release{*store_};
  for (std::size_t i = 0; i < 3; ++i) {
    reads.push_back(start([this] { return keychain_.read_user_session(); }));
    ASSERT_TRUE(clock_.wait_for_parked(i + 1));
  }
  // The reading thread may reach the store after the waiters have parked.
  ASSERT_TRUE(store_->wait_for_blocked(1));
  EXPECT_EQ(store_->calls(), 1u);
  // Another item is read on a thread of its own.
  other = start([this] { return keychain_.read_device_token_bounded(); });
  ASSERT_TRUE(store_->wait_for_blocked(2));

  clock_.advance(5s);
  std::vector<TimedRead> timed_out;
  for (auto& read : reads) timed_out.push_back(read.get());
  EXPECT_EQ(other.get().kind, TimedRead::Kind::TimedOut);
  store_->release();
  for (auto& result : timed_out) {
    ASSERT_EQ(result.kind, TimedRead::Kind::TimedOut);
    auto late = result.late->receive();
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->text(), "rt_late");
  }
  EXPECT_EQ(store_->calls(), 2u);

  // Once the read has answered, the next one asks the keychain again.
  EXPECT_EQ(keychain_.read_user_session().text(), "rt_late");
  EXPECT_EQ(store_->calls(), 3u);
}

TEST_F(KeychainTest, ReadSecretsAreHeldInBuffersThatZeroThemselves) {
  static_assert(std::is_same_v<decltype(ReadAnswer::value), core::SecureBuffer>);
  static_assert(std::is_same_v<decltype(TimedRead::value), core::SecureBuffer>);
  static_assert(std::is_same_v<ReadResult::value_type, std::optional<core::SecureBuffer>>);
  store_->put(kService, "lockbox-key", "k");
  EXPECT_EQ(keychain_.read(kService, "lockbox-key").value.text(), "k");
}

TEST_F(KeychainTest, TimedOutReadsLogTheirOwnWarnings) {
  struct Case {
    std::function<TimedRead(Keychain&)> read;
    std::string_view warning;
  };
  const Case cases[] = {
      {[](Keychain& k) { return k.read_device_token_bounded(); },
       "the keychain did not answer in 5s — starting on the pairing screen; this is usually an unanswered "
       "access "
       "prompt"},
      {[](Keychain& k) { return k.read_portal_item("acme.wd1.myworkdayjobs.com"); },
       "the keychain did not answer in 5s — starting on the pairing screen; this is usually an unanswered "
       "access "
       "prompt"},
      {[](Keychain& k) { return k.read_user_session(); },
       "the keychain did not answer a user-session read in 5s"},
  };
  store_->hang();
  std::size_t parked = 0;
  for (const auto& c : cases) {
    capture_.sink().clear();
    auto read = start([&] { return c.read(keychain_); });
    ASSERT_TRUE(clock_.wait_for_parked(1));
    ++parked;
    clock_.advance(5s);
    EXPECT_EQ(read.get().kind, TimedRead::Kind::TimedOut);
    const auto records = capture_.sink().records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, c.warning);
    EXPECT_EQ(records[0].level, log::Level::Warn);
  }
  EXPECT_TRUE(store_->wait_for_blocked(parked));
}

TEST_F(KeychainTest, AHungDeleteReturnsAtItsDeadlineAndFinishesAlone) {
  store_->put(kService, "device-token", "dt_1");
  store_->hang();
  auto deletion = start([this] { keychain_.delete_with_timeout(kService, "device-token"); });
  const ReleaseOnExit release{*store_};
  ASSERT_TRUE(clock_.wait_for_parked(1));
  clock_.advance(5s);
  deletion.get();
  EXPECT_TRUE(
      capture_.sink().contains("the keychain did not answer a delete within 5s — proceeding with the local "
                               "unpair anyway; this is usually an "
                               "unanswered access prompt"));
  EXPECT_EQ(store_->value(kService, "device-token"), "dt_1");

  store_->release();
  // The abandoned thread deletes the item once the keychain answers.
  EXPECT_TRUE(store_->wait_for_absent(kService, "device-token"));
  EXPECT_EQ(store_->call_log().at(0).thread, "keychain-clear");
}

// A missing item is what a delete asks for; a keyring that stays locked is not: the item is still there.
TEST_F(KeychainTest, DeletesLogEveryFailureButAMissingItem) {
  struct Case {
    std::optional<KeychainError> failure;
    std::optional<std::string> warning;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {KeychainError{KeychainError::Kind::Unavailable, "locked"},
       "keychain delete failed: keychain unavailable: locked"},
      {KeychainError{KeychainError::Kind::Failed, "denied"}, "keychain delete failed: denied"},
  };
  for (const auto& c : cases) {
    capture_.sink().clear();
    store_->fail_with(c.failure);
    keychain_.delete_with_timeout(kService, "missing");
    const auto records = capture_.sink().records();
    if (c.warning) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].message, *c.warning);
    } else {
      EXPECT_TRUE(records.empty()) << records.front().message;
    }
  }
}

TEST_F(KeychainTest, ClearAllDeletesTheThreeItemsInOrderAndLeavesJobSitePasswords) {
  store_->put(kService, "device-token", "dt");
  store_->put(kService, "lockbox-key", "{}");
  store_->put(std::string(kService) + ".portal", "acme.wd1.myworkdayjobs.com", "{}");
  keychain_.clear_all();
  EXPECT_TRUE(capture_.sink().records().empty());
  EXPECT_EQ(store_->size(), 1u);
  const auto calls = store_->call_log();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].account, "device-token");
  EXPECT_EQ(calls[1].account, "user-session");
  EXPECT_EQ(calls[2].account, "lockbox-key");
  keychain_.delete_portal_item("acme.wd1.myworkdayjobs.com");
  EXPECT_EQ(store_->size(), 0u);
}

TEST_F(KeychainTest, ClearAllWaitsAtMostOneDeadlinePerItem) {
  store_->hang();
  auto clearing = start([this] { keychain_.clear_all(); });
  const ReleaseOnExit release{*store_};
  for (int item = 0; item < 3; ++item) {
    ASSERT_TRUE(clock_.wait_for_parked(1)) << item;
    clock_.advance(5s);
    ASSERT_TRUE(store_->wait_for_blocked(static_cast<std::size_t>(item) + 1)) << item;
  }
  clearing.get();
}

// Forgetting every saved password at unpair deletes the items its files name and every other item of the
// job-site service the keychain holds (a password whose row was never written), and nothing else.
TEST_F(KeychainTest, EveryJobSiteItemIsDeletedAlsoOneNoFileNames) {
  const std::string portal = std::string(kService) + ".portal";
  for (const auto* account : {"a.example", "a.example#prev", "stray.example", "stray.example#prev"})
    store_->put(portal, account, "{}");
  store_->put(kService, "device-token", "dt");
  store_->put(std::string(kService) + ".other", "a.example", "{}");

  const std::vector<std::string> named = {"a.example#prev", "a.example", "gone.example"};
  EXPECT_TRUE(keychain_.delete_all_portal_items(named));
  EXPECT_TRUE(capture_.sink().records().empty());
  EXPECT_EQ(store_->size(), 2u);
  EXPECT_EQ(store_->value(kService, "device-token"), "dt");
  std::multiset<std::string> removed;
  for (const auto& call : store_->call_log()) {
    if (call.operation == "remove") removed.insert(call.account);
  }
  EXPECT_EQ(removed, (std::multiset<std::string>{"a.example", "a.example#prev", "gone.example",
                                                 "stray.example", "stray.example#prev"}))
      << "each item once";
}

// A hung keychain costs one wait in all, not one for each password. What was asked for still runs once the
// keychain answers, and so does the search: it deletes what it finds, but not an item written after the
// forgetting began (a new pairing's password).
TEST_F(KeychainTest, JobSitePasswordsAreDeletedWithinOneWaitInAllAndTheLateSearchSparesNewerWrites) {
  const std::string portal = std::string(kService) + ".portal";
  const std::vector<std::string> named = {"a.example", "b.example"};
  for (const auto& host : named) store_->put(portal, host, "{}");
  store_->put(portal, "stray.example", "{}");
  store_->put(portal, "again.example", "old");
  store_->hang();
  const ReleaseOnExit release{*store_};
  EXPECT_FALSE(give_up_on(
      *store_, [&] { return keychain_.delete_all_portal_items(named); }, 1));
  ASSERT_EQ(capture_.sink().records().size(), 1u);
  EXPECT_EQ(
      capture_.sink().records()[0].message,
      "the keychain did not answer a delete within 5s — proceeding with the local unpair anyway; this is "
      "usually an unanswered access prompt");
  EXPECT_FALSE(
      give_up_on(*store_, [&] { return keychain_.set(portal, "again.example", "new").has_value(); }));

  store_->release();
  for (const auto* account : {"a.example", "b.example", "stray.example"})
    EXPECT_TRUE(store_->wait_for_absent(portal, account)) << account;
  // A change asked for now runs after every change of the item asked for before it.
  ASSERT_TRUE(keychain_.set(portal, "again.example", "newest"));
  EXPECT_EQ(store_->value(portal, "again.example"), "newest");
  std::vector<std::string> changes;
  for (const auto& call : store_->call_log()) {
    if (call.account == "again.example") changes.push_back(call.operation);
  }
  EXPECT_EQ(changes, (std::vector<std::string>{"set", "set"})) << "the newer write was never deleted";
}

// The search lists the items before any of them is deleted: a keyring fails a whole search when an item it
// listed is deleted before the search has read it. A search that fails anyway is tried again within the
// forget's wait.
TEST_F(KeychainTest, TheForgetSearchesBeforeItDeletesAndTriesAFailedSearchAgain) {
  const std::string portal = std::string(kService) + ".portal";
  for (const auto* account : {"a.example", "stray.example", "stray.example#prev"})
    store_->put(portal, account, "{}");
  const std::vector<std::string> named = {"a.example"};
  store_->hang("accounts");
  auto forgetting = start([&] { return keychain_.delete_all_portal_items(named); });
  const ReleaseOnExit release{*store_};
  ASSERT_TRUE(store_->wait_for_blocked(1));
  ASSERT_TRUE(clock_.wait_for_parked(1));
  for (const auto& call : store_->call_log()) EXPECT_NE(call.operation, "remove") << call.account;
  // The keyring's answer when an item went during the search.
  store_->fail_next(
      "accounts", KeychainError{KeychainError::Kind::Unavailable,
                                "No such secret item at path: /org/freedesktop/secrets/collection/login/7"});
  store_->release();
  EXPECT_TRUE(forgetting.get());
  EXPECT_EQ(store_->size(), 0u);
  EXPECT_TRUE(capture_.sink().records().empty()) << capture_.sink().records().front().message;
}

// A search that fails every try, and deletes refused by a keyring that stays locked, are logged, and the
// forget says that items may remain; what it could name is still deleted.
TEST_F(KeychainTest, AForgetThatCannotSearchOrDeleteSaysSoAndLogsWhy) {
  const std::string portal = std::string(kService) + ".portal";
  for (const auto* account : {"a.example", "stray.example"}) store_->put(portal, account, "{}");
  const std::vector<std::string> named = {"a.example"};

  store_->fail_with(KeychainError{KeychainError::Kind::Failed, "search refused"}, "accounts");
  EXPECT_FALSE(keychain_.delete_all_portal_items(named));
  EXPECT_EQ(capture_.sink().messages(log::Level::Warn),
            std::vector<std::string>{"keychain search failed: search refused"});
  std::size_t searches = 0;
  for (const auto& call : store_->call_log()) searches += call.operation == "accounts";
  EXPECT_EQ(searches, 3u);
  EXPECT_FALSE(store_->value(portal, "a.example"));
  EXPECT_TRUE(store_->value(portal, "stray.example"));

  capture_.sink().clear();
  store_->put(portal, "a.example", "{}");
  store_->fail_with(
      KeychainError{KeychainError::Kind::Unavailable, "the keyring is locked and was not unlocked"},
      "remove");
  EXPECT_FALSE(keychain_.delete_all_portal_items(named));
  const std::string refused =
      "keychain delete failed: keychain unavailable: the keyring is locked and was not unlocked";
  EXPECT_EQ(capture_.sink().messages(log::Level::Warn), (std::vector<std::string>{refused, refused}));
  EXPECT_EQ(store_->size(), 2u);

  store_->fail_with(std::nullopt);
  EXPECT_TRUE(keychain_.delete_all_portal_items(named));
  EXPECT_EQ(store_->size(), 0u);
}

// A delete left behind by a time-out must not undo a later write of the item (a new pairing's token
// after an unpair whose keychain hung).
TEST_F(KeychainTest, AWriteWaitsForTheDeletesOfItsItemThatAreUnderWay) {
  store_->put(kService, "device-token", "dt_old");
  store_->hang("remove");
  std::future<void> deletion;
  std::future<bool> write;
  const ReleaseOnExit release{*store_};
  deletion = start([this] { keychain_.delete_with_timeout(kService, "device-token"); });
  ASSERT_TRUE(clock_.wait_for_parked(1));
  clock_.advance(5s);
  deletion.get();

  write = start([this] { return keychain_.set(kService, "device-token", "dt_new").has_value(); });
  // Writes of other items go ahead.
  ASSERT_TRUE(keychain_.set(kService, "user-session", "rt_new"));
  store_->release();
  EXPECT_TRUE(write.get());
  EXPECT_EQ(store_->value(kService, "device-token"), "dt_new");

  // A clear taken on and dropped unrun holds no write back.
  { PendingClear dropped = keychain_.begin_clear_all(); }
  ASSERT_TRUE(keychain_.set(kService, "lockbox-key", "{}"));
  EXPECT_EQ(store_->value(kService, "device-token"), "dt_new");
}

// A locked keyring whose unlock prompt nobody answers must not hold a pairing, a saved password or a
// session refresh for ever: the write fails at its deadline, in its caller's words. A session may still land
// if the keychain answers later; a job-site password its caller reported as not saved never does.
TEST_F(KeychainTest, AHungWriteFailsAtItsDeadlineAndOnlyASessionLandsLater) {
  struct Case {
    std::string name;
    std::function<std::optional<std::string>(const Keychain&)> write;  // the failure, nothing on success
    std::string service;
    std::string failure;
    std::optional<std::string> later;  // the item once the keychain has answered
    std::vector<std::string> operations;
  };
  const Case cases[] = {
      {"set",
       [](const Keychain& k) -> std::optional<std::string> {
         auto written = k.set(kService, "user-session", "rt_new");
         if (written) return std::nullopt;
         EXPECT_EQ(written.error().kind, KeychainError::Kind::TimedOut);
         return written.error().text();
       },
       std::string(kService),
       "the keychain did not answer within 5s",
       "rt_new",
       {"set"}},
      {"set_portal_item",
       [](const Keychain& k) -> std::optional<std::string> {
         auto written = k.set_portal_item("user-session", "pw_new");
         return written ? std::nullopt : std::optional(written.error());
       },
       std::string(kService) + ".portal",
       "could not write the job site password: the keychain did not answer within 5s",
       std::nullopt,
       {"get", "set", "remove"}},
  };
  for (const auto& c : cases) {
    auto store = std::make_shared<FakeKeychainStore>();
    const Keychain keychain(store, clock_, std::string(kService));
    store->hang();
    auto write = start([&] { return c.write(keychain); });
    const ReleaseOnExit release{*store};
    ASSERT_TRUE(clock_.wait_for_parked(1)) << c.name << ": the write does not wait on the clock";
    ASSERT_TRUE(store->wait_for_blocked(1)) << c.name;
    clock_.advance(4999ms);
    EXPECT_EQ(write.wait_for(0s), std::future_status::timeout) << c.name << ": gave up before its deadline";
    clock_.advance(1ms);
    EXPECT_EQ(write.get(), c.failure) << c.name;

    store->release();
    // The log shows what became of the write: landed, or undone at once.
    EXPECT_TRUE(eventually([&] { return store->calls() == c.operations.size() && store->blocked() == 0; }))
        << c.name;
    EXPECT_TRUE(eventually([&] { return store->value(c.service, "user-session") == c.later; })) << c.name;
    std::vector<std::string> operations;
    for (const auto& call : store->call_log()) operations.push_back(call.operation);
    EXPECT_EQ(operations, c.operations) << c.name;
    EXPECT_EQ(store->call_log().at(0).thread, "keychain-write") << c.name;
  }
}

// The changes of one item run in the order they were asked for: one left behind by a time-out is never
// overtaken by a later write or delete of the same item, and a later change does not reach the keychain
// while an earlier one is still in it.
TEST_F(KeychainTest, ChangesOfOneItemLandInTheOrderTheyWereAskedFor) {
  struct Case {
    std::string name;
    std::vector<std::optional<std::string>> later;  // a value to write, or nothing for a delete
    std::optional<std::string> left;
  };
  const Case cases[] = {
      {"a write", {"v2"}, "v2"},
      {"a delete", {std::nullopt}, std::nullopt},
      {"a delete, then a write", {std::nullopt, "v3"}, "v3"},
      {"a write, then a delete", {"v2", std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto store = std::make_shared<FakeKeychainStore>();
    const Keychain keychain(store, clock_, std::string(kService));
    store->put(kService, "user-session", "v0");
    store->hang();

    const ReleaseOnExit release{*store};

    // Each change is given up on at its deadline: the first inside the keychain, the later ones in line.
    EXPECT_FALSE(give_up_on(
        *store, [&] { return keychain.set(kService, "user-session", "v1").has_value(); }, 1))
        << c.name;
    for (const auto& change : c.later) {
      if (change) {
        EXPECT_FALSE(give_up_on(*store, [&] {
          return keychain.set(kService, "user-session", *change).has_value();
        })) << c.name;
      } else {
        give_up_on(*store, [&] { keychain.delete_with_timeout(kService, "user-session"); });
      }
    }
    EXPECT_EQ(store->calls(), 1u) << c.name << ": a later change went into the keychain beside the first";

    store->release();
    EXPECT_TRUE(eventually([&] { return store->calls() == 1 + c.later.size() && store->blocked() == 0; }))
        << c.name;
    EXPECT_TRUE(eventually([&] { return store->value(kService, "user-session") == c.left; })) << c.name;
    const auto calls = store->call_log();
    ASSERT_EQ(calls.size(), 1 + c.later.size()) << c.name;
    for (std::size_t i = 0; i < c.later.size(); ++i) {
      EXPECT_EQ(calls[i + 1].operation, c.later[i] ? "set" : "remove") << c.name << ": change " << i + 1;
    }
  }
}

// A pairing whose token write timed out gave that token back and reported the failure: the token must not
// turn up in the keychain afterwards, whether the write was still in line or already in the keychain, and
// what the item held before is not lost to it. A withdrawn write reads what it replaces first, so that a
// write landing late is undone by putting that back.
TEST_F(KeychainTest, AWithdrawnWriteLeavesWhatWasThereBehindItsTimeOut) {
  struct Case {
    std::string name;
    bool behind_another;  // still in line behind a hung write of the item, not in the keychain
    bool late_write_fails;
    std::vector<std::string> operations;  // on the item
    std::string left;
  };
  const Case cases[] = {
      {"in the keychain, lands later: what it replaced is put back",
       false,
       false,
       {"get", "set", "set"},
       "dt_old"},
      {"in the keychain, fails later: the old value stays", false, true, {"get"}, "dt_old"},
      {"still in line: never written", true, false, {"set"}, "dt_other"},
  };
  for (const auto& c : cases) {
    auto store = std::make_shared<FakeKeychainStore>();
    const Keychain keychain(store, clock_, std::string(kService));
    store->put(kService, "device-token", "dt_old");
    store->hang();
    const ReleaseOnExit release{*store};
    if (c.behind_another) {
      EXPECT_FALSE(give_up_on(
          *store, [&] { return keychain.set(kService, "device-token", "dt_other").has_value(); }, 1))
          << c.name;
    }
    EXPECT_FALSE(give_up_on(
        *store,
        [&] {
          return keychain.set(kService, "device-token", "dt_revoked", LateWrite::Withdrawn).has_value();
        },
        1))
        << c.name;

    if (c.late_write_fails) store->fail_with(KeychainError{KeychainError::Kind::Failed, "denied"});
    store->release();
    EXPECT_TRUE(eventually([&] { return store->calls() == c.operations.size() && store->blocked() == 0; }))
        << c.name;
    std::vector<std::string> operations;
    for (const auto& call : store->call_log()) operations.push_back(call.operation);
    EXPECT_EQ(operations, c.operations) << c.name;
    store->fail_with(std::nullopt);
    EXPECT_TRUE(eventually([&] { return store->value(kService, "device-token") == c.left; })) << c.name;
  }
}

// A withdrawn write that lands in time tells what it replaced; one whose read of the item fails writes
// nothing, since what it would replace could not be given back.
TEST_F(KeychainTest, AWithdrawnWriteTellsWhatItReplaced) {
  const auto replace = [&](std::string_view value) {
    return keychain_.begin_set(kService, "device-token", value, LateWrite::Withdrawn).wait_replacing();
  };
  const auto first = replace("dt_first");
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());
  const auto second = replace("dt_second");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, "dt_first");

  store_->fail_next("get", KeychainError{KeychainError::Kind::Unavailable, "locked"});
  const auto refused = replace("dt_third");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "keychain unavailable: locked");
  EXPECT_EQ(store_->value(kService, "device-token"), "dt_second");
}

// A change nobody waits for says when it ran; a delete given a test removes only a value that passes it.
TEST_F(KeychainTest, BackgroundChangesSayWhenTheyRanAndAConditionalDeleteLeavesOtherValues) {
  std::promise<bool> written;
  keychain_.set_in_background(kService, "give-back-x", "dt_x", [&](bool ok) { written.set_value(ok); });
  EXPECT_TRUE(written.get_future().get());
  EXPECT_EQ(store_->value(kService, "give-back-x"), "dt_x");
  std::promise<bool> deleted;
  keychain_.delete_in_background(kService, "give-back-x", [&](bool ok) { deleted.set_value(ok); });
  EXPECT_TRUE(deleted.get_future().get());
  EXPECT_FALSE(store_->value(kService, "give-back-x"));

  for (const std::string held : {"dt_owed", "dt_other"}) {
    store_->put(kService, "device-token", held);
    const std::string_view items[] = {"device-token"};
    auto clear = keychain_.begin_clear(items);
    clear.only_if("device-token", [](std::string_view value) { return value == "dt_owed"; });
    EXPECT_TRUE(std::move(clear).run_until(keychain_.wait_deadline()).empty()) << held;
    EXPECT_EQ(store_->value(kService, "device-token").has_value(), held == "dt_other") << held;
  }
}

TEST_F(KeychainTest, WritesReportTheirFailuresInTheirOwnWords) {
  ASSERT_TRUE(keychain_.set_portal_item("acme.wd1.myworkdayjobs.com", "v1"));
  ASSERT_TRUE(keychain_.set_portal_item("acme.wd1.myworkdayjobs.com#prev", "v0"));
  ASSERT_TRUE(keychain_.set_portal_item("acme.wd1.myworkdayjobs.com", "v2"));
  EXPECT_EQ(store_->value("com.ombrel.worker.portal", "acme.wd1.myworkdayjobs.com"), "v2");
  EXPECT_EQ(store_->value("com.ombrel.worker.portal", "acme.wd1.myworkdayjobs.com#prev"), "v0");

  store_->fail_with(KeychainError{KeychainError::Kind::Unavailable, "no service"});
  EXPECT_EQ(keychain_.set_portal_item("a.wd1.myworkdayjobs.com", "v").error(),
            "keychain unavailable: no service");
  store_->fail_with(KeychainError{KeychainError::Kind::Failed, "disk full"});
  EXPECT_EQ(keychain_.set_portal_item("a.wd1.myworkdayjobs.com", "v").error(),
            "could not write the job site password: disk full");
}

// When the system refuses a thread, a read has no answer: that is a failure, never a missing item (the
// lockbox would give up sealed passwords for it), and nothing ends the process.
TEST(KeychainWithoutThreads, AReadThatCantStartFailsAndChangesRunOnTheCallersThread) {
  const auto outcome = ombrel::testing::run_where_no_thread_starts([] {
    auto store = std::make_shared<FakeKeychainStore>();
    store->put(kService, "device-token", "dt_1");
    const Keychain keychain(store, core::real_clock(), std::string(kService));
    auto late = keychain.start_read(kService, "device-token", "keychain-read");
    if (late.try_receive().error() != core::ReceiveError::Closed) return std::string("start_read answered");
    if (keychain.read_device_token_bounded().kind != TimedRead::Kind::Failed)
      return std::string("not Failed");
    keychain.delete_with_timeout(kService, "device-token");
    if (store->value(kService, "device-token")) return std::string("the delete did not run");
    if (!keychain.set(kService, "lockbox-key", "k") || store->value(kService, "lockbox-key") != "k")
      return std::string("the write did not run");
    return std::string();
  });
  if (!outcome) GTEST_SKIP() << "threads can't be limited here";
  EXPECT_EQ(*outcome, "");
}

}  // namespace
}  // namespace ombrel::keychain
