/*
 * Drives the hold runner one pass at a time with hold_runner_pass, and in the last two tests as
 * the looping hold_runner on its own thread. A test plants work in the shared worker state, moves
 * the manual clock, runs a pass and reads back engine and backend requests, rows, logs and slot
 * tags. A pass reports Acted or Idle, and the tests rely on its order: finished holds come first,
 * even while paused, relayed codes go before relayed edits, and a due refill goes before a new
 * fill.
 */
#include "worker/runner/hold_runner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "api/backend_paths.hpp"
#include "hold_cache/hold_cache.hpp"
#include "runner_fixture.hpp"
#include "support/wait.hpp"
#include "worker/intake/account_settings.hpp"
#include "worker/intake/ack.hpp"
#include "worker/resumes/kit.hpp"
#include "worker/resumes/resume_folder.hpp"
#include "worker/runner/fill.hpp"
#include "worker/runner/walls.hpp"

namespace ombrel::worker {
namespace {

using testing::kDecisionPath;
using testing::kParkPath;
using testing::kReceiptPath;

// A readable answer that decides nothing. Tests with an open hold reply with it so that the poll
// for decisions succeeds and leaves the hold as it was.
constexpr std::string_view kNoDecisions = R"({"server_now":"2030-01-01T00:00:00Z","decisions":[]})";

// The interval is 3600 divided by the fills per hour, cut to whole seconds: 3600 / 7 is 514.28, so
// 514. Zero is taken as 1, which avoids dividing by zero, and 3601 gives 0, which means no gap
// between fills.
TEST(Pace, WholeSecondsPerFillWithZeroAsOne) {
  for (const auto& [per_hour, seconds] : std::vector<std::pair<std::uint32_t, std::int64_t>>{
           {0, 3600}, {1, 3600}, {7, 514}, {12, 300}, {3600, 1}, {3601, 0}}) {
    EXPECT_EQ(pace_interval(per_hour).count(), seconds) << per_hour;
  }
}

// The pause is 60 s, doubled for each failed run after the first: 60, 120, 240. Doubling a million
// times would overflow the count, so there the test asks just that the result is still larger than
// the third pause.
TEST(RefillPause, DoublesFromTheFirstAndNeverOverflows) {
  EXPECT_EQ(refill_pause(1), std::chrono::seconds(60));
  EXPECT_EQ(refill_pause(2), std::chrono::seconds(120));
  EXPECT_EQ(refill_pause(3), std::chrono::seconds(240));
  EXPECT_GT(refill_pause(1'000'000), refill_pause(3));
}

// Fixture whose two replaceable operations record their calls instead of working. Submitting an
// approved hold and applying edits are seen as ids in a list, while the rest of a pass runs for
// real against the fakes.
class HoldRunnerTest : public testing::RunnerFixture {
 protected:
  HoldRunnerTest() {
    state()->run.offline = false;
    ops_.submit_approved = [this](const RunnerEnv&,
                                  const std::string& pick_id) -> std::expected<void, std::string> {
      submitted_.push_back(pick_id);
      return submit_result_;
    };
    ops_.apply_reviewer_edits = [this](const RunnerEnv&, const PendingEdits& edits) {
      edits_applied_.push_back(edits.hold_id);
    };
  }

  // An open hold of the pick whose page lives in the slot (tagged with the pick).
  HeldPick& hold(const std::string& pick_id, std::size_t slot = 0) {
    HeldPick held;
    held.pick = pick(pick_id, "Co-" + pick_id);
    // The two ids go to different places: "h-" is what the backend is told and "eh-" is what the
    // engine is told. The checks on requests depend on not mixing them up.
    held.hold_id = "h-" + pick_id;
    held.engine_hold_id = "eh-" + pick_id;
    held.slot = slot;
    // An hour ahead, so a hold does not expire unless a test moves its window or the clock.
    held.expires_at = clock_.wall_now() + std::chrono::hours(1);
    // The hold goes into the cache on disk as well, which cached() reads to see whether ending a
    // hold also removed it there.
    hold_cache::put(data_dir(), held.hold_id, held.pick);
    tag(slot, pick_id);
    auto s = state();
    // The state guard ends with this return but the reference lives on, so a caller may use it
    // just until the hold is erased from the map. Tests that need the hold for longer copy it.
    return s->jobs.held.insert_or_assign(pick_id, std::move(held)).first->second;
  }

  HeldPick held_copy(const std::string& pick_id) { return state()->jobs.held.at(pick_id); }

  PassResult pass() { return hold_runner_pass(env_, ops_); }

  std::vector<std::string> rows() {
    std::vector<std::string> texts;
    for (const auto& row : state()->rows.today) texts.push_back(row.text);
    return texts;
  }

  bool cached(const std::string& hold_id) {
    return hold_cache::load(data_dir() / hold_cache::kCacheFile).contains(hold_id);
  }

