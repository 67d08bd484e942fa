/*
 * Runs fill_pick from start to end against a scripted engine, a fake backend, a test clock and a
 * fake password store, and checks what a run sends out and what it leaves behind. A test builds a
 * pick, usually gives it a resume so that the run gets past the resume check, scripts what a
 * slot's engine answers, then calls fill_pick directly or on a second thread. The results are read
 * back from the engine's recorded requests, the bodies the backend received, the log and the
 * shared worker state. state() gives a view that holds the state while it lives, so tests keep one
 * in a variable only after the fill has ended or inside a short block. Tests that move the clock
 * first wait until the fill is parked on it, or the advance could come before the wait has begun.
 */
#include "worker/runner/fill.hpp"

#include <gtest/gtest.h>

#include <future>

#include "portal/index.hpp"
#include "portal/password.hpp"
#include "portal/workday_account.hpp"
#include "runner_fixture.hpp"
#include "sidecar/commands.hpp"
#include "support/wait.hpp"

namespace ombrel::worker {
namespace {

using testing::kOpenPath;
using testing::kParkPath;
using testing::kReceiptPath;
using testing::kRefillPath;
using testing::kSignedLink;
using testing::kStoragePath;

// The host below must stay the host part of this URL: the account is saved from the full link,
// while the engine request and the park carry the bare host.
constexpr std::string_view kWorkdayUrl = "https://acme.wd1.myworkdayjobs.com/en-US/careers/job/1";
constexpr std::string_view kWorkdayHost = "acme.wd1.myworkdayjobs.com";

// The lookup goes from the site's own entry to the "other" entry to 1200 s. A window of zero or
// less counts as 1200 and does not fall through: "workday" at 0 gives 1200, not the 600 of
// "other".
TEST(FillRequest, TheHoldWindowOfTheSite) {
  WorkerState state;
  EXPECT_EQ(hold_window_seconds(state, "workday"), 1200);
  state.intake.ats_hold_windows = {{"workday", api::AtsHoldWindow{.window_seconds = 0}},
                                   {"lever", api::AtsHoldWindow{.window_seconds = 300}},
                                   {"other", api::AtsHoldWindow{.window_seconds = 600}}};
  EXPECT_EQ(hold_window_seconds(state, "workday"), 1200);  // its own entry, even at 0
  EXPECT_EQ(hold_window_seconds(state, "lever"), 300);
  EXPECT_EQ(hold_window_seconds(state, "greenhouse"), 600);
  // The key match is case-sensitive, so "Lever" misses the "lever" entry with its 300 and lands on
  // "other".
  EXPECT_EQ(hold_window_seconds(state, "Lever"), 600);
  // The fallback entry gets the same treatment as a site's own: -5 is no usable window, so the
  // default of 1200 comes back.
  state.intake.ats_hold_windows.at("other").window_seconds = -5;
  EXPECT_EQ(hold_window_seconds(state, "greenhouse"), 1200);
}

// Sets up a backend on which a run can succeed: parks, receipts, hold openings and uploads are all
// answered. A test replaces or adds a reply only where its own path differs.
class FillTest : public testing::RunnerFixture {
 protected:
  FillTest() {
    backend_.reply(kParkPath, {.status = 200});
    backend_.reply(kReceiptPath, {.body = R"({"receipt_id":"rc1","ok":true})"});
    // The two times are 20 minutes apart, a 1200 s hold by the server's own clock. The upload link
    // comes with the opened hold, so a first fill needs no separate request for one.
    backend_.reply(kOpenPath, {.body = R"({"hold_id":"h1","expires_at":"2025-01-01T00:20:00Z",)"
                                       R"("server_now":"2025-01-01T00:00:00Z","upload_url":")" +
                                       kSignedLink + R"("})"});
    backend_.reply(kStoragePath, {.status = 200});
  }

  // The outcome of a run that held the form, its snapshot left in the pick's folder.
  nlohmann::json held_outcome(const std::string& pick_id) {
    // The engine's hold id, such as "eh-p1", differs from the backend's "h1", so a mix-up of the
    // two would show. The snapshot is a real file whose text names the pick, which lets a test
    // prove that this very file was uploaded.
    auto outcome = fakes::minimal_outcome();
    outcome["hold_id"] = "eh-" + pick_id;
    outcome["snapshot_path"] = put_snapshot(pick_id, "JPEG-" + pick_id).string();
    return outcome;
  }

