/*
 * Runs apply_reviewer_edits against a scripted engine and a fake backend. On the ordinary route
 * the edits go to the engine that has the pick, its results are matched back by label, and those
 * that took are reported to the backend. For a workday pick the engine is not asked: the backend
 * saves the edits, the hold closes and a refill is queued. Tests call hold() first, because an
 * entry whose pick is not held is dropped without any request.
 */
#include "worker/runner/edits.hpp"

#include <gtest/gtest.h>

#include <future>

#include "api/backend_paths.hpp"
#include "hold_cache/hold_cache.hpp"
#include "runner_fixture.hpp"
#include "support/wait.hpp"

namespace ombrel::worker {
namespace {

using testing::kRefillPath;
using testing::refusal;

const std::string kAppliedPath = api::edge_path(api::kHoldEditsAppliedFunction);
constexpr std::string_view kApplied = R"({"ok":true,"applied_count":1,"server_now":"2030-01-01T00:00:00Z"})";

EditRelay edit(std::string id, std::string label, std::string value) {
  EditRelay relay;
  relay.edit_id = std::move(id);
  // Reads the id from the relay because the parameter has already been moved from; "e1" gives
  // "f-e1".
  relay.field_id = "f-" + relay.edit_id;
  relay.label = std::move(label);
  relay.value = std::move(value);
  return relay;
}

// Puts the results into an otherwise minimal engine outcome. Each result names a label and says
// whether its edit took; an empty array stands for an engine that reported on none of them.
nlohmann::json edited(nlohmann::json results) {
  auto outcome = fakes::minimal_outcome();
  outcome["edits"] = std::move(results);
  return outcome;
}

// Null reads as empty text and a string comes without quotes, while the other kinds become compact
// JSON. The object's keys come out as a, b although they were given as b, a, because
// nlohmann::json keeps its keys sorted.
TEST(ReadbackText, ReadsEveryKindOfValue) {
  const std::vector<std::pair<nlohmann::json, std::string>> cases{
      {nullptr, ""},
      {false, "false"},
      {true, "true"},
      {"Ada", "Ada"},
      {5, "5"},
      {nlohmann::json::array({1, "a"}), R"([1,"a"])"},
      {{{"b", 1}, {"a", 2}}, R"({"a":2,"b":1})"},
  };
  for (const auto& [after, text] : cases) EXPECT_EQ(readback_text(after), text) << after.dump();
}

class EditsTest : public testing::RunnerFixture {
 protected:
  // The ats text decides which route the edits take. Slot 0 gets an engine with the given scenario
  // and is tagged as belonging to p1. Writing through the index operator replaces an earlier p1,
  // so the fixture can plant the same pick again.
  void hold(const std::string& ats, const fakes::EngineScenario& scenario) {
    start_engine(0, scenario);
    tag(0, "p1");
    HeldPick held;
    held.pick = pick("p1", "Acme", ats);
    held.hold_id = "h1";
    // Differs from the backend's "h1" so that a mix-up shows: engine requests must carry "eh1",
    // reports to the backend "h1".
    held.engine_hold_id = "eh1";
    held.refill_count = 1;
    hold_cache::put(data_dir(), held.hold_id, held.pick);
    state()->jobs.held["p1"] = held;
  }

  PendingEdits entry(std::vector<EditRelay> edits) { return {"p1", "h1", std::move(edits)}; }
};

// One edit took, one the page refused, one the engine did not report on: only the first is reported and
// remembered; the hold is marked busy while the engine works so that relays leave it alone meanwhile.
TEST_F(EditsTest, ReportsWhatTookAndRemembersIt) {
  // The engine creates the file "editing" when it starts on the request and then waits for "go".
  // Between the two the test can look at the state while the edits are still in progress.
  hold("greenhouse", fakes::EngineScenario().on(
                         "edits", fakes::Steps().touch("editing").wait_for_file("go").result(edited(
                                      {{{"label", "Phone"}, {"ok", true}, {"detail", ""}, {"after", "555"}},
                                       {{"label", "City"}, {"ok", false}, {"detail", "no such option"}}}))));
  backend_.reply(kAppliedPath, {.body = std::string(kApplied)});
  state()->run.clock_offset = ClockOffset{60, 0};

  // Needs its own thread: the call does not return until the engine answers, and the engine waits
  // for the file that this test writes further down.
  auto running = std::async(std::launch::async, [&] {
    apply_reviewer_edits(env_, entry({edit("e1", "Phone", "111"), edit("e2", "City", "Paris"),
                                      edit("e3", "Email", "a@b"), edit("e4", "Phone", "555")}));
  });
  ASSERT_TRUE(
      ombrel::testing::eventually([&] { return std::filesystem::exists(engines_.profile(0) / "editing"); }));
  EXPECT_TRUE(state()->jobs.held.at("p1").applying_edits);
  ombrel::testing::write_text(engines_.profile(0) / "go", "");
  // Waits until the call has finished and rethrows whatever it threw, so the checks below see the
  // final state.
  running.get();

  const auto sent = engine_requests(0, "edits");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["hold_id"], "eh1");
  // A later edit of the same label wins; no backend context goes with it.
  EXPECT_EQ(sent[0]["edits"], (nlohmann::json{{"City", "Paris"}, {"Email", "a@b"}, {"Phone", "555"}}));
  EXPECT_FALSE(sent[0].contains("llm"));