  HoldRunnerOps ops_;
  std::vector<std::string> submitted_;
  // A default-constructed value means success; a test assigns an error to make submitting fail.
  std::expected<void, std::string> submit_result_;
  std::vector<std::string> edits_applied_;
};

// A browser is given up in one of three ways: abandon with a reason for a page under review,
// wall_abandon for a page at a code wall, and no command where the engine side is closed already.
// The slot's tag and the pick's snapshot have to go whichever way is taken.
TEST_F(HoldRunnerTest, FinishingGivesEachBrowserUpTheWayItsHoldEnded) {
  start_engine(0, fakes::EngineScenario()
                      .on("abandon", fakes::Steps().result(fakes::minimal_outcome()))
                      .on("wall_abandon", fakes::Steps().result(nlohmann::json::object())));
  struct Case {
    ClosedKind kind;
    // Set through code_deadline: a hold that has one is waiting at a code wall. This outranks
    // engine_closed, since the CodePaused case has both and still expects wall_abandon.
    bool at_wall;
    bool engine_closed;
    std::string command;  // empty: no engine command
    std::string reason;
  };
  const std::vector<Case> cases = {
      {ClosedKind::Skipped, false, false, "abandon", "the reviewer skipped it"},
      {ClosedKind::Unpaired, false, false, "abandon", "this device was unpaired"},
      {ClosedKind::Closed, false, false, "abandon", "the server closed the hold"},
      {ClosedKind::CodePaused, true, true, "wall_abandon", ""},
      {ClosedKind::TimedOut, false, true, "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "p" + std::to_string(n++);
    SCOPED_TRACE(id);
    HeldPick held = hold(id);
    if (c.at_wall) held.code_deadline = clock_.wall_now();
    held.engine_closed = c.engine_closed;
    // A page closed before finishing no longer owns its slot, so the tag goes here. At a wall it
    // stays, because wall_abandon still has to find the page.
    if (c.engine_closed && !c.at_wall) engines_.pool()->lock().clear_tag(0);
    state()->jobs.held.erase(id);
    put_snapshot(id);
    // One engine serves the whole table and its request log keeps growing, so the checks below
    // compare counts from before and after the pass.
    const auto before_abandon = engine_requests(0, "abandon").size();
    const auto before_wall = engine_requests(0, "wall_abandon").size();
    {
      auto s = state();
      s->run.paused = true;  // finishing goes on while paused
      s->jobs.finishing.push_back({held, c.kind});
      // The second entry has a fixed kind that can differ from the first. The reason checked below
      // belongs to the first entry, so a repeat neither replaces it nor sends a second command.
      s->jobs.finishing.push_back({held, ClosedKind::Closed});  // the same pick twice: both leave
    }
    EXPECT_EQ(pass(), PassResult::Acted);
    const auto abandons = engine_requests(0, "abandon");
    const auto walls = engine_requests(0, "wall_abandon");
    EXPECT_EQ(abandons.size() - before_abandon, c.command == "abandon" ? 1u : 0u);
    EXPECT_EQ(walls.size() - before_wall, c.command == "wall_abandon" ? 1u : 0u);
    if (c.command == "abandon") {
      EXPECT_EQ(abandons.back()["reason"], c.reason);
      EXPECT_EQ(abandons.back()["hold_id"], "eh-" + id);
    }
    if (c.command == "wall_abandon") {
      EXPECT_EQ(walls.back()["hold_id"], "eh-" + id);
    }
    EXPECT_FALSE(holder(0).has_value());
    EXPECT_FALSE(std::filesystem::exists(shots(id)));
    EXPECT_TRUE(state()->jobs.finishing.empty());
  }
}

// When the engine answers abandon with an error, the whole engine is ended: leaving it would keep
// a page open that no hold owns any more.
TEST_F(HoldRunnerTest, AFailedCloseKillsTheEngineAndABrowserOfAnotherPickIsLeftAlone) {
  start_engine(0, fakes::EngineScenario().on("abandon", fakes::Steps().error("E_GONE")));
  HeldPick held = hold("p");
  state()->jobs.held.clear();
  state()->jobs.finishing.push_back({held, ClosedKind::Skipped});
  EXPECT_EQ(pass(), PassResult::Acted);
  EXPECT_TRUE(
      logged_containing(log::Level::Warn, "abandon could not reach its sidecar: engine error: E_GONE"));
  EXPECT_FALSE(has_engine(0));

  // The slot now keeps another pick's page: nothing is sent to it and its tag stays.
  start_engine(0, fakes::EngineScenario().on("abandon", fakes::Steps().result(fakes::minimal_outcome())));
  // held still names slot 0, but the slot's tag now says another pick. The tag decides who owns
  // the page, so a command sent by slot number alone would close someone else's work.
  tag(0, "other");
  const auto sent_before = engine_requests(0, "abandon").size();
  state()->jobs.finishing.push_back({held, ClosedKind::Skipped});
  EXPECT_EQ(pass(), PassResult::Acted);
  EXPECT_EQ(engine_requests(0, "abandon").size(), sent_before);
  EXPECT_EQ(holder(0), "other");
  EXPECT_TRUE(state()->jobs.finishing.empty());
}

TEST_F(HoldRunnerTest, GatesStopEverythingButFinishing) {
  hold("p").code_deadline = clock_.wall_now();
  // A code for a hold at its wall is work a pass would take up at once, so an idle pass below
  // shows the gate at work and not a lack of things to do.
  state()->jobs.relayed_codes.push_back({"p", "h-p", "123456"});
  // The unary plus turns each lambda into a plain function pointer; without it the three have
  // different types and cannot share one braced list.
  for (auto gate : {+[](WorkerState& s) { s.run.paused = true; },
                    +[](WorkerState& s) { s.run.offline = true; }, +[](WorkerState& s) { end_pairing(s); }}) {
    // Ending the pairing clears the device token, so it is copied first and used below to pair
    // again before the next gate is tried.
    const core::SecretText saved = state()->api.device_token();
    gate(*state());
    EXPECT_EQ(pass(), PassResult::Idle);
    // The code is still queued after a gated pass: it waits for the gate to lift and is not
    // dropped.
    EXPECT_EQ(state()->jobs.relayed_codes.size(), 1u);
    auto s = state();
    s->run.paused = false;
    s->run.offline = false;
    if (!s->api.device_token()) begin_pairing(*s, saved);
  }
  EXPECT_EQ(backend_.total_requests(), 0u);
}

TEST_F(HoldRunnerTest, CodesAreEnteredBeforeEditsAndARefusedCodeKeepsTheWall) {
  // The engine gives these two answers in turn. With code_retry the hold, its tag and its wall are
  // kept for another try; the second answer, submitted, ends the hold and files the receipt.
  start_engine(0, fakes::EngineScenario()
                      .on("wall_code", fakes::Steps().result({{"engine", {{"outcome", "code_wall"}}},
                                                              {"resume", nlohmann::json::object()},
                                                              {"code_retry", true}}))
                      .on("wall_code", fakes::Steps().result({{"engine", {{"outcome", "submitted"}}},
                                                              {"resume", nlohmann::json::object()}})));
  backend_.reply(kReceiptPath, {.body = R"({"receipt_id":"rc1"})"});
  hold("p").code_deadline = clock_.wall_now() + std::chrono::minutes(10);
  {
    auto s = state();
    s->jobs.relayed_codes.push_back({"p", "h-p", "111111"});
    // These edits are for a pick that has no open hold here. They still reach the operation, so
    // the runner hands them on without needing the hold in its map.
    s->jobs.relayed_edits.push_back({"q", "h-q", {}});
  }
  EXPECT_EQ(pass(), PassResult::Acted);
  EXPECT_TRUE(edits_applied_.empty());
  EXPECT_EQ(rows(), std::vector<std::string>{"That code did not work · Co-p"});
  EXPECT_TRUE(logged_containing(log::Level::Info, "Co-p: the page refused that code; still waiting"));
  EXPECT_TRUE(state()->jobs.held.contains("p"));
  EXPECT_EQ(holder(0), "p");

  EXPECT_EQ(pass(), PassResult::Acted);  // the edits, in the next pass
  EXPECT_EQ(edits_applied_, std::vector<std::string>{"h-q"});

  state()->jobs.relayed_codes.push_back({"p", "h-p", "222222"});
  EXPECT_EQ(pass(), PassResult::Acted);
  const auto sent = engine_requests(0, "wall_code");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["code"], "222222");
  EXPECT_EQ(sent[1]["hold_id"], "eh-p");
  EXPECT_FALSE(state()->jobs.held.contains("p"));
  EXPECT_FALSE(cached("h-p"));
  EXPECT_FALSE(holder(0).has_value());
  ASSERT_EQ(backend_.count(kReceiptPath), 1u);
  EXPECT_EQ(bodies(kReceiptPath)[0]["hold_id"], "h-p");
  // The accepted code must not show up in the captured log lines read here, although the engine
  // was sent it in full.
  for (const auto& line : capture_.sink().messages(log::Level::Debug)) {
    EXPECT_EQ(line.find("222222"), std::string::npos) << line;
  }
}

TEST_F(HoldRunnerTest, ACodeEntryThatLosesItsEngineFilesTheKeptResult) {
  // The engine dies while it handles the code, so there is no new outcome. The one stored in
  // kept_result is filed in its place, and the hold still ends.
  start_engine(0, fakes::EngineScenario().on("wall_code", fakes::Steps().crash()));
  // The backend refuses as well, so the test runs through both failures: first the lost engine,
  // then the refused receipt. Neither may leave the hold open.
  backend_.reply(kReceiptPath, {.status = 422, .body = testing::refusal("E_NOPE")});
  auto& held = hold("p");
  held.code_deadline = clock_.wall_now() + std::chrono::minutes(10);
  held.kept_result = sidecar::read_run_outcome(fakes::minimal_outcome()).value();
  state()->jobs.relayed_codes.push_back({"p", "h-p", "1"});
  EXPECT_EQ(pass(), PassResult::Acted);
  EXPECT_TRUE(logged_containing(log::Level::Error,
                                "the code could not be entered: the engine sidecar exited mid-job"));
  EXPECT_FALSE(state()->jobs.held.contains("p"));
  EXPECT_FALSE(cached("h-p"));
  EXPECT_EQ(backend_.count(kReceiptPath), 1u);
  // The refused receipt is kept for a later filing, and shown.
  EXPECT_TRUE(logged_containing(log::Level::Error, "Co-p was submitted but its receipt was refused"));
  EXPECT_EQ(state()->run.last_error_code, "E_RECEIPT_REFUSED");
  EXPECT_EQ(rows().front(), "Sent, receipt pending · Co-p");
  EXPECT_EQ(state()->jobs.kept_receipts.size(), 1u);
}

TEST_F(HoldRunnerTest, DecisionsActOnTheFirstUsableApprovalOrSkip) {
  hold("wall").code_deadline = clock_.wall_now() + std::chrono::minutes(10);
  hold("edited", 1);
  hold("skip", 1);
  // One answer carries three decisions. The first is approved but stands at a code wall, and the
  // second is approved with edits that have to go in first, so the skip is the first that can be
  // carried out. The x in expires_at is no readable time and does not stop them from being used.
  backend_.reply(
      kDecisionPath,
      {.body =
           R"({"server_now":"2030-01-01T00:00:00Z","decisions":[)"
           R"({"hold_id":"h-wall","pick_id":"wall","status":"approved","expires_at":"x","decided":true},)"
           R"({"hold_id":"h-edited","pick_id":"edited","status":"approved","expires_at":"x","decided":true,)"
           R"("edits":{"type":"edits","edits":[{"edit_id":"e1","field_id":"f","ordinal":1,"label":"Email","value":"a@b"}]}},)"
           R"({"hold_id":"h-skip","pick_id":"skip","status":"skipped","expires_at":"x","decided":true}]})"});
  EXPECT_EQ(pass(), PassResult::Acted);
  const auto asked = bodies(kDecisionPath);
  ASSERT_EQ(asked.size(), 1u);
  // Zero asks the server to answer at once; a poll that waits would hold up the other work of the
  // runner.
  EXPECT_EQ(asked[0]["max_wait_seconds"], 0);
  EXPECT_EQ(asked[0]["hold_ids"].size(), 3u);
  EXPECT_TRUE(submitted_.empty());  // the wall's page was submitted already; the edited one waits
  EXPECT_FALSE(state()->jobs.held.contains("skip"));
  EXPECT_EQ(rows(), std::vector<std::string>{"Skipped by you · Co-skip"});
  ASSERT_EQ(state()->jobs.finishing.size(), 1u);
  EXPECT_EQ(state()->jobs.finishing[0].kind, ClosedKind::Skipped);

  // Finishing comes before the rest of a pass, so the skipped hold is taken out to let the next
  // pass reach the edits.
  state()->jobs.finishing.clear();
  EXPECT_EQ(pass(), PassResult::Acted);  // the relayed edits
  EXPECT_EQ(edits_applied_, std::vector<std::string>{"h-edited"});

  backend_.reply(kDecisionPath, {.body = R"({"server_now":"2030-01-01T00:00:00Z","decisions":[)"
                                         R"({"hold_id":"h-edited","pick_id":"edited","status":"approved",)"
                                         R"("expires_at":"x","decided":true}]})"});
  submit_result_ = std::unexpected(std::string("the page was lost"));
  // Set to a busy stage so that the last check can show a failed submit putting it back to Idle.
  state()->run.stage = WorkStage::Finishing;
  EXPECT_EQ(pass(), PassResult::Acted);
  EXPECT_EQ(submitted_, std::vector<std::string>{"edited"});
  EXPECT_TRUE(logged_containing(log::Level::Warn, "finishing edited failed: the page was lost"));
  EXPECT_EQ(state()->run.stage, WorkStage::Idle);
}

TEST_F(HoldRunnerTest, AnExpiredHoldHasItsBrowserClosedButStaysHeld) {
  start_engine(0, fakes::EngineScenario().on("abandon", fakes::Steps().error("E_X")));
  backend_.reply(kDecisionPath, {.body = std::string(kNoDecisions)});
  // This hold is at a code wall and, after the next line, one second past its window. It has to be
  // left alone all the same, as a code wall is not closed by expiry.
  hold("wall", 1).code_deadline = clock_.wall_now() + std::chrono::minutes(10);
  state()->jobs.held.at("wall").expires_at = clock_.wall_now() - std::chrono::seconds(1);
  hold("p").expires_at = clock_.wall_now() + std::chrono::seconds(30);
  EXPECT_EQ(pass(), PassResult::Idle);  // not yet: nothing to close

  // Expiry goes by server time: local time plus 31 s is one second past the 30 s that p had left.
  // The local clock itself has not moved.
  state()->run.clock_offset = ClockOffset{31, 0};  // the server is ahead: p's window has run out
  EXPECT_EQ(pass(), PassResult::Acted);
  const auto sent = engine_requests(0, "abandon");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["reason"], "the review window closed");
  EXPECT_TRUE(
      logged_containing(log::Level::Warn, "could not close the expired engine hold: engine error: E_X"));
  EXPECT_FALSE(has_engine(0));
  // The hold is marked closed even though abandon failed and the engine was ended. It stays in the
  // map because the server still has to decide on it, and the mark keeps the next pass from
  // closing it again.
  EXPECT_TRUE(state()->jobs.held.at("p").engine_closed);
  EXPECT_TRUE(
      logged_containing(log::Level::Info, "engine window closed for Co-p; waiting on the server's decision"));
  EXPECT_FALSE(state()->jobs.held.at("wall").engine_closed);
  EXPECT_EQ(pass(), PassResult::Idle);  // each is closed once; the code wall never by expiry
}

TEST_F(HoldRunnerTest, AFailingRefillBacksOffWithoutStarvingNewFillsAndIsGivenUp) {
  const auto broken = fakes::EngineScenario().on("hold", fakes::Steps().error("E_BROKEN"));
  // Either slot may be given the work, so both get the broken engine, and the runs are summed over
  // both slots at the end.
  engines_.script(0, broken);
  engines_.script(1, broken);
  backend_.reply(kParkPath, {.status = 200});
  auto refilled = pick("r", "Refill Co");
  give_resume(refilled);
  auto fresh = pick("n", "New Co");
  give_resume(fresh);
  {
    auto s = state();
    // The refill and the new pick are ready at the same moment, so which goes first is the
    // runner's own choice.
    RefillEntry entry;
    entry.pick = refilled;
    entry.hold_id = "h-r";
    // One refill is already behind this hold, so the log counts the next as 2 of 2. failed_runs is
    // a separate count, of the broken runs within this refill.
    entry.refill_count = 1;
    s->jobs.refills.push_back(entry);
    s->jobs.queue.push_back(QueuedPick{fresh, clock_.now(), false});
  }

  EXPECT_EQ(pass(), PassResult::Acted);  // the refill runs first and fails
  EXPECT_TRUE(logged_containing(log::Level::Info, "refilling Refill Co (refill 2 of 2)"));
  EXPECT_TRUE(logged_containing(log::Level::Warn, "refill failed: engine error: E_BROKEN"));
  ASSERT_EQ(state()->jobs.refills.size(), 1u);
  EXPECT_EQ(state()->jobs.refills[0].failed_runs, 1u);

  EXPECT_EQ(pass(), PassResult::Acted);  // while it pauses, the new fill goes
  EXPECT_TRUE(logged_containing(log::Level::Warn, "hold failed: engine error: E_BROKEN"));
  // A fill that fails still moves the pace mark, here by the 300 s that pace_interval gives for 12
  // an hour, so broken engines do not make fills come faster.
  EXPECT_EQ(state()->jobs.next_fill_at, clock_.now() + std::chrono::seconds(300));
  EXPECT_EQ(pass(), PassResult::Idle);

  // The refill fails at 0 s, 60 s and 180 s: the pause is 60 s after the first failure and 120 s
  // after the second. The third failure gives the refill up instead of starting another pause.
  clock_.advance(refill_pause(1));
  EXPECT_EQ(pass(), PassResult::Acted);
  EXPECT_EQ(state()->jobs.refills.at(0).failed_runs, 2u);
  EXPECT_EQ(pass(), PassResult::Idle);
  clock_.advance(refill_pause(2));
  EXPECT_EQ(pass(), PassResult::Acted);
  EXPECT_TRUE(state()->jobs.refills.empty());
  EXPECT_EQ(rows().front(), "Timed out · Refill Co");
  EXPECT_TRUE(logged_containing(log::Level::Warn, "gave up refilling Refill Co after 3 runs"));
  std::size_t runs = 0;
  for (std::size_t slot = 0; slot < 2; ++slot) runs += engine_requests(slot, "hold").size();
  EXPECT_EQ(runs, 4u);  // three refill runs and one new fill
}

TEST_F(HoldRunnerTest, ARefillWaitingForABrowserLogsOnceAndLetsTheQueueBeLookedAt) {
  // A tag alone makes a slot count as taken; no engine has to run in it.
  tag(0, "x");
  tag(1, "y");
  RefillEntry entry;
  entry.pick = pick("r", "Refill Co");
  entry.hold_id = "h-r";
  state()->jobs.refills.push_back(entry);
  EXPECT_EQ(pass(), PassResult::Idle);
  EXPECT_EQ(pass(), PassResult::Idle);
  std::size_t waiting = 0;
  for (const auto& line : lines(log::Level::Info)) {
    waiting +=
        line.find("refill for Refill Co waiting for a free browser (refill 1 of 2)") != std::string::npos;
  }
  EXPECT_EQ(waiting, 1u);
}

// A refill leaves the queue once a run of it ends (a receipt, a park, a submit), whatever the backend
// said, and only then; a refill that cannot start waits, however long, and its waits do not add passes
// that try it. Each case runs four rounds of two passes with the longest refill pause between rounds.
TEST_F(HoldRunnerTest, ARefillEndsWhenARunOfItEndsAndWaitsWhileItCannotStart) {
  backend_.reply(kReceiptPath, {.body = R"({"receipt_id":"rc1"})"});
  backend_.reply(kParkPath, {.status = 200});
  // The engine reports that its window was closed. The first such end leads to another run, the
  // second parks the pick.
  auto window_closed = fakes::minimal_outcome();
  window_closed["park"] = {{"park_reason", "window_closed"}};
  struct Case {
    std::string name;
    fakes::EngineScenario engine;
    bool auto_mode = false;
    std::size_t hold_runs;
    std::vector<std::string> calls;  // backend routes, in order
    std::vector<std::string> rows;   // newest first
    bool still_queued = false;
  };
  // Trace of the last case: the first run ends with the window closed, which adds the trying-again
  // row and keeps the refill. The second ends the same way, so the pick is parked with one backend
  // call and two more rows. That makes two hold runs, and the later rounds find nothing to do.
  const std::vector<Case> cases = {
      {"engines that exit at start",
       fakes::EngineScenario().startup(fakes::Steps().exit(1)),
       false,
       0,
       {},
       {},
       true},
      {"the posting is gone",
       fakes::EngineScenario().on("hold", fakes::Steps().result({{"engine", {{"outcome", "posting_gone"}}},
                                                                 {"resume", nlohmann::json::object()}})),
       false,
       1,
       {kReceiptPath},
       {"Posting closed · Refill Co"}},
      {"auto mode: held, then submitted",
       fakes::EngineScenario()
           .on("hold", fakes::Steps().result({{"engine", {{"outcome", "held"}}},
                                              {"resume", nlohmann::json::object()},
                                              {"hold_id", "eh-r"}}))
           .on("submit", fakes::Steps().result({{"engine", {{"outcome", "submitted_confirmed"}}},
                                                {"resume", nlohmann::json::object()}})),
       true,
       1,
       {kReceiptPath},
       {"Receipt · Refill Co"}},
      {"auto mode: the submit fails, and is not sent again",
       fakes::EngineScenario()
           .on("hold", fakes::Steps().result({{"engine", {{"outcome", "held"}}},
                                              {"resume", nlohmann::json::object()},
                                              {"hold_id", "eh-r"}}))
           .on("submit", fakes::Steps().error("E_SUBMIT")),
       true,
       1,
       {},
       {}},
      {"the window is closed twice: run again as a refill, then parked",
       fakes::EngineScenario().on("hold", fakes::Steps().result(window_closed)),
       false,
       2,
       {kParkPath},
       {"Skipped, not guessed · Refill Co", "You closed the window twice · Refill Co. It's parked.",
        "Chrome window closed · Refill Co. Trying again."}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "r" + std::to_string(n++);
    // Engines left from the case before are ended, so that the new script is the one that answers
    // when a slot starts again.
    for (std::size_t slot = 0; slot < 2; ++slot) {
      (void)engines_.pool()->lock().kill_slot(slot);
      engines_.script(slot, c.engine);
    }
    const auto runs_before = engine_requests(0, "hold").size();
    const auto submits_before = engine_requests(0, "submit").size();
    backend_.clear_log();
    capture_.sink().clear();
    RefillEntry entry;
    entry.pick = pick(id, "Refill Co");
    // In auto mode a held page is submitted without waiting for a decision. This goes through the
    // engine and not through ops_, so the engine's submit count below can show it.
    entry.pick.auto_mode = c.auto_mode;
    give_resume(entry.pick);
    entry.hold_id = "h-" + id;
    {
      auto s = state();
      s->rows.today.clear();
      // Assigning the whole list also removes a refill that the case before left waiting, as the
      // first case does.
      s->jobs.refills = {entry};
    }

    std::size_t acted = 0;
    for (int round = 0; round < 4; ++round) {
      // The second pass of a round runs with the clock unmoved, so it would catch a refill that is
      // tried again too early.
      acted += pass() == PassResult::Acted;
      acted += pass() == PassResult::Acted;
      // The pause grows with the number of failed runs, so the one for the run limit is long
      // enough for a waiting refill to be due again in the next round.
      clock_.advance(refill_pause(kRefillRunLimit));
    }

    EXPECT_EQ(engine_requests(0, "hold").size() - runs_before, c.hold_runs);
    // One submit in both auto cases, also in the one where it failed: a second could send the same
    // application twice.
    EXPECT_EQ(engine_requests(0, "submit").size() - submits_before, c.auto_mode ? 1u : 0u);
    std::vector<std::string> calls;
    for (const auto& request : backend_.requests()) calls.push_back(request.path);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(rows(), c.rows);
    EXPECT_TRUE(state()->jobs.queue.empty());
    EXPECT_EQ(state()->jobs.refills.size(), c.still_queued ? 1u : 0u);
    if (c.still_queued && !state()->jobs.refills.empty()) {
      const auto waiting = state()->jobs.refills.front();
      // An engine that would not start is a wait and not a failed run. Counting it would use up
      // the limit of three runs and drop the refill before the four rounds are over.
      EXPECT_EQ(waiting.failed_runs, 0u);
      EXPECT_FALSE(waiting.started);
      // One try a round: a wait is not tried again before its pause is over.
      EXPECT_EQ(acted, 4u);
      const auto count = [this](log::Level level, std::string_view text) {
        std::size_t found = 0;
        for (const auto& line : lines(level)) found += line.find(text) != std::string::npos;
        return found;
      };
      EXPECT_EQ(count(log::Level::Error, "could not start sidecar slot 0"), 4u);
      EXPECT_EQ(count(log::Level::Info, "refill for Refill Co waiting for a free browser (refill 1 of 2)"),
                1u);
      EXPECT_FALSE(logged_containing(log::Level::Warn, "gave up refilling"));
    }
  }
}

// The gates of a new fill: the pace mark, quiet hours (a site may fill when its hold window, or else the
// window "other", is stateless), hand-off picks left to their own runner, and the résumé breaker.
// The account may have paused this computer or be in its quiet hours: until the first answer to the
// settings pull of the pairing is applied, a queued pick and a due refill wait, and each new pairing waits
// for its own answer.
TEST_F(HoldRunnerTest, NoFillOrRefillStartsBeforeThePairingsSettingsAreApplied) {
  // A broken engine is enough here: the hold request it receives already shows that a run was
  // started.
  const auto broken = fakes::EngineScenario().on("hold", fakes::Steps().error("E_BROKEN"));
  engines_.script(0, broken);
  engines_.script(1, broken);
  auto queued = pick("g", "Greenhouse Co");
  give_resume(queued);
  RefillEntry refill;
  refill.pick = pick("r", "Refill Co");
  give_resume(refill.pick);
  refill.hold_id = "h-r";
  const auto settle = [this](std::string_view answer) {
    auto s = state();
    (void)apply_settings(*s, api::read_state_answer(answer).value());
  };
  const auto hold_runs = [this] {
    std::vector<std::string> companies;
    for (std::size_t slot = 0; slot < 2; ++slot) {
      for (const auto& run : engine_requests(slot, "hold")) companies.push_back(run["job"]["company"]);
    }
    std::sort(companies.begin(), companies.end());
    return companies;
  };
  {
    // The work is queued together with the new pairing, before an answer has been applied. That
    // alone has to keep the passes below idle.
    auto s = state();
    begin_pairing(*s, std::string(testing::kToken));
    s->jobs.queue.push_back(QueuedPick{queued, clock_.now(), false});
    s->jobs.refills.push_back(refill);
  }

  EXPECT_EQ(pass(), PassResult::Idle);
  EXPECT_EQ(pass(), PassResult::Idle);
  EXPECT_TRUE(hold_runs().empty());
  EXPECT_FALSE(logged_containing(log::Level::Info, "Refill Co"));  // not even waiting for a browser

  settle(R"({"paused":true})");
  EXPECT_EQ(pass(), PassResult::Idle);
  EXPECT_TRUE(hold_runs().empty());

  // Quiet hours over now (the clock reads 00:00 UTC): the refill goes, the new fill does not.
  settle(R"({"quiet_hours":{"start":"23:00","end":"01:00","timezone":"UTC"}})");
  EXPECT_EQ(pass(), PassResult::Acted);
  EXPECT_TRUE(logged_containing(log::Level::Info, "refilling Refill Co (refill 1 of 2)"));
  // The refill has just failed and is in its pause, and the new pick is held back by quiet hours.
  EXPECT_EQ(pass(), PassResult::Idle);
  EXPECT_EQ(hold_runs(), std::vector<std::string>{"Refill Co"});

  // A new pairing knows nothing of the last one's answer, whatever the state still holds.
  {
    auto s = state();
    end_pairing(*s);
    begin_pairing(*s, std::string(testing::kToken));
    // Quiet hours are removed by hand, so that the missing answer is the one thing left to hold
    // the pick back.
    s->intake.quiet_hours.reset();
  }
  EXPECT_EQ(pass(), PassResult::Idle);
  EXPECT_EQ(hold_runs().size(), 1u);
  // An empty answer names no setting and still counts as the answer for this pairing.
  settle("{}");
  // The clock has not moved since the refill failed, so the refill is still in its pause and the
  // new pick goes.
  EXPECT_EQ(pass(), PassResult::Acted);
  EXPECT_EQ(hold_runs(), (std::vector<std::string>{"Greenhouse Co", "Refill Co"}));
}

TEST_F(HoldRunnerTest, NewFillsPassThePaceQuietHoursAndResumeBreakerGates) {
  // The page needs an answer, so a fill ends in a park and leaves no hold. The slot is then free
  // for the next case, and one park call stands for one fill.
  auto parked = fakes::minimal_outcome();
  parked["park"] = {{"park_reason", "needs_answer"}, {"question_text", "Salary?"}};
  start_engine(0, fakes::EngineScenario().on("hold", fakes::Steps().result(parked)));
  backend_.reply(kParkPath, {.status = 200});
  const api::QuietHours now_quiet{"23:00", "01:00", "UTC"};  // the clock reads 00:00 UTC
  const auto window = [](bool stateless) {
    api::AtsHoldWindow hold_window;
    hold_window.stateless = stateless;
    return hold_window;
  };
  const auto with_resume = [this](std::string id, std::string company, std::string ats) {
    auto queued = pick(std::move(id), std::move(company), std::move(ats));
    give_resume(queued);
    return queued;
  };
  // The site and the résumé are the same as for a pick that may go; the mode alone keeps this
  // runner from taking it.
  const auto handoff = [&] {
    auto queued = with_resume("h", "Handoff Co", "greenhouse");
    queued.mode = "handoff";
    return queued;
  };
  const auto workday = with_resume("w", "Workday Co", "workday");
  const auto greenhouse = with_resume("g", "Greenhouse Co", "greenhouse");
  const auto lever = with_resume("l", "Lever Co", "lever");
  const auto no_resume = pick("n", "Bare Co");

  struct Case {
    std::string name;
    std::vector<records::PullPick> queue;
    // Runs after the state has been reset to open gates, so a case states just what it changes.
    std::function<void(WorkerState&)> setup = {};
    std::optional<std::string> filled = std::nullopt;  // the company the engine filled
    std::chrono::seconds pace = std::chrono::seconds(300);
    std::uint32_t streak_after = 0;
    bool breaker_reset_logged = false;
  };
  const auto quiet_with = [&](std::map<std::string, api::AtsHoldWindow> windows) {
    // Captured by value: windows is a parameter and is gone by the time the table calls the
    // returned function.
    return [=](WorkerState& s) {
      s.intake.quiet_hours = now_quiet;
      s.intake.ats_hold_windows = windows;
    };
  };
  const auto streak_of_two = [](WorkerState& s) { s.jobs.resume_breaker = kResumeBreakerTrip; };
  // In the second case workday has no window of its own and falls back to "other", which is not
  // stateless, so greenhouse goes. In the third, workday's own window says no although "other"
  // says yes; lever has no window of its own and may go through "other".
  const std::vector<Case> cases = {
      {"outside quiet hours the first pick goes; hand-off picks are not this runner's",
       {handoff(), workday, greenhouse},
       {},
       "Workday Co"},
      {"quiet hours: a site whose window is stateless goes",
       {workday, greenhouse},
       quiet_with({{"greenhouse", window(true)}, {"other", window(false)}}),
       "Greenhouse Co"},
      {"quiet hours: a site's own window decides before \"other\"",
       {workday, lever},
       quiet_with({{"workday", window(false)}, {"other", window(true)}}),
       "Lever Co"},
      {"quiet hours without hold windows: nothing goes", {greenhouse}, quiet_with({})},
      {"breaker at 2 and no résumé anywhere: nothing goes, the mark stays",
       {no_resume},
       streak_of_two,
       std::nullopt,
       {},
       kResumeBreakerTrip},
      {"breaker at 2 and the pick's own résumé on this computer: reset, and it goes",
       {greenhouse},
       streak_of_two,
       "Greenhouse Co",
       std::chrono::seconds(300),
       0,
       true},
      {"breaker at 2 and a résumé of the kit on disk: reset even with nothing queued",
       {},
       [&](WorkerState& s) {
         s.jobs.resume_breaker = kResumeBreakerTrip;
         // The breaker is looked at even when there is no pick to fill: with an empty queue the
         // pass is idle, yet it resets the mark and logs that.
         s.resumes.kit = greenhouse.resume_renditions;
       },
       std::nullopt,
       {},
       0,
       true},
      {"the pace mark not reached: the pick waits",
       {greenhouse},
       [this](WorkerState& s) { s.jobs.next_fill_at = clock_.now() + std::chrono::seconds(1); }},
      {"the pace mark reached: the pick goes",
       {greenhouse},
       [this](WorkerState& s) { s.jobs.next_fill_at = clock_.now(); },
       "Greenhouse Co"},
      {"a pace of 0 an hour is one an hour",
       {greenhouse},
       [](WorkerState& s) { s.config.pace_per_hour = 0; },
       "Greenhouse Co",
       std::chrono::seconds(3600)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.sink().clear();
    backend_.clear_log();
    core::MonoTime mark_before;
    {
      auto s = state();
      s->jobs.queue.clear();
      for (const auto& queued : c.queue) s->jobs.queue.push_back(QueuedPick{queued, clock_.now(), true});
      s->jobs.next_fill_at = clock_.now();
      s->jobs.resume_breaker = 0;
      s->resumes.kit.clear();
      s->intake.quiet_hours.reset();
      s->intake.ats_hold_windows.clear();
      s->config.pace_per_hour = 12;
      if (c.setup) c.setup(*s);
      // Read after setup, which may have moved the mark. An idle pass has to leave it where the
      // case put it.
      mark_before = s->jobs.next_fill_at;
    }
    const auto runs_before = engine_requests(0, "hold").size();

    EXPECT_EQ(pass(), c.filled ? PassResult::Acted : PassResult::Idle);

    const auto runs = engine_requests(0, "hold");
    EXPECT_EQ(runs.size() - runs_before, c.filled ? 1u : 0u);
    if (c.filled && runs.size() > runs_before) {
      EXPECT_EQ(runs.back()["job"]["company"], *c.filled);
    }
    // After a fill the mark is one interval ahead, 300 s at 12 an hour and 3600 s at 0 an hour;
    // without a fill it does not move.
    EXPECT_EQ(state()->jobs.next_fill_at, c.filled ? clock_.now() + c.pace : mark_before);
    EXPECT_EQ(state()->jobs.resume_breaker, c.streak_after);
    EXPECT_EQ(logged_containing(
                  log::Level::Info,
                  "resume file found on disk; resuming job claims after the resume_missing circuit breaker"),
              c.breaker_reset_logged);
    EXPECT_EQ(backend_.count(kParkPath), c.filled ? 1u : 0u);
  }
}

}  // namespace
}  // namespace ombrel::worker

namespace ombrel::worker {
namespace {

using namespace std::chrono_literals;

// An idle runner looks again after its gap only while something is open that every pass looks at (the
// decisions on a hold). Work that waits for a time is looked at then: the pace mark, or the end of quiet
// hours (a wall-clock time, looked at again after kLongestQuietWait at the latest). Work that waits for a
// browser to come free, for a résumé, or for quiet hours that never end is looked at on the change that
// lets it go (for the résumé breaker: a résumé coming, the kit naming one that is here, or another pick
// coming first, by a write or by quiet hours beginning or ending); and in every case the work goes then.
TEST_F(HoldRunnerTest, AnIdleTaskLooksAgainOnlyWhenItsWorkMayGo) {
  auto parked = fakes::minimal_outcome();
  parked["park"] = {{"park_reason", "needs_answer"}, {"question_text", "Salary?"}};
  start_engine(0, fakes::EngineScenario().on("hold", fakes::Steps().result(parked)));
  backend_.reply(kParkPath, {.status = 200});
  backend_.reply(kDecisionPath, {.body = std::string(kNoDecisions)});
  // As the start-up wires it: a slot freed outside the worker-state lock wakes the runner.
  engines_.pool()->set_freed_listener([this] { state_->mark_changed(); });
  const auto settle = [this](std::string_view answer) {
    auto s = state();
    (void)apply_settings(*s, api::read_state_answer(answer).value());
  };
  // Builds quiet hours from 23:00 to the given end. The runner's first pass comes at midnight, so
  // an end later than 00:00 means they are in force then.
  const auto quiet_until = [](std::string_view end) {
    return R"({"quiet_hours":{"start":"23:00","end":")" + std::string(end) + R"(","timezone":"UTC"}})";
  };
  const auto queue_pick = [this](core::MonoTime pace_mark) {
    auto queued = pick("q", "Queued Co");
    give_resume(queued);
    auto s = state();
    s->jobs.queue.push_back(QueuedPick{queued, clock_.now(), true});
    s->jobs.next_fill_at = pace_mark;
  };
  const auto take_both_slots = [this] {
    tag(0, "other-0");
    tag(1, "other-1");
  };

  // When the runner looks again, in seconds after its first pass; none: only at a change.
  const auto looks_again = [this](core::MonoTime first_pass) -> std::optional<std::int64_t> {
    // The runner is the sleeper on this clock, so the next deadline is the time it chose.
    // Measuring from the first pass keeps the result independent of the cases before.
    const core::MonoTime deadline = clock_.next_deadline();
    if (deadline == core::kNoDeadline) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(deadline - first_pass).count();
  };
  const auto seconds = [](std::chrono::seconds span) { return std::optional(span.count()); };

  struct Case {
    std::string name;
    // Given the time of the runner's first pass.
    std::function<void(core::MonoTime)> setup;
    // How many seconds after that pass the runner looks again; none: only at a change.
    std::optional<std::int64_t> next;
    // The change that lets the work go; none: the time `next` does.
    std::function<void()> release = {};
    // False where no fill follows; such a case ends once its deadline has been checked.
    bool fills = true;
    // Picks still queued once the work went.
    std::size_t left_queued = 0;
  };
  // The résumé breaker tripped with a pick first whose résumé is on no computer.
  const auto stopped_at_bare_pick = [&] {
    auto s = state();
    s->jobs.queue.push_back(QueuedPick{pick("bare", "Bare Co"), clock_.now(), true});
    s->jobs.resume_breaker = kResumeBreakerTrip;
  };
  // Quiet hours from `start` to `end` UTC, in which Greenhouse picks may fill and no others.
  const auto quiet_for_greenhouse = [&](std::string_view start, std::string_view end) {
    settle(R"({"quiet_hours":{"start":")" + std::string(start) + R"(","end":")" + std::string(end) +
           R"(","timezone":"UTC"},"ats_hold_windows":{"greenhouse":{"stateless":true}}})");
  };
  // Picks on a site: one whose résumé is here, and one whose résumé is on no computer.
  const auto ready = [this](std::string ats) {
    auto queued = pick("q", "Queued Co", std::move(ats));
    give_resume(queued);
    return queued;
  };
  const auto bare = [](std::string ats) { return pick("bare", "Bare Co", std::move(ats)); };
  // The résumé breaker tripped with the picks due, in this order.
  const auto tripped_with = [this](core::MonoTime pass, const std::vector<records::PullPick>& picks) {
    auto s = state();
    for (const auto& queued : picks) s->jobs.queue.push_back(QueuedPick{queued, clock_.now(), true});
    s->jobs.resume_breaker = kResumeBreakerTrip;
    s->jobs.next_fill_at = pass;
  };
  // Times count from the first pass at 00:00. With quiet hours until 00:03 and the pace mark at 10
  // min the answer is 10 min, since a look after 3 min would find the mark still ahead. With an
  // end an hour away the answer is the shorter kLongestQuietWait.
  const std::vector<Case> cases = {
      {"a hold open", [&](core::MonoTime) { hold("held", 1); }, seconds(kHoldRunnerGap), {}, false},
      {"the pace mark ahead", [&](core::MonoTime pass) { queue_pick(pass + 100s); }, seconds(100s)},
      {"quiet hours ending in three minutes",
       [&](core::MonoTime pass) {
         settle(quiet_until("00:03"));
         queue_pick(pass);
       },
       seconds(3min)},
      {"quiet hours ending in an hour, lifted by the account",
       [&](core::MonoTime pass) {
         settle(quiet_until("01:00"));
         queue_pick(pass);
       },
       seconds(kLongestQuietWait), [&] { settle("{}"); }},
      {"quiet hours ending before the pace mark",
       [&](core::MonoTime pass) {
         settle(quiet_until("00:03"));
         queue_pick(pass + 10min);
       },
       seconds(10min)},
      {"quiet hours whose end can't be read",
       [&](core::MonoTime pass) {
         // An end that can't be read keeps the pick back and gives no time to wait for, so no
         // deadline is set. The release sets the end to 00:00, which is what the clock reads, so
         // quiet hours are then over.
         settle(quiet_until("7 o'clock"));
         queue_pick(pass);
       },
       std::nullopt, [&] { settle(quiet_until("00:00")); }},
      {"no browser free for the pick",
       [&](core::MonoTime pass) {
         // The pace mark is reached, so a browser is the one thing missing. No time can be named
         // for that; clearing a tag has to wake the runner through the freed listener.
         take_both_slots();
         queue_pick(pass);
       },
       std::nullopt, [&] { engines_.pool()->lock().clear_tag(0); }},
      {"no browser free for a refill",
       [&](core::MonoTime) {
         take_both_slots();
         RefillEntry refill;
         refill.pick = pick("r", "Refill Co");
         give_resume(refill.pick);
         refill.hold_id = "h-r";
         state()->jobs.refills.push_back(refill);
       },
       std::nullopt, [&] { engines_.pool()->lock().clear_tag(0); }},
      {"the résumé breaker, until the pick's résumé is downloaded",
       [&](core::MonoTime pass) {
         queue_pick(pass);
         auto s = state();
         // queue_pick put the file in place, so it is taken away again, and the entry in transfers
         // marks it as still on its way.
         std::filesystem::remove(data_dir() / "resumes" / "cv.pdf");
         s->jobs.resume_breaker = kResumeBreakerTrip;
         s->resumes.transfers.insert("r-cv.pdf");
       },
       std::nullopt,
       [&] {
         auto queued = pick("q", "Queued Co");
         give_resume(queued);
         // The file is back on disk before this write to the state, so a runner woken by the write
         // finds it.
         state()->resumes.transfers.clear();
       }},
      {"the résumé breaker, until the pick's résumé is placed in the folder",
       [&](core::MonoTime pass) {
         queue_pick(pass);
         std::filesystem::create_directories(data_dir() / "elsewhere");
         std::filesystem::rename(data_dir() / "resumes" / "cv.pdf", data_dir() / "elsewhere" / "cv.pdf");
         state()->jobs.resume_breaker = kResumeBreakerTrip;
       },
       std::nullopt,
       [&] {
         // Nothing in this release writes to the worker state directly, so the wake-up has to come
         // from copy_into_resumes itself.
         const auto placed = copy_into_resumes(work(), data_dir() / "elsewhere" / "cv.pdf");
         ASSERT_TRUE(placed.ran() && placed->has_value());
       }},
      {"the résumé breaker, until the pick it stopped at is reclaimed by the server",
       [&](core::MonoTime pass) {
         // The bare pick is queued first and has no résumé, so the tripped breaker stops at it
         // although the pick behind it could go.
         stopped_at_bare_pick();
         queue_pick(pass);
       },
       std::nullopt,
       [&] {
         api::AckResponse answer;
         // An id the server lists as unknown leaves the queue. The pick behind it then comes
         // first, and its résumé resets the breaker.
         answer.unknown = {"bare"};
         apply_ack(*state(), answer);
       }},
      {"the résumé breaker, until a pick whose résumé is here comes first",
       [&](core::MonoTime pass) {
         stopped_at_bare_pick();
         state()->jobs.next_fill_at = pass;
       },
       std::nullopt,
       [&] {
         auto queued = pick("q", "Queued Co");
         give_resume(queued);
         // Put at the front, so it is the pick the breaker looks at. The bare pick stays behind
         // it, hence one left queued.
         state()->jobs.queue.push_front(QueuedPick{queued, clock_.now(), true});
       },
       true, 1},
      {"the résumé breaker, until the account's kit names a file already here",
       [&](core::MonoTime pass) {
         stopped_at_bare_pick();
         state()->jobs.next_fill_at = pass;
       },
       std::nullopt,
       [&] {
         // The file is on disk before the kit names it. It then serves the bare pick, which goes
         // itself, so none is left queued.
         const auto kept = put_chosen_resume("r-kit", "kit.pdf", "%PDF-1.4 kit");
         apply_resume_kit(*state(), {kept});
       }},
      // Quiet hours beginning or ending is no write: the edge is the runner's deadline when it puts
      // another pick first.
      {"the résumé breaker, until quiet hours end and a pick whose résumé is here comes first",
       [&](core::MonoTime pass) {
         // Until 00:03 lever may not fill, so the bare greenhouse pick comes first and the breaker
         // holds. At 00:03 lever is open again and first in the queue, with a résumé, so 3 min is
         // the time to look.
         quiet_for_greenhouse("23:00", "00:03");
         tripped_with(pass, {ready("lever"), bare("greenhouse")});
       },
       seconds(3min),
       {},
       true,
       1},
      {"the résumé breaker, until quiet hours begin and a pick whose résumé is here comes first",
       [&](core::MonoTime pass) {
         // The mirror case: the bare lever pick comes first until 00:03. Then quiet hours shut
         // lever out, and the greenhouse pick with its résumé comes first.
         quiet_for_greenhouse("00:03", "05:00");
         tripped_with(pass, {bare("lever"), ready("greenhouse")});
       },
       seconds(3min),
       {},
       true,
       1},
      {"the résumé breaker, with quiet hours beginning in an hour",
       [&](core::MonoTime pass) {
         // The edge at 01:00 is an hour away, so the runner plans to look sooner, after
         // kLongestQuietWait. The bare pick would still be first then, so no fill is expected.
         quiet_for_greenhouse("01:00", "05:00");
         tripped_with(pass, {bare("lever"), ready("greenhouse")});
       },
       seconds(kLongestQuietWait),
       {},
       false},
      {"the résumé breaker, with the pick it stopped at first on both sides of quiet hours' end",
       [&](core::MonoTime pass) {
         // Greenhouse may fill during quiet hours and after them, so its bare pick is first on
         // either side of 00:03. The edge changes nothing, and the runner sets no deadline for it.
         quiet_for_greenhouse("23:00", "00:03");
         tripped_with(pass, {bare("greenhouse"), ready("lever")});
       },
       std::nullopt,
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // One fixture serves the whole table, so what a case may leave behind is cleared before the
      // next one plants its own work.
      auto s = state();
      s->jobs.queue.clear();
      s->jobs.refills.clear();
      s->jobs.held.clear();
      s->jobs.resume_breaker = 0;
      s->resumes.transfers.clear();
      s->resumes.kit.clear();
    }
    // Done after the block above has let the state go: freeing a slot calls the listener set
    // earlier, which turns to state_.
    for (const std::size_t slot : {0, 1}) engines_.pool()->lock().clear_tag(slot);
    settle("{}");
    // The first pass comes a gap after the start, at midnight UTC.
    clock_.set_wall(core::ManualClock::kDefaultWallStart - kHoldRunnerGap);
    const core::MonoTime first_pass = clock_.now() + kHoldRunnerGap;
    c.setup(first_pass);
    // Earlier cases have parked picks too, so the fill of this case shows as one more than this
    // count.
    const std::size_t parks = backend_.count(kParkPath);

    // The thread ends with the loop body: its destructor asks for a stop and joins, also when the
    // body is left by continue. The copied env carries this thread's own stop token.
    std::jthread runner([&](std::stop_token stop) {
      RunnerEnv env = env_;
      env.stop = stop;
      hold_runner(env, ops_);
    });
    // The clock is moved once the runner is asleep on it. Moved earlier, the runner could count
    // its gap from the later time, and the first pass would not come at midnight.
    ASSERT_TRUE(clock_.wait_for_parked(1));
    clock_.advance(kHoldRunnerGap);
    ASSERT_TRUE(clock_.wait_for_parked(1));
    EXPECT_EQ(looks_again(first_pass), c.next);
    if (!c.fills) continue;

    if (c.release) {
      c.release();
      // Woken, the runner keeps its gap after the pass before. One left asleep fails its case alone.
      const bool woken =
          ombrel::testing::eventually([&] { return clock_.next_deadline() == first_pass + kHoldRunnerGap; });
      EXPECT_TRUE(woken);
      if (!woken) continue;
      clock_.advance(kHoldRunnerGap);
    } else {
      // A case that fills without a release must name its next time, because the value is read
      // here without a check.
      clock_.advance(std::chrono::seconds(*c.next));
    }
    EXPECT_TRUE(backend_.wait_for_count(kParkPath, parks + 1, 20s));
    // The park request may be seen before the runner has updated its lists, so the state is
    // polled. Looking through read() writes nothing, so the polling is not itself a change that
    // wakes the runner.
    EXPECT_TRUE(ombrel::testing::eventually([&] {
      const auto s = state_->read();
      return s->jobs.queue.size() == c.left_queued && s->jobs.refills.empty();
    }));
  }
}