  // The engine of slot 0, already started, plays the scenario.
  void engine(fakes::EngineScenario scenario) {
    // Heartbeat and abandon are answered for every scenario, so a test scripts just the "hold"
    // command it is about.
    start_engine(0, scenario.on("heartbeat", fakes::Steps().result(nlohmann::json::object()))
                        .on("abandon", fakes::Steps().result(fakes::minimal_outcome())));
  }

  // The age of a queued pick is counted from pulled_at, which is how a test makes a hand-off look
  // late without moving the clock.
  void queue(const records::PullPick& queued, core::MonoTime pulled_at) {
    state()->jobs.queue.push_back({queued, pulled_at, true});
  }

  // Runs the fill on a thread of its own, for tests that move the clock while it waits.
  std::future<std::expected<void, std::string>> fill_later(records::PullPick filled) {
    // The pick is copied into the thread but env_ is read through the fixture, so a test must
    // finish changing env_ before this call. The future from std::async joins in its destructor,
    // so a fill that is never let go would hang the test at scope end.
    return std::async(std::launch::async, [this, filled] { return fill_pick(env_, filled, std::nullopt); });
  }

  // Saving goes through the password store as well and costs two store calls, so it must come
  // before a test makes the store hang or fail.
  void save_workday_password() {
    portal::PortalSaveInput input;
    input.link_or_host = std::string(kWorkdayUrl);
    input.username = "ada@example.com";
    input.password = "s3cret-pw";
    ASSERT_TRUE(portal::save_password(*env_.portal, input, portal::PortalSource::Panel));
  }
};

// The complete good path: one pick with a resume, a saved account and its own hold window,
// followed from the engine request to the held form.
TEST_F(FillTest, AFillSendsEveryFieldShowsProgressAndOpensTheHold) {
  auto filled = pick("p1", "Acme", "Workday");
  filled.job.url = std::string(kWorkdayUrl);
  give_resume(filled);
  save_workday_password();
  // The key is spelled as in the pick's "Workday" because the window lookup respects case. A miss
  // would send 1200 where 900 is expected below.
  state()->intake.ats_hold_windows = {{"Workday", api::AtsHoldWindow{.window_seconds = 900}}};
  // A second pick waits ahead of the filled one, to show that a fill takes its own entry out of
  // the queue and not simply the front.
  queue(pick("p0"), clock_.now());
  queue(filled, clock_.now());
  auto outcome = held_outcome("p1");
  // The engine's report of a good sign-in is what turns the saved account's status to Ok in the
  // index.
  outcome["portal_status"] = {{"host", kWorkdayHost}, {"outcome", "signed_in"}};
  // The second event has a total of 0. The fraction must then be 0 rather than a division by zero,
  // and the line still reads "step 3 of 0, " with its empty label.
  engine(fakes::EngineScenario().on(
      "hold", fakes::Steps().progress(1, 4, "Opening").progress(3, 0, "").result(outcome)));

  ASSERT_TRUE(fill_pick(env_, filled, std::nullopt).has_value());

  const auto holds = engine_requests(0, "hold");
  ASSERT_EQ(holds.size(), 1u);
  nlohmann::json request = holds[0];
  EXPECT_EQ(request["job"], (nlohmann::json{{"company", "Acme"},
                                            {"title", "Engineer"},
                                            {"url", kWorkdayUrl},
                                            {"ats", "Workday"},
                                            {"approved_texts", {"I build things"}},
                                            {"link_bank", {"https://me.example"}},
                                            {"mode", "fill"}}));
  EXPECT_EQ(request["shots_dir"], shots("p1").string());
  EXPECT_EQ(request["profile_dir"], engines_.profile(0).string());
  EXPECT_EQ(request["cdp_port"], 9433);
  EXPECT_FALSE(request.contains("resume_path"));
  // The engine gets a staged copy under the upload folder, not the path of the stored resume. Its
  // bytes must equal those of the original.
  const std::filesystem::path staged = request["resume_pdf_path"].get<std::string>();
  EXPECT_TRUE(staged.string().starts_with((data_dir() / "upload").string())) << staged;
  EXPECT_EQ(ombrel::testing::read_text(staged), "%PDF-1.4 cv.pdf");
  EXPECT_EQ(request["hold_seconds"], 900);
  EXPECT_EQ(request["llm"], (nlohmann::json{{"api_base", backend_.base_url()},
                                            {"anon_key", testing::kAnonKey},
                                            {"device_token", testing::kToken}}));
  EXPECT_EQ(request["identity"], (nlohmann::json{{"first_name", "Ada"}, {"last_name", "Lovelace"}}));
  EXPECT_EQ(request["bank_by_key"], (nlohmann::json{{"years", "5"}}));
  EXPECT_EQ(request["auto_mode"], false);
  EXPECT_EQ(
      request["portal"],
      (nlohmann::json{{"host", kWorkdayHost}, {"username", "ada@example.com"}, {"password", "s3cret-pw"}}));
  // These fields belong to a request only when they have a value; an unset one is left out, not
  // sent as null.
  for (const auto* absent : {"seconds", "hold_id", "reason", "edits", "code"}) {
    EXPECT_FALSE(request.contains(absent)) << absent;
  }
  // Eleven keys are checked by name above. The total also catches a new field that slips into the
  // request unnoticed.
  EXPECT_EQ(request.size(), 13u);
  // The password does go to the engine in the request, but must not reach the log even at debug
  // level.
  EXPECT_FALSE(logged_containing(log::Level::Debug, "s3cret-pw"));

  // The hold: opened, its snapshot uploaded, the engine told its window, the slot kept.
  EXPECT_EQ(backend_.requests_to(kStoragePath).at(0).body, "JPEG-p1");
  EXPECT_EQ(holder(0), "p1");
  EXPECT_EQ(portal::load_index(data_dir()).at(0).status, portal::PortalStatus::Ok);
  // The host is marked as signing in only for the length of the run; a mark left behind would
  // outlive the fill that set it.
  EXPECT_TRUE(portal::hosts_signing_in().empty());
  auto s = state();
  EXPECT_TRUE(s->jobs.held.contains("p1"));
  ASSERT_EQ(s->jobs.queue.size(), 1u);
  EXPECT_EQ(s->jobs.queue.front().pick.pick_id, "p0");
  // The current job is cleared; its line keeps the last progress.
  EXPECT_EQ(s->run.stage, WorkStage::Idle);
  EXPECT_EQ(s->card.pick_id, std::nullopt);
  EXPECT_EQ(s->card.heading, std::nullopt);
  EXPECT_EQ(s->card.line, "step 3 of 0, ");
  EXPECT_EQ(s->card.progress, 0.0F);
  // A fill that found its resume leaves the count of missing resumes at zero.
  EXPECT_EQ(s->jobs.resume_breaker, 0u);
}

// Watches the current job from outside while the fill is still running, which the other tests see
// only after its end.
TEST_F(FillTest, ProgressWaitsForNoLockAndShowsOnTheCurrentJob) {
  auto filled = pick("p1");
  give_resume(filled);
  // A progress event that finds the state held (here by the test's own looks) is passed over, not waited
  // for: the engine repeats it until the test has seen it.
  engine(fakes::EngineScenario().on(
      "hold", fakes::Steps().progress_until(1, 4, "Opening", "go").result(fakes::minimal_outcome())));
  auto running = fill_later(filled);
  // The engine goes on however the test ends, so the fill's thread is always joined.
  struct GoOnLeaving {
    std::filesystem::path go;
    // This object is declared after the future, so it is destroyed first: the go file is written
    // before the future's destructor waits for the thread. In the other order a failed assertion
    // would hang here.
    ~GoOnLeaving() { ombrel::testing::write_text(go, ""); }
  } const release{engines_.profile(0) / "go"};
  // Each look takes the state for a moment and lets it go, which leaves gaps in which a repeated
  // progress event can get through.
  ASSERT_TRUE(ombrel::testing::eventually([&] { return state()->card.line == "step 1 of 4, Opening"; }));
  {
    auto s = state();
    EXPECT_EQ(s->run.stage, WorkStage::Filling);
    EXPECT_EQ(s->card.heading, "Acme");
    EXPECT_EQ(s->card.pick_id, "p1");
    // Step 1 of 4 gives 1 / 4 = 0.25.
    EXPECT_EQ(s->card.progress, 0.25F);
  }
  ombrel::testing::write_text(release.go, "");
  ASSERT_TRUE(running.get().has_value());
}

// Three picks lack a resume in three ways: a chosen one that is not here, one that is listed but
// not chosen, and none at all. Each gets its own wording, while the park reason stays the same.
TEST_F(FillTest, WithoutAResumeTheBreakerTripsOnTheSecondPark) {
  start_engine(0, fakes::EngineScenario());
  auto chosen = pick("p1");
  // The second argument marks the rendition as the person's choice, and its name then appears in
  // the message. The rendition of p2 has no such mark and gets the general text.
  chosen.resume_renditions = {testing::rendition("r1", true)};
  chosen.resume_renditions[0].name = "Design CV";
  auto unresolved = pick("p2");
  unresolved.resume_renditions = {testing::rendition("r2")};
  for (const auto& filled : {chosen, unresolved, pick("p3")}) {
    ASSERT_TRUE(fill_pick(env_, filled, std::nullopt).has_value());
    // Parking must give the slot back at once, or the next pick in the loop would find it taken.
    EXPECT_EQ(holder(0), std::nullopt);
  }
  const auto parks = bodies(kParkPath);
  ASSERT_EQ(parks.size(), 3u);
  EXPECT_EQ(parks[0]["park_reason"], "resume_missing");
  EXPECT_EQ(parks[0]["blocked_reason"], "Your pick, Design CV, is not on this computer yet");
  EXPECT_EQ(parks[1]["blocked_reason"], "no resume on this account resolved on this device");
  EXPECT_EQ(parks[2]["blocked_reason"], "no resume on file for this account");
  // This computer's own parks offer the person no choices: an empty list, not a missing one.
  EXPECT_EQ(parks[0]["options"], nlohmann::json::array());
  // The resume is settled before the engine is asked for anything, so a missing one costs no
  // engine run.
  EXPECT_TRUE(engine_requests(0, "hold").empty());
  const auto warnings = lines(log::Level::Warn);
  EXPECT_EQ(std::count_if(
                warnings.begin(), warnings.end(),
                [](const std::string& line) { return line.starts_with("resume_missing circuit breaker"); }),
            1);
  auto s = state();
  // The count goes on to 3, yet the warning and the notice come once: they mark the moment of
  // tripping, not every park after it.
  EXPECT_EQ(s->jobs.resume_breaker, 3u);
  EXPECT_EQ(std::count_if(s->notices.begin(), s->notices.end(),
                          [](const Notice& n) { return n.kind == NoticeKind::CircuitBreakerTripped; }),
            1);
}

// A missing file alone means a park. A missing file whose rendition is in the transfer set means
// waiting, and the two halves show both ends of that wait.
TEST_F(FillTest, AFillWaitsForAResumeTransferOfItsOwnRendition) {
  engine(fakes::EngineScenario().on("hold", fakes::Steps().result(fakes::minimal_outcome())));
  auto filled = pick("p1");
  give_resume(filled);
  const auto file = data_dir() / "resumes" / "cv.pdf";
  const auto bytes = ombrel::testing::read_text(file);
  std::filesystem::remove(file);
  state()->resumes.transfers.insert(filled.resume_renditions[0].id);

  auto running = fill_later(filled);
  // Once the fill is parked on the clock it has seen the mark and is waiting. Changing the files
  // earlier could let it pass without any wait.
  ASSERT_TRUE(clock_.wait_for_parked(1));
  // The download ends: the file arrives and the transfer mark goes.
  ombrel::testing::write_text(file, bytes);
  // The mark goes after the file is written. The other way round, the fill could find neither mark
  // nor file and park the pick.
  state()->resumes.transfers.clear();
  ASSERT_TRUE(running.get().has_value());
  EXPECT_EQ(engine_requests(0, "hold").size(), 1u);
  EXPECT_EQ(backend_.count(kParkPath), 0u);

  // A transfer that never ends holds the fill 30 s, then the pick is parked.
  state()->resumes.transfers.insert(filled.resume_renditions[0].id);
  std::filesystem::remove(file);
  auto waiting = fill_later(filled);
  ASSERT_TRUE(clock_.wait_for_parked(1));
  // Moving the clock by exactly the limit is enough to end the wait. The file is still missing
  // then, so the pick is parked like one without a transfer.
  clock_.advance(kResumeTransferWait);
  ASSERT_TRUE(waiting.get().has_value());
  EXPECT_EQ(bodies(kParkPath).at(0)["park_reason"], "resume_missing");
}

// A stop is not a failure: the fill returns success, sends nothing to the backend and leaves the
// pick to be filled another time.
TEST_F(FillTest, AFillStoppedWhileItsResumeIsOnTheWayLeavesThePickQueued) {
  engine(fakes::EngineScenario());
  auto filled = pick("p1");
  filled.resume_renditions = {testing::rendition("r1", true)};
  queue(filled, clock_.now());
  state()->resumes.transfers.insert("r1");
  std::stop_source stop;
  // Set before the fill starts, because its thread reads this environment.
  env_.stop = stop.get_token();

  auto running = fill_later(filled);
  ASSERT_TRUE(clock_.wait_for_parked(1));
  stop.request_stop();
  ASSERT_TRUE(running.get().has_value());
  EXPECT_EQ(backend_.total_requests(), 0u);
  EXPECT_EQ(holder(0), std::nullopt);
  auto s = state();
  EXPECT_EQ(s->jobs.queue.size(), 1u);
  // An interrupted wait says nothing about whether the resume exists, so it must not count toward
  // the breaker.
  EXPECT_EQ(s->jobs.resume_breaker, 0u);
}

// A store that gives no answer in time and one that answers with an error end in the same park.
// The upper-case "WORKDAY" also shows that the sign-in check ignores case, unlike the hold window
// lookup.
TEST_F(FillTest, AKeychainThatHangsOrFailsParksAtTheAccountWall) {
  auto filled = pick("p1", "Acme", "WORKDAY");
  filled.job.url = std::string(kWorkdayUrl);
  give_resume(filled);
  save_workday_password();
  engine(fakes::EngineScenario());

  store_->hang("get");
  auto running = fill_later(filled);
  // Two waits are needed: first the store call must be stuck, then the fill must be waiting on the
  // clock. Only then does the advance hit the time limit of this very call.
  ASSERT_TRUE(store_->wait_for_blocked(1));
  ASSERT_TRUE(clock_.wait_for_parked(1));
  clock_.advance(keychain::kWaitLimit);
  ASSERT_TRUE(running.get().has_value());
  // Frees the call that is still stuck in the store after the fill gave up on it, before the
  // second run uses the same store.
  store_->release();

  store_->fail_with(keychain::KeychainError{keychain::KeychainError::Kind::Failed, "locked"});
  ASSERT_TRUE(fill_pick(env_, filled, std::nullopt).has_value());

  const auto parks = bodies(kParkPath);
  ASSERT_EQ(parks.size(), 2u);
  for (const auto& park : parks) {
    EXPECT_EQ(park["park_reason"], "account_wall");
    EXPECT_EQ(park["blocked_reason"], "portal_locked");
    EXPECT_EQ(park["portal_host"], kWorkdayHost);
    EXPECT_EQ(park["options"], nlohmann::json::array());
  }
  EXPECT_TRUE(engine_requests(0, "hold").empty());
  EXPECT_EQ(holder(0), std::nullopt);
  // Never parked as a missing account, never shown as the current job.
  EXPECT_EQ(state()->card.pick_id, std::nullopt);
}

// A missing account is no reason to park: the engine is asked to fill with no "portal" field. One
// pick misses by its site name, which has a trailing space, the other by its host.
TEST_F(FillTest, WithoutASavedAccountTheRunGoesOnWithoutSignIn) {
  auto filled = pick("p1", "Acme", "workday ");
  filled.job.url = std::string(kWorkdayUrl);
  give_resume(filled);
  save_workday_password();
  auto other_site = pick("p2", "Globex", "workday");
  other_site.job.url = "https://globex.wd5.myworkdayjobs.com/jobs/2";
  give_resume(other_site);
  engine(fakes::EngineScenario().on("hold", fakes::Steps().result(fakes::minimal_outcome())));
  ASSERT_TRUE(fill_pick(env_, filled, std::nullopt).has_value());
  ASSERT_TRUE(fill_pick(env_, other_site, std::nullopt).has_value());
  const auto holds = engine_requests(0, "hold");
  ASSERT_EQ(holds.size(), 2u);
  EXPECT_FALSE(holds[0].contains("portal"));
  EXPECT_FALSE(holds[1].contains("portal"));
  // The save, which reads what it replaces first; "workday " is not Workday, Globex has no row.
  EXPECT_EQ(store_->calls(), 2u);
}

// With slot 0 busy and the other slot reserved, a normal pick finds no place. It stays queued and
// the call still succeeds, since waiting is not an error.
TEST_F(FillTest, TheReservedSlotIsOnlyForHandOffs) {
  engines_.pool()->lock().set_reserve(true);
  auto normal = pick("p1");
  give_resume(normal);
  engine(fakes::EngineScenario());
  tag(0, "busy");
  queue(normal, clock_.now());
  ASSERT_TRUE(fill_pick(env_, normal, std::nullopt).has_value());
  EXPECT_EQ(state()->jobs.queue.size(), 1u);
  EXPECT_TRUE(logged_containing(log::Level::Debug, "no free sidecar slot; Acme waits"));
  // The reserved slot must not even get an engine started for a pick that may not use it.
  EXPECT_FALSE(has_engine(1));
}

// The first hand-off takes the reserved slot and stays there; the second falls back to slot 0.
TEST_F(FillTest, AHandOffFillsInTheReservedSlotAndIsRecorded) {
  engines_.pool()->lock().set_reserve(true);
  auto handed = pick("p1");
  handed.mode = "handoff";
  give_resume(handed);
  auto late = handed;
  late.pick_id = "p2";
  // This engine is scripted but not started here, so the fill itself has to start it.
  engines_.script(
      1, fakes::EngineScenario().on("hold", fakes::Steps().result({{"engine", {{"outcome", "handed_off"}}},
                                                                   {"resume", nlohmann::json::object()},
                                                                   {"hold_id", "eh1"}})));
  // The two ages sit on either side of the limit: 899 s brings no notice, while 900 s already
  // counts as opened late.
  queue(handed, clock_.now() - std::chrono::seconds(899));
  queue(late, clock_.now() - std::chrono::seconds(900));
  state()->handoff.waiting_for_browser = {"p1", "p2"};

  ASSERT_TRUE(fill_pick(env_, handed, std::nullopt).has_value());
  // A form handed to the person keeps its slot after the run, because the page is still open in
  // that browser.
  EXPECT_EQ(holder(1), "p1");
  EXPECT_EQ(engine_requests(1, "hold").at(0)["job"]["mode"], "handoff");
  {
    auto s = state();
    EXPECT_EQ(s->handoff.entries.size(), 1u);
    EXPECT_EQ(s->handoff.fill, std::nullopt);
    EXPECT_TRUE(s->handoff.released_at.contains("p1"));
    EXPECT_FALSE(s->handoff.waiting_for_browser.contains("p1"));
    EXPECT_EQ(s->run.stage, WorkStage::Idle);
    EXPECT_TRUE(s->notices.empty());
  }
  // The slot of the first hand-off is taken: the next one fills in slot 0 and was waiting 900 s.
  engines_.script(0, fakes::EngineScenario().on("hold", fakes::Steps().result(fakes::minimal_outcome())));
  ASSERT_TRUE(fill_pick(env_, late, std::nullopt).has_value());
  EXPECT_EQ(engine_requests(0, "hold").size(), 1u);
  auto s = state();
  ASSERT_EQ(s->notices.size(), 1u);
  EXPECT_EQ(s->notices.front().kind, NoticeKind::HandoffOpenedLate);
  EXPECT_EQ(s->notices.front().title, "Opening Engineer you asked for earlier.");
}

// The caller gets an error, but the pick is not lost: it is parked, the slot is freed and the dead
// engine is removed from it. The crash leaves one marker and a notice.
TEST_F(FillTest, AnEngineThatDiesMidRunIsCleanedUpAndTheParkFiled) {
  auto filled = pick("p1");
  give_resume(filled);
  engine(fakes::EngineScenario().on(
      "hold", fakes::Steps().progress(1, 2, "Typing").stderr_line("Traceback: boom").crash()));
  const auto result = fill_pick(env_, filled, std::nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "the engine sidecar exited mid-job");
  EXPECT_FALSE(has_engine(0));
  EXPECT_EQ(holder(0), std::nullopt);
  ASSERT_EQ(engines_.crash_markers().size(), 1u);
  EXPECT_EQ(bodies(kParkPath).at(0)["blocked_reason"], "the engine stopped before the form was held");
  auto s = state();
  EXPECT_EQ(s->notices.front().kind, NoticeKind::SidecarCrash);
  EXPECT_EQ(s->run.stage, WorkStage::Idle);
}

// A hung engine is ended by the clock, not by its own exit. The pick is still parked once, as
// after a crash.
TEST_F(FillTest, AnEngineThatNeverAnswersRunsOutOfItsBudget) {
  auto filled = pick("p1");
  give_resume(filled);
  engine(fakes::EngineScenario().on("hold", fakes::Steps().touch("asked").hang()));
  auto running = fill_later(filled);
  // The engine writes this file when the request has reached it, so the time that runs out is that
  // of a command already under way.
  ASSERT_TRUE(
      ombrel::testing::eventually([&] { return std::filesystem::exists(engines_.profile(0) / "asked"); }));
  ASSERT_TRUE(clock_.wait_for_parked(1));
  clock_.advance(sidecar::budget::kHold);
  const auto result = running.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "the engine did not finish inside its time budget");
  // The hung engine was alive: killed, no crash marker.
  EXPECT_FALSE(has_engine(0));
  EXPECT_TRUE(engines_.crash_markers().empty());
  EXPECT_EQ(backend_.count(kParkPath), 1u);
}

