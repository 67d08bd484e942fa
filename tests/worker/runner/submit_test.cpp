/*
 * Runs submit_approved on a held pick whose engine is a real fake-engine process playing a script,
 * with the fake backend answering the park, code-wall and receipt routes. A test scripts both
 * sides first, calls hold() to start and tag slot 0's engine and enter the pick in the state and
 * the hold cache, then submits. The outcome is read from four places: the requests the engine
 * received, the bodies the backend received, the slot's holder and process, and the worker state.
 * The state and the engine pool sit behind locks, so a test drops its lock before it calls
 * anything that takes the same one.
 */
#include "worker/runner/submit.hpp"

#include <gtest/gtest.h>

#include <future>

#include "api/backend_paths.hpp"
#include "hold_cache/hold_cache.hpp"
#include "runner_fixture.hpp"
#include "support/wait.hpp"
#include "worker/runner/kept_receipts.hpp"
#include "worker/runner/receipt.hpp"

namespace ombrel::worker {
namespace {

using testing::kParkPath;
using testing::kReceiptPath;
using testing::refusal;

const std::string kCodeWallPath = api::edge_path(api::kHoldCodeWallFunction);

// The engine's result for a submit. With the wall open, the outcome turns to "code_blocked" and a
// park reason is added; the tests expect that same reason as "wall" in the code-wall report and as
// "post_click_wall" in the receipt.
nlohmann::json submitted(bool code_wall_open = false) {
  nlohmann::json outcome = fakes::minimal_outcome();
  outcome["engine"] = {{"outcome", code_wall_open ? "code_blocked" : "submitted_confirmed"}};
  outcome["code_wall_open"] = code_wall_open;
  if (code_wall_open) outcome["park"] = {{"park_reason", "email_code_wall"}};
  return outcome;
}

// The backend's answer to a code-wall report. The defaults put the deadline ten minutes after the
// server's own time; a case passes another `expires` to get a deadline that does not parse.
std::string wall_answer(std::string expires = "2030-01-01T00:10:00Z",
                        std::string server_now = "2030-01-01T00:00:00Z") {
  return R"({"hold_id":"h1","status":"code_wall","code_expires_at":")" + expires + R"(","server_now":")" +
         server_now + R"("})";
}

class SubmitTest : public testing::RunnerFixture {
 protected:
  // A held pick whose page the engine of `slot` keeps, as the hold's opening leaves it.
  HeldPick hold(const std::string& pick_id, std::size_t slot, const fakes::EngineScenario& scenario) {
    start_engine(slot, scenario);
    // The tag is what ties the slot to the pick: a submit goes to the engine only while the slot's
    // holder is still this pick.
    tag(slot, pick_id);
    HeldPick held;
    held.pick = pick(pick_id);
    held.hold_id = "h1";
    // The two hold ids differ on purpose: the engine must be sent "eh-p1" and the backend "h1", so
    // a mix-up shows in the request bodies.
    held.engine_hold_id = "eh-" + pick_id;
    held.slot = slot;
    auto s = state();
    // Cached under the hold id, not the pick id, so that tests can check that a filed receipt
    // removes the entry and an open wall keeps it.
    hold_cache::put(data_dir(), held.hold_id, held.pick);
    s->jobs.held[pick_id] = held;
    return held;
  }

  void receipt_taken() { backend_.reply(kReceiptPath, {.body = R"({"receipt_id":"rc1"})"}); }

  // Today's log texts in the order the state keeps them; the tests look for the latest one at the
  // front.
  std::vector<std::string> rows() {
    std::vector<std::string> texts;
    for (const auto& row : state()->rows.today) texts.push_back(row.text);
    return texts;
  }
};

TEST_F(SubmitTest, WithoutAWallTheSlotIsFreedAndTheReceiptFiled) {
  hold("p1", 0,
       fakes::EngineScenario().on("submit", fakes::Steps().progress(1, 2, "Clicking").result(submitted())));
  receipt_taken();

  ASSERT_TRUE(submit_approved(env_, "p1").has_value());

  const auto sent = engine_requests(0, "submit");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["hold_id"], "eh-p1");
  // The submit request carries the worker's own device token in its "llm" part, the same token the
  // fixture's API client was made with.
  EXPECT_EQ(sent[0]["llm"]["device_token"], testing::kToken);
  // Only the tag goes. The engine process stays up, so the slot can take another pick without a
  // new start.
  EXPECT_EQ(holder(0), std::nullopt);
  EXPECT_TRUE(has_engine(0));
  const auto receipt = bodies(kReceiptPath);
  ASSERT_EQ(receipt.size(), 1u);
  EXPECT_EQ(receipt[0]["hold_id"], "h1");
  EXPECT_EQ(receipt[0]["pick_id"], "p1");
  EXPECT_EQ(receipt[0]["outcome"], "submitted_confirmed");
  EXPECT_FALSE(hold_cache::load(data_dir() / hold_cache::kCacheFile).contains("h1"));
  auto s = state();
  EXPECT_TRUE(s->jobs.held.empty());
  EXPECT_EQ(s->run.stage, WorkStage::Idle);
  EXPECT_EQ(s->card.heading, std::nullopt);
  // The progress (1, 2, "Clicking") became this line. It outlives the job, while the heading above
  // is cleared.
  EXPECT_EQ(s->card.line, "step 1 of 2, Clicking");
  ASSERT_FALSE(s->rows.today.empty());
  EXPECT_EQ(s->rows.today.front().text, "Receipt · Acme");
}

