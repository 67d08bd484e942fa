/*
 * Drives the opening and renewal of holds against a fake backend and a scripted engine, then
 * checks what reaches each of them and what stays in shared state. Two plain tests come first, for
 * the request body and for the time window worked out from an expiry text. The fixture tests then
 * call open_or_refill_hold, which sends the open or refill request, uploads the snapshot, passes
 * the remaining seconds to the engine as a heartbeat and records the pick as held. Refusals take
 * the other road: the browser is abandoned, the slot is freed, and the error code decides between
 * parking, requeueing, a today row and a returned error.
 */
#include "worker/runner/hold.hpp"

#include <gtest/gtest.h>

#include "api/hold_open.hpp"
#include "hold_cache/hold_cache.hpp"
#include "runner_fixture.hpp"

namespace ombrel::worker {
namespace {

using testing::kOpenPath;
using testing::kParkPath;
using testing::kRefillPath;
using testing::kSignedLink;
using testing::kSnapshotUrlPath;
using testing::kStoragePath;
using testing::refusal;

TEST(HoldOpenRequest, CopiesWhatTheBackendExpects) {
  auto pick = testing::sample_pick("p1");
  sidecar::RunOutcome outcome;
  // An array has no keys to look up, so gates goes out as null and all_gates_pass as false instead
  // of the request failing.
  outcome.engine = nlohmann::json::array();
  EXPECT_EQ(
      api::hold_open_body(hold_open_request(pick, outcome, "k")),
      R"({"pick_id":"p1","idempotency_key":"k","fields":[],"resume_filename":null,"resume_format":null,)"
      R"("gates":null,"all_gates_pass":false,"snapshot_sha256":""})");

  // With two renditions the request names r2, the one built with the true flag, not the first in
  // the list. With none, as above, resume_rendition_id is missing from the body altogether, while
  // an absent filename is still sent as null.
  pick.resume_renditions = {testing::rendition("r1"), testing::rendition("r2", true)};
  // all_gates_pass is the text "true" here, not a boolean, and must count as false. The last lines
  // of the test put a real boolean in its place and the flag turns true.
  outcome.engine = {{"gates", {{"salary", true}}}, {"all_gates_pass", "true"}};
  outcome.resume.filename = "cv.pdf";
  outcome.resume.format = "pdf";
  outcome.snapshot_sha256 = "ab";
  sidecar::HoldField field;
  field.field_group = "contact";
  field.label = "Email";
  field.source = "identity";
  field.ordinal = 1;
  outcome.fields = {field};
  const auto request = hold_open_request(pick, outcome, "k2");
  EXPECT_EQ(request.resume_rendition_id, "r2");
  EXPECT_FALSE(request.all_gates_pass);
  EXPECT_EQ(
      api::hold_open_body(request),
      R"({"pick_id":"p1","idempotency_key":"k2","fields":[{"field_group":"contact","label":"Email",)"
      R"("display_value":null,"source":"identity","bank_value":null,"refusal_reason":null,"credit_used":false,)"
      R"("ordinal":1}],"resume_filename":"cv.pdf","resume_format":"pdf","resume_rendition_id":"r2",)"
      R"("gates":{"salary":true},"all_gates_pass":false,"snapshot_sha256":"ab"})");
  outcome.engine["all_gates_pass"] = true;
  EXPECT_TRUE(hold_open_request(pick, outcome, "k").all_gates_pass);
}

TEST(HoldWindow, SecondsLeftTruncatedAndNeverNegative) {
  const core::WallTime now{std::chrono::seconds(1'735'689'600)};  // 2025-01-01T00:00:00Z
  struct Case {
    std::string expires_at;
    std::int64_t seconds;
  };
  // 10.4 s ahead is cut to 10, not rounded. 01:00:10+01:00 is 00:00:10 in UTC, so the offset is
  // applied and 10 results again. A minute in the past gives 0 rather than -60. A text that is no
  // timestamp falls back to 1200 seconds.
  for (const auto& c : std::vector<Case>{{"2025-01-01T00:00:10.4Z", 10},
                                         {"2025-01-01T01:00:10+01:00", 10},
                                         {"2024-12-31T23:59:00Z", 0},
                                         {"tomorrow", 1200}}) {
    EXPECT_EQ(hold_window(c.expires_at, now).seconds_left, c.seconds) << c.expires_at;
  }
  // The deadline keeps the fraction that seconds_left drops: 10,400 ms against 10 s. The fallback
  // moves both values to 1200 s from now.
  EXPECT_EQ(hold_window("tomorrow", now).deadline, now + std::chrono::seconds(1200));
  EXPECT_EQ(hold_window("2025-01-01T00:00:10.4Z", now).deadline, now + std::chrono::milliseconds(10'400));
}

class HoldTest : public testing::RunnerFixture {
 protected:
  HoldTest() {
    // Slot 0 gets an engine that can answer the two calls a hold may end in: heartbeat when it is
    // kept, abandon when the page is given up.
    start_engine(0, fakes::EngineScenario()
                        .on("heartbeat", fakes::Steps().result(nlohmann::json::object()))
                        .on("abandon", fakes::Steps().result(fakes::minimal_outcome())));
    tag(0, "p1");
    outcome_.engine = {{"outcome", "held"}};
    // This is the engine's own id for the hold. The backend hands out a different one, h1 in
    // open_answer, and the two must not be mixed up.
    outcome_.hold_id = "eh1";
    outcome_.snapshot_path = put_snapshot("p1", "JPEG-1").string();
  }

  // The times are chosen against the fixture clock, which stands at 2025-01-01T00:00:00Z: the
  // expiry is 600.4 s ahead and the server runs 3 s fast.
  static std::string open_answer(std::string hold_id = "h1") {
    return R"({"hold_id":")" + hold_id +
           R"(","expires_at":"2025-01-01T00:10:00.4Z","server_now":"2025-01-01T00:00:03Z","upload_url":")" +
           kSignedLink + R"("})";
  }

  // Without a refill entry the call opens a new hold; with one it renews the hold that entry
  // names.
  std::expected<void, std::string> open(std::optional<RefillEntry> refill = std::nullopt) {
    return open_or_refill_hold(env_, pick_, outcome_, "eh1", refill, 0);
  }

  records::PullPick pick_ = pick("p1");
  sidecar::RunOutcome outcome_;
};

TEST_F(HoldTest, AnOpenedHoldKeepsItsBrowserAndIsRecorded) {
  backend_.reply(kOpenPath, {.body = open_answer()});
  backend_.reply(kStoragePath, {.status = 200});
  ASSERT_TRUE(open().has_value());

  const auto uploads = backend_.requests_to(kStoragePath);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].body, "JPEG-1");
  const auto heartbeats = engine_requests(0, "heartbeat");
  ASSERT_EQ(heartbeats.size(), 1u);
  // The engine is addressed by its own id, eh1, while h1 is kept for the backend. The window is
  // 600.4 s cut to 600, counted from the local clock; counted from server_now it would be 597.
  EXPECT_EQ(heartbeats[0]["hold_id"], "eh1");
  EXPECT_EQ(heartbeats[0]["seconds"], 600);
  EXPECT_TRUE(engine_requests(0, "abandon").empty());
  EXPECT_EQ(holder(0), "p1");

