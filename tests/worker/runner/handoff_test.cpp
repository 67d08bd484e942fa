/*
 * Runs the hand-off functions against a fake backend, scripted engines and a manual clock.
 * record_handoff files a receipt and adds an entry to the worker state; watch_handoffs later goes
 * through those entries and drops one, with its browser, once the browser is closed, its engine is
 * gone or the entry is too old. The fixture can also plant entries directly, which skips the
 * receipt. The engine pool and the worker state have separate locks, and the last test pins down
 * that the watch does not hold the state while it waits for the pool.
 */
#include "worker/runner/handoff.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "core/runtime/named_thread.hpp"
#include "runner_fixture.hpp"
#include "support/wait.hpp"
#include "worker/runner/kept_receipts.hpp"
#include "worker/runner/receipt.hpp"

namespace ombrel::worker {
namespace {

using testing::kReceiptPath;
using testing::refusal;

TEST(HandoffReceipt, BodyAndWindowLine) {
  EXPECT_EQ(
      json::write(handoff_receipt_body("p1", std::nullopt, "k")),
      R"({"clicked":false,"hold_id":null,"idempotency_key":"k","outcome":"handed_off","pick_id":"p1"})");
  EXPECT_EQ(handoff_receipt_body("p1", "eh1", "k")["hold_id"], "eh1");

  sidecar::RunOutcome outcome;
  outcome.engine = {{"outcome", "handed_off"}};
  EXPECT_EQ(handoff_window_line("Acme", outcome), std::nullopt);
  // The engine naming a window is enough for a line. The details come from the separate
  // handoff_window value, and until that is set they print as unknown and 0x0.
  outcome.engine["handoff_window"] = "maximised";
  EXPECT_EQ(handoff_window_line("Acme", outcome),
            "handoff_window for Acme: state=unknown method=unknown 0x0");
  // The height is 2^64 - 1, which no signed 64-bit integer can hold, so it prints as 0 while the
  // width of 1280 comes through.
  outcome.handoff_window = nlohmann::json{
      {"state", "front"}, {"method", "cdp"}, {"width", 1280}, {"height", 18446744073709551615ULL}};
  EXPECT_EQ(handoff_window_line("Acme", outcome), "handoff_window for Acme: state=front method=cdp 1280x0");
}

class HandoffTest : public testing::RunnerFixture {
 protected:
  // Plants an entry without filing a receipt. The slot gets the pick's tag too, so a test can see
  // through holder() that a release cleared it.
  void open_handoff(const std::string& pick_id, std::size_t slot, std::optional<std::string> hold_id,
                    core::MonoTime started) {
    tag(slot, pick_id);
    state()->handoff.entries.push_back({pick_id, "Acme", "Engineer", std::move(hold_id), started, slot});
  }
  std::vector<std::string> open_picks() {
    std::vector<std::string> ids;
    for (const auto& entry : state()->handoff.entries) ids.push_back(entry.pick_id);
    return ids;
  }
};

TEST_F(HandoffTest, RecordingFilesTheReceiptAndKeepsTheBrowser) {
  // ok is false on purpose: an answer that carries the field counts as filed, so it is logged at
  // Info and raises no notice.
  backend_.reply(kReceiptPath, {.body = R"({"ok":false,"replayed":true})"});
  auto handed = pick("p1");
  sidecar::RunOutcome outcome;
  outcome.engine = {{"outcome", "handed_off"}};
  outcome.hold_id = "eh1";
  record_handoff(env_, handed, outcome, 1);

  const auto sent = bodies(kReceiptPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["hold_id"], "eh1");
  EXPECT_EQ(sent[0]["outcome"], "handed_off");
  EXPECT_TRUE(logged_containing(log::Level::Info, "hand-off recorded: pick=p1, ok=false, replayed=true"));
  auto s = state();
  ASSERT_EQ(s->handoff.entries.size(), 1u);
  EXPECT_EQ(s->handoff.entries[0].slot, 1u);
  EXPECT_EQ(s->handoff.entries[0].hold_id, "eh1");
  EXPECT_TRUE(s->notices.empty());
}

TEST_F(HandoffTest, AFailedReceiptIsShownKeptAndTheBrowserStillRecorded) {
  // Status 200 is not enough. With no ok field in the body the answer is taken as a refusal,
  // reported as E_INTERNAL, and the receipt is kept.
  backend_.reply(kReceiptPath, {.status = 200, .body = R"({"replayed":true})"});
  sidecar::RunOutcome outcome;
  outcome.engine = {{"outcome", "handed_off"}};
  record_handoff(env_, pick("p1"), outcome, 1);
  EXPECT_TRUE(logged_containing(log::Level::Warn,
                                "handoff receipt for Acme failed: handoff receipt refused: E_INTERNAL"));
  {
    auto s = state();
    EXPECT_EQ(s->handoff.entries.size(), 1u);
    ASSERT_EQ(s->notices.size(), 1u);
    EXPECT_EQ(s->notices.front().kind, NoticeKind::FailedHandoffReceipt);
    ASSERT_EQ(s->jobs.kept_receipts.size(), 1u);
    EXPECT_EQ(s->jobs.kept_receipts.front().kind, ReceiptKind::Handoff);
  }
  backend_.reply(kReceiptPath, {.body = R"({"ok":true})"});
  clock_.advance(kKeptReceiptLongestWait);
  ASSERT_TRUE(retry_kept_receipt(env_));
  EXPECT_TRUE(state()->jobs.kept_receipts.empty());
  const auto sent = bodies(kReceiptPath);
  ASSERT_EQ(sent.size(), 2u);
  // The retry sends the same body, idempotency key included, so the backend can tell a repeat from
  // a second hand-off.
  EXPECT_EQ(sent[0], sent[1]);

  // A refusal of the receipt itself is final: shown, not kept.
  backend_.reply(kReceiptPath, {.status = 400, .body = refusal("E_NOT_HANDED")});
  record_handoff(env_, pick("p2"), outcome, 0);
  EXPECT_TRUE(state()->jobs.kept_receipts.empty());
}

TEST_F(HandoffTest, TheWatchReleasesBrowsersThatAreGoneOrTooOld) {
  start_engine(0, fakes::EngineScenario());
  start_engine(1, fakes::EngineScenario().startup(fakes::Steps().ready().stderr_line("bye").exit(3)));
  const auto now = clock_.now();
  // Slot 0's engine runs: kept at 14,399 s, released at 14,400 s. Slot 1's engine exited.
  open_handoff("young", 0, std::nullopt, now - std::chrono::seconds(14'399));
  open_handoff("gone", 1, std::nullopt, now);
  // No engine was started for slot 7; the watch treats that like a closed browser and drops the
  // entry.
  open_handoff("no-slot", 7, std::nullopt, now);
  // Exited, and its last words read.
  ASSERT_TRUE(ombrel::testing::eventually([&] {
    // The exit and the stderr text are seen separately. Waiting for the exit alone could let the
    // watch run before "bye" is read, and the marker's tail would be empty.
    auto locked = engines_.pool()->lock();
    auto exited = locked.idle_engine(1)->child().try_wait();
    return exited && exited->has_value() && !sidecar::stderr_tail(*locked.idle_engine(1)).empty();
  }));

  watch_handoffs(env_);
  EXPECT_EQ(open_picks(), std::vector<std::string>{"young"});
  EXPECT_TRUE(has_engine(0));
  EXPECT_FALSE(has_engine(1));
  EXPECT_EQ(holder(1), std::nullopt);
  EXPECT_TRUE(logged_containing(log::Level::Info, "handoff slot 1 for Acme released (browser closed)"));
  EXPECT_TRUE(logged_containing(log::Level::Info, "handoff slot 7 for Acme released (browser closed)"));
  // Slots 1 and 7 were both released, but slot 7 had no process that could crash, so there is one
  // marker.
  ASSERT_EQ(engines_.crash_markers().size(), 1u);
  EXPECT_EQ(engines_.crash_markers()[0].tail, std::vector<std::string>{"bye"});
  EXPECT_EQ(state()->notices.front().kind, NoticeKind::SidecarCrash);

  // 14,399 s plus 1 s is exactly 14,400 s, so the limit itself already counts as too old.
  clock_.advance(std::chrono::seconds(1));
  watch_handoffs(env_);
  EXPECT_TRUE(open_picks().empty());
  EXPECT_TRUE(logged_containing(log::Level::Info, "handoff slot 0 for Acme released (4h ceiling)"));
  EXPECT_FALSE(has_engine(0));
  // The watch's own releases stamp no release time.
  EXPECT_TRUE(state()->handoff.released_at.empty());
}

TEST_F(HandoffTest, OpenBrowsersAreAskedEveryTenSecondsAndReleasedWhenClosed) {
  // The string "yes" and the array are no usable answer, so the browser stays; the boolean false
  // is what closes it.
  start_engine(0, fakes::EngineScenario()
                      .on("handoff_status", fakes::Steps().result({{"open", "yes"}}))
                      .on("handoff_status", fakes::Steps().result(nlohmann::json::array()))
                      .on("handoff_status", fakes::Steps().result({{"open", false}})));
  start_engine(1, fakes::EngineScenario());
  open_handoff("p0", 0, "eh0", clock_.now());
  open_handoff("p1", 1, std::nullopt, clock_.now());

  watch_handoffs(env_);
  watch_handoffs(env_);  // within 10 s: not asked again
  EXPECT_EQ(engine_requests(0, "handoff_status").size(), 1u);
  EXPECT_EQ(engine_requests(0, "handoff_status")[0]["hold_id"], "eh0");
  clock_.advance(std::chrono::seconds(10));
  watch_handoffs(env_);
  EXPECT_EQ(open_picks(), (std::vector<std::string>{"p0", "p1"}));
  clock_.advance(std::chrono::seconds(10));
  watch_handoffs(env_);

  EXPECT_EQ(engine_requests(0, "handoff_status").size(), 3u);
  // p1 has no hold id to ask about, so its engine gets no request and the entry stays while the
  // engine runs.
  EXPECT_TRUE(engine_requests(1, "handoff_status").empty());
  EXPECT_EQ(open_picks(), std::vector<std::string>{"p1"});
  EXPECT_FALSE(has_engine(0));
  auto s = state();
  EXPECT_TRUE(s->handoff.released_at.contains("p0"));
  EXPECT_FALSE(s->handoff.status_at.contains("p0"));
}

// Whether the thread of this name is asleep (blocked), from /proc.
bool thread_asleep(std::string_view name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string found;
    std::getline(comm, found);
    if (found != name) continue;
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The thread name sits in parentheses and may contain a bracket itself, so the last ") " is
    // the one that counts. In "12 (test-watch) S 1" the state letter stands two characters after
    // that bracket.
    const auto after_name = text.rfind(") ");
    return after_name != std::string::npos && text[after_name + 2] == 'S';
  }
  return false;
}

TEST_F(HandoffTest, TheWatchNeverWaitsForThePoolWhileHoldingTheWorkerState) {
  open_handoff("p1", 0, std::nullopt, clock_.now());
  std::optional<sidecar::SidecarPool::Lock> pool = engines_.pool()->lock();
  std::promise<void> done;
  auto watched = done.get_future();
  auto watcher = core::spawn_thread("test-watch", [&](std::stop_token) {
    watch_handoffs(env_);
    done.set_value();
  });
  const bool waiting = ombrel::testing::eventually([] { return thread_asleep("test-watch"); });
  // The watch waits for the pool; the worker state stays free for everyone else.
  const bool state_free = state_->try_lock().has_value();
  // The pool has to be given back before the wait, or the watch could not finish and the test
  // would hang.
  pool.reset();
  watched.wait();
  EXPECT_TRUE(waiting);
  EXPECT_TRUE(state_free);
  EXPECT_TRUE(open_picks().empty());
}

}  // namespace
}  // namespace ombrel::worker
