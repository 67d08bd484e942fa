/*
 * Exercises the needs-you list refresh at three levels against a fake backend and a manual clock:
 * a single fetch, the loop that decides when to fetch, and the call that also runs the sweep. The
 * single-fetch tests seed the worker state, set a reply, call the refresh and read the state back.
 * The loop tests run the refresher on a thread of its own, so they wait until it is parked on the
 * clock before they move time or compare counters. A guard on the state is let go before the code
 * under test runs, because that code works on the same state.
 */
#include "worker/intake/needs_you_refresh.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/intake_fixture.hpp"
#include "support/wait.hpp"

namespace ombrel::worker {
namespace {

using namespace std::chrono_literals;

class NeedsYouRefreshTest : public testing::IntakeFixture {};

// Each case begins stale, loading and with an outage open, so one good answer has to settle all
// three besides the rows. The tab moves only on the step from no rows to some: with p0 already
// listed, a reply of p0 and p1 leaves Today in front.
TEST_F(NeedsYouRefreshTest, RowsReplaceTheListAndOnlyTheFirstRowsOpenTheTab) {
  struct Case {
    const char* name;
    std::vector<api::NeedsYouRow> before;
    std::string reply;
    PanelTab tab;
  };
  const std::vector<Case> cases = {
      {"first rows into an empty list", {}, rows_json({"p1"}), PanelTab::NeedsYou},
      {"more rows into a list with rows",
       {row("p0", std::nullopt)},
       rows_json({"p0", "p1"}),
       PanelTab::Today},
      {"still no rows", {}, "[]", PanelTab::Today},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto guard = state();
      guard->needs.rows = c.before;
      guard->panel.active_tab = PanelTab::Today;
      guard->needs.stale = true;
      guard->needs.loading = true;
      // The outage opens at the clock's present moment and the clock does not move in this test,
      // hence the 0 s in the line expected below.
      guard->intake.outage_since = OutageStart{clock_.now(), clock_.wall_now()};
    }
    // Without this the log line of an earlier case, which has the same text, would satisfy the
    // check.
    capture_.sink().clear();
    backend_.reply(testing::kNeedsYouPath, {.body = c.reply});

    refresh_needs_you_list(work());

    auto guard = state();
    EXPECT_EQ(guard->needs.rows, *api::read_needs_you_list(c.reply));
    EXPECT_EQ(guard->panel.active_tab, c.tab);
    EXPECT_FALSE(guard->needs.stale);
    EXPECT_FALSE(guard->needs.loading);
    EXPECT_FALSE(guard->intake.outage_since) << "an answer closes the outage";
    EXPECT_TRUE(logged(log::Level::Info, "network: reached Ombrel again after 0 s"));
  }
}

// The change generation is the measure. It stands still when rows, flags and outage already hold
// what the answer would give them, and otherwise goes up by exactly one, so one answer is one
// write.
TEST_F(NeedsYouRefreshTest, TheSameRowsFreshAndReachedWriteNothingOtherRowsDo) {
  {
    auto guard = state();
    guard->needs.rows = *api::read_needs_you_list(rows_json({"p0"}));
    guard->needs.stale = false;
    guard->needs.loading = false;
    guard->intake.outage_since.reset();
  }
  const auto writes = [&] { return state_->changes().generation(); };
  backend_.reply(testing::kNeedsYouPath, {.body = rows_json({"p0"})});
  auto before = writes();
  refresh_needs_you_list(work());
  EXPECT_EQ(writes(), before) << "an answer that only confirms the list wakes nobody";

  state()->needs.stale = true;
  // Read again after the test's own write, so that the difference counts the refresh alone. The
  // rows are the same here, and dropping the stale flag is what makes the answer worth a write.
  before = writes();
  refresh_needs_you_list(work());
  EXPECT_EQ(writes(), before + 1);
  EXPECT_FALSE(state()->needs.stale);

  backend_.reply(testing::kNeedsYouPath, {.body = rows_json({"p0", "p1"})});
  before = writes();
  refresh_needs_you_list(work());
  EXPECT_EQ(writes(), before + 1);
  EXPECT_EQ(state()->needs.rows.size(), 2U);
}

// The old rows survive a failed fetch and loading still ends. Only the dropped connection opens an
// outage, since a refusal or an unreadable body shows that the server was reached.
TEST_F(NeedsYouRefreshTest, AFailureKeepsTheRowsAndMarksThemStale) {
  struct Case {
    const char* name;
    fakes::FakeReply reply;
    bool outage;
  };
  // The malformed body is valid JSON whose row has a pick_id and nothing else, so it fails on its
  // content and not on its syntax.
  const Case cases[] = {
      {"unreachable", {.drop = true}, true},
      {"refused", {.status = 400, .body = R"({"message":"E_PICK_GONE"})"}, false},
      {"malformed", {.body = R"([{"pick_id":"p1"}])"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto guard = state();
      guard->needs.rows = {row("p0", std::nullopt)};
      guard->needs.stale = false;
      guard->needs.loading = true;
      guard->intake.outage_since.reset();
    }
    backend_.reply(testing::kNeedsYouPath, c.reply);

    // A new client per case has no connection left open by the case before, on which a dropped
    // request could be sent a second time.
    state()->api.http = api::make_http_client(api::shared_http_settings()).value();
    refresh_needs_you_list(work());

    auto guard = state();
    ASSERT_EQ(guard->needs.rows.size(), 1u);
    EXPECT_EQ(guard->needs.rows[0].pick_id, "p0");
    EXPECT_TRUE(guard->needs.stale);
    EXPECT_FALSE(guard->needs.loading);
    EXPECT_EQ(guard->intake.outage_since.has_value(), c.outage);
  }
  EXPECT_EQ(backend_.count(testing::kHeartbeatPath), 0u) << "only a rejected token is re-verified";
}

TEST_F(NeedsYouRefreshTest, ARejectedTokenIsReverifiedToItsEndBeforeTheListIsMarkedStale) {
  backend_.reply(testing::kNeedsYouPath, {.status = 403, .body = R"({"message":"E_DEVICE_TOKEN_INVALID"})"});
  // Empty until the heartbeat arrives. An empty optional does not equal false, so the comparison
  // below also fails if no heartbeat was sent.
  std::optional<bool> stale_during_heartbeat;
  backend_.handle(testing::kHeartbeatPath, [&](const fakes::FakeRequest&) {
    // Samples the flag in the middle of the re-check, which proves the order: verify first, mark
    // stale afterwards. Taking the state here also requires that the refresh does not hold it
    // across the heartbeat call.
    stale_during_heartbeat = state()->needs.stale;
    return fakes::FakeReply{.body = R"({"commands":[]})"};
  });

  refresh_needs_you_list(work());

  EXPECT_EQ(stale_during_heartbeat, false);
  EXPECT_TRUE(logged(log::Level::Info, "device token rejected once by needs_you_list, re-verified OK"));
  auto guard = state();
  EXPECT_TRUE(guard->needs.stale);
  // The token passed its second check, so the pairing stays and no re-check is left open. The list
  // is stale all the same, because the fetch itself was refused.
  EXPECT_FALSE(guard->intake.token_recheck_since);
  EXPECT_EQ(guard->api.device_token(), testing::kToken);
}

// Plays the panel for a running refresher: visible_ is what a look reports, shown_ is the signal
// for an opening, and looks_ counts how often the loop asked. The flag and the counter are atomic
// because the test and the loop use them from different threads.
class NeedsYouRefresherTest : public testing::IntakeFixture {
 protected:
  // Ends the loop while the signal, the flags and the state it uses still exist. The joinable()
  // check covers a test that never called start().
  ~NeedsYouRefresherTest() override {
    task_.request_stop();
    if (task_.joinable()) task_.join();
  }
  void start() {
    backend_.reply(testing::kNeedsYouPath, {.body = rows_json({"p1"})});
    task_ = std::jthread([this](std::stop_token stop) {
      PanelLook panel;
      panel.visible = [this] {
        ++looks_;
        return visible_.load();
      };
      panel.shown = &shown_;
      needs_you_refresher(*state_, panel, stop);
    });
    ASSERT_TRUE(clock_.wait_for_parked(1));
  }
  // Waiting for the loop to park again lets it finish whatever the step woke it for, so calls()
  // and looks_ can be compared straight afterwards.
  void tick(core::Duration step = 1s) {
    clock_.advance(step);
    ASSERT_TRUE(clock_.wait_for_parked(1));
  }
  // The panel is shown, as show_panel shows it.
  void show() {
    // The flag goes up before the signal, so the look that the signal causes finds the panel
    // visible.
    visible_ = true;
    shown_.raise();
  }
  std::size_t calls() const { return backend_.count(testing::kNeedsYouPath); }

  std::atomic<bool> visible_{false};
  std::atomic<std::size_t> looks_{0};
  core::ChangeSignal shown_;
  std::jthread task_;
};

// Thirty single seconds and a ten-minute jump make 630 s, more than thirty refresh periods,
// without one request.
TEST_F(NeedsYouRefresherTest, NothingIsFetchedWhileThePanelStaysHidden) {
  start();
  for (int i = 0; i < 30; ++i) tick();
  tick(10min);
  EXPECT_EQ(calls(), 0u);
}

TEST_F(NeedsYouRefresherTest, OpeningRefreshesAtOnceThenEveryTwentySecondsAndReopeningRefreshesAgain) {
  start();
  tick();
  show();
  ASSERT_TRUE(backend_.wait_for_count(testing::kNeedsYouPath, 1, 10s));
  ASSERT_TRUE(clock_.wait_for_parked(1));
  EXPECT_EQ(state()->panel.active_tab, PanelTab::NeedsYou);
  // Moved away by hand, so that a later refresh which switched the tab would show.
  state()->panel.active_tab = PanelTab::Queue;
  // Runs to 19 s after the first fetch; the tick after the loop is the twentieth second and brings
  // the second call.
  for (int second = 1; second < 20; ++second) tick();
  EXPECT_EQ(calls(), 1u);
  tick();
  EXPECT_EQ(calls(), 2u);
  // Rows were there already: a refresh while the panel stays open leaves the tab alone.
  EXPECT_EQ(state()->panel.active_tab, PanelTab::Queue);

  visible_ = false;
  tick(20s);  // the look that falls due finds the panel hidden
  EXPECT_EQ(calls(), 2u);
  tick(5s);
  show();
  // The backend may count the request before its answer has been applied, so the tab is polled for
  // below.
  ASSERT_TRUE(backend_.wait_for_count(testing::kNeedsYouPath, 3, 10s));
  // Opening with rows waiting lands on the needs-you tab.
  EXPECT_TRUE(ombrel::testing::eventually([&] { return state()->panel.active_tab == PanelTab::NeedsYou; }));
}

// Closing the panel is not reported: a panel closed and opened again before the refresher looked has just
// been opened all the same.
TEST_F(NeedsYouRefresherTest, APanelHiddenAndShownAgainBetweenTwoLooksRefreshesAtOnce) {
  start();
  show();
  ASSERT_TRUE(backend_.wait_for_count(testing::kNeedsYouPath, 1, 10s));
  ASSERT_TRUE(clock_.wait_for_parked(1));
  tick(5s);
  // The loop is parked and does not see the panel hidden, so the signal is all that tells it of
  // the reopening.
  visible_ = false;  // closed, and opened again at once
  show();
  ASSERT_TRUE(backend_.wait_for_count(testing::kNeedsYouPath, 2, 10s));
  ASSERT_TRUE(clock_.wait_for_parked(1));
  // The twenty seconds run from that refresh.
  tick(19s);
  // The second fetch came 5 s after the first. Had the period still run from the first, another
  // would have come 15 s into these 19 s.
  EXPECT_EQ(calls(), 2u);
  tick(1s);
  EXPECT_EQ(calls(), 3u);
}

TEST_F(NeedsYouRefresherTest, LooksAtThePanelOnlyWhenItIsShownAndWhenARefreshFallsDue) {
  start();
  // Hidden: writes to the state, and time, wake it no more than a show does.
  {
    auto guard = state();
    guard->run.offline = false;
    guard->jobs.queue.push_back(QueuedPick{});
  }
  state_->mark_changed();  // an engine slot freed
  tick(1h);
  EXPECT_EQ(looks_.load(), 0u);

  show();
  ASSERT_TRUE(backend_.wait_for_count(testing::kNeedsYouPath, 1, 10s));
  ASSERT_TRUE(clock_.wait_for_parked(1));
  EXPECT_EQ(looks_.load(), 1u);
  // Open and still: no look until the next refresh is due, twenty seconds on.
  for (int second = 1; second < 20; ++second) tick();
  // A write to the state while the panel is open must not cause a look either.
  state()->jobs.queue.clear();
  EXPECT_EQ(clock_.parked(), 1u);
  EXPECT_EQ(looks_.load(), 1u);
  tick();
  EXPECT_EQ(looks_.load(), 2u);
  EXPECT_EQ(calls(), 2u);
}

TEST_F(NeedsYouRefresherTest, UnpairedNothingWakesItUntilPairingThenAnOpenPanelRefreshesAtOnce) {
  end_pairing(*state());
  start();
  show();  // the pairing screen
  tick(1h);
  state()->run.offline = false;  // a write that does not pair
  tick(1h);
  EXPECT_EQ(looks_.load(), 0u);
  EXPECT_EQ(calls(), 0u);

  // The clock stands still and show() is not called again, so the pairing itself has to wake the
  // loop, which then finds the panel open.
  begin_pairing(*state(), core::SecretText(testing::kToken));
  ASSERT_TRUE(backend_.wait_for_count(testing::kNeedsYouPath, 1, 10s));
  ASSERT_TRUE(clock_.wait_for_parked(1));
  EXPECT_EQ(looks_.load(), 1u);
  EXPECT_TRUE(ombrel::testing::eventually([&] { return state()->panel.active_tab == PanelTab::NeedsYou; }));
  tick(20s);
  EXPECT_EQ(calls(), 2u);

  // Unpaired again: the next look finds nothing to fetch, and it waits for pairing again.
  end_pairing(*state());
  tick(20s);
  tick(1h);
  EXPECT_EQ(calls(), 2u);
  // Still 2, one look from the pairing and one from the refresh twenty seconds later: without a
  // pairing the panel is not asked.
  EXPECT_EQ(looks_.load(), 2u);
}

class RefreshNeedsYouTest : public testing::IntakeFixture {};

TEST_F(RefreshNeedsYouTest, UnpairedNothingIsAskedPairedTheSweepFollowsEveryRefresh) {
  put_resume_on_disk();
  end_pairing(*state());
  refresh_needs_you(*state_);
  EXPECT_EQ(backend_.total_requests(), 0u);
  // An unpaired refresh does not count as an answer, so loading stays up, whereas the failed fetch
  // further down ends it.
  EXPECT_TRUE(state()->needs.loading);

  begin_pairing(*state(), std::string(testing::kToken));
  const std::string parked_row =
      R"([{"pick_id":"4f2b8c1e-7a0d-4c55-9d1e-2b3c4d5e6f70","company":"Acme","title":"Engineer","url":"u",)"
      R"("ats":"greenhouse","park_reason":"resume_missing"}])";
  // The first reply fails and the second brings a row parked for resume_missing, so the same call
  // is seen both without and with something to sweep.
  backend_.script(testing::kNeedsYouPath, {{.status = 503, .body = ""}, {.body = parked_row}});
  backend_.reply(testing::kRequeuePath, {.body = R"({"requeued":[]})"});
  refresh_needs_you(*state_);  // failed: stale, nothing parked known, no sweep call
  {
    auto guard = state();
    EXPECT_TRUE(guard->needs.stale);
    EXPECT_FALSE(guard->needs.loading);
  }
  EXPECT_EQ(backend_.count(testing::kRequeuePath), 0u);
  refresh_needs_you(*state_);
  // One refresh is enough: the row it brings in leads to the requeue request within the same call.
  EXPECT_EQ(backend_.count(testing::kRequeuePath), 1u);
  EXPECT_FALSE(state()->needs.stale);
}

}  // namespace
}  // namespace ombrel::worker
