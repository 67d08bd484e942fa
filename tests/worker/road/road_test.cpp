// The road of a job, end to end: the fake backend and real fake-engine processes, each scenario from the
// pull to the last backend call, checking every request the backend saw (route, order and body), what
// the engine was asked, and the worker state, files and today rows at the end.
//
// The work is driven by the runners' own steps, one at a time so that every scenario is deterministic:
// passes of the hold runner and of the hand-off runner, and rounds of the decision poller (its call, and
// its answer applied as the poller applies it). Clocks are manual; nothing sleeps.
#include <gtest/gtest.h>

#include "api/backend_paths.hpp"
#include "api/hold_decisions.hpp"
#include "api/queue.hpp"
#include "hold_cache/hold_cache.hpp"
#include "records/pick_json.hpp"
#include "support/wait.hpp"
#include "worker/intake/needs_you_refresh.hpp"
#include "worker/intake/puller.hpp"
#include "worker/pairing/unpair.hpp"
#include "worker/runner/decisions.hpp"
#include "worker/runner/edits.hpp"
#include "worker/runner/handoff.hpp"
#include "worker/runner/handoff_runner.hpp"
#include "worker/runner/hold_runner.hpp"
#include "worker/runner/runner_fixture.hpp"
#include "worker/runner/submit.hpp"

namespace ombrel::worker {
namespace {

using testing::kDecisionPath;
using testing::kOpenPath;
using testing::kParkPath;
using testing::kQueuePath;
using testing::kReceiptPath;
using testing::kSignedLink;
using testing::kStoragePath;

const std::string kCodeWallPath = api::edge_path(api::kHoldCodeWallFunction);
const std::string kAppliedPath = api::edge_path(api::kHoldEditsAppliedFunction);
const std::string kNeedsYouPath = api::rpc_path(api::kNeedsYouListProcedure);
const std::string kRequeuePath = api::edge_path(api::kRequeueResumeParksFunction);

std::string decision(std::string status, std::string_view extra = "") {
  return R"({"hold_id":"h1","pick_id":"p1","status":")" + status +
         R"(","expires_at":"2025-01-01T00:20:00Z","refill_count":0,"decided":true)" + std::string(extra) +
         "}";
}

std::string decisions(std::initializer_list<std::string> each) {
  std::string list;
  for (const auto& one : each) list += (list.empty() ? "" : ",") + one;
  return R"({"server_now":"2025-01-01T00:00:05Z","decisions":[)" + list + "]}";
}

constexpr std::string_view kRelayedCode = R"(,"wall_code":{"type":"wall_code","code":"482913"})";

std::string open_answer() {
  return R"({"hold_id":"h1","expires_at":"2025-01-01T00:20:00Z","server_now":"2025-01-01T00:00:00Z",)"
         R"("upload_url":")" +
         testing::kSignedLink + R"("})";
}

std::string wall_answer() {
  return R"({"hold_id":"h1","status":"code_wall","code_expires_at":"2025-01-01T00:15:00Z",)"
         R"("server_now":"2025-01-01T00:00:06Z"})";
}