// Both calls succeed without doing anything: an approval that comes late or twice is no error.
TEST_F(SubmitTest, SendsNothingForAPickNotHeldOrAlreadyAtItsWall) {
  auto held = hold("p1", 0, fakes::EngineScenario().on("submit", fakes::Steps().result(submitted())));
  // A code_deadline that is set marks a pick whose submit already met its wall; without it this
  // pick would be submitted like the one in the test above.
  state()->jobs.held["p1"].code_deadline = core::WallTime{std::chrono::hours(1)};

  EXPECT_TRUE(submit_approved(env_, "p1").has_value());
  EXPECT_TRUE(submit_approved(env_, "gone").has_value());

  // No command is named, so this covers every request line the engine got, not just submits.
  EXPECT_TRUE(engine_requests(0).empty());
  EXPECT_EQ(backend_.total_requests(), 0u);
  EXPECT_EQ(holder(0), "p1");
  EXPECT_TRUE(state()->jobs.held.contains("p1"));
}

// The engine exits after its first progress, so no result ever arrives. Nothing can then be said
// in a receipt; the pick is parked as an engine error instead, and the call succeeds because the
// backend took the park.
TEST_F(SubmitTest, ALostPageKillsTheSlotAndParksThePick) {
  hold("p1", 0, fakes::EngineScenario().on("submit", fakes::Steps().progress(1, 2, "Clicking").crash()));
  backend_.reply(kParkPath, {.status = 200});

  ASSERT_TRUE(submit_approved(env_, "p1").has_value());

  EXPECT_TRUE(
      logged_containing(log::Level::Error, "submit lost its browser: the engine sidecar exited mid-job"));
  EXPECT_FALSE(has_engine(0));
  EXPECT_EQ(holder(0), std::nullopt);
  const auto park = bodies(kParkPath);
  ASSERT_EQ(park.size(), 1u);
  EXPECT_EQ(park[0]["park_reason"], "engine_error");
  EXPECT_EQ(park[0]["blocked_reason"], kLostPageReason);
  EXPECT_TRUE(state()->jobs.held.empty());
  EXPECT_EQ(backend_.count(kReceiptPath), 0u);
}

// The slot lost the pick's tag (its engine was killed and another pick took it): the submit never reaches
// that browser, the slot is left to its new pick, and a refused park keeps the pick held with its page
// marked gone, so the next approval parks again without touching any engine.
TEST_F(SubmitTest, ASlotThatNoLongerHoldsThePickGetsNoSubmit) {
  hold("p1", 0, fakes::EngineScenario().on("submit", fakes::Steps().result(submitted())));
  tag(0, "other");
  // A 400 is not tried again, so each call uses up one reply: the first gets the refusal, the
  // second the 200, which makes two parks in all.
  backend_.script(kParkPath, {{.status = 400, .body = refusal("E_NOPE")}, {.status = 200}});

  const auto first = submit_approved(env_, "p1");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "park refused: E_NOPE");
  EXPECT_TRUE(state()->jobs.held.at("p1").engine_closed);

  ASSERT_TRUE(submit_approved(env_, "p1").has_value());
  EXPECT_TRUE(engine_requests(0).empty());
  EXPECT_EQ(holder(0), "other");
  EXPECT_TRUE(has_engine(0));
  EXPECT_EQ(backend_.count(kParkPath), 2u);
  EXPECT_TRUE(state()->jobs.held.empty());
}

