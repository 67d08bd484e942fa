/*
 * Hands finished run answers to route_outcome and checks everything that follows from them,
 * against a scripted engine in slot 0 and a fake backend. A Case describes one answer and its
 * expected traces; run() restarts the engine, clears what earlier cases left, routes the answer
 * and compares. The big table goes through run() in one fixture, so state that run() does not
 * clear carries over, and one case relies on that. The remaining tests look closer at single
 * paths: the abandon request, the submit request, a slot that changed hands, and the engine error
 * log line.
 */
#include "worker/runner/routing.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "runner_fixture.hpp"
#include "support/wait.hpp"

namespace ombrel::worker {
namespace {

using testing::kOpenPath;
using testing::kParkPath;
using testing::kReceiptPath;

// Every shape of run outcome, with what it leaves behind: the backend calls in order, the slot, the worker
// state and the today row.
class RoutingTest : public testing::RunnerFixture {
 protected:
  // Kept means the slot is still tagged with the pick and its engine is alive. Freed drops the tag
  // but leaves the engine running for another pick. Killed drops both.
  enum class Slot { Kept, Freed, Killed };

  struct Case {
    std::string name;
    RunAnswer answer;
    // Changes the pick or fills in the refill just before routing; left empty, the case is an
    // ordinary new fill.
    std::function<void(records::PullPick&, std::optional<RefillEntry>&)> adjust = {};
    std::vector<std::string> calls;
    Slot slot;
    bool ok = true;
    // No value is an expectation too: today's rows must then be empty.
    std::optional<std::string> row = std::nullopt;
    std::function<void(const WorkerState&)> check = {};
    // Answer to the engine's submit command, which the auto mode cases holding a page reach. The
    // default confirms the submit.
    fakes::Steps submit = fakes::Steps().result(nlohmann::json{
        {"engine", {{"outcome", "submitted_confirmed"}}}, {"resume", nlohmann::json::object()}});
  };

  static sidecar::RunOutcome outcome(std::string word, std::optional<std::string> hold_id = std::nullopt,
                                     std::optional<std::string> park_reason = std::nullopt) {
    sidecar::RunOutcome outcome;
    outcome.engine = {{"outcome", std::move(word)}};
    outcome.hold_id = std::move(hold_id);
    if (park_reason) outcome.park = testing::park_info(*park_reason);
    return outcome;
  }

  // Returns void because the ASSERT macros inside need it, so the way the run ended is passed out
  // through last_end_.
  void run(const Case& c) {
    SCOPED_TRACE(c.name);
    { (void)engines_.pool()->lock().kill_slot(0); }
    start_engine(0, fakes::EngineScenario()
                        .startup(fakes::Steps().ready().stderr_line("tail line"))
                        .on("abandon", fakes::Steps().result(fakes::minimal_outcome()))
                        .on("heartbeat", fakes::Steps().result(nlohmann::json::object()))
                        .on("submit", c.submit));
    tag(0, "p1");
    // The engine's stderr arrives on its own time. Without this wait the answer could be routed
    // before "tail line" was read, and the logged tail would be missing it.
    ASSERT_TRUE(ombrel::testing::eventually([&] {
      auto locked = engines_.pool()->lock();
      return !sidecar::stderr_tail(*locked.slot(0).process()).empty();
    }));
    // Cleared only once the engine is up, so nothing from its start counts as a result of routing.
    backend_.clear_log();
    capture_.sink().clear();
    {
      // The block drops the state handle before route_outcome is called. What is cleared here does
      // not include the memory that p1's window already closed once, which is why "window closed
      // twice" parks the pick although its answer is like the earlier one.
      auto s = state();
      s->jobs.queue.clear();
      s->rows.today.clear();
      s->rows.skipped.clear();
      s->jobs.held.clear();
      s->handoff.entries.clear();
      s->notices.clear();
    }
    auto routed = pick("p1");
    std::optional<RefillEntry> refill;
    if (c.adjust) c.adjust(routed, refill);
    const sidecar::SidecarLlm llm(backend_.base_url(), "anon", "token");
    const auto result = route_outcome(env_, RunToRoute{routed, refill, 0, c.answer, llm});

    EXPECT_EQ(result.result.has_value(), c.ok);
    std::vector<std::string> calls;
    for (const auto& request : backend_.requests()) calls.push_back(request.path);
    // Compares the whole sequence, so an extra call, a missing one or a different order fails the
    // case.
    EXPECT_EQ(calls, c.calls);
    switch (c.slot) {
      case Slot::Kept:
        EXPECT_EQ(holder(0), "p1");
        EXPECT_TRUE(has_engine(0));
        break;
      case Slot::Freed:
        EXPECT_EQ(holder(0), std::nullopt);
        EXPECT_TRUE(has_engine(0));
        break;
      case Slot::Killed:
        EXPECT_EQ(holder(0), std::nullopt);
        EXPECT_FALSE(has_engine(0));
        break;
    }
    auto s = state();
    if (c.row) {
      ASSERT_FALSE(s->rows.today.empty());
      EXPECT_EQ(s->rows.today.front().text, *c.row);
      EXPECT_EQ(s->rows.today.front().company, "Acme");
    } else {
      EXPECT_TRUE(s->rows.today.empty());
    }
    if (c.check) c.check(*s);
    // Not reached when an ASSERT above fails, so last_end_ then keeps whatever it held before.
    last_end_ = result.end;
  }