class RoadTest : public testing::RunnerFixture {
 protected:
  RoadTest() {
    auto s = state();
    s->run.stage = WorkStage::Idle;
    s->run.offline = false;
    s->api.session->replace(api::WorkerSession{"at_live", "rt_live", 4'102'444'800});
  }

  // A pick as the queue hands it out, with its résumé on this computer and the page snapshot its run
  // will report.
  records::PullPick queued_pick(std::string id, bool auto_mode = false, std::string mode = "fill") {
    auto p = pick(std::move(id));
    p.auto_mode = auto_mode;
    p.mode = std::move(mode);
    give_resume(p);
    return p;
  }

  nlohmann::json held_outcome(const records::PullPick& p) {
    auto outcome = fakes::minimal_outcome();
    outcome["hold_id"] = "eh-" + p.pick_id;
    outcome["snapshot_path"] = put_snapshot(p.pick_id, "JPEG-" + p.pick_id).string();
    outcome["snapshot_sha256"] = "ab12";
    outcome["fields"] = nlohmann::json::array(
        {{{"field_group", "contact"}, {"label", "Phone"}, {"source", "identity"}, {"ordinal", 1}}});
    return outcome;
  }

  static nlohmann::json submitted(bool code_wall_open = false) {
    auto outcome = fakes::minimal_outcome();
    outcome["engine"] = {{"outcome", code_wall_open ? "code_blocked" : "submitted_confirmed"}};
    outcome["code_wall_open"] = code_wall_open;
    if (code_wall_open) outcome["park"] = {{"park_reason", "email_code_wall"}};
    return outcome;
  }

  // The queue puller's pull: one answer with the picks, applied as the puller applies it.
  void pull(const std::vector<records::PullPick>& picks) {
    std::string list;
    for (const auto& p : picks) list += (list.empty() ? "" : ",") + records::write_pull_pick(p);
    backend_.reply(kQueuePath,
                   {.body = R"({"picks":[)" + list + R"(],"server_now":"2025-01-01T00:00:00Z"})"});
    const auto pulled = pull_and_apply();
    ASSERT_TRUE(pulled.has_value()) << pulled.error().code_text();
  }

  // One pass of the hold runner; what it did.
  PassResult pass() { return hold_runner_pass(env_, ops_); }

  // One round of the decision poller: its long poll, and the answer applied.
  void poll() {
    std::vector<std::string> hold_ids;
    api::ApiClient client;
    {
      const auto s = state_->read();
      client = s->api;
      for (const auto& [id, held] : s->jobs.held) hold_ids.push_back(held.hold_id);
    }
    auto answer = api::hold_decisions(client, hold_ids, api::kDecisionLongPollSeconds);
    ASSERT_TRUE(answer.has_value()) << answer.error().code_text();
    (void)apply_decisions(*state(), *answer);
  }

  // The hold runner's passes until one finds nothing to do.
  void passes_until_idle() {
    for (int i = 0; i < 20; ++i) {
      if (pass() == PassResult::Idle) return;
    }
    FAIL() << "the hold runner never went idle";
  }

  const HoldRunnerOps ops_{submit_approved, apply_reviewer_edits};

  std::vector<std::string> routes() const {
    std::vector<std::string> paths;
    for (const auto& request : backend_.requests()) paths.push_back(request.path);
    return paths;
  }

  std::vector<std::string> commands(std::size_t slot) const {
    std::vector<std::string> cmds;
    for (const auto& request : engine_requests(slot)) cmds.push_back(request["cmd"]);
    return cmds;
  }

  std::vector<std::string> rows() {
    std::vector<std::string> texts;
    for (const auto& row : state()->rows.today) texts.push_back(row.text);
    return texts;
  }

  bool cached(const std::string& hold_id) const {
    return hold_cache::load(data_dir() / hold_cache::kCacheFile).contains(hold_id);
  }
};

TEST_F(RoadTest, ManualModeIsHeldApprovedSubmittedAndReceipted) {
  const auto p1 = queued_pick("p1");
  engines_.script(0, fakes::EngineScenario()
                         .on("hold", fakes::Steps().progress(1, 2, "Typing").result(held_outcome(p1)))
                         .on("heartbeat", fakes::Steps().result(nlohmann::json::object()))
                         .on("submit", fakes::Steps().result(submitted())));
  backend_.reply(kOpenPath, {.body = open_answer()});
  backend_.reply(kStoragePath, {.status = 200});
  backend_.reply(kDecisionPath, {.body = decisions({decision("approved")})});
  backend_.reply(kReceiptPath, {.body = R"({"receipt_id":"rc1","upload_url":")" + kSignedLink + R"("})"});

  pull({p1});
  ASSERT_EQ(pass(), PassResult::Acted);  // the fill, held
  {
    auto s = state();
    ASSERT_TRUE(s->jobs.held.contains("p1"));
    EXPECT_EQ(s->jobs.held.at("p1").engine_hold_id, "eh-p1");
  }
  EXPECT_EQ(holder(0), "p1");
  EXPECT_TRUE(cached("h1"));
  EXPECT_TRUE(std::filesystem::exists(shots("p1")));
  ASSERT_EQ(pass(), PassResult::Acted);  // the approval, submitted
  passes_until_idle();

  EXPECT_EQ(routes(),
            (std::vector<std::string>{kQueuePath, kOpenPath, kStoragePath, kDecisionPath, kReceiptPath}));
  const auto open = bodies(kOpenPath).at(0);
  EXPECT_EQ(open["pick_id"], "p1");
  EXPECT_EQ(open["snapshot_sha256"], "ab12");
  EXPECT_EQ(open["fields"][0]["label"], "Phone");
  EXPECT_EQ(backend_.requests_to(kStoragePath).at(0).body, "JPEG-p1");
  EXPECT_EQ(bodies(kDecisionPath).at(0), (nlohmann::json{{"hold_ids", {"h1"}}, {"max_wait_seconds", 0}}));
  const auto receipt = bodies(kReceiptPath).at(0);
  EXPECT_EQ(receipt["pick_id"], "p1");
  EXPECT_EQ(receipt["hold_id"], "h1");
  EXPECT_EQ(receipt["outcome"], "submitted_confirmed");
  EXPECT_EQ(receipt["resume_rendition_id"], "r-cv.pdf");

  EXPECT_EQ(commands(0), (std::vector<std::string>{"hold", "heartbeat", "submit"}));
  EXPECT_EQ(engine_requests(0, "submit").at(0)["hold_id"], "eh-p1");
  EXPECT_EQ(holder(0), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(shots("p1")));
  EXPECT_FALSE(cached("h1"));
  EXPECT_EQ(rows(), (std::vector<std::string>{"Receipt · Acme", "Held for you · Acme"}));
  auto s = state();
  EXPECT_TRUE(s->jobs.held.empty());
  EXPECT_TRUE(s->jobs.queue.empty());
  EXPECT_TRUE(s->jobs.kept_receipts.empty());
  EXPECT_EQ(s->run.stage, WorkStage::Idle);
}

TEST_F(RoadTest, AutoModeSubmitsAtOnceWithoutAHold) {
  const auto p1 = queued_pick("p1", true);
  engines_.script(0, fakes::EngineScenario()
                         .on("hold", fakes::Steps().result(held_outcome(p1)))
                         .on("submit", fakes::Steps().result(submitted())));
  backend_.reply(kReceiptPath, {.body = R"({"receipt_id":"rc1"})"});

  pull({p1});
  ASSERT_EQ(pass(), PassResult::Acted);
  passes_until_idle();

  EXPECT_EQ(routes(), (std::vector<std::string>{kQueuePath, kReceiptPath}));
  EXPECT_EQ(bodies(kReceiptPath).at(0)["hold_id"], nullptr);
  EXPECT_EQ(engine_requests(0, "hold").at(0)["auto_mode"], true);
  EXPECT_EQ(commands(0), (std::vector<std::string>{"hold", "submit"}));
  EXPECT_EQ(holder(0), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(shots("p1")));
  EXPECT_EQ(rows(), std::vector<std::string>{"Receipt · Acme"});
  auto s = state();
  EXPECT_TRUE(s->jobs.held.empty());
  EXPECT_TRUE(s->jobs.queue.empty());
}

TEST_F(RoadTest, AParkedQuestionReachesTheNeedsYouList) {
  const auto p1 = queued_pick("p1");
  auto parked = fakes::minimal_outcome();
  parked["park"] = {{"park_reason", "needs_answer"},
                    {"question_text", "Need a visa?"},
                    {"question_key", "visa"},
                    {"kind", "yes_no"}};
  engines_.script(0, fakes::EngineScenario().on("hold", fakes::Steps().result(parked)));
  backend_.reply(kParkPath, {.status = 200});
  backend_.reply(kNeedsYouPath, {.body = R"([{"pick_id":"p1","company":"Acme","title":"Engineer",)"
                                         R"("url":"https://jobs.example/1","ats":"greenhouse",)"
                                         R"("park_reason":"needs_answer","question_text":"Need a visa?"}])"});
  backend_.reply(kRequeuePath, {.body = R"({"requeued":[]})"});

  pull({p1});
  ASSERT_EQ(pass(), PassResult::Acted);
  passes_until_idle();
  refresh_needs_you_list(work());

  const auto all = routes();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 3),
            (std::vector<std::string>{kQueuePath, kParkPath, kNeedsYouPath}));
  const auto park = bodies(kParkPath).at(0);
  EXPECT_EQ(park["pick_id"], "p1");
  EXPECT_EQ(park["park_reason"], "needs_answer");
  EXPECT_EQ(park["question_text"], "Need a visa?");
  EXPECT_EQ(park["question_key"], "visa");
  EXPECT_EQ(holder(0), std::nullopt);
  auto s = state();
  EXPECT_TRUE(s->jobs.held.empty());
  EXPECT_TRUE(s->jobs.queue.empty());
  ASSERT_EQ(s->needs.rows.size(), 1u);
  EXPECT_EQ(s->needs.rows[0].question_text, "Need a visa?");
  EXPECT_EQ(s->panel.active_tab, PanelTab::NeedsYou);
  EXPECT_EQ(s->rows.today.front().text, "Asked you · Acme");
}