// Four stray lines come before the real result, but three are counted as non-protocol. The
// well-formed result with another request's id is passed over without that warning and must not
// end the run.
TEST_F(FillTest, GarbageLinesAreSkippedAndTheRunGoesOn) {
  auto filled = pick("p1");
  give_resume(filled);
  engine(fakes::EngineScenario().on("hold",
                                    fakes::Steps()
                                        .stdout_line("not json")
                                        .stdout_line(R"({"type":"result","id":null})")
                                        .stdout_line(R"({"type":"progress","step":-1})")
                                        .event({{"type", "result"}, {"id", "someone-else"}, {"result", 1}})
                                        .result(held_outcome("p1"))));
  ASSERT_TRUE(fill_pick(env_, filled, std::nullopt).has_value());
  EXPECT_TRUE(state()->jobs.held.contains("p1"));
  const auto warnings = lines(log::Level::Warn);
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "sidecar wrote a non-protocol line"), 3);

  // Output that is not UTF-8 ends the engine's output: the run fails as an engine that left. Slot 0 holds
  // p1's page, so p2 fills in slot 1.
  engines_.script(1, fakes::EngineScenario().on(
                         "hold", fakes::Steps().stdout_bytes("\xff\xfe").result(fakes::minimal_outcome())));
  auto second = pick("p2");
  give_resume(second);
  const auto result = fill_pick(env_, second, std::nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "the engine sidecar exited mid-job");
  EXPECT_FALSE(has_engine(1));
  // The failure in slot 1 must not disturb the page held in slot 0.
  EXPECT_EQ(holder(0), "p1");
}