TEST_F(HoldRunnerTest, TheTaskRunsPassesAfterItsGapAndEndsAtShutdown) {
  HeldPick held = hold("p");
  // The page is closed already, so finishing needs no engine, and the removed snapshot is the sign
  // that a pass did the work.
  held.engine_closed = true;
  state()->jobs.held.clear();
  put_snapshot("p");
  state()->jobs.finishing.push_back({held, ClosedKind::TimedOut});
  // Declared before the thread so that it outlives it: the thread is joined first when the test
  // ends.
  std::atomic<bool> ended = false;
  std::jthread runner([&](std::stop_token stop) {
    RunnerEnv env = env_;
    env.stop = stop;
    hold_runner(env, ops_);
    ended = true;
  });
  // The clock is moved repeatedly because the runner may not be asleep on it yet at the first
  // move.
  ASSERT_TRUE(ombrel::testing::eventually([&] {
    clock_.advance(kHoldRunnerGap);
    return state_->read()->jobs.finishing.empty();
  }));
  EXPECT_FALSE(std::filesystem::exists(shots("p")));
  // No stop is requested here, so the flag in the state has to end the loop. ended is checked
  // before the thread's destructor would ask for a stop.
  state()->run.shutting_down = true;
  EXPECT_TRUE(ombrel::testing::eventually([&] {
    clock_.advance(kHoldRunnerGap);
    return ended.load();
  }));
}

}  // namespace
}  // namespace ombrel::worker