TEST_F(RoadTest, AHandOffIsReceiptedProbedAndReleased) {
  const auto p1 = queued_pick("p1", false, "handoff");
  auto handed = fakes::minimal_outcome();
  handed["engine"] = {{"outcome", "handed_off"}};
  handed["hold_id"] = "eh-p1";
  engines_.script(1, fakes::EngineScenario()
                         .on("hold", fakes::Steps().result(handed))
                         .on("handoff_status", fakes::Steps().result({{"open", true}}))
                         .on("handoff_status", fakes::Steps().result({{"open", false}})));
  engines_.pool()->lock().set_reserve(true);
  backend_.reply(kReceiptPath, {.body = R"({"ok":true})"});

  pull({p1});
  EXPECT_EQ(pass(), PassResult::Idle);  // the hold runner leaves hand-off picks alone
  handoff_runner_pass(env_);            // the fill, handed off
  EXPECT_EQ(holder(1), "p1");
  handoff_runner_pass(env_);  // its browser asked: still open
  clock_.advance(kHandoffProbeEvery);
  handoff_runner_pass(env_);  // asked again: closed, released

  EXPECT_EQ(routes(), (std::vector<std::string>{kQueuePath, kReceiptPath}));
  const auto receipt = bodies(kReceiptPath).at(0);
  EXPECT_EQ(receipt["outcome"], "handed_off");
  EXPECT_EQ(receipt["clicked"], false);
  EXPECT_EQ(receipt["pick_id"], "p1");
  EXPECT_EQ(commands(1), (std::vector<std::string>{"hold", "handoff_status", "handoff_status"}));
  EXPECT_EQ(engine_requests(1, "handoff_status").at(0)["hold_id"], "eh-p1");
  EXPECT_TRUE(commands(0).empty());
  EXPECT_FALSE(has_engine(1));
  EXPECT_EQ(holder(1), std::nullopt);
  auto s = state();
  EXPECT_TRUE(s->handoff.entries.empty());
  EXPECT_TRUE(s->handoff.released_at.contains("p1"));
  EXPECT_TRUE(s->jobs.queue.empty());
}