TEST_F(SubmitTest, ACodeWallKeepsThePageAndTheResultAndIsNeverSubmittedTwice) {
  hold("p1", 0, fakes::EngineScenario().on("submit", fakes::Steps().result(submitted(true))));
  // Five failures and then an answer: the report gets through on its sixth request, which is also
  // the number after which the unreachable case below gives up.
  backend_.script(kCodeWallPath, {{.status = 503},
                                  {.status = 503},
                                  {.status = 503},
                                  {.status = 503},
                                  {.status = 503},
                                  {.body = wall_answer()}});

  ASSERT_TRUE(submit_approved(env_, "p1").has_value());

  const auto reports = bodies(kCodeWallPath);
  ASSERT_EQ(reports.size(), 6u);
  for (const auto& body : reports) {
    EXPECT_EQ(body["hold_id"], "h1");
    EXPECT_EQ(body["wall"], "email_code_wall");
    // One key for all six requests lets the backend see them as the same report.
    EXPECT_EQ(body["idempotency_key"], reports[0]["idempotency_key"]);
  }
  // The slot stays tagged because the code has to be entered on this very page, and no receipt is
  // filed yet: the result waits in kept_result.
  EXPECT_EQ(holder(0), "p1");
  EXPECT_EQ(backend_.count(kReceiptPath), 0u);
  {
    auto s = state();
    const auto& held = s->jobs.held.at("p1");
    // 00:10:00 on 1 January 2030, the default deadline of wall_answer().
    EXPECT_EQ(held.code_deadline, core::WallTime{std::chrono::sys_days{std::chrono::year{2030} / 1 / 1} +
                                                 std::chrono::minutes(10)});
    EXPECT_TRUE(held.awaiting_code);
    ASSERT_TRUE(held.kept_result.has_value());
    EXPECT_TRUE(held.kept_result->code_wall_open);
    // Offsets compare by their measurement too, so this differs from the default as soon as the
    // answer's server_now has been measured.
    EXPECT_NE(s->run.clock_offset, ClockOffset{});
    EXPECT_EQ(s->rows.today.front().text, "Waiting for your code · Acme");
    EXPECT_EQ(s->rows.today.front().mark, LogMark::Code);
    EXPECT_EQ(s->run.stage, WorkStage::Idle);
  }
  EXPECT_TRUE(hold_cache::load(data_dir() / hold_cache::kCacheFile).contains("h1"));

  // The phone still says "approved": nothing more is sent.
  ASSERT_TRUE(submit_approved(env_, "p1").has_value());
  // Two approvals, one submit: the deadline set by the first call makes the second return early.
  EXPECT_EQ(engine_requests(0, "submit").size(), 1u);
}

// When the wall cannot be held, the page is given up and the submit's receipt filed from its result.
TEST_F(SubmitTest, AWallThatCannotBeHeldFallsBackToAReceipt) {
  // `reports` is the number of code-wall requests expected. `abandon_works` tells whether the
  // engine accepts "wall_abandon" or answers it with an error.
  struct Case {
    std::string name;
    std::vector<fakes::FakeReply> wall_replies;
    std::size_t reports;
    std::string warning;
    bool abandon_works = true;
  };
  // A dropped connection is retried up to six requests, while a refusal ends the reporting after
  // one. So does an accepted report whose deadline is a bare date, since a wall without a usable
  // deadline cannot be held.
  const std::vector<Case> cases{
      {"unreachable", {{.drop = true}}, 6, "(E_UNREACHABLE); falling back to the E66 park"},
      {"refused", {{.status = 400, .body = refusal("E_NOT_HELD")}}, 1, "(E_NOT_HELD); falling back"},
      {"bare date", {{.body = wall_answer("2030-01-01")}}, 1, "code-wall deadline was not RFC 3339"},
      {"abandon fails", {{.status = 400, .body = refusal("E_NOT_HELD")}}, 1, "(E_NOT_HELD)", false},
  };
  std::size_t slot_engines = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "p" + std::to_string(slot_engines++);
    // Emptied for each case, so the counts and the single receipt below belong to this case alone.
    backend_.clear_log();
    backend_.script(kCodeWallPath, c.wall_replies);
    receipt_taken();
    auto scenario = fakes::EngineScenario().on("submit", fakes::Steps().result(submitted(true)));
    scenario.on("wall_abandon", c.abandon_works ? fakes::Steps().result(nlohmann::json::object())
                                                : fakes::Steps().error("E_GONE"));
    {
      // Each case plays on a fresh engine in slot 0.
      auto locked = engines_.pool()->lock();
      // The pool's lock must be gone before hold(), whose start_engine takes it again.
      locked.kill_slot(0);
    }
    hold(id, 0, scenario);

    ASSERT_TRUE(submit_approved(env_, id).has_value());

    EXPECT_EQ(backend_.count(kCodeWallPath), c.reports);
    EXPECT_TRUE(logged_containing(log::Level::Warn, c.warning));
    EXPECT_EQ(holder(0), std::nullopt);
    // The slot is freed either way, but an engine that fails to abandon the wall is killed, as its
    // page could not be closed.
    EXPECT_EQ(has_engine(0), c.abandon_works);
    // Nothing in this loop empties the captured log, so the case with the failing abandon comes
    // last; placed earlier, its warning could still be found in the cases after it.
    EXPECT_EQ(logged_containing(log::Level::Warn, "the held code-wall browser could not be closed"),
              !c.abandon_works);
    const auto receipt = bodies(kReceiptPath);
    ASSERT_EQ(receipt.size(), 1u);
    EXPECT_EQ(receipt[0]["post_click_wall"], "email_code_wall");
    // The click was made but never confirmed, so the engine's "code_blocked" is filed as an
    // unknown outcome.
    EXPECT_EQ(receipt[0]["outcome"], "submitted_unknown");
    EXPECT_FALSE(state()->jobs.held.contains(id));
    EXPECT_EQ(rows().front(), "Paused for code · Acme");
  }
}

