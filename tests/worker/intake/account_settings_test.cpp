#include "worker/intake/account_settings.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/backend_paths.hpp"
#include "config/config.hpp"
#include "hold_cache/hold_cache.hpp"
#include "support/intake_fixture.hpp"
#include "support/wait.hpp"
#include "worker/intake/heartbeat.hpp"
#include "worker/intake/quiet_hours.hpp"

namespace ombrel::worker {
namespace {

using namespace std::chrono_literals;

const std::string kStatePath = api::edge_path(api::kQueueStateFunction);
const std::string kRefillPath = api::edge_path(api::kHoldRefillFunction);

class AccountSettingsTest : public testing::IntakeFixture {
 protected:
  void pull(std::string body) {
    backend_.reply(kStatePath, {.body = std::move(body)});
    pull_config(*state_);
  }
  bool config_written() { return std::filesystem::exists(scratch_ / config::kConfigFile); }
};

TEST_F(AccountSettingsTest, AnEmptyAnswerResetsTheFlagsAndLeavesTheKitAndThePaceAlone) {
  {
    auto guard = state();
    guard->run.paused = true;
    guard->run.auto_mode = true;
    guard->intake.quiet_hours = api::QuietHours{"22:00", "07:00", std::nullopt};
    guard->intake.ats_hold_windows["workday"] = api::AtsHoldWindow{};
    guard->resumes.kit = {records::ResumeRendition{.id = "r1",
                                                   .name = "cv",
                                                   .version = 1,
                                                   .sha256 = "ab",
                                                   .format = "pdf",
                                                   .on_this_device = false,
                                                   .sync_state = "",
                                                   .used_for_applications = false,
                                                   .chosen = true}};
    guard->config.pace_per_hour = 7;
  }
  pull("{}");
  ASSERT_EQ(backend_.count(kStatePath), 1u);
  EXPECT_EQ(backend_.requests_to(kStatePath)[0].body, R"({"action":"pull_config","source":"worker"})");
  auto guard = state();
  EXPECT_FALSE(guard->run.paused);
  EXPECT_FALSE(guard->run.auto_mode);
  EXPECT_FALSE(guard->run.offline);
  EXPECT_FALSE(guard->intake.quiet_hours);
  EXPECT_TRUE(guard->intake.ats_hold_windows.empty());
  EXPECT_EQ(guard->resumes.kit.size(), 1u);
  EXPECT_FALSE(guard->resumes.kit_received);
  EXPECT_EQ(guard->config.pace_per_hour, 7u);
  EXPECT_TRUE(logged(log::Level::Info,
                     "config: paused=false auto_mode=false held=0 poll=20s quiet=false ats_windows=0"));
}

TEST_F(AccountSettingsTest, TheAccountsPaceIsAdoptedOnlyWhenKnownNewAndNotChosenHere) {
  struct Case {
    const char* profile;
    bool chosen_here;
    std::uint32_t pace_before;
    std::uint32_t pace_after;
    bool saved;
    std::string line;
  };
  const Case cases[] = {
      {"slow", false, 12, 6, true, "adopting the account's pace: slow (6/h)"},
      {"slow", false, 6, 6, false, ""},
      {"Human", false, 12, 12, false, "unknown pace profile Human; leaving pace alone"},
      {"brisk", true, 12, 12, false, "account pace is brisk; this device's own pace stands"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    std::filesystem::remove(scratch_ / config::kConfigFile);
    capture_.sink().clear();
    {
      auto guard = state();
      guard->config.pace_chosen_here = c.chosen_here;
      guard->config.pace_per_hour = c.pace_before;
    }
    pull(std::string(R"({"pace_profile":")") + c.profile + "\"}");
    EXPECT_EQ(state()->config.pace_per_hour, c.pace_after);
    EXPECT_EQ(config_written(), c.saved);
    if (c.saved) {
      EXPECT_EQ(config::load(scratch_.path()).pace_per_hour, c.pace_after);
    }
    if (!c.line.empty()) {
      EXPECT_TRUE(logged(c.profile == std::string("Human") ? log::Level::Warn : log::Level::Info, c.line));
    } else {
      EXPECT_EQ(lines(log::Level::Info).size(), 1u);  // the summary alone
    }
  }
}

TEST_F(AccountSettingsTest, UnreadableQuietHoursAreKeptWithAWarningAndHoldTheWindowActive) {
  pull(R"({"quiet_hours":{"start":"25:00","end":"07:00","timezone":"Europe/Berlin"},"paused":true,
           "ats_hold_windows":{"workday":{"window_seconds":600}},"held_count":3,"poll_interval_seconds":45})");
  {
    auto guard = state();
    EXPECT_EQ(guard->intake.quiet_hours, (api::QuietHours{"25:00", "07:00", "Europe/Berlin"}));
    EXPECT_EQ(guard->intake.ats_hold_windows.at("workday").window_seconds, 600);
  }
  EXPECT_TRUE(
      logged(log::Level::Warn,
             "quiet hours could not be parsed (start=25:00 end=07:00); treating the window as ACTIVE (no "
             "new fills) until this is fixed"));
  EXPECT_TRUE(logged(log::Level::Info,
                     "config: paused=true auto_mode=false held=3 poll=45s quiet=true ats_windows=1"));

  capture_.sink().clear();
  pull(R"({"quiet_hours":{"start":"08h00"}})");
  EXPECT_TRUE(lines(log::Level::Warn).empty());
}

TEST_F(AccountSettingsTest, TheKitIsAppliedAndExpiredHoldsAreRecoveredInOrderAfterTheLock) {
  records::PullPick first;
  first.pick_id = "p1";
  first.job.company = "First Co";
  records::PullPick second = first;
  second.pick_id = "p2";
  second.job.company = "Second Co";
  hold_cache::put(scratch_.path(), "h1", first);
  hold_cache::put(scratch_.path(), "h2", second);
  pull(
      R"({"resume_kit":[{"id":"r1","name":"cv.pdf","version":1,"sha256":"ab"},{"id":"..","name":"x","version":1,"sha256":"cd"}],
           "expired_holds":[{"hold_id":"h2","pick_id":"p2"},{"hold_id":"h1","pick_id":"p1","refill_count":1},
                            {"hold_id":"../h3","pick_id":"p3"}]})");
  auto guard = state();
  EXPECT_TRUE(guard->resumes.kit_received);
  ASSERT_EQ(guard->resumes.kit.size(), 1u);
  EXPECT_EQ(guard->resumes.kit[0].id, "r1");
  ASSERT_EQ(guard->jobs.refills.size(), 2u);
  EXPECT_EQ(guard->jobs.refills[0].hold_id, "h2");
  EXPECT_EQ(guard->jobs.refills[1].hold_id, "h1");
  EXPECT_EQ(guard->jobs.refills[1].refill_count, 1);
  EXPECT_EQ(backend_.count(kRefillPath), 0u);
}

// A failed pull changes nothing the settings rule; it only notes, for the panel, that they can't be reached,
// until an answer comes.
TEST_F(AccountSettingsTest, AFailedPullOnlyNotesThatItFailedAndWithoutATokenNothingIsSent) {
  EXPECT_EQ(settings_wait(*state()), SettingsWait::Asking);
  backend_.reply(kStatePath, {.status = 503});
  EXPECT_FALSE(pull_config_once(work()));
  EXPECT_EQ(backend_.count(kStatePath), 6u);
  EXPECT_TRUE(logged(log::Level::Warn, "could not pull config: E_INTERNAL"));
  EXPECT_TRUE(state()->run.offline);
  EXPECT_FALSE(account_settings_known(*state()));
  EXPECT_EQ(settings_wait(*state()), SettingsWait::Unreached);
  backend_.reply(kStatePath, {.body = "{}"});
  EXPECT_TRUE(pull_config_once(work()));
  EXPECT_EQ(settings_wait(*state()), SettingsWait::None);

  backend_.clear_log();
  capture_.sink().clear();
  end_pairing(*state());
  pull_config(*state_);
  EXPECT_EQ(backend_.total_requests(), 0u);
  EXPECT_TRUE(capture_.sink().records().empty());
}

// One field the worker can't read drops only itself: it is named in a warning and keeps the value an earlier
// answer of the pairing gave it, and a word beside it that stops fills (a pause, a quiet window over now)
// holds.
TEST_F(AccountSettingsTest, AFieldThatCannotBeReadKeepsItsValueAndTheOthersApply) {
  const api::QuietHours earlier{"12:00", "13:00", std::nullopt};
  const std::string quiet_now = R"("quiet_hours":{"start":"23:00","end":"01:00","timezone":"UTC"})";
  struct Case {
    std::string answer;
    std::string unread;
    bool paused;
    bool quiet;  // the window in force holds now (the clock reads 00:00 UTC)
    bool windows_kept = true;
  };
  const Case cases[] = {
      {R"({"paused":"yes",)" + quiet_now + "}", "paused", true, true, false},
      {R"({"paused":true,"held_count":-1})", "held_count", true, false, false},
      {R"({"poll_interval_seconds":1e300,"paused":true})", "poll_interval_seconds", true, false, false},
      {R"({"paused":true,"ats_hold_windows":{"lever":{"stateless":"no"}},)" + quiet_now + "}",
       "ats_hold_windows", true, true},
      {R"({"pace_profile":-5,"paused":true})", "pace_profile", true, false, false},
      {R"({"quiet_hours":"all night","paused":true})", "quiet_hours", true, false, false},
      {"{" + quiet_now + R"(,"auto_mode":true,"auto_mode":false})", "auto_mode", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    capture_.sink().clear();
    {
      auto guard = state();
      end_pairing(*guard);
      begin_pairing(*guard, std::string(testing::kToken));
    }
    pull(R"({"paused":true,"auto_mode":true,"quiet_hours":{"start":"12:00","end":"13:00"},
             "ats_hold_windows":{"workday":{}}})");
    state()->config.pace_per_hour = 7;
    capture_.sink().clear();
    pull(c.answer);
    auto guard = state();
    EXPECT_TRUE(account_settings_known(*guard));
    EXPECT_EQ(guard->run.paused, c.paused);
    EXPECT_EQ(in_quiet_hours(*guard), c.quiet);
    if (c.unread == "quiet_hours") {
      EXPECT_EQ(guard->intake.quiet_hours, earlier);
    }
    EXPECT_EQ(guard->intake.ats_hold_windows.contains("workday"), c.windows_kept);
    EXPECT_EQ(guard->run.auto_mode, c.unread == "auto_mode");
    EXPECT_EQ(guard->config.pace_per_hour, 7u);
    EXPECT_TRUE(
        logged_containing(log::Level::Warn, "the account's setting " + c.unread + " could not be read ("));
    EXPECT_EQ(lines(log::Level::Warn).size(), 1u);
  }
}

TEST_F(AccountSettingsTest, AQuietHoursZoneTheDatabaseDoesNotKnowIsNamedWithWhatIsUsed) {
  pull(R"({"quiet_hours":{"start":"23:00","end":"01:00","timezone":"Mars/Olympus"}})");
  EXPECT_TRUE(
      logged(log::Level::Warn, "quiet hours time zone Mars/Olympus is unknown; judging the window in UTC"));
  EXPECT_TRUE(in_quiet_hours(*state()));
  capture_.sink().clear();
  pull(R"({"quiet_hours":{"start":"23:00","end":"01:00","timezone":"Europe/Berlin"}})");
  EXPECT_TRUE(lines(log::Level::Warn).empty());
}

// A pull the account does not answer is tried again, 30 s after the first and then twice as long each time,
// with one request a try (the first call made its own attempts), until one is answered; the answer then
// rules as a first one would.
TEST_F(AccountSettingsTest, AFailedPullIsTriedAgainLessOftenEachTimeUntilTheAccountAnswers) {
  std::vector<fakes::FakeReply> replies(7, fakes::FakeReply{.status = 503});
  replies.push_back({.body = R"({"paused":true})"});
  backend_.script(kStatePath, replies);
  std::atomic<bool> ended = false;
  std::jthread task([&](std::stop_token stop) {
    pull_config(*state_, stop);
    ended = true;
  });
  ASSERT_TRUE(clock_.wait_for_parked(1));
  EXPECT_EQ(backend_.count(kStatePath), 6u);  // the first pull and the call's own attempts
  clock_.advance(29s);
  ASSERT_TRUE(clock_.wait_for_parked(1));
  EXPECT_EQ(backend_.count(kStatePath), 6u);
  clock_.advance(1s);
  ASSERT_TRUE(backend_.wait_for_count(kStatePath, 7, 10s));
  ASSERT_TRUE(clock_.wait_for_parked(1));
  clock_.advance(59s);
  ASSERT_TRUE(clock_.wait_for_parked(1));
  EXPECT_EQ(backend_.count(kStatePath), 7u);
  EXPECT_FALSE(account_settings_known(*state()));
  clock_.advance(1s);
  ASSERT_TRUE(ombrel::testing::eventually([&] { return ended.load(); }));
  EXPECT_EQ(backend_.count(kStatePath), 8u);
  EXPECT_TRUE(account_settings_known(*state()));
  EXPECT_TRUE(state()->run.paused);
  std::size_t failures = 0;
  for (const auto& line : lines(log::Level::Warn)) failures += line == "could not pull config: E_INTERNAL";
  EXPECT_EQ(failures, 2u);
}

// A pull the account did not answer is tried again once another request of the pairing is answered (a
// heartbeat): the account answers again. Never sooner than the first wait after the last try, so the tries
// come no more often than the heartbeat beats; the fill then follows within a heartbeat, not after the
// doubled wait.
TEST_F(AccountSettingsTest, AFailedPullIsTriedAgainOnceAnotherRequestOfThePairingIsAnswered) {
  std::vector<fakes::FakeReply> replies(7, fakes::FakeReply{.status = 503});
  replies.push_back({.body = R"({"paused":true})"});
  backend_.script(kStatePath, replies);
  backend_.reply(testing::kHeartbeatPath, {.body = R"({"commands":[]})"});
  std::atomic<bool> ended = false;
  std::jthread task([&](std::stop_token stop) {
    pull_config(*state_, stop);
    ended = true;
  });
  ASSERT_TRUE(clock_.wait_for_parked(1));
  clock_.advance(30s);
  ASSERT_TRUE(backend_.wait_for_count(kStatePath, 7, 10s));
  // The second try has failed: the doubled wait, 60 s, begins.
  ASSERT_TRUE(clock_.wait_for_parked(1));
  clock_.advance(10s);
  ASSERT_TRUE(clock_.wait_for_parked(1));
  heartbeat_cycle(work());
  ASSERT_EQ(backend_.count(testing::kHeartbeatPath), 1u);
  clock_.advance(19s);
  ASSERT_TRUE(clock_.wait_for_parked(1));
  EXPECT_EQ(backend_.count(kStatePath), 7u);
  clock_.advance(1s);
  ASSERT_TRUE(ombrel::testing::eventually([&] { return ended.load(); }));
  EXPECT_EQ(backend_.count(kStatePath), 8u);
  EXPECT_TRUE(account_settings_known(*state()));
}

// A word that can stop fills and can't be read is never taken as "go". With no value read for it in the
// pairing (one read in the pairing before does not count) fills wait as for settings unknown, while the
// other fields apply; the pull goes on as after a failure: once another request of the pairing is answered,
// a heartbeat period after the last try, not after the doubled wait. The answer that reads it lets fills go.
TEST_F(AccountSettingsTest, AnUnreadableWordThatCanStopFillsKeepsThemWaitingUntilAnAnswerReadsIt) {
  struct Case {
    std::string field;
    std::string unreadable;
    std::string readable;
  };
  const Case cases[] = {
      {"paused", R"("yes")", "false"},
      {"quiet_hours", R"("all day")", R"({"start":"12:00","end":"13:00"})"},
      {"ats_hold_windows", R"({"lever":{"stateless":"no"}})", R"({"lever":{"stateless":true}})"},
  };
  backend_.reply(testing::kHeartbeatPath, {.body = R"({"commands":[]})"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    pull(R"({"paused":false})");
    ASSERT_TRUE(account_settings_known(*state()));
    {
      auto guard = state();
      end_pairing(*guard);
      begin_pairing(*guard, std::string(testing::kToken));
    }
    capture_.sink().clear();
    backend_.clear_log();
    const std::string unreadable = R"({")" + c.field + R"(":)" + c.unreadable;
    backend_.script(kStatePath, {{.body = unreadable + R"(,"auto_mode":true})"},
                                 {.body = unreadable + "}"},
                                 {.body = R"({")" + c.field + R"(":)" + c.readable + "}"}});
    std::atomic<bool> ended = false;
    std::jthread task([&](std::stop_token stop) {
      pull_config(*state_, stop);
      ended = true;
    });
    ASSERT_TRUE(clock_.wait_for_parked(1));
    {
      auto guard = state();
      EXPECT_FALSE(account_settings_known(*guard));
      EXPECT_EQ(settings_wait(*guard), SettingsWait::Unreadable);
      EXPECT_TRUE(guard->run.auto_mode);
      EXPECT_FALSE(guard->run.offline);
    }
    EXPECT_TRUE(
        logged_containing(log::Level::Warn, "the account's setting " + c.field + " could not be read ("));
    EXPECT_TRUE(logged_containing(log::Level::Warn, "); no fill starts until it can be"));

    clock_.advance(30s);
    ASSERT_TRUE(backend_.wait_for_count(kStatePath, 2, 10s));
    // The second try read nothing either: the doubled wait, 60 s, begins; a heartbeat answered 10 s into it
    // brings the next try at 30 s.
    ASSERT_TRUE(clock_.wait_for_parked(1));
    EXPECT_FALSE(account_settings_known(*state()));
    clock_.advance(10s);
    ASSERT_TRUE(clock_.wait_for_parked(1));
    heartbeat_cycle(work());
    clock_.advance(19s);
    ASSERT_TRUE(clock_.wait_for_parked(1));
    EXPECT_EQ(backend_.count(kStatePath), 2u);
    clock_.advance(1s);
    ASSERT_TRUE(ombrel::testing::eventually([&] { return ended.load(); }));
    EXPECT_EQ(backend_.count(kStatePath), 3u);
    EXPECT_TRUE(account_settings_known(*state()));
    EXPECT_EQ(settings_wait(*state()), SettingsWait::None);
  }
}

// The panel says that the settings can't be reached from the first attempt of a pull that fails, refused or
// never answered, while the call tries again; not once every attempt has failed, which takes minutes when
// each runs into its time-out. An attempt answered after it applies the settings, and the note goes.
TEST_F(AccountSettingsTest, AFirstAttemptThatFailsIsNotedForThePanelWhileThePullTriesAgain) {
  for (const fakes::FakeReply& failure : {fakes::FakeReply{.status = 503}, fakes::FakeReply{.drop = true}}) {
    SCOPED_TRACE(failure.drop ? "no answer" : "refused");
    {
      auto guard = state();
      end_pairing(*guard);
      begin_pairing(*guard, std::string(testing::kToken));
    }
    backend_.script(kStatePath, {failure, {.body = R"({"paused":true})"}});
    std::optional<SettingsWait> while_trying_again;
    during_next_wait([&] { while_trying_again = settings_wait(*state()); });
    EXPECT_TRUE(pull_config_once(work()));
    EXPECT_EQ(while_trying_again, SettingsWait::Unreached);
    EXPECT_EQ(settings_wait(*state()), SettingsWait::None);
    EXPECT_TRUE(state()->run.paused);
  }
}

// The tries belong to the pairing they were begun for: its unpair ends them at once, wait and all, and
// nothing more is asked; the task's stop ends them too.
TEST_F(AccountSettingsTest, TheTriesEndWithThePairingAndAtTheStop) {
  backend_.reply(kStatePath, {.status = 503});
  for (const bool by_unpair : {true, false}) {
    SCOPED_TRACE(by_unpair ? "unpaired" : "stopped");
    backend_.clear_log();
    std::atomic<bool> ended = false;
    std::jthread task([&](std::stop_token stop) {
      pull_config(*state_, stop);
      ended = true;
    });
    ASSERT_TRUE(clock_.wait_for_parked(1));
    if (by_unpair) {
      end_pairing(*state());
    } else {
      task.request_stop();
    }
    ASSERT_TRUE(ombrel::testing::eventually([&] { return ended.load(); }));
    EXPECT_EQ(backend_.count(kStatePath), 6u);
    begin_pairing(*state(), std::string(testing::kToken));
  }
}

}  // namespace
}  // namespace ombrel::worker
