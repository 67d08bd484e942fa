/*
 * Tests how the worker asks for work: the room a pull reports, what an answer or a failure does to
 * the worker state, and when the next pull goes out. The direct tests build answers with small
 * helpers, pass them to apply_pull or after_failed_pull and read the state; side tasks are
 * recorded as text and not run. The loop tests run queue_puller on a thread against a fake
 * backend, wait for a request count or a parked clock, and then move time or change the state.
 * PullerMemory belongs to the fixture, so successive answers in one direct test build on each
 * other.
 */
#include "worker/intake/puller.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "api/backend_paths.hpp"
#include "core/json/json.hpp"
#include "support/intake_fixture.hpp"
#include "support/wait.hpp"
#include "worker/notices/notice.hpp"

namespace ombrel::worker {
namespace {

using namespace std::chrono_literals;

const std::string kQueuePath = api::edge_path(api::kQueueFunction);
// Has no braces of its own, so that a test can wrap it and add picks after a comma.
constexpr std::string_view kServerNow = R"("server_now":"2025-01-01T00:00:00Z")";

// What the puller started, in order.
class RecordedStarts {
 public:
  // Builds starters that only note the call. They never clear the running markers that apply_pull
  // sets, so a recorded task counts as still running until a test clears its marker.
  SideTaskStarter starter() {
    SideTaskStarter s;
    s.save_resume = [this](const PairedWork&, ResumeUploadJob job) {
      add("save " + job.resume_id + " " + job.file.filename().string() + " " + job.format);
    };
    s.sync_resume = [this](const PairedWork&, records::ResumeRendition row) { add("sync " + row.id); };
    s.workshop = [this](const PairedWork&, WorkshopScripts scripts, api::WorkshopTask task) {
      add("workshop " + api::workshop_id(task) + " " + scripts.interpreter);
    };
    s.lockbox_pull = [this](const PairedWork&) { add("lockbox"); };
    s.lock_key = [this](const PairedWork&) { add("lock key"); };
    s.prune_lockbox_prev = [this](std::int64_t now) { add("prune " + std::to_string(now)); };
    return s;
  }
  // Hands over the calls and leaves the list empty, so each check sees only what was started since
  // the one before.
  std::vector<std::string> take() {
    std::scoped_lock lock(mutex_);
    return std::exchange(calls_, {});
  }