  const auto reports = bodies(kAppliedPath);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["hold_id"], "h1");
  // The single Phone result answers both e1 and e4, since results are matched by label. So e1 is
  // reported with 555, the value read back from the page, although it asked for 111, and the log
  // counts two applied edits.
  EXPECT_EQ(reports[0]["applied"], (nlohmann::json::array({{{"edit_id", "e1"}, {"readback_value", "555"}},
                                                           {{"edit_id", "e4"}, {"readback_value", "555"}}})));
  EXPECT_TRUE(
      logged_containing(log::Level::Warn, "the sidecar could not apply the edit to City: no such option"));
  EXPECT_TRUE(logged_containing(log::Level::Warn, "no result came back for edit label Email on hold h1"));
  EXPECT_TRUE(logged_containing(log::Level::Info, "applied 2 reviewer edit(s) on hold h1"));

  auto s = state();
  const auto& held = s->jobs.held.at("p1");
  EXPECT_FALSE(held.applying_edits);
  EXPECT_EQ(held.applied_edit_ids, (std::unordered_set<std::string>{"e1", "e4"}));
  // The clock is not advanced in this test, so wall_now() still gives the instant of the call. The
  // mark has to take in the clock offset of 60 planted above, not just the local time.
  EXPECT_EQ(held.edited_until, clock_.wall_now() + std::chrono::seconds(64));
  // Applying edits does not give up the engine slot; it still belongs to p1.
  EXPECT_EQ(holder(0), "p1");
}

