/*
 * Checks how a hold that expired while the worker was away gets back into the queue.
 * recover_expired_hold first passes over holds that are still here or used up, then looks for the
 * pick in the hold cache, and asks the server only when the cache has none. Success adds an entry
 * to jobs.refills and a notice that names the company; failure leaves both as they were and writes
 * one log line. The last test covers the JSON body of the server request by itself.
 */
#include "worker/intake/expired_hold.hpp"

#include <gtest/gtest.h>

#include "api/backend_paths.hpp"
#include "api/hold_refill.hpp"
#include "hold_cache/hold_cache.hpp"
#include "support/intake_fixture.hpp"

namespace ombrel::worker {
namespace {

const std::string kRefillPath = api::edge_path(api::kHoldRefillFunction);

records::PullPick pick(std::string id, std::string company) {
  records::PullPick p;
  p.pick_id = std::move(id);
  p.job = {std::move(company), "Engineer", "https://jobs.example/1", "workday"};
  return p;
}

// The pull_item is spliced in as raw JSON, so a caller passes a whole object, or null for an
// answer without a pick.
std::string refill_answer(std::string_view pull_item, std::uint64_t refill_count = 1) {
  return std::string(
             R"({"hold_id":"h1","expires_at":"2025-01-01T00:20:00Z","server_now":"2025-01-01T00:00:00Z",)") +
         R"("refill_count":)" + std::to_string(refill_count) + R"(,"pull_item":)" + std::string(pull_item) +
         "}";
}

class ExpiredHoldTest : public testing::IntakeFixture {};

TEST_F(ExpiredHoldTest, AHoldThatIsHereOrWasRefilledTwiceIsLeftAlone) {
  // All three holds are cached, so a recovery would succeed without the server; only the checks
  // made before the lookup can keep them out.
  hold_cache::put(scratch_.path(), "h-open", pick("p-open", "Open Co"));
  hold_cache::put(scratch_.path(), "h-twice", pick("p-twice", "Twice Co"));
  hold_cache::put(scratch_.path(), "h-waiting", pick("p-waiting", "Waiting Co"));
  {
    auto guard = state();
    HeldPick held;
    held.pick = pick("p-open", "Open Co");
    held.hold_id = "h-open";
    guard->jobs.held.emplace("p-open", std::move(held));
    guard->jobs.refills.push_back(RefillEntry{pick("p-waiting", "Waiting Co"), "h-waiting", 0, false, false});
  }
  // Each call meets a different check: the hold is still in jobs.held, its refill count has
  // reached 2, or it already waits in jobs.refills.
  recover_expired_hold(work(), {"h-open", "p-open", 0});
  recover_expired_hold(work(), {"h-twice", "p-twice", 2});
  recover_expired_hold(work(), {"h-waiting", "p-waiting", 0});
  auto guard = state();
  // The one entry is the one put there above; a second would mean h-waiting had been queued twice.
  EXPECT_EQ(guard->jobs.refills.size(), 1u);
  EXPECT_TRUE(guard->notices.empty());
  EXPECT_EQ(backend_.total_requests(), 0u);
}

TEST_F(ExpiredHoldTest, ACachedHoldComesBackWithoutACallAndEachPickIsNamedInANotice) {
  hold_cache::put(scratch_.path(), "h1", pick("p1", "Acme"));
  hold_cache::put(scratch_.path(), "h2", pick("p2", "Globex"));
  // A count of 1 is still below the limit of 2, so this hold comes back.
  recover_expired_hold(work(), {"h1", "p1", 1});
  recover_expired_hold(work(), {"h2", "p2", 0});
  EXPECT_EQ(backend_.total_requests(), 0u);
  auto guard = state();
  ASSERT_EQ(guard->jobs.refills.size(), 2u);
  EXPECT_EQ(guard->jobs.refills[0].pick.pick_id, "p1");
  // From the cache, the count is the one the signal brought, not raised by the recovery.
  EXPECT_EQ(guard->jobs.refills[0].refill_count, 1);
  EXPECT_TRUE(guard->jobs.refills[0].offline);
  EXPECT_FALSE(guard->jobs.refills[0].started);
  EXPECT_EQ(guard->jobs.refills[1].hold_id, "h2");
  // Notices about different picks never fold into one: each pick back in the queue is named.
  ASSERT_EQ(guard->notices.size(), 2u);
  // The newest notice stands at the front, so Globex, recovered second, comes before Acme.
  EXPECT_EQ(guard->notices.front().link, NoticeLink{"p2"});
  EXPECT_EQ(guard->notices.front().detail,
            "A hold on Globex expired while you were away. It's back in your queue now.");
  const Notice& notice = guard->notices.back();
  EXPECT_EQ(notice.kind, NoticeKind::HoldExpiredOffline);
  EXPECT_EQ(notice.title, "Picked up where you left off");
  EXPECT_EQ(notice.detail, "A hold on Acme expired while you were away. It's back in your queue now.");
  EXPECT_EQ(notice.link, NoticeLink{"p1"});
  EXPECT_TRUE(logged(log::Level::Info, "recovering an offline-expired hold for Acme (hold h1)"));
  // The cache is only read.
  EXPECT_EQ(hold_cache::load(scratch_ / hold_cache::kCacheFile).size(), 2u);
}

TEST_F(ExpiredHoldTest, AnUncachedHoldAsksTheServerWithOneKeyForEveryAttempt) {
  // Nothing is cached here, so the pick has to come from the server; the 503 forces a second
  // attempt within the same recovery.
  backend_.script(kRefillPath,
                  {{.status = 503},
                   {.body = refill_answer(
                        R"({"pick_id":"p1","job":{"company":"Acme","title":"T","url":"u","ats":"a"}})", 1)}});
  recover_expired_hold(work(), {"h1", "p1", 0});
  const auto sent = backend_.requests_to(kRefillPath);
  ASSERT_EQ(sent.size(), 2u);
  // Equal bodies mean the key is made once per recovery and not once per attempt, so a server can
  // recognise the retry as the same refill.
  EXPECT_EQ(sent[0].body, sent[1].body);
  const auto key_at = sent[0].body.find(R"("idempotency_key":")");
  ASSERT_NE(key_at, std::string::npos);
  // The searched text is 19 characters long, so the key starts 19 past the match; its 36
  // characters are then used to rebuild the whole expected body.
  const std::string key = sent[0].body.substr(key_at + 19, 36);
  EXPECT_EQ(sent[0].body, R"({"hold_id":"h1","idempotency_key":")" + key + R"(","snapshot_sha256":""})");
  EXPECT_EQ(backend_.attempts_for_key(key), 2u);
  auto guard = state();
  ASSERT_EQ(guard->jobs.refills.size(), 1u);
  // The signal said 0, so this 1 was taken from the server's answer.
  EXPECT_EQ(guard->jobs.refills[0].refill_count, 1);
  EXPECT_EQ(guard->notices.size(), 1u);
}

// A refusal saying that the hold is spent or gone is an expected end and logged as Info. The rest
// are warnings: another refusal, an answer lacking required fields (reported as E_INTERNAL), one
// with a null pull_item, and a pick whose id contains a slash and so can't name a folder.
TEST_F(ExpiredHoldTest, WhatTheServerCannotGiveEndsTheRecoveryWithItsLine) {
  struct Case {
    fakes::FakeReply reply;
    log::Level level;
    std::string line;
  };
  const std::string no_item = refill_answer("null");
  const Case cases[] = {
      {{.status = 409, .body = R"({"error":{"code":"E_REFILL_EXHAUSTED"}})"},
       log::Level::Info,
       "the server had already moved pick p1 on (E_REFILL_EXHAUSTED); not recovering hold h1"},
      {{.status = 404, .body = R"({"error":{"code":"E_HOLD_NOT_FOUND"}})"},
       log::Level::Info,
       "the server had already moved pick p1 on (E_HOLD_NOT_FOUND); not recovering hold h1"},
      {{.status = 403, .body = R"({"error":{"code":"E_FORBIDDEN"}})"},
       log::Level::Warn,
       "could not fetch refill state for pick p1 (hold h1): E_FORBIDDEN"},
      {{.body = R"({"hold_id":"h1"})"},
       log::Level::Warn,
       "could not fetch refill state for pick p1 (hold h1): E_INTERNAL"},
      {{.body = no_item},
       log::Level::Warn,
       "refill_hold signal for pick p1 (hold h1): the server's refill state carried no pull_item; cannot "
       "recover it"},
      {{.body = refill_answer(R"({"pick_id":"a/b","job":{"company":"A","title":"T","url":"u","ats":"a"}})")},
       log::Level::Warn,
       "pick \"a/b\" dropped: its id can't name a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    backend_.reply(kRefillPath, c.reply);
    // The same hold is used in every case. That works because a failed recovery queues nothing; an
    // entry left in jobs.refills would make the next call return before it asked the server.
    recover_expired_hold(work(), {"h1", "p1", 0});
    EXPECT_TRUE(logged(c.level, c.line));
    EXPECT_TRUE(state()->jobs.refills.empty());
    EXPECT_TRUE(state()->notices.empty());
  }
}

// An empty list and no list are different: the first is written as "fields":[], the second leaves
// the member out. The order of the members is fixed too, as the body is compared as text.
TEST(HoldRefillBody, FieldsAreWrittenOnlyWhenGivenBetweenTheKeyAndTheSnapshot) {
  EXPECT_EQ(api::refill_body({"h", "k", std::vector<api::HoldField>{}, "ab"}),
            R"({"hold_id":"h","idempotency_key":"k","fields":[],"snapshot_sha256":"ab"})");
  EXPECT_EQ(api::refill_body({"h", "k", std::nullopt, ""}),
            R"({"hold_id":"h","idempotency_key":"k","snapshot_sha256":""})");
}

}  // namespace
}  // namespace ombrel::worker