 private:
  void add(std::string call) {
    std::scoped_lock lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Guards calls_, since the loop tests give the starter to a puller on another thread.
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

records::PullPick pick(std::string id, std::string_view mode = records::kModeFill, bool auto_mode = false) {
  records::PullPick p;
  p.pick_id = std::move(id);
  p.job = {"Acme", "Engineer", "https://jobs.example/1", "workday"};
  p.mode = std::string(mode);
  p.auto_mode = auto_mode;
  return p;
}

records::ResumeRendition rendition(std::string id, std::string sha256) {
  records::ResumeRendition r;
  r.id = std::move(id);
  r.name = r.id + ".pdf";
  r.version = 1;
  r.sha256 = std::move(sha256);
  r.format = "pdf";
  return r;
}

// The server time equals the manual clock's first wall time, so the offset is zero until the clock
// moves. One second later the same answer reads as a server that is one second behind.
api::PullResponse answer(std::vector<records::PullPick> picks = {}) {
  api::PullResponse a;
  a.picks = std::move(picks);
  a.server_now = "2025-01-01T00:00:00Z";
  return a;
}

std::vector<std::string> queued_ids(const WorkerState& state) {
  std::vector<std::string> ids;
  for (const auto& entry : state.jobs.queue) ids.push_back(entry.pick.pick_id);
  return ids;
}

class PullerTest : public testing::IntakeFixture {
 protected:
  // Applies the answer as a pull with this room would, with the lock held.
  void apply(api::PullResponse a, std::uint32_t capacity = 2) {
    auto guard = state();
    // The pull is dated 40 ms back, which is the duration that the hand-off log lines report.
    apply_pull(*guard, work(*guard), std::move(a), SentPull{25, capacity, clock_.now() - 40ms}, memory_,
               starts_.starter(), scripts_);
  }

  PullerMemory memory_;
  RecordedStarts starts_;
  WorkshopScripts scripts_{"python3", "extract.py", "apply.py"};
};

// Capacity is the smaller of max_holds and 5, less what is queued, held or being refilled. With 9
// allowed and one of each here, 5 - 3 leaves 2. Four queued under a bound of 2 gives 0 and does
// not wrap round, and the largest 64-bit bound still gives 5.
TEST_F(PullerTest, CapacityIsTheBoundOfAtMostFiveLessWhatIsAlreadyHere) {
  struct Case {
    std::uint64_t max_holds;
    std::size_t queued, held, refills;
    std::uint32_t capacity;
  };
  const Case cases[] = {
      {2, 1, 1, 0, 0},
      {9, 0, 0, 0, 5},
      {9, 1, 1, 1, 2},
      {3, 0, 0, 1, 2},
      {0, 0, 0, 0, 0},
      {2, 4, 0, 0, 0},
      {~std::uint64_t{0}, 0, 0, 0, 5},
  };
  for (const auto& c : cases) {
    WorkerState s;
    s.config.max_holds = c.max_holds;
    s.jobs.queue.resize(c.queued);
    // The keys must differ, or the map would keep a single entry and the case would count too few.
    for (std::size_t i = 0; i < c.held; ++i) s.jobs.held.emplace("h" + std::to_string(i), HeldPick{});
    s.jobs.refills.resize(c.refills);
    EXPECT_EQ(pull_capacity(s), c.capacity) << c.max_holds << " " << c.queued << c.held << c.refills;
  }
}

// apply_pull reports whether the answer changed anything. An idle long poll that only confirms
// what is known has to return false.
TEST_F(PullerTest, AnEmptyAnswerToAWorkerInStepChangesNothingAndAnythingElseDoes) {
  const auto applied = [&](api::PullResponse a) {
    auto guard = state();
    return apply_pull(*guard, work(*guard), std::move(a), SentPull{25, 2, clock_.now()}, memory_,
                      starts_.starter(), scripts_);
  };
  const auto with_resume_needed = [] {
    api::PullResponse a = answer();
    a.resume_needed = true;
    return a;
  };
  struct Step {
    const char* name;
    std::function<void()> before;
    std::function<api::PullResponse()> reply;
    bool changed;
  };
  // The order matters, because each step starts from what the steps before it left. A drift of 0.9
  // s alone is no change, while 1.9 s in total is. The résumé flag counts when it turns on, and
  // not when it is merely repeated.
  const Step steps[] = {
      {"first pull", [] {}, [] { return answer(); }, true},
      {"the same answer", [] {}, [] { return answer(); }, false},
      {"the server clock 0.9 s later", [&] { clock_.advance(900ms); }, [] { return answer(); }, false},
      {"then a whole second more", [&] { clock_.advance(1s); }, [] { return answer(); }, true},
      {"back online", [&] { state()->run.offline = true; }, [] { return answer(); }, true},
      {"an error cleared", [&] { state()->run.last_error_code = "E_X"; }, [] { return answer(); }, true},
      {"résumé needed", [] {}, with_resume_needed, true},
      {"still needed", [] {}, with_resume_needed, false},
      {"a pick", [] {}, [] { return answer({pick("new")}); }, true},
      {"a lockbox waiting", [] {},
       [] {
         api::PullResponse a = answer();
         a.lockbox_pending = 1;
         return a;
       },
       true},
  };
  for (const auto& step : steps) {
    step.before();
    EXPECT_EQ(applied(step.reply()), step.changed) << step.name;
  }
}

// A pick is dropped if it is already queued, held or open as a hand-off, if it came earlier in the
// same answer, or if its id cannot name a folder. A hand-off that ended 119 s ago is refused as
// well, while one that ended 120 s ago may come back.
TEST_F(PullerTest, DropRulesQueueOnlyNewPicksAndOnlyHandOffsWhenFull) {
  {
    auto guard = state();
    guard->jobs.queue.push_back(QueuedPick{pick("queued"), clock_.now(), true});
    HeldPick held;
    held.pick = pick("held");
    guard->jobs.held.emplace("held", std::move(held));
    HandoffEntry open;
    open.pick_id = "open-handoff";
    guard->handoff.entries.push_back(std::move(open));
    guard->handoff.released_at["ended-119s"] = clock_.now() - 119s;
    guard->handoff.released_at["ended-120s"] = clock_.now() - 120s;
    guard->handoff.released_at["open-handoff"] = clock_.now() - 600s;
    guard->handoff.released_at["ended-later"] = clock_.now() + 5s;
  }
  // The second "new" is a duplicate of a pick accepted a moment before. The unusable ids are the
  // empty one, the parent folder, one with a slash and one of 129 characters, which makes the four
  // warnings counted below. "second" comes last so that its false flag has to override the true
  // one of "new".
  apply(answer({pick("new", records::kModeFill, true), pick("new"), pick("queued"), pick("held"),
                pick("open-handoff", records::kModeHandoff), pick("ended-119s", records::kModeHandoff),
                pick("ended-120s", records::kModeHandoff), pick(""), pick(".."), pick("a/b"),
                pick(std::string(129, 'x')), pick("second", records::kModeFill, false)}));
  {
    auto guard = state();
    EXPECT_EQ(queued_ids(*guard), (std::vector<std::string>{"queued", "new", "ended-120s", "second"}));
    // Each queued pick's own flag; the last one wins.
    EXPECT_FALSE(guard->run.auto_mode);
    EXPECT_EQ(guard->jobs.queue[1].pulled_at, clock_.now());
    EXPECT_FALSE(guard->jobs.queue[1].acked);
    // The ended hand-off that is still open, and the one ending in the future, are kept.
    EXPECT_TRUE(guard->handoff.released_at.contains("open-handoff"));
    EXPECT_TRUE(guard->handoff.released_at.contains("ended-119s"));
    EXPECT_TRUE(guard->handoff.released_at.contains("ended-later"));
    EXPECT_FALSE(guard->handoff.released_at.contains("ended-120s"));
    // Taking the wake here also uses it up, so the same check after the second answer can only see
    // a new one.
    EXPECT_TRUE(guard->handoff.wake->try_take());
  }
  const auto warnings = lines(log::Level::Warn);
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](const std::string& line) {
                            return line.find("can't name a folder") != std::string::npos;
                          }),
            4);
  EXPECT_TRUE(logged(log::Level::Info, "hand-off pulled: the pull took 40 ms (wait 25 s, capacity 2)"));