// A pick id becomes part of a folder path, so steps to a parent, separators, line breaks and
// overlong names are refused before any work starts.
TEST_F(FillTest, APickIdThatCouldLeaveItsFolderIsNeverFilled) {
  engine(fakes::EngineScenario());
  for (const std::string& id :
       std::vector<std::string>{"../escape", "..", "a/b", "a\nb", std::string(200, 'x')}) {
    auto filled = pick(id);
    give_resume(filled);
    queue(filled, clock_.now());
    EXPECT_FALSE(fill_pick(env_, filled, std::nullopt).has_value());
  }
  // A refused pick leaves the queue, or it would come up again at the next look and fail in the
  // same way.
  EXPECT_TRUE(state()->jobs.queue.empty());
  EXPECT_TRUE(engine_requests(0).empty());
  EXPECT_EQ(holder(0), std::nullopt);
  EXPECT_EQ(backend_.total_requests(), 0u);
}

// Passing a refill entry as the third argument makes the run renew hold "h1" instead of opening a
// new one.
TEST_F(FillTest, ARefillRenewsItsHoldAndLeavesTheQueueAlone) {
  auto filled = pick("p1");
  give_resume(filled);
  queue(pick("p0"), clock_.now());
  engine(fakes::EngineScenario().on("hold", fakes::Steps().result(held_outcome("p1"))));
  // Unlike the reply to an opened hold, this one has no upload link, so the snapshot needs the
  // separate link request answered below.
  backend_.reply(kRefillPath, {.body = R"({"hold_id":"h2","expires_at":"2025-01-01T00:20:00Z",)"
                                       R"("server_now":"2025-01-01T00:00:00Z","refill_count":1})"});
  backend_.reply(testing::kSnapshotUrlPath, {.body = R"({"upload_url":")" + kSignedLink + R"("})"});
  const RefillEntry refill{filled, "h1", 0, false, true};
  state()->jobs.refills.push_back(refill);

  ASSERT_TRUE(fill_pick(env_, filled, refill).has_value());
  EXPECT_EQ(backend_.count(kOpenPath), 0u);
  EXPECT_EQ(bodies(kRefillPath).at(0)["hold_id"], "h1");
  EXPECT_EQ(backend_.requests_to(kStoragePath).at(0).body, "JPEG-p1");
  auto s = state();
  EXPECT_EQ(s->jobs.queue.size(), 1u);
  EXPECT_TRUE(s->jobs.refills.empty());
  // The backend's new id replaces "h1" in the held entry; later calls about this hold would
  // otherwise name the old one.
  EXPECT_EQ(s->jobs.held.at("p1").hold_id, "h2");
  EXPECT_EQ(s->rows.today.front().text, "Held for you again · Acme");
  EXPECT_EQ(s->run.stage, WorkStage::Idle);
}