  auto s = state();
  ASSERT_TRUE(s->jobs.held.contains("p1"));
  const HeldPick& held = s->jobs.held.at("p1");
  EXPECT_EQ(held.hold_id, "h1");
  EXPECT_EQ(held.engine_hold_id, "eh1");
  EXPECT_EQ(held.slot, 0u);
  EXPECT_EQ(held.refill_count, 0);
  EXPECT_FALSE(held.engine_closed);
  EXPECT_EQ(held.expires_at, clock_.wall_now() + std::chrono::milliseconds(600'400));
  EXPECT_EQ(s->run.clock_offset.shift(), std::chrono::seconds(3));
  EXPECT_EQ(s->rows.today.front().text, "Held for you · Acme");
  EXPECT_EQ(s->rows.today.front().mark, LogMark::Asked);
  // The cache on disk is keyed by the backend's hold id, not by the pick id.
  EXPECT_TRUE(hold_cache::load(data_dir() / hold_cache::kCacheFile).contains("h1"));
}

// The snapshot is an extra: losing it leaves a warning in the log, but the hold is still opened
// and recorded.
TEST_F(HoldTest, AnUnreadableSnapshotOrFailedUploadStillOpensTheHold) {
  backend_.reply(kOpenPath, {.body = open_answer()});
  backend_.reply(kStoragePath, {.status = 403});
  ASSERT_TRUE(open().has_value());
  EXPECT_TRUE(logged_containing(log::Level::Warn, "snapshot upload failed: snapshot upload rejected: 403"));

  // This file exists and can be read, but lies outside the pick's snapshot folder, so it must not
  // be uploaded. Clearing the log first makes the count of 0 uploads speak for the second opening
  // alone.
  outcome_.snapshot_path = (data_dir() / "config.json").string();
  ombrel::testing::write_text(*outcome_.snapshot_path, "{}");
  backend_.clear_log();
  ASSERT_TRUE(open().has_value());
  EXPECT_EQ(backend_.count(kStoragePath), 0u);
  EXPECT_TRUE(logged_containing(log::Level::Warn,
                                "snapshot unreadable: the snapshot is not in the pick's snapshot folder"));
  // Held picks are keyed by pick id, so opening twice for p1 replaces the entry and leaves one.
  EXPECT_EQ(state()->jobs.held.size(), 1u);
}

TEST_F(HoldTest, RefusedOpeningsGiveThePageUpAndFollowTheirCode) {
  struct Case {
    std::vector<fakes::FakeReply> replies;
    std::size_t attempts;
    bool ok;
    std::string error;
    bool parked;
    bool requeued;
  };
  // A 503 is tried six times and then parks the pick; the other answers are final after one
  // attempt. E_HOLD_BUDGET counts as success because the pick goes back to the queue. A rejected
  // device token neither parks nor requeues. A 200 that lacks the expiry is handled as E_INTERNAL
  // and parks.
  const std::vector<Case> cases = {
      {{{.status = 503, .body = refusal("E_DOWN")}}, 6, false, "hold-open refused: E_DOWN", true, false},
      {{{.status = 400, .body = refusal("E_HOLD_BUDGET")}}, 1, true, "", false, true},
      {{{.status = 401, .body = refusal("E_DEVICE_TOKEN_INVALID")}},
       1,
       false,
       "hold-open refused: E_DEVICE_TOKEN_INVALID",
       false,
       false},
      {{{.status = 200, .body = R"({"hold_id":"h1"})"}},
       1,
       false,
       "hold-open refused: E_INTERNAL",
       true,
       false},
  };
  backend_.reply(kParkPath, {.status = 200});
  for (const auto& c : cases) {
    backend_.clear_log();
    backend_.script(kOpenPath, c.replies);
    // The previous case released the slot, so the pick has to be tied to it again before the next
    // opening.
    tag(0, "p1");
    state()->jobs.queue.clear();
    // Engine requests pile up across the cases, unlike the backend log cleared above, so the check
    // below looks for exactly one more than before.
    const auto abandons = engine_requests(0, "abandon").size();

    const auto result = open();
    EXPECT_EQ(result.has_value(), c.ok) << c.error;
    if (!c.ok) {
      EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_EQ(backend_.count(kOpenPath), c.attempts) << c.error;
    ASSERT_EQ(engine_requests(0, "abandon").size(), abandons + 1) << c.error;
    EXPECT_EQ(engine_requests(0, "abandon").back()["reason"], "the server refused the hold");
    EXPECT_EQ(holder(0), std::nullopt) << c.error;
    EXPECT_EQ(backend_.count(kParkPath), c.parked ? 1u : 0u) << c.error;
    if (c.parked) {
      // Takes the code from the error text: in "hold-open refused: E_DOWN" the separator starts at
      // 17, so the code starts at 19.
      const std::string code = c.error.substr(c.error.find(": ") + 2);
      EXPECT_EQ(bodies(kParkPath)[0]["blocked_reason"], "the server refused the hold (" + code + ")");
    }
    auto s = state();
    EXPECT_TRUE(s->jobs.held.empty());
    if (c.requeued) {
      ASSERT_EQ(s->jobs.queue.size(), 1u);
      EXPECT_EQ(s->jobs.queue.front().pick.pick_id, "p1");
      EXPECT_TRUE(s->jobs.queue.front().acked);
    }
  }
  // The six attempts of the 503 run waited five back-offs.
  EXPECT_EQ(waits().size(), 5u);
}

TEST_F(HoldTest, ARefillRenewsTheHoldItWasFilledFor) {
  RefillEntry refill{pick_, "h-old", 1, true, true};
  {
    auto s = state();
    // Two entries wait, so the test can tell removing the finished one from clearing the whole
    // list.
    s->jobs.refills.push_back(refill);
    s->jobs.refills.push_back({pick("p2"), "h-other", 0, false, false});
  }
  // The expiry is 20 minutes past the fixture clock, hence the 1200 s heartbeat. The server time
  // is 2 s behind it, hence the negative shift.
  backend_.reply(kRefillPath, {.body = R"({"hold_id":"h-new","expires_at":"2025-01-01T00:20:00Z",)"
                                       R"("server_now":"2024-12-31T23:59:58Z","refill_count":2})"});
  // A refill answer carries no upload link, unlike an opening, so the link is asked for in a call
  // of its own. That call still names h-old, although the renewed hold is recorded as h-new.
  backend_.reply(kSnapshotUrlPath, {.body = R"({"upload_url":")" + kSignedLink + R"("})"});
  backend_.reply(kStoragePath, {.status = 200});
  ASSERT_TRUE(open(refill).has_value());

  const auto sent = bodies(kRefillPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["hold_id"], "h-old");
  EXPECT_EQ(sent[0]["fields"], nlohmann::json::array());
  EXPECT_EQ(bodies(kSnapshotUrlPath)[0], (nlohmann::json{{"hold_id", "h-old"}}));
  EXPECT_EQ(backend_.requests_to(kStoragePath).at(0).body, "JPEG-1");
  EXPECT_EQ(engine_requests(0, "heartbeat").at(0)["seconds"], 1200);
  auto s = state();
  ASSERT_EQ(s->jobs.refills.size(), 1u);
  EXPECT_EQ(s->jobs.refills.front().hold_id, "h-other");
  EXPECT_EQ(s->jobs.held.at("p1").hold_id, "h-new");
  EXPECT_EQ(s->jobs.held.at("p1").refill_count, 2);
  EXPECT_EQ(s->run.clock_offset.shift(), std::chrono::seconds(-2));
  EXPECT_EQ(s->rows.today.front().text, "Held for you again · Acme");
}

TEST_F(HoldTest, ARefusedRefillLetsThePickGo) {
  struct Case {
    std::string code;
    bool offline;
    bool ok;
    std::optional<std::string> row;
  };
  // The first two codes mean the hold is over: the call succeeds and leaves a row saying why. An
  // unknown code is returned as an error and leaves no row. In each case the browser, the snapshot
  // folder and the refill entry go.
  for (const auto& c : std::vector<Case>{
           {"E_REFILL_EXHAUSTED", true, true, "Your computer was offline when this expired · Acme"},
           {"E_HOLD_NOT_OPEN", false, true, "Timed out · Acme"},
           {"E_NOPE", false, false, std::nullopt}}) {
    tag(0, "p1");
    put_snapshot("p1");
    RefillEntry refill{pick_, "h-old", 1, c.offline, true};
    {
      auto s = state();
      s->rows.today.clear();
      s->jobs.refills = {refill};
    }
    backend_.reply(kRefillPath, {.status = 409, .body = refusal(c.code)});
    const auto result = open(refill);
    EXPECT_EQ(result.has_value(), c.ok) << c.code;
    if (!c.ok) {
      EXPECT_EQ(result.error(), "refill refused: " + c.code);
    }
    EXPECT_EQ(engine_requests(0, "abandon").back()["reason"], "the refill was refused");
    EXPECT_EQ(holder(0), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(shots("p1")));
    auto s = state();
    EXPECT_TRUE(s->jobs.refills.empty());
    EXPECT_TRUE(s->jobs.held.empty());
    if (c.row) {
      ASSERT_EQ(s->rows.today.size(), 1u);
      EXPECT_EQ(s->rows.today.front().text, *c.row);
      EXPECT_EQ(s->rows.today.front().company, "Acme");
    } else {
      EXPECT_TRUE(s->rows.today.empty());
    }
  }
}

TEST_F(HoldTest, ASecondHoldOfThePickClosesTheFirstOnesBrowser) {
  // Slot 1 needs its own engine, since the second hold of the same pick is opened there while slot
  // 0 still keeps the first.
  start_engine(1, fakes::EngineScenario().on("heartbeat", fakes::Steps().result(nlohmann::json::object())));
  backend_.script(kOpenPath, {{.body = open_answer("h1")}, {.body = open_answer("h2")}});
  backend_.reply(kStoragePath, {.status = 200});
  ASSERT_TRUE(open().has_value());
  tag(1, "p1");
  ASSERT_TRUE(open_or_refill_hold(env_, pick_, outcome_, "eh2", std::nullopt, 1).has_value());

  auto s = state();
  ASSERT_EQ(s->jobs.held.size(), 1u);
  EXPECT_EQ(s->jobs.held.at("p1").hold_id, "h2");
  EXPECT_EQ(s->jobs.held.at("p1").slot, 1u);
  // The state handle is given up before the slots are looked at; the other tests also call
  // holder() before they take the handle.
  s.release();
  EXPECT_EQ(holder(0), std::nullopt);
  EXPECT_FALSE(has_engine(0));
  EXPECT_EQ(holder(1), "p1");
}

}  // namespace
}  // namespace ombrel::worker