  // How the last run ended, for a refill's bookkeeping.
  std::optional<FillEnd> last_end_;
};

TEST_F(RoutingTest, EveryOutcomeShape) {
  // These replies are set once and serve every case in the table, since run() clears only the
  // request log.
  backend_.reply(kParkPath, {.status = 200});
  backend_.reply(kReceiptPath, {.body = R"({"receipt_id":"rc1","ok":true})"});
  backend_.reply(kOpenPath, {.body = R"({"hold_id":"h1","expires_at":"2025-01-01T00:20:00Z",)"
                                     R"("server_now":"2025-01-01T00:00:00Z","upload_url":"/x"})"});
  // Builds the refill from the pick as adjusted so far, so a case that changes the pick must do so
  // first.
  const auto as_refill = [](records::PullPick& p, std::optional<RefillEntry>& refill) {
    refill = RefillEntry{p, "h0", 0, false, true};
  };
  const auto as_handoff = [](records::PullPick& p, std::optional<RefillEntry>&) { p.mode = "handoff"; };
  const auto as_auto = [](records::PullPick& p, std::optional<RefillEntry>&) { p.auto_mode = true; };
  const auto no_queue = [](const WorkerState& s) { EXPECT_TRUE(s.jobs.queue.empty()); };

  const std::vector<Case> cases = {
      {"engine failure on a new fill",
       std::unexpected(std::string("the engine sidecar exited mid-job")),
       {},
       {kParkPath},
       Slot::Killed,
       false,
       "Skipped, not guessed · Acme"},
      {"engine failure on a refill", std::unexpected(std::string("x")), as_refill, {}, Slot::Killed, false},
      {"engine failure of a hand-off",
       std::unexpected(std::string("x")),
       as_handoff,
       {},
       Slot::Killed,
       false},
      {"handed off",
       outcome("handed_off", "eh1"),
       as_handoff,
       {kReceiptPath},
       Slot::Kept,
       true,
       std::nullopt,
       [](const WorkerState& s) { EXPECT_EQ(s.handoff.entries.size(), 1u); }},
      {"parked",
       outcome("parked", std::nullopt, "needs_answer"),
       {},
       {kParkPath},
       Slot::Freed,
       true,
       "Asked you · Acme"},
      {"parked holding a page",
       outcome("parked", "eh1", "needs_answer"),
       {},
       {kParkPath},
       Slot::Freed,
       true,
       "Asked you · Acme"},
      {"window closed once",
       outcome("parked", "eh1", "window_closed"),
       {},
       {},
       Slot::Freed,
       true,
       "Chrome window closed · Acme. Trying again.",
       [](const WorkerState& s) {
         // The first closed window puts the pick back in the queue already acked, and nothing is
         // sent to the backend.
         ASSERT_EQ(s.jobs.queue.size(), 1u);
         EXPECT_EQ(s.jobs.queue.front().pick.pick_id, "p1");
         EXPECT_TRUE(s.jobs.queue.front().acked);
       }},
      {"window closed once on a refill: it runs again as a refill, not as a new hold",
       outcome("parked", std::nullopt, "window_closed"),
       [](records::PullPick& p, std::optional<RefillEntry>& refill) {
         // A different pick id keeps this case apart from p1, whose window has closed once by now.
         // Under p1 it would count as the second time and be parked.
         p.pick_id = "p2";
         refill = RefillEntry{p, "h0", 0, false, true};
       },
       {},
       Slot::Freed,
       true,
       "Chrome window closed · Acme. Trying again.",
       no_queue},
      {"window closed twice",
       outcome("parked", std::nullopt, "window_closed"),
       {},
       {kParkPath},
       Slot::Freed,
       true,
       "Skipped, not guessed · Acme",
       no_queue},
      {"auto mode holding a page",
       outcome("held", "eh1"),
       as_auto,
       {kReceiptPath},
       Slot::Freed,
       true,
       "Receipt · Acme"},
      {"auto mode without a page",
       outcome("submitted_confirmed"),
       as_auto,
       {kReceiptPath},
       Slot::Freed,
       true,
       "Receipt · Acme"},
      {"auto mode whose submit fails",
       outcome("held", "eh1"),
       as_auto,
       {},
       Slot::Killed,
       false,
       std::nullopt,
       {},
       fakes::Steps().error("E_SUBMIT")},
      {"engine error",
       outcome("engine_error"),
       {},
       {kReceiptPath},
       Slot::Freed,
       true,
       "Not submitted · Acme",
       [](const WorkerState& s) {
         // An engine error is told twice over: a receipt goes to the backend and the person gets a
         // notice here.
         ASSERT_EQ(s.notices.size(), 1u);
         EXPECT_EQ(s.notices.front().kind, NoticeKind::EngineErrorStopped);
         EXPECT_EQ(s.notices.front().detail, "Ombrel will try again. (Acme)");
       }},
      {"held",
       outcome("held", "eh1"),
       {},
       {kOpenPath},
       Slot::Kept,
       true,
       "Held for you · Acme",
       [](const WorkerState& s) { EXPECT_EQ(s.jobs.held.at("p1").slot, 0u); }},
      {"finished",
       outcome("gate_failed_pre_click"),
       {},
       {kReceiptPath},
       Slot::Freed,
       true,
       "Skipped, not guessed · Acme"},
  };
  // How each ended, for a refill's bookkeeping: every shape not named here ended the run.
  const std::map<std::string, FillEnd> not_ended = {
      {"engine failure on a new fill", FillEnd::Failed},
      {"engine failure on a refill", FillEnd::Failed},
      {"engine failure of a hand-off", FillEnd::Failed},
      {"window closed once", FillEnd::Again},
      {"window closed once on a refill: it runs again as a refill, not as a new hold", FillEnd::Again},
  };
  // The order of the cases matters, as "window closed twice" needs "window closed once" to have
  // run before it.
  for (const auto& c : cases) {
    const auto named = not_ended.find(c.name);
    // Reset so that a run stopped early by an ASSERT shows up as no value and not as the previous
    // case's end.
    last_end_.reset();
    run(c);
    // The end is separate from success: "auto mode whose submit fails" returns an error, yet it is
    // not in the map and so must count as Ended.
    EXPECT_EQ(last_end_, named == not_ended.end() ? FillEnd::Ended : named->second) << c.name;
  }
}

TEST_F(RoutingTest, AParkHoldingAPageGivesThePageUp) {
  backend_.reply(kParkPath, {.status = 200});
  run({"parked holding a page",
       outcome("parked", "eh1", "email_code_wall"),
       {},
       {kParkPath},
       Slot::Freed,
       true,
       "Paused for code · Acme"});
  // Freeing the slot leaves the engine running, so the page has to be given up by an explicit
  // abandon naming the engine's hold.
  const auto abandons = engine_requests(0, "abandon");
  ASSERT_EQ(abandons.size(), 1u);
  EXPECT_EQ(abandons[0]["hold_id"], "eh1");
}

TEST_F(RoutingTest, AnAutoModeSubmitGoesToTheSameSlotWithTheFillsContext) {
  backend_.reply(kReceiptPath, {.body = R"({"receipt_id":"rc1"})"});
  run({"auto mode holding a page",
       outcome("held", "eh1"),
       [](records::PullPick& p, std::optional<RefillEntry>&) { p.auto_mode = true; },
       {kReceiptPath},
       Slot::Freed,
       true,
       "Receipt · Acme"});
  const auto submits = engine_requests(0, "submit");
  ASSERT_EQ(submits.size(), 1u);
  // The submit names the hold the fill returned, and the token comes from the SidecarLlm that
  // run() passed in with the answer.
  EXPECT_EQ(submits[0]["hold_id"], "eh1");
  EXPECT_EQ(submits[0]["llm"]["device_token"], "token");
  // "eh1" is the engine's own hold id. Auto mode opened no hold at the backend, so the receipt
  // carries null.
  EXPECT_EQ(bodies(kReceiptPath)[0]["hold_id"], nullptr);
}

TEST_F(RoutingTest, AnAutoModeSubmitNeverReachesASlotThatServesAnotherPick) {
  // The pick's slot was given up while its run was routed, and another pick's fill took it.
  start_engine(0, fakes::EngineScenario().on("submit", fakes::Steps().result(fakes::minimal_outcome())));
  // Retagging is enough to make the slot foreign to p1: the engine is alive, but the holder no
  // longer matches.
  tag(0, "p9");
  auto routed = pick("p1");
  routed.auto_mode = true;
  sidecar::RunOutcome held;
  held.engine = {{"outcome", "held"}};
  held.hold_id = "eh1";
  const auto result = route_outcome(env_, RunToRoute{routed, std::nullopt, 0, held, std::nullopt});
  ASSERT_FALSE(result.result.has_value());
  // The slot still has an engine; "gone" is from the point of view of p1.
  EXPECT_EQ(result.result.error(), "sidecar slot 0 is gone");
  EXPECT_EQ(result.end, FillEnd::Failed);  // nothing was submitted: a refill may run again
  EXPECT_TRUE(engine_requests(0, "submit").empty());
  // When a submit fails on the pick's own slot the engine is killed. Here that would end p9's
  // fill, so both tag and engine must survive.
  EXPECT_EQ(holder(0), "p9");
  EXPECT_TRUE(has_engine(0));
  EXPECT_EQ(backend_.total_requests(), 0u);
}

TEST_F(RoutingTest, AnEngineErrorIsLoggedWithTheEnginesLastWords) {
  backend_.reply(kReceiptPath, {.body = R"({"receipt_id":"rc1"})"});
  run({"engine error",
       outcome("engine_error"),
       {},
       {kReceiptPath},
       Slot::Freed,
       true,
       "Not submitted · Acme"});
  // Ties the two sources together: the JSON is the engine's answer, and "tail line" is what the
  // scripted engine wrote to stderr at startup.
  EXPECT_TRUE(logged_containing(
      log::Level::Warn,
      R"(engine_error for Acme: engine said {"outcome":"engine_error"}; stderr tail: tail line)"));
}

}  // namespace
}  // namespace ombrel::worker