// The review window ran out: the poller closes the hold to be filled again, the runner gives the old page
// up, fills the form again in a fresh run, renews the hold with the new fields and snapshot, and tells
// the engine how long the renewed hold lasts.
TEST_F(RoadTest, AnExpiredHoldIsFilledAgainAndRenewed) {
  const auto p1 = queued_pick("p1");
  auto refilled = held_outcome(p1);
  refilled["hold_id"] = "eh-p1-again";
  refilled["snapshot_sha256"] = "cd34";
  engines_.script(0, fakes::EngineScenario()
                         .on("hold", fakes::Steps().result(held_outcome(p1)))
                         .on("hold", fakes::Steps().result(refilled))
                         .on("heartbeat", fakes::Steps().result(nlohmann::json::object()))
                         .on("abandon", fakes::Steps().result(fakes::minimal_outcome())));
  backend_.reply(kOpenPath, {.body = open_answer()});
  backend_.reply(kStoragePath, {.status = 200});
  backend_.reply(kDecisionPath, {.body = decisions({decision("expired")})});
  backend_.reply(testing::kRefillPath, {.body = R"({"hold_id":"h1","expires_at":"2025-01-01T00:40:00Z",)"
                                                R"("server_now":"2025-01-01T00:20:00Z","refill_count":1})"});
  backend_.reply(testing::kSnapshotUrlPath, {.body = R"({"upload_url":")" + kSignedLink + R"("})"});

  pull({p1});
  ASSERT_EQ(pass(), PassResult::Acted);  // filled and held
  poll();                                // expired: closed to be filled again
  {
    auto s = state();
    EXPECT_TRUE(s->jobs.held.empty());
    ASSERT_EQ(s->jobs.refills.size(), 1u);
    EXPECT_EQ(s->jobs.refills[0].hold_id, "h1");
  }
  ASSERT_EQ(pass(), PassResult::Acted);  // the old page given up
  EXPECT_EQ(holder(0), std::nullopt);
  put_snapshot("p1", "JPEG-again");
  ASSERT_EQ(pass(), PassResult::Acted);  // the refill

  EXPECT_EQ(routes(),
            (std::vector<std::string>{kQueuePath, kOpenPath, kStoragePath, kDecisionPath,
                                      testing::kRefillPath, testing::kSnapshotUrlPath, kStoragePath}));
  const auto refill = bodies(testing::kRefillPath).at(0);
  EXPECT_EQ(refill["hold_id"], "h1");
  EXPECT_EQ(refill["snapshot_sha256"], "cd34");
  EXPECT_EQ(refill["fields"][0]["label"], "Phone");
  EXPECT_EQ(backend_.requests_to(kStoragePath).at(1).body, "JPEG-again");
  EXPECT_EQ(commands(0), (std::vector<std::string>{"hold", "heartbeat", "abandon", "hold", "heartbeat"}));
  const auto heartbeats = engine_requests(0, "heartbeat");
  EXPECT_EQ(heartbeats.at(1)["hold_id"], "eh-p1-again");
  EXPECT_EQ(heartbeats.at(1)["seconds"], 2400);
  EXPECT_EQ(engine_requests(0, "abandon").at(0)["reason"], "the review window closed");
  EXPECT_EQ(holder(0), "p1");
  EXPECT_TRUE(cached("h1"));
  EXPECT_EQ(rows(), (std::vector<std::string>{"Held for you again · Acme", "Timed out, filling again · Acme",
                                              "Held for you · Acme"}));
  auto s = state();
  EXPECT_TRUE(s->jobs.refills.empty());
  ASSERT_TRUE(s->jobs.held.contains("p1"));
  EXPECT_EQ(s->jobs.held.at("p1").engine_hold_id, "eh-p1-again");
  EXPECT_EQ(s->jobs.held.at("p1").refill_count, 1);
}

