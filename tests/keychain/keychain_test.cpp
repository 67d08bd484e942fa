#include "keychain/keychain.hpp"

#include <gtest/gtest.h>

#include <future>
#include <type_traits>
#include <vector>

#include "core/log/capture_sink.hpp"
#include "core/runtime/manual_clock.hpp"
#include "fakes/keychain/fake_keychain_store.hpp"
#include "support/thread_limit.hpp"

namespace ombrel::keychain {
namespace {

using namespace std::chrono_literals;
using fakes::FakeKeychainStore;

constexpr std::string_view kService = "com.ombrel.worker";

class KeychainTest : public ::testing::Test {
 protected:
  void TearDown() override { store_->release(); }

  // Runs `call` on its own thread: it blocks until the test moves the clock or releases the store.
  template <typename F>
  auto start(F call) {
    return std::async(std::launch::async, std::move(call));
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
  for (std::size_t i = 0; i < 3; ++i) {
    reads.push_back(start([this] { return keychain_.read_user_session(); }));
    ASSERT_TRUE(clock_.wait_for_parked(i + 1));
  }
  // The reading thread may reach the store after the waiters have parked.
  ASSERT_TRUE(store_->wait_for_blocked(1));
  EXPECT_EQ(store_->calls(), 1u);
  // Another item is read on a thread of its own.
  auto other = start([this] { return keychain_.read_device_token_bounded(); });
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

TEST_F(KeychainTest, DeletesLogOnlyRealFailures) {
  struct Case {
    std::optional<KeychainError> failure;
    std::optional<std::string> warning;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {KeychainError{KeychainError::Kind::Unavailable, "locked"}, std::nullopt},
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
  for (int item = 0; item < 3; ++item) {
    ASSERT_TRUE(clock_.wait_for_parked(1)) << item;
    clock_.advance(5s);
    ASSERT_TRUE(store_->wait_for_blocked(static_cast<std::size_t>(item) + 1)) << item;
  }
  clearing.get();
}

// A delete left behind by a time-out must not undo a later write of the item (a new pairing's token
// after an unpair whose keychain hung).
TEST_F(KeychainTest, AWriteWaitsForTheDeletesOfItsItemThatAreUnderWay) {
  store_->put(kService, "device-token", "dt_old");
  store_->hang("remove");
  auto deletion = start([this] { keychain_.delete_with_timeout(kService, "device-token"); });
  ASSERT_TRUE(clock_.wait_for_parked(1));
  clock_.advance(5s);
  deletion.get();

  auto write = start([this] { return keychain_.set(kService, "device-token", "dt_new").has_value(); });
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
TEST(KeychainWithoutThreads, AReadThatCantStartFailsAndADeleteRunsOnTheCallersThread) {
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
    return std::string();
  });
  if (!outcome) GTEST_SKIP() << "threads can't be limited here";
  EXPECT_EQ(*outcome, "");
}

}  // namespace
}  // namespace ombrel::keychain
