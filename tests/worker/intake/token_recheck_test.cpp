/*
 * Drives reverify_device_token through a scripted backend, a replaceable keychain store and a hook
 * that runs code in the middle of its wait. The path under test marks intake.token_recheck_since,
 * waits five seconds, sends a heartbeat with the token in question, and then either keeps the
 * pairing or, on a second rejection, unpairs, clears the keychain and has the old token revoked.
 * The hook lets a test stop the caller, nest another rejection or change the pairing between the
 * first rejection and the heartbeat. Worker state is read through a lock guard, so guards are
 * scoped to be released before the re-check needs the lock.
 */
#include "worker/intake/token_recheck.hpp"

#include <gtest/gtest.h>

#include <future>

#include "support/intake_fixture.hpp"
#include "support/wait.hpp"
#include "worker/notices/notice.hpp"

namespace ombrel::worker {
namespace {

using namespace std::chrono_literals;

class TokenRecheckTest : public testing::IntakeFixture {};

TEST_F(TokenRecheckTest, AnInconclusiveOrGoodHeartbeatKeepsThePairingAndClearsTheMarker) {
  struct Case {
    const char* name;
    std::vector<fakes::FakeReply> replies;
    bool reverified_line;
  };
  // Only the first row proves the token good, so only it logs the re-verified line. The others,
  // including a 200 whose commands is not a list and a 403 with a different code, prove nothing
  // either way and must leave the pairing alone.
  const std::vector<Case> cases = {
      {"accepted", {{.status = 200, .body = R"({"commands":[]})"}}, true},
      {"server error", {{.status = 503, .body = ""}}, false},
      {"unreachable", {{.drop = true}}, false},
      {"another code", {{.status = 403, .body = R"({"error":{"code":"E_FORBIDDEN"}})"}}, false},
      {"malformed", {{.status = 200, .body = R"({"commands":7})"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.script(testing::kHeartbeatPath, c.replies);
    backend_.clear_log();
    // Replies, request counts and log lines carry over between rows, so without this the accepted
    // row's line would satisfy the check in the later ones.
    capture_.sink().clear();

    reverify_device_token(work(), "needs_you_list");
    // The exact count does not matter here; it is the baseline that the second call has to exceed.
    const auto first = backend_.count(testing::kHeartbeatPath);
    EXPECT_GE(first, 1u);
    // The marker is gone, so the next rejection starts a new re-check.
    reverify_device_token(work(), "needs_you_list");
    EXPECT_GT(backend_.count(testing::kHeartbeatPath), first);

    auto guard = state();
    EXPECT_FALSE(guard->intake.token_recheck_since);
    EXPECT_EQ(guard->api.device_token(), testing::kToken);
    EXPECT_EQ(guard->run.stage, WorkStage::Idle);
    EXPECT_TRUE(guard->notices.empty());
    EXPECT_EQ(logged(log::Level::Info, "device token rejected once by needs_you_list, re-verified OK"),
              c.reverified_line);
  }
  EXPECT_TRUE(state()->give_backs.settled());
}

TEST_F(TokenRecheckTest, WaitsFiveSecondsThenSendsTheHeartbeatWithTheCheckedToken) {
  backend_.reply(testing::kHeartbeatPath, {.body = R"({"commands":[]})"});
  {
    auto guard = state();
    // A paused worker with one queued pick gives the heartbeat body values that can be traced back
    // to this state: "paused" and a depth of 1.
    guard->run.paused = true;
    guard->jobs.queue.push_back(QueuedPick{});
  }
  // Runs inside the wait, which shows that the heartbeat comes after the five seconds and not
  // before them.
  during_next_wait([this] { EXPECT_EQ(backend_.count(testing::kHeartbeatPath), 0u); });
  reverify_device_token(work(), "worker-queue");
  ASSERT_FALSE(waits().empty());
  EXPECT_EQ(waits().front(), 5s);
  const auto sent = backend_.requests_to(testing::kHeartbeatPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("X-Ombrel-Device-Token"), testing::kToken);
  EXPECT_NE(sent[0].body.find(R"("state":"paused","queue_depth":1,"held_count":0)"), std::string::npos)
      << sent[0].body;
}

TEST_F(TokenRecheckTest, TheCallersStopEndsTheRecheckWithoutADecision) {
  // No heartbeat should go out, but if one did, this rejection would unpair the worker and the
  // token and notice checks would show it.
  backend_.reply(testing::kHeartbeatPath, {.status = 401, .body = testing::kTokenRejected});
  struct Case {
    const char* name;
    bool stopped_before;
  };
  for (const Case c : {Case{"stopped during the wait", false}, Case{"stopped before", true}}) {
    SCOPED_TRACE(c.name);
    // A stop request cannot be withdrawn, so each row needs its own source.
    std::stop_source stop;
    if (c.stopped_before) stop.request_stop();
    during_next_wait([&] { stop.request_stop(); });
    reverify_device_token(work(stop.get_token()), "worker-queue");
    EXPECT_EQ(backend_.count(testing::kHeartbeatPath), 0u);
    auto guard = state();
    EXPECT_FALSE(guard->intake.token_recheck_since);
    EXPECT_EQ(guard->api.device_token(), testing::kToken);
    EXPECT_TRUE(guard->notices.empty());
  }
}

TEST_F(TokenRecheckTest, ARejectionDuringARecheckOnlyLogs) {
  backend_.reply(testing::kHeartbeatPath, {.status = 401, .body = testing::kTokenRejected});
  // The nested call finds the outer one's mark set and returns after a debug line, so the single
  // heartbeat and the single warning below both belong to the outer call.
  during_next_wait([this] { reverify_device_token(work(), "worker-heartbeat"); });
  reverify_device_token(work(), "needs_you_list");

  EXPECT_EQ(backend_.count(testing::kHeartbeatPath), 1u);
  EXPECT_TRUE(logged(log::Level::Debug, "token rejected by worker-heartbeat while re-verify in flight"));
  auto warnings = lines(log::Level::Warn);
  EXPECT_EQ(
      std::count(warnings.begin(), warnings.end(), "the device token was rejected; falling back to pairing"),
      1);
}

TEST_F(TokenRecheckTest, ASecondRejectionUnpairsAndRevokesTheOldTokenOnce) {
  put_keychain_item("device-token", testing::kToken);
  backend_.reply(testing::kHeartbeatPath, {.status = 401, .body = testing::kTokenRejected});
  backend_.reply(testing::kRevokePath, {.body = R"({"revoked":true,"server_now":"2025-01-01T00:00:00Z"})"});
  run_give_backs();

  reverify_device_token(work(), "needs_you_list");
  // The revoke request arriving does not mean its reply has been handled, so the test also waits
  // for the give-backs to settle. The state guard is taken only afterwards, because the polling
  // takes the same lock.
  ASSERT_TRUE(backend_.wait_for_count(testing::kRevokePath, 1, std::chrono::seconds(20)));
  ASSERT_TRUE(ombrel::testing::eventually([&] { return state()->give_backs.settled(); }));

  auto guard = state();
  EXPECT_EQ(guard->run.stage, WorkStage::Unpaired);
  EXPECT_FALSE(guard->api.device_token());
  EXPECT_FALSE(guard->intake.token_recheck_since);
  EXPECT_EQ(guard->panel.pairing_error, "E_DEVICE_TOKEN_INVALID");
  ASSERT_FALSE(guard->notices.empty());
  EXPECT_EQ(guard->notices.front().kind, NoticeKind::PairingLost);
  EXPECT_FALSE(keychain_item("device-token"));
  const auto revokes = backend_.requests_to(testing::kRevokePath);
  ASSERT_EQ(revokes.size(), 1u);
  // The worker state no longer holds the token by now, so the revoke must have kept its own copy.
  EXPECT_EQ(revokes[0].header("X-Ombrel-Device-Token"), testing::kToken);
}

// The keychain may keep each of the unpair's three deletes waiting for up to 5 s; every other task
// must have the worker state meanwhile, and see it unpaired already.
TEST_F(TokenRecheckTest, TheUnpairClearsTheKeychainWithoutTheWorkerStateLock) {
  put_keychain_item("device-token", testing::kToken);
  backend_.reply(testing::kHeartbeatPath, {.status = 401, .body = testing::kTokenRejected});
  backend_.reply(testing::kRevokePath, {.body = R"({"revoked":true,"server_now":"2025-01-01T00:00:00Z"})"});
  // Removals block from here until release(), which freezes the unpair at its first keychain
  // delete.
  store_->hang("remove");

  auto recheck = std::async(std::launch::async, [this] { reverify_device_token(work(), "needs_you_list"); });
  ASSERT_TRUE(store_->wait_for_blocked(1));
  {
    // The timed attempt on the real clock turns a lock held across the delete into a failed
    // expectation instead of a test that hangs.
    const auto guard = state_->try_lock_for(core::real_clock(), 20s);
    EXPECT_TRUE(guard) << "the worker-state lock is held across a keychain delete";
    if (guard) {
      EXPECT_EQ((*guard)->run.stage, WorkStage::Unpaired);
      EXPECT_FALSE((*guard)->api.device_token());
    }
  }
  EXPECT_FALSE(logged(log::Level::Info, "device unpaired: keychain cleared, 0 held browser(s) abandoned"));

  store_->release();
  // Joins the re-check, so that all of its deletes are in the call log before it is read.
  recheck.get();
  EXPECT_FALSE(keychain_item("device-token"));
  std::vector<std::string> deleted;
  for (const auto& call : store_->call_log()) {
    if (call.operation == "remove") deleted.push_back(call.account);
  }
  EXPECT_EQ(deleted, (std::vector<std::string>{"device-token", "user-session", "lockbox-key"}));
  // The line closes the unpair, after the deletes.
  EXPECT_TRUE(logged(log::Level::Info, "device unpaired: keychain cleared, 0 held browser(s) abandoned"));
}

TEST_F(TokenRecheckTest, APairingMadeDuringTheRecheckIsNotUndone) {
  struct Case {
    const char* name;
    core::SecretText token_meanwhile;
    WorkStage stage_meanwhile;
  };
  // The second row ends up with the same token text as before, so comparing tokens is not enough
  // to notice that the pairing was replaced.
  const Case cases[] = {
      {"paired anew", "dt_new_device_token", WorkStage::Idle},
      {"paired anew and handed the same token", testing::kToken, WorkStage::Idle},
      {"unpaired by the person", std::nullopt, WorkStage::Unpaired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto guard = state();
      // The previous row left another token or none, so each row starts again from the original
      // pairing.
      begin_pairing(*guard, testing::kToken);
      guard->run.stage = WorkStage::Idle;
    }
    // For the unpaired row this is a marker value: its survival shows that the late rejection
    // deletes nothing from the keychain.
    const std::string_view kept_item = c.token_meanwhile ? *c.token_meanwhile : "kept";
    put_keychain_item("device-token", kept_item);
    backend_.reply(testing::kHeartbeatPath, {.status = 401, .body = testing::kTokenRejected});
    during_next_wait([&] {
      auto guard = state();
      end_pairing(*guard);
      if (c.token_meanwhile) begin_pairing(*guard, c.token_meanwhile);
      guard->run.stage = c.stage_meanwhile;
    });

    reverify_device_token(work(), "worker-queue");

    auto guard = state();
    EXPECT_EQ(guard->api.device_token(), c.token_meanwhile);
    EXPECT_EQ(guard->run.stage, c.stage_meanwhile);
    EXPECT_FALSE(guard->intake.token_recheck_since);
    EXPECT_FALSE(guard->panel.pairing_error);
    EXPECT_TRUE(guard->notices.empty());
    EXPECT_EQ(keychain_item("device-token"), kept_item);
    EXPECT_TRUE(guard->give_backs.settled());
  }
}

TEST_F(TokenRecheckTest, AnOlderRecheckEndingLeavesTheMarkOfANewPairingsRecheck) {
  // An accepted heartbeat leads to the ending that clears the mark, which is the step that could
  // wipe the newer one.
  backend_.reply(testing::kHeartbeatPath, {.body = R"({"commands":[]})"});
  // The hook moves the clock on by a second before taking this time, so the new mark differs from
  // the older re-check's and the two can be told apart.
  core::MonoTime newer{};
  during_next_wait([&] {
    // The person unpaired and paired again, and a rejection of the new token started its own re-check.
    clock_.advance(1s);
    auto guard = state();
    begin_pairing(*guard, "dt_new_device_token");
    newer = clock_.now();
    guard->intake.token_recheck_since = newer;
  });
  reverify_device_token(work(), "worker-queue");
  EXPECT_EQ(state()->intake.token_recheck_since, newer);
}

}  // namespace
}  // namespace ombrel::worker