// The phone sends reviewer edits with the approval: the approval waits while the edits are applied and
// read back, and the form is submitted once a later check carries the approval alone.
TEST_F(RoadTest, ReviewerEditsAreAppliedAndReadBackBeforeTheSubmit) {
  const auto p1 = queued_pick("p1");
  auto edited = fakes::minimal_outcome();
  edited["edits"] = nlohmann::json::array({{{"label", "Phone"}, {"ok", true}, {"after", "555 0100"}}});
  engines_.script(0, fakes::EngineScenario()
                         .on("hold", fakes::Steps().result(held_outcome(p1)))
                         .on("heartbeat", fakes::Steps().result(nlohmann::json::object()))
                         .on("edits", fakes::Steps().result(edited))
                         .on("submit", fakes::Steps().result(submitted())));
  backend_.reply(kOpenPath, {.body = open_answer()});
  backend_.reply(kStoragePath, {.status = 200});
  const std::string with_edits =
      R"(,"edits":{"type":"edits","edits":[{"edit_id":"e1","field_id":"f1","element_id":null,"ordinal":1,)"
      R"("label":"Phone","value":"555 0100"}]})";
  backend_.script(kDecisionPath, {{.body = decisions({decision("approved", with_edits)})},
                                  {.body = decisions({decision("approved", with_edits)})},
                                  {.body = decisions({decision("approved")})}});
  backend_.reply(kAppliedPath,
                 {.body = R"({"ok":true,"applied_count":1,"server_now":"2025-01-01T00:00:09Z"})"});
  backend_.reply(kReceiptPath, {.body = R"({"receipt_id":"rc1"})"});

  pull({p1});
  ASSERT_EQ(pass(), PassResult::Acted);  // filled and held
  EXPECT_EQ(pass(), PassResult::Idle);   // the edits are queued; the approval waits for them
  EXPECT_TRUE(engine_requests(0, "submit").empty());
  ASSERT_EQ(pass(), PassResult::Acted);  // the edits applied and reported
  {
    auto s = state();
    EXPECT_EQ(s->jobs.held.at("p1").applied_edit_ids, std::unordered_set<std::string>{"e1"});
    EXPECT_TRUE(s->jobs.held.at("p1").edited_until.has_value());
  }
  EXPECT_EQ(pass(), PassResult::Idle);  // still carried, all applied: nothing queued, nothing submitted
  EXPECT_TRUE(state()->jobs.relayed_edits.empty());
  EXPECT_TRUE(engine_requests(0, "submit").empty());
  ASSERT_EQ(pass(), PassResult::Acted);  // the approval alone: submitted

  EXPECT_EQ(routes(), (std::vector<std::string>{kQueuePath, kOpenPath, kStoragePath, kDecisionPath,
                                                kAppliedPath, kDecisionPath, kDecisionPath, kReceiptPath}));
  const auto applied = bodies(kAppliedPath).at(0);
  EXPECT_EQ(applied["hold_id"], "h1");
  EXPECT_EQ(applied["applied"], nlohmann::json::array({{{"edit_id", "e1"}, {"readback_value", "555 0100"}}}));
  EXPECT_EQ(commands(0), (std::vector<std::string>{"hold", "heartbeat", "edits", "submit"}));
  EXPECT_EQ(engine_requests(0, "edits").at(0)["edits"], (nlohmann::json{{"Phone", "555 0100"}}));
  EXPECT_TRUE(state()->jobs.held.empty());
  EXPECT_EQ(rows().front(), "Receipt · Acme");
}