TEST_F(SubmitTest, AReceiptTheBackendDoesNotTakeIsKeptAndFiledLater) {
  hold("p1", 0, fakes::EngineScenario().on("submit", fakes::Steps().result(submitted())));
  // The six drops use up the tries of the submit's own receipt; the seventh reply is left for the
  // later retry.
  backend_.script(kReceiptPath, {{.drop = true},
                                 {.drop = true},
                                 {.drop = true},
                                 {.drop = true},
                                 {.drop = true},
                                 {.drop = true},
                                 {.body = R"({"receipt_id":"rc1"})"}});

  // The submit itself went through, so the call succeeds; the failed receipt shows only in the
  // log, the error code and the kept receipt.
  ASSERT_TRUE(submit_approved(env_, "p1").has_value());
  EXPECT_TRUE(logged_containing(
      log::Level::Error, "Acme was submitted but its receipt was refused: receipt refused: E_UNREACHABLE"));
  {
    auto s = state();
    EXPECT_EQ(s->run.last_error_code, "E_RECEIPT_REFUSED");
    EXPECT_EQ(s->rows.today.front().text, "Sent, receipt pending · Acme");
    ASSERT_EQ(s->jobs.kept_receipts.size(), 1u);
  }
  const auto first_key = bodies(kReceiptPath).front()["idempotency_key"];

  // A kept receipt is not due before this first wait has passed.
  clock_.advance(kKeptReceiptFirstWait);
  ASSERT_TRUE(retry_kept_receipt(env_));
  const auto all = bodies(kReceiptPath);
  ASSERT_EQ(all.size(), 7u);
  // The retry reuses the key of the first tries, so a receipt that did arrive would not count as a
  // second one.
  EXPECT_EQ(all.back()["idempotency_key"], first_key);
  EXPECT_EQ(all.back()["hold_id"], "h1");
  auto s = state();
  EXPECT_TRUE(s->jobs.kept_receipts.empty());
  EXPECT_EQ(s->rows.today.front().text, "Receipt · Acme");
}

// The server closed the hold while the submit ran into a wall: no code will ever be entered, so the
// receipt of the submit is filed at once rather than lost with the pick.
TEST_F(SubmitTest, AHoldClosedDuringTheSubmitStillGetsItsReceipt) {
  // The engine creates "submitting" in its profile folder and then waits for "go", which holds the
  // submit open while the test changes the state.
  hold("p1", 0,
       fakes::EngineScenario().on(
           "submit", fakes::Steps().touch("submitting").wait_for_file("go").result(submitted(true))));
  // The backend would accept the wall, so the receipt can only come from the hold being gone.
  backend_.reply(kCodeWallPath, {.body = wall_answer()});
  receipt_taken();

  auto running = std::async(std::launch::async, [&] { return submit_approved(env_, "p1"); });
  ASSERT_TRUE(ombrel::testing::eventually(
      [&] { return std::filesystem::exists(engines_.profile(0) / "submitting"); }));
  // Erased only once the engine has the submit; any earlier, the pick would count as not held and
  // nothing would be sent.
  state()->jobs.held.erase("p1");
  ombrel::testing::write_text(engines_.profile(0) / "go", "");
  ASSERT_TRUE(running.get().has_value());

  const auto receipt = bodies(kReceiptPath);
  ASSERT_EQ(receipt.size(), 1u);
  EXPECT_EQ(receipt[0]["post_click_wall"], "email_code_wall");
  EXPECT_TRUE(state()->jobs.held.empty());
}

}  // namespace
}  // namespace ombrel::worker