  // No room: fill picks are dropped, a hand-off pick still comes in and wakes the hand-off runner.
  state()->handoff.asked_at = clock_.now() - 3s;
  apply(answer({pick("fill-when-full"), pick("handoff-when-full", records::kModeHandoff)}), 0);
  auto guard = state();
  EXPECT_EQ(guard->jobs.queue.back().pick.pick_id, "handoff-when-full");
  EXPECT_EQ(guard->jobs.queue.size(), 5u);
  EXPECT_TRUE(guard->handoff.wake->try_take());
  // Answering the request clears its time, so a later hand-off is not measured from the same
  // request. The three seconds set above are the 3000 ms in the log line.
  EXPECT_FALSE(guard->handoff.asked_at);
  EXPECT_TRUE(
      logged(log::Level::Info,
             "hand-off pulled: the pull took 40 ms (wait 25 s, capacity 0), 3000 ms after the panel asked"));
}

// A request for a hand-off is still open after an answer that brings only fill picks, so its time
// has to stay for the answer that meets it.
TEST_F(PullerTest, AnAnswerWithoutHandOffsLeavesTheRequestTimeAndTheRunnerAlone) {
  state()->handoff.asked_at = clock_.now();
  apply(answer({pick("fill")}));
  auto guard = state();
  EXPECT_TRUE(guard->handoff.asked_at);
  EXPECT_FALSE(guard->handoff.wake->try_take());
}

TEST_F(PullerTest, SuccessComesBackOnlineAndKeepsTheClockOffsetAndTheResumeFlags) {
  {
    auto guard = state();
    guard->run.last_error_code = "E_SOMETHING";
    // An outage is opened by hand to show that a good answer closes it, along with the offline
    // flag and the last error.
    guard->intake.outage_since = OutageStart{clock_.now() - 5s, clock_.wall_now() - 5s};
  }
  auto a = answer();
  a.server_now = "2025-01-01T00:02:00.250Z";  // 120.25 s ahead of this computer
  a.resume_needed = true;
  apply(a);
  {
    auto guard = state();
    EXPECT_FALSE(guard->run.offline);
    EXPECT_FALSE(guard->run.last_error_code);
    EXPECT_FALSE(guard->intake.outage_since);
    EXPECT_TRUE(guard->intake.first_pull_done);
    EXPECT_EQ(guard->run.clock_offset.shift(), std::chrono::milliseconds(120'250));
    EXPECT_TRUE(guard->resumes.needed);
  }
  // At half an hour behind UTC, 23:59:00 is 00:29:00 UTC on the next day, which is 1740 s past the
  // clock's midnight.
  a.server_now = "2024-12-31T23:59:00-00:30";  // 29 min ahead, a negative part
  // An absent flag reads as no, so the need noted from the answer before is dropped.
  a.resume_needed.reset();
  apply(a);
  EXPECT_EQ(state()->run.clock_offset.shift(), std::chrono::seconds(1740));
  EXPECT_FALSE(state()->resumes.needed);
  // The clock moves so that a changed offset would show; an unreadable time must leave the last
  // good one in place.
  clock_.advance(1s);
  a.server_now = "not a time";
  apply(a);
  EXPECT_EQ(state()->run.clock_offset.shift(), std::chrono::seconds(1740));

  // The clock now stands one second past midnight and the server half a second before it, so the
  // offset is -1.5 s and has to keep both its sign and its fraction.
  a.server_now = "2024-12-31T23:59:59.5Z";
  apply(a);
  EXPECT_EQ(state()->run.clock_offset.shift(), std::chrono::milliseconds(-1'500));
}

// Where the answer has no kit of its own, the first pick's renditions become the kit. The entry
// whose id is a path is dropped from the kit and from the queued pick alike. kit_received stays
// false in that case, and turns true only once an answer carries a kit itself.
TEST_F(PullerTest, TheKitComesFromTheAnswerOrElseFromItsFirstPick) {
  const auto kit_file = [&] { return ombrel::testing::read_text(scratch_ / "resumes.json"); };
  auto with_first_pick_kit = pick("p1");
  with_first_pick_kit.resume_renditions = {rendition("r1", "aa"), rendition("../r2", "bb")};
  apply(answer({with_first_pick_kit, pick("p2")}));
  EXPECT_EQ(state()->resumes.kit, std::vector<records::ResumeRendition>{rendition("r1", "aa")});
  EXPECT_NE(kit_file().find(R"("id":"r1")"), std::string::npos);
  EXPECT_EQ(state()->jobs.queue.front().pick.resume_renditions.size(), 1u);
  EXPECT_FALSE(state()->resumes.kit_received);

  // No picks and no kit: the kit stays, resumes.json is not written again.
  std::filesystem::remove(scratch_ / "resumes.json");
  apply(answer());
  EXPECT_EQ(state()->resumes.kit.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(scratch_ / "resumes.json"));

  // The account's own kit wins over the first pick's.
  auto a = answer({with_first_pick_kit});
  // The new kit replaces the old one as a whole: r1 is gone afterwards even though the first pick
  // still lists it.
  a.resume_kit = std::vector<records::ResumeRendition>{rendition("r9", "99")};
  apply(a);
  EXPECT_EQ(state()->resumes.kit, std::vector<records::ResumeRendition>{rendition("r9", "99")});
  EXPECT_TRUE(state()->resumes.kit_received);
  EXPECT_NE(kit_file().find(R"("id":"r9")"), std::string::npos);
}

// What becomes of each rendition: r-here had a failed upload and its file is present, so it is
// saved again. r-missing has no file and is fetched. r-failed failed before with this same hash
// and is left alone, while r-failed-old failed with another hash and gets a new try. r-busy
// already has a transfer running.
TEST_F(PullerTest, TransfersStartOncePerRenditionAndOnlyWhereTheyCanDoSomething) {
  const auto on_disk = scratch_ / "resumes" / "cv.pdf";
  ombrel::testing::write_text(on_disk, "%PDF my résumé");
  // The rendition is given the hash of cv.pdf although its own name is r-here.pdf, so the save
  // call naming cv.pdf shows that files are matched by content.
  const std::string here = file_sha256_hex(on_disk).value();
  {
    auto guard = state();
    guard->resumes.kit = {rendition("r-here", here), rendition("r-missing", "00"),
                          rendition("r-failed", "11"), rendition("r-busy", "22"),
                          rendition("r-failed-old", "33")};
    guard->resumes.failed_uploads = {"r-here", "r-missing", "r-gone"};
    guard->resumes.failed_downloads = {{"r-failed", "11"}, {"r-failed-old", "old"}};
    guard->resumes.transfers = {"r-busy"};
  }
  apply(answer());
  // The number is the clock's wall time in Unix seconds, 2025-01-01 00:00:00 UTC.
  EXPECT_EQ(starts_.take(), (std::vector<std::string>{"save r-here cv.pdf pdf", "sync r-missing",
                                                      "sync r-failed-old", "prune 1735689600"}));
  {
    auto guard = state();
    // An upload waits for a file; the id that left the kit is forgotten.
    EXPECT_EQ(guard->resumes.failed_uploads, (std::unordered_set<std::string>{"r-here", "r-missing"}));
    EXPECT_EQ(guard->resumes.transfers,
              (std::unordered_set<std::string>{"r-here", "r-missing", "r-busy", "r-failed-old"}));
  }
  // The markers are still set: nothing starts twice.
  apply(answer());
  EXPECT_TRUE(starts_.take().empty());
}

TEST_F(PullerTest, WorkshopsLockboxLockKeyAndThePruneStartOnlyWhenNothingOfTheirKindRuns) {
  {
    auto guard = state();
    guard->resumes.workshop_in_flight = {"w-running"};
    guard->config.device_id = "device-1";
  }
  auto a = answer();
  // Two tasks share the id w1 and differ in kind, yet one start covers both, since runs are told
  // apart by id. The one already in flight and the one whose id holds a slash are passed over.
  a.tasks = {api::WorkshopFile{"w1"}, api::WorkshopText{"w1", "ab"}, api::WorkshopFile{"w-running"},
             api::WorkshopFile{"bad/id"}, api::WorkshopText{"w2", "cd"}};
  a.lockbox_pending = 3;
  apply(a);
  EXPECT_EQ(starts_.take(), (std::vector<std::string>{"workshop w1 python3", "workshop w2 python3",
                                                      "prune 1735689600", "lockbox", "lock key"}));
  {
    auto guard = state();
    EXPECT_TRUE(guard->intake.lockbox_pull_running);
    EXPECT_TRUE(guard->intake.lock_key_task_running);
  }

  // Still running, and within the hour: nothing new.
  clock_.advance(3599s);
  a.tasks.clear();
  apply(a);
  EXPECT_TRUE(starts_.take().empty());

  // Ended: the next answer starts them again; a key registered for this device needs no task.
  clock_.advance(1s);
  {
    auto guard = state();
    guard->intake.lockbox_pull_running = false;
    guard->intake.lock_key_task_running = false;
    guard->config.lockbox_key_device_id = "device-1";
  }
  apply(a);
  // An hour is 3600 s, so the prune is due again at exactly this second: 1735689600 + 3600.
  EXPECT_EQ(starts_.take(), (std::vector<std::string>{"prune 1735693200", "lockbox"}));
  a.lockbox_pending = 0;
  state()->intake.lockbox_pull_running = false;
  // A key registered for a different device counts as none for this one, so the lock key task
  // starts again. The prune does not, because the clock has not moved since the last one.
  state()->config.lockbox_key_device_id = "device-0";
  apply(a);
  EXPECT_EQ(starts_.take(), (std::vector<std::string>{"lock key"}));
}

// ---- failures ----

struct FailureCase {
  const char* name;
  api::ApiError error;
  core::Duration wait;
  bool offline;
  std::optional<std::string> last_error;
  // The hiccup marks are set before each call, so false here means that the failure cleared them.
  bool hiccup_marked;
};

// The code E_RATE_LIMIT decides the short wait, whatever the status: 429 and 500 both give 2 s.
// E_INTERNAL counts as server trouble even with a 400, other codes need a status of 500 or more,
// and an unreadable answer is recorded as E_INTERNAL. Where E_BEFORE survives, the failure left
// the last error alone.
TEST_F(PullerTest, TheFailureTableIsTestedInItsOrder) {
  using api::ApiError;
  const FailureCase cases[] = {
      {"unreachable", ApiError::unreachable(), 20s, true, "E_BEFORE", false},
      {"busy lease early", ApiError::coded("E_RATE_LIMIT", 429), 2s, false, "E_BEFORE", false},
      {"busy lease as a 500", ApiError::coded("E_RATE_LIMIT", 500), 2s, false, "E_BEFORE", false},
      {"a refusal", ApiError::coded("E_NOT_FOUND", 404), 20s, false, "E_NOT_FOUND", false},
      {"gateway", ApiError::coded("E_GATEWAY_AUTH", 401), 20s, false, "E_GATEWAY_AUTH", false},
      {"internal below 500", ApiError::coded("E_INTERNAL", 400), 20s, false, "E_INTERNAL", true},
      {"server error", ApiError::coded("E_UPSTREAM", 503), 20s, false, "E_UPSTREAM", true},
      {"malformed", ApiError::malformed(), 20s, false, "E_INTERNAL", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto guard = state();
      guard->run.offline = false;
      guard->run.last_error_code = "E_BEFORE";
      guard->intake.server_hiccup_since = clock_.now();
      guard->intake.server_hiccup_since_utc = clock_.wall_now();
    }
    EXPECT_EQ(after_failed_pull(work(), c.error), c.wait);
    auto guard = state();
    EXPECT_EQ(guard->run.offline, c.offline);
    EXPECT_EQ(guard->run.last_error_code, c.last_error);
    EXPECT_EQ(guard->intake.server_hiccup_since.has_value(), c.hiccup_marked);
    EXPECT_EQ(guard->intake.server_hiccup_since_utc.has_value(), c.hiccup_marked);
    EXPECT_EQ(guard->intake.outage_since.has_value(), c.offline);
    // Cleared by hand so that the next case does not inherit the outage of the unreachable one.
    guard->intake.outage_since.reset();
  }
  EXPECT_TRUE(
      logged(log::Level::Warn,
             "pull failed (E_UPSTREAM); an assignment from it is never acked and goes back to the queue "
             "when its lease runs out"));
  EXPECT_TRUE(logged(log::Level::Debug, "pull lease busy"));

  // The lease window counts from the worker's start.
  clock_.advance(39s);
  // At 39 s after the start a rate limit still passes for a busy lease. At 40 s the window is over
  // and it gets the usual 20 s.
  EXPECT_EQ(after_failed_pull(work(), api::ApiError::coded("E_RATE_LIMIT", 429)), 2s);
  clock_.advance(1s);
  EXPECT_EQ(after_failed_pull(work(), api::ApiError::coded("E_RATE_LIMIT", 429)), 20s);
}

// The heartbeat has been sent and answered by the time the call returns. As the token turned out
// to be good, the rejection is not kept as the last error.
TEST_F(PullerTest, ARejectedTokenIsReverifiedToTheEndBeforeTheWait) {
  backend_.reply(testing::kHeartbeatPath, {.body = R"({"commands":[]})"});
  EXPECT_EQ(after_failed_pull(work(), api::ApiError::coded("E_DEVICE_TOKEN_INVALID", 403)), 20s);
  EXPECT_EQ(backend_.count(testing::kHeartbeatPath), 1u);
  EXPECT_TRUE(logged(log::Level::Info, "device token rejected once by worker-queue, re-verified OK"));
  EXPECT_FALSE(state()->run.last_error_code);
}

TEST_F(PullerTest, ServerHiccupsGetANoticeAfterAMinuteAtMostEveryTenAndOneSharedTitleOnRecovery) {
  clock_.set_wall(core::ManualClock::kDefaultWallStart + 21h);  // 9:00 PM UTC
  const auto fail_at = [&](std::chrono::seconds t, const api::ApiError& error) {
    static auto start = clock_.now();
    start = std::min(start, clock_.now());
    // Times are absolute: the clock is moved to t seconds after the first call, so going from 20 s
    // to 60 s is a step of 40 s.
    clock_.advance(start + t - clock_.now());
    (void)after_failed_pull(work(), error);
    auto guard = state();
    return std::count_if(guard->notices.begin(), guard->notices.end(),
                         [](const Notice& n) { return n.kind == NoticeKind::ServerHiccup; });
  };
  const auto server_error = api::ApiError::coded("E_UNAVAILABLE", 503);
  EXPECT_EQ(fail_at(0s, server_error), 0);
  EXPECT_EQ(fail_at(20s, server_error), 0);
  EXPECT_EQ(fail_at(60s, server_error), 1);
  EXPECT_EQ(fail_at(80s, server_error), 1);
  // The first notice came at 60 s, so 659 s is 599 s later and too early for another, while 660 s
  // makes the full ten minutes. An unreadable answer belongs to the same run as the server errors
  // and does not break it.
  EXPECT_EQ(fail_at(659s, api::ApiError::malformed()), 1);
  EXPECT_EQ(fail_at(660s, server_error), 2);
  {
    auto guard = state();
    EXPECT_EQ(guard->notices.front().title, "Ombrel's server is having a moment");
    EXPECT_EQ(guard->notices.front().detail, "Jobs pick up again on their own. Nothing you need to do.");
    EXPECT_EQ(guard->notices.front().severity, NoticeSeverity::Info);
  }
  EXPECT_NE(ombrel::testing::read_text(scratch_ / "notices.json").find("server_hiccup"), std::string::npos);

  clock_.advance(5min);  // recovery at 9:16 PM
  // The last failure was at 660 s and five more minutes make 960 s, or 16 minutes past nine.
  apply(answer());
  auto guard = state();
  ASSERT_EQ(guard->notices.size(), 2u);
  // Both notices get the same title, because its start is that of the whole run and not the time
  // when each was posted.
  for (const Notice& notice : guard->notices) {
    EXPECT_EQ(notice.title, "Ombrel's server had a moment from 9:00 PM to 9:16 PM.");
    EXPECT_EQ(notice.detail, "Jobs picked up again on their own.");
    EXPECT_EQ(notice.resolved_at, clock_.wall_now());
  }
  EXPECT_FALSE(guard->intake.server_hiccup_since);
  EXPECT_FALSE(guard->intake.server_hiccup_since_utc);
}

// The two server errors come at 0 s and 40 s, too soon for a notice of their own. The refusal then
// clears the run's marks, so the success that follows has no run to close and must leave the older
// notice as it is.
TEST_F(PullerTest, ARefusalBetweenServerErrorsEndsTheRunSoTheNextSuccessResolvesNothing) {
  for (int i = 0; i < 2; ++i) {
    (void)after_failed_pull(work(), api::ApiError::coded("E_UNAVAILABLE", 503));
    clock_.advance(40s);
  }
  {
    auto guard = state();
    add_notice(*guard,
               {.kind = NoticeKind::ServerHiccup, .severity = NoticeSeverity::Info, .title = "older"});
  }
  (void)after_failed_pull(work(), api::ApiError::coded("E_NOT_FOUND", 404));
  apply(answer());
  auto guard = state();
  ASSERT_EQ(guard->notices.size(), 1u);
  EXPECT_EQ(guard->notices.front().title, "older");
  EXPECT_FALSE(guard->notices.front().resolved_at);
}

// ---- waits ----

TEST_F(PullerTest, RetryNowEndsTheErrorWaitAtOnceAndNothingElseDoes) {
  std::atomic<bool> ended{false};
  std::jthread waiter([&] {
    // True means carry on with the next pull, false means stop. The empty token can never ask for
    // a stop, so only the flag or the clock can end this wait.
    EXPECT_TRUE(error_wait(*state_, clock_, 20s, {}));
    ended = true;
  });
  ASSERT_TRUE(clock_.wait_for_parked(1));
  state()->run.clock_offset = {1, 0};  // a write the wait does not look at
  clock_.advance(19s);
  ASSERT_TRUE(clock_.wait_for_parked(1));
  EXPECT_FALSE(ended);
  // Nineteen of the twenty seconds have passed and the clock is not moved again, so it is the flag
  // that lets the waiter go.
  state()->intake.pull_now = true;
  waiter.join();
  EXPECT_TRUE(ended);
  // The wait uses up the flag, otherwise the next error wait would end at once too.
  EXPECT_FALSE(state()->intake.pull_now);

  // Asked for before the wait began: no wait at all. Stopped: false at once.
  state()->intake.pull_now = true;
  EXPECT_TRUE(error_wait(*state_, clock_, 20s, {}));
  EXPECT_FALSE(state()->intake.pull_now);
  std::stop_source stop;
  std::jthread stopped([&] { EXPECT_FALSE(error_wait(*state_, clock_, 20s, stop.get_token())); });
  // The stop has to arrive while the thread is already waiting, not before the wait begins.
  ASSERT_TRUE(clock_.wait_for_parked(1));
  stop.request_stop();
  stopped.join();
}

// ---- the loop against the fake backend ----

class PullerLoopTest : public PullerTest {
 protected:
  void start() {
    loop_ = std::jthread([this](std::stop_token stop) {
      queue_puller(*state_, starts_.starter(), scripts_, stop, [] { return false; });
    });
  }
  std::vector<std::string> bodies() {
    std::vector<std::string> out;
    for (const auto& request : backend_.requests_to(kQueuePath)) out.push_back(request.body);
    return out;
  }
  ~PullerLoopTest() override {
    loop_.request_stop();
    // The thread is not joinable in a test that runs a loop of its own and never calls start().
    if (loop_.joinable()) loop_.join();
  }

  std::jthread loop_;
};

TEST_F(PullerLoopTest, FirstPullsDoNotWaitThenLongPollsFollowAndFailuresWaitUntilRetryNow) {
  const std::string picks =
      "{" + std::string(kServerNow) +
      R"(,"picks":[{"pick_id":"p1","job":{"company":"Acme","title":"T","url":"u","ats":"a"}}]})";
  // A failure, an answer with a pick, an empty answer, and then a refusal whose error wait parks
  // the loop, so that the number of requests stays at four.
  backend_.script(kQueuePath, {{.status = 503, .body = R"({"error":{"code":"E_UNAVAILABLE"}})"},
                               {.body = picks},
                               {.body = "{" + std::string(kServerNow) + "}"},
                               {.status = 404, .body = R"({"error":{"code":"E_STOP_HERE"}})"}});
  start();
  // The first pull fails: it asked not to wait, and so does the next.
  ASSERT_TRUE(backend_.wait_for_count(kQueuePath, 1, 10s));
  ASSERT_TRUE(clock_.wait_for_parked(1));
  // Ends the 20 s error wait early; the one-second step below would not be enough.
  state()->intake.pull_now = true;
  clock_.advance(1s);
  ASSERT_TRUE(backend_.wait_for_count(kQueuePath, 4, 10s));
  ASSERT_TRUE(clock_.wait_for_parked(1));
  // A pull asks for no wait until one has been answered, which is why the retry after the failure
  // also sends 0. Once p1 is queued, one of the two places is taken and the capacity falls to 1.
  EXPECT_EQ(bodies(),
            (std::vector<std::string>{
                R"({"max_wait_seconds":0,"capacity":2})", R"({"max_wait_seconds":0,"capacity":2})",
                R"({"max_wait_seconds":25,"capacity":1})", R"({"max_wait_seconds":25,"capacity":1})"}));
  auto guard = state();
  EXPECT_EQ(queued_ids(*guard), std::vector<std::string>{"p1"});
  EXPECT_FALSE(guard->run.offline);
  // The error of the first failure was cleared by the answers in between; this one comes from the
  // last reply.
  EXPECT_EQ(guard->run.last_error_code, "E_STOP_HERE");
  EXPECT_TRUE(guard->intake.first_pull_done);
}

TEST_F(PullerLoopTest, ADroppedConnectionOrAnUnreadableAnswerLeavesTheQueueAlone) {
  // A client of its own, so the dropped request is not sent again on a kept-open connection.
  state()->api.http = api::make_http_client(api::shared_http_settings()).value();
  state()->jobs.queue.push_back(QueuedPick{pick("kept"), clock_.now(), true});
  // The second body reads as JSON, but its pick has no job. The whole answer is then refused, so
  // "lost" is not queued in part.
  backend_.script(
      kQueuePath,
      {{.drop = true}, {.body = "{" + std::string(kServerNow) + R"(,"picks":[{"pick_id":"lost"}]})"}});
  start();
  ASSERT_TRUE(backend_.wait_for_count(kQueuePath, 1, 10s));
  ASSERT_TRUE(clock_.wait_for_parked(1));
  {
    auto guard = state();
    EXPECT_TRUE(guard->run.offline);
    EXPECT_TRUE(guard->intake.outage_since);
    guard->intake.pull_now = true;
  }
  clock_.advance(1s);
  ASSERT_TRUE(backend_.wait_for_count(kQueuePath, 2, 10s));
  ASSERT_TRUE(clock_.wait_for_parked(1));
  auto guard = state();
  EXPECT_EQ(queued_ids(*guard), std::vector<std::string>{"kept"});
  // An unreadable answer is treated as trouble on the server's side: it sets this code and starts
  // a hiccup run.
  EXPECT_EQ(guard->run.last_error_code, "E_INTERNAL");
  EXPECT_TRUE(guard->intake.server_hiccup_since);
  // Still offline: only an answer that reads proves the backend is back.
  EXPECT_TRUE(guard->run.offline);
}

TEST_F(PullerLoopTest, AFullQueueStillPullsAndAHandOffRequestMakesTheNextPullNotWait) {
  {
    auto guard = state();
    // One pick allowed and one waiting leave no room. The puller still has to ask, because a
    // hand-off may come in with a capacity of 0.
    guard->config.max_holds = 1;
    guard->jobs.queue.push_back(QueuedPick{pick("waiting"), clock_.now(), false});
  }
  backend_.script(kQueuePath, {{.body = "{" + std::string(kServerNow) + "}"},
                               {.body = "{" + std::string(kServerNow) + "}"},
                               {.body = "{" + std::string(kServerNow) + "}"},
                               {.status = 404, .body = R"({"error":{"code":"E_STOP_HERE"}})"}});
  start();
  // Full: a 1 s pause after each answer.
  ASSERT_TRUE(clock_.wait_for_parked(1));
  EXPECT_EQ(backend_.count(kQueuePath), 1u);
  clock_.advance(1s);
  ASSERT_TRUE(backend_.wait_for_count(kQueuePath, 2, 10s));
  ASSERT_TRUE(clock_.wait_for_parked(1));
  // Does two things: it ends the pause although the clock stands still, and it makes the next pull
  // ask for no wait.
  state()->intake.puller_wake->notify();  // the panel asked for a hand-off
  ASSERT_TRUE(backend_.wait_for_count(kQueuePath, 3, 10s));
  ASSERT_TRUE(clock_.wait_for_parked(1));
  clock_.advance(1s);
  ASSERT_TRUE(backend_.wait_for_count(kQueuePath, 4, 10s));
  // The first 0 is that of the pairing's first pull and the second that of the wake. The pull
  // after each goes back to 25, so a wake counts for one pull.
  EXPECT_EQ(bodies(),
            (std::vector<std::string>{
                R"({"max_wait_seconds":0,"capacity":0})", R"({"max_wait_seconds":25,"capacity":0})",
                R"({"max_wait_seconds":0,"capacity":0})", R"({"max_wait_seconds":25,"capacity":0})"}));
}

TEST_F(PullerLoopTest, UnpairedOrPausedItWaitsForThePairingOrTheResumeAndPullsAtOnce) {
  // The long delay keeps the pull open, so the loop does not go on to further requests after the
  // one awaited at the end.
  backend_.reply(kQueuePath, {.body = "{" + std::string(kServerNow) + "}", .delay = 1h});
  state()->run.paused = true;
  start();
  ASSERT_TRUE(clock_.wait_for_parked(1));
  clock_.advance(1h);
  // An hour on, the loop is parked as before: a pause has no timeout.
  EXPECT_EQ(clock_.parked(), 1U);
  {
    // The pause is lifted and the pairing ended under one guard, so the puller never sees a moment
    // in which it could pull.
    auto guard = state();
    guard->run.paused = false;
    end_pairing(*guard);
  }
  clock_.advance(1h);
  EXPECT_EQ(clock_.parked(), 1U);
  EXPECT_EQ(backend_.count(kQueuePath), 0u);
  begin_pairing(*state(), std::string(testing::kToken));
  EXPECT_TRUE(backend_.wait_for_count(kQueuePath, 1, 10s));
}

// Every pairing's first pull asks the server not to wait, and goes out as soon as the pairing begins,
// whatever the puller was doing for the pairing before (a long poll after its first pull was answered, or
// the error wait after its first pull failed) and however the next pairing came.
TEST_F(PullerLoopTest, EveryPairingsFirstPullAsksNotToWaitAndGoesOutAsSoonAsItBegins) {
  // The first pull with each of these tokens fails. Each case pairs with a token of its own, so a pull of
  // an earlier case that reaches the backend late takes nothing from a later one.
  struct FailOnce {
    std::mutex mutex;
    std::set<std::string> tokens;
  };
  // Shared with the handler, which the backend may keep after this function's locals are gone.
  const auto fail_once = std::make_shared<FailOnce>();
  backend_.handle(kQueuePath, [fail_once](const fakes::FakeRequest& request) {
    {
      const std::scoped_lock lock(fail_once->mutex);
      // erase returns how many entries it removed, so a token fails on its first pull and is
      // answered from then on.
      if (fail_once->tokens.erase(request.header("X-Ombrel-Device-Token").value_or("")) > 0)
        return fakes::FakeReply{.status = 503, .body = R"({"error":{"code":"E_UNAVAILABLE"}})"};
    }
    // A long poll is held for as long as the test could ever take.
    const bool long_poll = request.body.find(R"("max_wait_seconds":25)") != std::string::npos;
    return fakes::FakeReply{.body = "{" + std::string(kServerNow) + "}",
                            .delay = long_poll ? std::chrono::milliseconds(1h) : 0ms};
  });
  enum class Next { SameToken, AnotherToken, SameTokenAfterAnUnpair };
  const std::pair<Next, const char*> next_pairings[] = {
      {Next::SameToken, "paired again with the same token"},
      {Next::AnotherToken, "paired with another token"},
      {Next::SameTokenAfterAnUnpair, "unpaired, then paired with the same token"},
  };
  int cases = 0;
  for (const bool first_pull_failed : {false, true}) {
    for (const auto& [next, what] : next_pairings) {
      SCOPED_TRACE(std::string(what) + (first_pull_failed ? ", its first pull failed" : ""));
      const std::string token = "dt_case_" + std::to_string(++cases);
      const std::string next_token = next == Next::AnotherToken ? token + "_next" : token;
      if (first_pull_failed) {
        const std::scoped_lock lock(fail_once->mutex);
        fail_once->tokens.insert(token);
      }
      begin_pairing(*state(), token);
      // Counts for this case start from here. Requests of the case before would otherwise add to
      // the numbers waited for below.
      backend_.clear_log();
      // Local to the case: its destructor asks for a stop and joins, so one puller has ended
      // before the next case starts another.
      std::jthread loop([this](std::stop_token stop) {
        queue_puller(*state_, starts_.starter(), scripts_, stop, [] { return false; });
      });
      if (first_pull_failed) {
        ASSERT_TRUE(backend_.wait_for_count(kQueuePath, 1, 10s));
        ASSERT_TRUE(clock_.wait_for_parked(1));  // the error wait
      } else {
        // The first request is answered at once, and the second is the long poll that the backend
        // holds.
        ASSERT_TRUE(backend_.wait_for_count(kQueuePath, 2, 10s));  // a long poll under way
      }
      const std::size_t before = backend_.count(kQueuePath);
      {
        auto guard = state();
        // Unpairing is a write of its own, let go before the next pairing, so the same token comes
        // back as a new pairing.
        if (next == Next::SameTokenAfterAnUnpair) end_pairing(*guard);
      }
      begin_pairing(*state(), next_token);
      // At once: the clock does not move.
      ASSERT_TRUE(backend_.wait_for_count(kQueuePath, before + 1, 10s));
      // The count taken before the change is also the index of the first request after it. Its
      // token shows that the pull belongs to the new pairing and is no repeat for the old one.
      const auto first = backend_.requests_to(kQueuePath)[before];
      EXPECT_EQ(first.body, R"({"max_wait_seconds":0,"capacity":2})");
      EXPECT_EQ(first.header("X-Ombrel-Device-Token"), next_token);
    }
  }
}

// The server holds every long poll for an hour, as long as the test could ever take.
class HeldPullTest : public PullerLoopTest {
 protected:
  void start_held() {
    // The held reply carries a pick, so a pull that was cut off but had its answer applied would
    // show in the queue.
    backend_.reply(kQueuePath, {.body = "{" + std::string(kServerNow) + R"(,"picks":[)" +
                                        R"({"pick_id":"late","job":{"company":"A","title":"T","url":"u",)" +
                                        R"("ats":"a"}}]})",
                                .delay = 1h});
    loop_ = std::jthread([this](std::stop_token stop) {
      queue_puller(*state_, starts_.starter(), scripts_, stop, [] { return false; });
      ended_ = true;
    });
    ASSERT_TRUE(backend_.wait_for_count(kQueuePath, 1, 10s));
  }
  std::atomic<bool> ended_{false};
};

TEST_F(HeldPullTest, TheStopEndsAHeldLongPollAtOnce) {
  // Cleared beforehand, so that the last check would catch a cut-off call being taken for an
  // unreachable server.
  state()->run.offline = false;
  start_held();
  loop_.request_stop();
  EXPECT_TRUE(ombrel::testing::eventually([&] { return ended_.load(); }, 10s));
  EXPECT_TRUE(queued_ids(*state()).empty());
  EXPECT_FALSE(state()->run.offline) << "a stop is not an outage";
}

TEST_F(HeldPullTest, AnUnpairEndsAHeldLongPollAndWhatItWouldBringIsDropped) {
  state()->run.offline = false;
  start_held();
  // The request is still held by the backend here, so ending the pairing has to break off the call
  // itself.
  end_pairing(*state());
  // The pull ended at once: the puller waits for a pairing, on the clock, instead of in the call.
  ASSERT_TRUE(clock_.wait_for_parked(1));
  // Still the one held request: without a pairing, a pull that was broken off is not tried again.
  EXPECT_EQ(backend_.count(kQueuePath), 1u);
  auto guard = state();
  EXPECT_TRUE(queued_ids(*guard).empty());
  EXPECT_FALSE(guard->run.offline);
  EXPECT_FALSE(guard->intake.outage_since);
}

}  // namespace
}  // namespace ombrel::worker