// The site asks for an e-mail code after the submit: the wall is reported and its page kept, the code
// the phone relays is entered, and the receipt follows; the approval seen again meanwhile submits nothing.
TEST_F(RoadTest, ACodeWallIsPassedWithTheCodeFromThePhone) {
  const auto p1 = queued_pick("p1");
  auto entered = submitted();
  entered["engine"] = {{"outcome", "submitted_confirmed_after_code"}};
  engines_.script(0, fakes::EngineScenario()
                         .on("hold", fakes::Steps().result(held_outcome(p1)))
                         .on("heartbeat", fakes::Steps().result(nlohmann::json::object()))
                         .on("submit", fakes::Steps().result(submitted(true)))
                         .on("wall_code", fakes::Steps().result(entered)));
  backend_.reply(kOpenPath, {.body = open_answer()});
  backend_.reply(kStoragePath, {.status = 200});
  backend_.script(kDecisionPath, {{.body = decisions({decision("approved")})},
                                  {.body = decisions({decision("approved")})},
                                  {.body = decisions({decision("approved", kRelayedCode)})}});
  backend_.reply(kCodeWallPath, {.body = wall_answer()});
  backend_.reply(kReceiptPath, {.body = R"({"receipt_id":"rc1"})"});

  pull({p1});
  ASSERT_EQ(pass(), PassResult::Acted);  // filled and held
  ASSERT_EQ(pass(), PassResult::Acted);  // submitted: the wall
  {
    auto s = state();
    EXPECT_TRUE(s->jobs.held.at("p1").awaiting_code);
    EXPECT_EQ(s->rows.today.front().text, "Waiting for your code · Acme");
  }
  EXPECT_EQ(holder(0), "p1");
  EXPECT_EQ(pass(), PassResult::Idle);  // approved still, at the wall: nothing sent
  poll();                               // the code from the phone
  ASSERT_EQ(state()->jobs.relayed_codes.size(), 1u);
  ASSERT_EQ(pass(), PassResult::Acted);  // entered: the receipt

  EXPECT_EQ(routes(), (std::vector<std::string>{kQueuePath, kOpenPath, kStoragePath, kDecisionPath,
                                                kCodeWallPath, kDecisionPath, kDecisionPath, kReceiptPath}));
  const auto wall = bodies(kCodeWallPath).at(0);
  EXPECT_EQ(wall["hold_id"], "h1");
  EXPECT_EQ(wall["wall"], "email_code_wall");
  EXPECT_EQ(bodies(kDecisionPath).at(2)["max_wait_seconds"], api::kDecisionLongPollSeconds);
  const auto receipt = bodies(kReceiptPath).at(0);
  EXPECT_EQ(receipt["outcome"], "submitted_confirmed_after_code");
  EXPECT_EQ(receipt["hold_id"], "h1");
  EXPECT_EQ(commands(0), (std::vector<std::string>{"hold", "heartbeat", "submit", "wall_code"}));
  const auto code = engine_requests(0, "wall_code").at(0);
  EXPECT_EQ(code["hold_id"], "eh-p1");
  EXPECT_EQ(code["code"], "482913");
  EXPECT_EQ(holder(0), std::nullopt);
  EXPECT_FALSE(cached("h1"));
  for (const auto level : {log::Level::Error, log::Level::Warn, log::Level::Info, log::Level::Debug}) {
    EXPECT_FALSE(logged_containing(level, "482913"));
  }
  EXPECT_EQ(rows(), (std::vector<std::string>{"Receipt · Acme", "Waiting for your code · Acme",
                                              "Held for you · Acme"}));
  auto s = state();
  EXPECT_TRUE(s->jobs.held.empty());
  EXPECT_TRUE(s->jobs.relayed_codes.empty());
}