// Separates a page that did not change from a report that did not arrive. After an engine error or
// a refused edit, edited_until stays unset. If the edit took but the report failed, edited_until
// is set, yet the edit id is not remembered as applied.
TEST_F(EditsTest, FailuresKeepTheHoldAndRememberNothing) {
  struct Case {
    std::string name;
    fakes::Steps engine;
    std::vector<fakes::FakeReply> report;
    std::size_t reports;
    std::string warning;
    bool edited;
  };
  const auto took = edited({{{"label", "Phone"}, {"ok", true}, {"after", nullptr}}});
  // A dropped connection is tried again, six requests in all, before the call gives up; a 400
  // answer is final after the first.
  const std::vector<Case> cases{
      {"engine error",
       fakes::Steps().error("E_PAGE"),
       {},
       0,
       "applying reviewer edits failed for hold h1: engine error: E_PAGE",
       false},
      {"nothing took",
       fakes::Steps().result(edited({{{"label", "Phone"}, {"ok", false}}})),
       {},
       0,
       "the sidecar could not apply the edit to Phone",
       false},
      {"report unreachable",
       fakes::Steps().result(took),
       {{.drop = true}},
       6,
       "edits-applied POST failed for hold h1: E_UNREACHABLE",
       true},
      {"report refused",
       fakes::Steps().result(took),
       {{.status = 400, .body = refusal("E_STALE")}},
       1,
       "edits-applied POST failed for hold h1: E_STALE",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The engine of the previous case has to go first, because hold() starts one in the same slot
    // with this case's scenario. Clearing the backend's log makes the request count below belong
    // to this case alone.
    engines_.pool()->lock().kill_slot(0);
    backend_.clear_log();
    if (!c.report.empty()) backend_.script(kAppliedPath, c.report);
    hold("lever", fakes::EngineScenario().on("edits", c.engine));

    apply_reviewer_edits(env_, entry({edit("e1", "Phone", "555")}));

    EXPECT_EQ(backend_.count(kAppliedPath), c.reports);
    EXPECT_TRUE(logged_containing(log::Level::Warn, c.warning));
    auto s = state();
    const auto& held = s->jobs.held.at("p1");
    EXPECT_FALSE(held.applying_edits);
    EXPECT_TRUE(held.applied_edit_ids.empty());
    EXPECT_EQ(held.edited_until.has_value(), c.edited);
    s->jobs.held.clear();
  }
}

TEST_F(EditsTest, AnEntryForAPickNoLongerHeldSendsNothing) {
  // An engine is running although no pick is held, so the lack of requests comes from the missing
  // hold and not from a missing engine.
  start_engine(0, fakes::EngineScenario());
  apply_reviewer_edits(env_, entry({edit("e1", "Phone", "555")}));
  EXPECT_TRUE(engine_requests(0).empty());
  EXPECT_EQ(backend_.total_requests(), 0u);
}

// Workday (in any letter case) saves the edits on the server and fills the form again from the start.
TEST_F(EditsTest, WorkdayReportsTheEditsAndRefillsFromTheSavedPick) {
  hold("WorkDay", fakes::EngineScenario());
  backend_.reply(kAppliedPath, {.body = std::string(kApplied)});
  backend_.reply(
      kRefillPath,
      {.body = R"({"hold_id":"h1","expires_at":"2030-01-01T00:20:00Z","server_now":"2030-01-01T00:00:00Z",)"
               R"("refill_count":1,"pull_item":{"pick_id":"p1","job":{"company":"Acme","title":"Lead",)"
               R"("url":"https://wd.example/1","ats":"workday"}}})"});
  // A further edit for the same hold is still waiting; closing the hold has to drop it from the
  // queue.
  state()->jobs.relayed_edits.push_back(entry({edit("e9", "Phone", "1")}));

  apply_reviewer_edits(env_, entry({edit("e1", "Phone", "555"), edit("e2", "City", "Paris")}));

  EXPECT_TRUE(engine_requests(0).empty());
  const auto reports = bodies(kAppliedPath);
  ASSERT_EQ(reports.size(), 1u);
  // Nothing is read back from a page on this route, so the requested values themselves are
  // reported as the readback.
  EXPECT_EQ(reports[0]["applied"],
            (nlohmann::json::array({{{"edit_id", "e1"}, {"readback_value", "555"}},
                                    {{"edit_id", "e2"}, {"readback_value", "Paris"}}})));
  const auto refill = backend_.requests_to(kRefillPath);
  ASSERT_EQ(refill.size(), 1u);
  const auto body = nlohmann::json::parse(refill[0].body);
  EXPECT_FALSE(body.contains("fields"));
  EXPECT_EQ(body["snapshot_sha256"], "");
  EXPECT_TRUE(logged_containing(log::Level::Info,
                                "a Workday edit was saved; the hold is closing to be filled again"));

  auto s = state();
  EXPECT_TRUE(s->jobs.held.empty());
  EXPECT_FALSE(hold_cache::load(data_dir() / hold_cache::kCacheFile).contains("h1"));
  EXPECT_TRUE(s->jobs.relayed_edits.empty());
  ASSERT_EQ(s->jobs.finishing.size(), 1u);
  EXPECT_EQ(s->jobs.finishing[0].kind, ClosedKind::Refilling);
  // The finishing entry keeps the held record, so the engine's own hold id is still at hand after
  // the pick has left held.
  EXPECT_EQ(s->jobs.finishing[0].held.engine_hold_id, "eh1");
  ASSERT_EQ(s->jobs.refills.size(), 1u);
  EXPECT_EQ(s->jobs.refills[0].hold_id, "h1");
  EXPECT_EQ(s->jobs.refills[0].refill_count, 1);
  // This title comes from the pull_item in the refill answer: the queued pick is the one the
  // backend returned, with the saved edits, and not the held copy.
  EXPECT_EQ(s->jobs.refills[0].pick.job.title, "Lead");
  EXPECT_EQ(s->rows.today.front().text, "Updating your answer, filling again · Acme");
}

// Both halves use the same hold, which works because the first failure must leave it untouched.
TEST_F(EditsTest, WorkdayFailures) {
  // The edits could not be saved: the hold stays as it was.
  hold("workday", fakes::EngineScenario());
  backend_.reply(kAppliedPath, {.status = 400, .body = refusal("E_STALE")});
  apply_reviewer_edits(env_, entry({edit("e1", "Phone", "555")}));
  EXPECT_TRUE(logged_containing(log::Level::Warn, "saving a Workday edit failed for hold h1: E_STALE"));
  EXPECT_EQ(backend_.count(kRefillPath), 0u);
  EXPECT_TRUE(state()->jobs.held.contains("p1"));

  // Saved, but the updated pick could not be fetched: the held copy is filled again, queued only once.
  backend_.reply(kAppliedPath, {.body = std::string(kApplied)});
  backend_.reply(kRefillPath, {.status = 404, .body = refusal("E_HOLD_NOT_FOUND")});
  // Already queued under "h1", so closing the hold below must not add a second entry, even though
  // this one has a refill count of 0 and the held pick has 1.
  state()->jobs.refills.push_back(RefillEntry{pick("p1"), "h1", 0});
  apply_reviewer_edits(env_, entry({edit("e1", "Phone", "555")}));
  EXPECT_TRUE(
      logged_containing(log::Level::Warn, "could not fetch the saved answer for hold h1: E_HOLD_NOT_FOUND"));
  auto s = state();
  EXPECT_TRUE(s->jobs.held.empty());
  ASSERT_EQ(s->jobs.refills.size(), 1u);
  // One entry after two calls: the failed save closed nothing, the failed fetch still closed the
  // hold.
  EXPECT_EQ(s->jobs.finishing.size(), 1u);
}

// "workdays" starts with the special name, so a prefix or substring match would send it the wrong
// way. The engine gets the request as usual, and since its empty result confirms no edit, nothing
// is reported to the backend and the hold stays.
TEST_F(EditsTest, OnlyWorkdayItselfTakesTheWorkdayRoute) {
  hold("workdays",
       fakes::EngineScenario().on("edits", fakes::Steps().result(edited(nlohmann::json::array()))));
  apply_reviewer_edits(env_, entry({edit("e1", "Phone", "555")}));
  EXPECT_EQ(engine_requests(0, "edits").size(), 1u);
  EXPECT_EQ(backend_.total_requests(), 0u);
  EXPECT_TRUE(state()->jobs.held.contains("p1"));
}

}  // namespace
}  // namespace ombrel::worker
