/*
 * Runs the update flow against a fake updater feed and a manual clock. A check puts the found
 * update in the pending slot and a short offer in the panel state, then pushes; an install takes
 * the update from that slot and asks for a restart. The tests share one fixture whose context ties
 * the slot, the state and two counters together, so a test can follow a version from check to
 * install or snooze. The notes tests at the top cover the text shown in the offer.
 */
#include "update/updates.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "config/config.hpp"
#include "core/log/capture_sink.hpp"
#include "core/runtime/manual_clock.hpp"
#include "fakes/platform/fake_updater.hpp"
#include "support/scratch.hpp"
#include "update/notes_summary.hpp"
#include "worker/notices/notice.hpp"

namespace ombrel::update {
namespace {

using namespace std::chrono_literals;
using platform::AvailableUpdate;

// A sentence ends at a mark followed by a space or the end of the line, so the points inside
// 0.1.44 don't count. Two points in a row are passed over, while three points or an ellipsis
// character where the sentence would end leave no summary at all.
TEST(NotesSummary, TakesTheFirstSentenceOfTheFirstLine) {
  const std::string long_sentence =
      "This release makes filling much faster on every job site we know, keeps your place when the "
      "network drops, and, finally; shows clearer notices everywhere.";
  // 139 letters and a point make 140 characters, the longest summary that is kept whole. Longer
  // text is cut to at most 139 characters plus the ellipsis, going back to the end of a word if
  // there is one: "clearer" ends at 134 and "notices" would end at 142, so the cut comes after
  // "clearer".
  const std::string exactly_140 = std::string(139, 'a') + ".";
  struct Case {
    std::optional<std::string> notes;
    std::string summary;
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"  \t ", ""},
      {"Faster fills. Fewer prompts.", "Faster fills."},
      {"Is it faster? Yes.", "Is it faster?"},
      {"It is faster!", "It is faster!"},
      {"No sentence end here", "No sentence end here"},
      {"Version 0.1.44 fixes the tray.", "Version 0.1.44 fixes the tray."},
      {"Wait.. there is more. And more.", "Wait.. there is more."},
      {"Coming soon... stay tuned. Really.", ""},
      {"Coming soon\u2026 really.", ""},
      {"First line.\nSecond line. Third.", "First line."},
      {"  Padded line.  \r\nnext", "Padded line."},
      {"Ends with a point.", "Ends with a point."},
      {exactly_140, exactly_140},
      {long_sentence,
       "This release makes filling much faster on every job site we know, keeps your place when the network "
       "drops, and, finally; shows clearer\u2026"},
      {std::string(200, 'x') + ".", std::string(139, 'x') + "\u2026"},
      {"Émigré caf\u00e9s \u00e9t\u00e9. Next.", "Émigré caf\u00e9s \u00e9t\u00e9."},
  };
  for (const auto& c : cases) EXPECT_EQ(notes_summary(c.notes), c.summary) << c.notes.value_or("(none)");
}

TEST(NotesSummary, CountsCharactersNotBytes) {
  // The text has 10 + 1 + 135 + 4 = 150 characters but 285 bytes, as each é takes two. That is
  // also why a loop builds the run: the string constructor can repeat only a single char.
  const std::string sentence = std::string(10, 'a') + " " + [] {
    std::string s;
    for (int i = 0; i < 135; ++i) s += "\u00e9";
    return s;
  }() + " end";
  const std::string summary = notes_summary(sentence);
  // Character 139 falls inside the run of é, so the summary goes back to the space after the ten
  // letters.
  EXPECT_EQ(summary, std::string(10, 'a') + "\u2026");
}

// The default notes hold two sentences, so a test can tell the full notes in the pending slot from
// the summary "Faster fills." in the panel.
AvailableUpdate offer_of(std::string version, std::string notes = "Faster fills. More.") {
  return {std::move(version), std::move(notes), "2026-03-01T09:00:00Z",
          "https://example.invalid/ombrel-worker.tar.gz", "sig"};
}

// Holds what an update context refers to. A test can build a new context for every call because
// the results live in these members and not in the context.
class Updates : public ::testing::Test {
 protected:
  Updates() {
    state_ = std::make_unique<core::Guarded<worker::WorkerState>>(
        worker::new_state(config::Config{}, api::ApiClient{}, clock_, scratch_.path()));
  }