// A run that ends in questions frees the slot, while its snapshots stay readable in the folder for
// parked picks.
TEST_F(FillTest, AParkedRunKeepsItsSnapshotsAside) {
  auto filled = pick("p1");
  give_resume(filled);
  auto outcome = fakes::minimal_outcome();
  put_snapshot("p1", "JPEG");
  outcome["park"] = {{"park_reason", "needs_answer"},
                     {"question_text", "Salary?"},
                     {"options", nlohmann::json::array()},
                     {"extra_questions", {{{"question_text", "Start?"}}}}};
  engine(fakes::EngineScenario().on("hold", fakes::Steps().result(outcome)));
  ASSERT_TRUE(fill_pick(env_, filled, std::nullopt).has_value());
  const auto park = bodies(kParkPath).at(0);
  EXPECT_EQ(park["question_text"], "Salary?");
  EXPECT_EQ(park["options"], nlohmann::json::array());
  EXPECT_EQ(park["extra_questions"].size(), 1u);
  EXPECT_EQ(ombrel::testing::read_text(*parked_shots_dir(data_dir(), "p1") / "page.jpg"), "JPEG");
  EXPECT_EQ(holder(0), std::nullopt);
  // The count is the main question plus the extra ones: 1 + 1 = 2.
  EXPECT_EQ(state()->rows.today.front().text, "Asked you 2 questions · Acme");
}

}  // namespace
}  // namespace ombrel::worker