// The code window closed before a code came: the poller closes the hold, and the runner gives the wall's
// page up ("wall_abandon") and frees its browser.
TEST_F(RoadTest, ACodeWallWhoseWindowClosesIsGivenUp) {
  const auto p1 = queued_pick("p1");
  engines_.script(0, fakes::EngineScenario()
                         .on("hold", fakes::Steps().result(held_outcome(p1)))
                         .on("heartbeat", fakes::Steps().result(nlohmann::json::object()))
                         .on("submit", fakes::Steps().result(submitted(true)))
                         .on("wall_abandon", fakes::Steps().result(nlohmann::json::object())));
  backend_.reply(kOpenPath, {.body = open_answer()});
  backend_.reply(kStoragePath, {.status = 200});
  backend_.script(kDecisionPath,
                  {{.body = decisions({decision("approved")})}, {.body = decisions({decision("closed")})}});
  backend_.reply(kCodeWallPath, {.body = wall_answer()});

  pull({p1});
  ASSERT_EQ(pass(), PassResult::Acted);  // filled and held
  ASSERT_EQ(pass(), PassResult::Acted);  // submitted: the wall
  poll();                                // closed while it waited for the code
  ASSERT_EQ(pass(), PassResult::Acted);  // the wall's page given up
  passes_until_idle();

  EXPECT_EQ(routes(), (std::vector<std::string>{kQueuePath, kOpenPath, kStoragePath, kDecisionPath,
                                                kCodeWallPath, kDecisionPath}));
  EXPECT_EQ(commands(0), (std::vector<std::string>{"hold", "heartbeat", "submit", "wall_abandon"}));
  EXPECT_EQ(engine_requests(0, "wall_abandon").at(0)["hold_id"], "eh-p1");
  EXPECT_EQ(holder(0), std::nullopt);
  EXPECT_TRUE(has_engine(0));
  EXPECT_FALSE(cached("h1"));
  EXPECT_FALSE(std::filesystem::exists(shots("p1")));
  EXPECT_EQ(rows().front(), "Paused for code · Acme");
  auto s = state();
  EXPECT_EQ(s->rows.today.front().mark, LogMark::Code);
  EXPECT_TRUE(s->jobs.held.empty());
  EXPECT_TRUE(s->jobs.finishing.empty());
}

// Unpairing while a hold is open: its browser is given up and nothing is submitted, though the phone's
// approval is still there to be read.
TEST_F(RoadTest, UnpairingClosesHeldBrowsersAndSubmitsNothing) {
  const auto p1 = queued_pick("p1");
  engines_.script(0, fakes::EngineScenario()
                         .on("hold", fakes::Steps().result(held_outcome(p1)))
                         .on("heartbeat", fakes::Steps().result(nlohmann::json::object()))
                         .on("submit", fakes::Steps().result(submitted()))
                         .on("abandon", fakes::Steps().result(fakes::minimal_outcome())));
  backend_.reply(kOpenPath, {.body = open_answer()});
  backend_.reply(kStoragePath, {.status = 200});
  backend_.reply(kDecisionPath, {.body = decisions({decision("approved")})});

  pull({p1});
  ASSERT_EQ(pass(), PassResult::Acted);  // filled and held
  {
    UnpairEnding ending = unpair(*state(), true);
    std::move(ending).finish({*state_});
  }
  ASSERT_EQ(pass(), PassResult::Acted);  // the held browser given up
  passes_until_idle();

  EXPECT_EQ(routes(), (std::vector<std::string>{kQueuePath, kOpenPath, kStoragePath}));
  EXPECT_EQ(commands(0), (std::vector<std::string>{"hold", "heartbeat", "abandon"}));
  EXPECT_EQ(engine_requests(0, "abandon").at(0)["reason"], "this device was unpaired");
  EXPECT_EQ(holder(0), std::nullopt);
  auto s = state();
  EXPECT_TRUE(s->jobs.held.empty());
  EXPECT_TRUE(s->jobs.finishing.empty());
  EXPECT_EQ(s->run.stage, WorkStage::Unpaired);
}

}  // namespace
}  // namespace ombrel::worker