  UpdateContext context() {
    // The callbacks capture this, so a context must not outlive the fixture. They only count,
    // which lets a test carry on after a restart was requested.
    return {*state_, pending_, feed_.factory(), [this] { ++pushes_; }, [this] { ++restarts_; }};
  }

  // The folder and the clock are declared ahead of state_, which is built from them, so they are
  // destroyed after it.
  testing::ScratchDir scratch_;
  core::ManualClock clock_;
  std::unique_ptr<core::Guarded<worker::WorkerState>> state_;
  PendingSlot pending_;
  platform::fakes::FakeUpdaterFeed feed_;
  // Atomic because checks and installs also run on other threads in some tests.
  std::atomic<int> pushes_{0};
  std::atomic<int> restarts_{0};
  log::ScopedCapture capture_;
};

// The steps build on each other: a found update, a failed check, a failed setup and then a check
// that finds nothing. The push count is a running total.
TEST_F(Updates, EachCheckReplacesWhatTheLastOneLeft) {
  feed_.offer(offer_of("0.1.44"));
  check_once(context());
  EXPECT_TRUE(capture_.sink().contains("update available: 0.1.44"));
  EXPECT_EQ(pending_.lock()->value().version, "0.1.44");
  ASSERT_TRUE(state_->lock()->panel.update_offer.has_value());
  EXPECT_EQ(state_->lock()->panel.update_offer->notes, "Faster fills.");
  EXPECT_EQ(pushes_, 1);

  feed_.fail_check_with("could not fetch the release manifest: the server answered 503");
  check_once(context());
  EXPECT_TRUE(
      capture_.sink().contains("update check failed: could not fetch the release manifest: the server "
                               "answered 503"));
  EXPECT_TRUE(state_->lock()->panel.update_offer.has_value()) << "a failed check changes nothing";
  EXPECT_EQ(pushes_, 2) << "but still pushes";

  feed_.fail_setup_with("the install folder /usr/lib/ombrel is not writable by this user");
  check_once(context());
  EXPECT_TRUE(capture_.sink().contains(
      "updater plugin unavailable: the install folder /usr/lib/ombrel is not writable by this user"));
  // A setup failure ends the check before the push, unlike a failed fetch, which still pushes.
  EXPECT_EQ(pushes_, 2);
  feed_.fail_setup_with("");

  feed_.offer(std::nullopt);
  check_once(context());
  EXPECT_TRUE(capture_.sink().contains("update check: none newer than 0.1.43"));
  // Finding nothing newer clears both the slot and the panel's offer, so an update found earlier
  // can no longer be installed.
  EXPECT_FALSE(pending_.lock()->has_value());
  EXPECT_FALSE(state_->lock()->panel.update_offer.has_value());
}

TEST_F(Updates, TheCheckRunsAtOnceAndThenEverySixHours) {
  feed_.offer(std::nullopt);
  std::stop_source stop;
  std::jthread task([&] { check_task(context(), clock_, stop.get_token()); });
  // The task waits on the clock only after its check is done, so waiting for it to park makes the
  // count below steady.
  ASSERT_TRUE(clock_.wait_for_parked(1));
  EXPECT_EQ(feed_.checks(), 1);
  // One second short of the period must not start a check; the next second completes it.
  clock_.advance(kCheckPeriod - 1s);
  EXPECT_EQ(feed_.checks(), 1);
  clock_.advance(1s);
  ASSERT_TRUE(clock_.wait_for_parked(1));
  EXPECT_EQ(feed_.checks(), 2);
  // The task watches this stop source and not the thread's own. Without this request the jthread
  // destructor would join a task that never ends.
  stop.request_stop();
}

TEST_F(Updates, InstallRefusesWhileWorkWouldBeLostOrNothingIsPending) {
  // An empty slot is refused first. After that an update is placed straight in the slot, so only
  // the busy rules can refuse.
  EXPECT_EQ(install_update(context()), std::unexpected(std::string("E_NO_UPDATE_PENDING")));
  *pending_.lock() = offer_of("0.1.44");
  state_->lock()->jobs.held.emplace("pick-1", worker::HeldPick{});
  EXPECT_EQ(install_update(context()), std::unexpected(std::string("E_UPDATE_BUSY")));
  EXPECT_TRUE(pending_.lock()->has_value()) << "a busy refusal leaves the update pending";
  // The hold is removed so that the filling stage alone has to cause the second refusal.
  state_->lock()->jobs.held.clear();
  state_->lock()->run.stage = worker::WorkStage::Filling;
  EXPECT_EQ(install_update(context()), std::unexpected(std::string("E_UPDATE_BUSY")));
  EXPECT_TRUE(feed_.installs().empty());
}

TEST_F(Updates, ASuccessfulInstallRestarts) {
  feed_.offer(offer_of("0.1.44"));
  check_once(context());
  EXPECT_TRUE(install_update(context()).has_value());
  ASSERT_EQ(feed_.installs().size(), 1U);
  EXPECT_EQ(feed_.installs()[0].version, "0.1.44");
  EXPECT_EQ(restarts_, 1);
  // The flag stays set after a success because a restart is due. The update has left the slot, so
  // a second install finds nothing pending.
  EXPECT_TRUE(state_->lock()->panel.update_downloading);
  EXPECT_EQ(install_update(context()), std::unexpected(std::string("E_NO_UPDATE_PENDING")));
}

TEST_F(Updates, AFailedInstallKeepsTheUpdatePendingForAnotherTry) {
  feed_.offer(offer_of("0.1.44"));
  check_once(context());
  feed_.fail_install_with("could not unpack the update: No space left on device");
  EXPECT_EQ(install_update(context()), std::unexpected(std::string("E_UPDATE_INSTALL_FAILED")));
  EXPECT_TRUE(capture_.sink().contains(
      "update install failed: could not unpack the update: No space left on device"));
  {
    // One lock covers this group of reads and is released at the end of the block, before the next
    // install needs the state.
    auto state = state_->lock();
    EXPECT_FALSE(state->panel.update_downloading);
    EXPECT_EQ(state->panel.update_offer->error_code, "E_UPDATE_INSTALL_FAILED");
    ASSERT_EQ(state->notices.size(), 1U);
    EXPECT_EQ(state->notices.front().kind, worker::NoticeKind::UpdateFailed);
    EXPECT_EQ(state->notices.front().title, "Update didn't finish");
  }
  EXPECT_EQ(restarts_, 0);

  feed_.fail_install_with("");
  // The retry runs without a new check, which works only because the failed install left the
  // update in the slot.
  EXPECT_TRUE(install_update(context()).has_value());
  // The feed counts attempts, so the failed install is one of the two.
  EXPECT_EQ(feed_.installs().size(), 2U);
  EXPECT_FALSE(state_->lock()->panel.update_offer->error_code.has_value())
      << "cleared when the install starts";
  EXPECT_EQ(state_->lock()->notices.size(), 1U);
}

TEST_F(Updates, TwoInstallsAtOnceInstallOnce) {
  feed_.offer(offer_of("0.1.44"));
  check_once(context());
  // An expected<void> starts out as a success, so these results mean something only once both
  // threads have assigned them. The block below joins the threads before anything is read.
  std::expected<void, std::string> first;
  std::expected<void, std::string> second;
  {
    std::jthread a([&] { first = install_update(context()); });
    std::jthread b([&] { second = install_update(context()); });
  }
  EXPECT_EQ(feed_.installs().size(), 1U);
  // One call wins and the other is refused; two successes or two refusals would both fail here.
  EXPECT_NE(first.has_value(), second.has_value());
}

TEST_F(Updates, SnoozeHidesTheOfferedVersionForADayOnTheServersClock) {
  // With no offer to hide, a snooze changes nothing and does not push.
  snooze_update(context());
  EXPECT_FALSE(state_->lock()->config.update_snoozed.has_value());
  EXPECT_EQ(pushes_, 0);

  feed_.offer(offer_of("0.1.44"));
  check_once(context());
  // The server is 30 seconds ahead. A snooze at local noon therefore ends 30 seconds past noon
  // plus the snooze length.
  state_->lock()->run.clock_offset = {30, 0};
  snooze_update(context());
  const auto snoozed = state_->lock()->config.update_snoozed;
  ASSERT_TRUE(snoozed.has_value());
  EXPECT_EQ(snoozed->version, "0.1.44");
  EXPECT_EQ(snoozed->until,
            std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.wall_now()) + 30s + kSnoozeLength);
  EXPECT_EQ(config::load(scratch_.path()).update_snoozed, snoozed) << "saved to config.json";
}

}  // namespace
}  // namespace ombrel::update
