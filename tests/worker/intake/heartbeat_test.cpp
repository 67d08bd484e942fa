/*
 * Drives the heartbeat at three levels against a scripted backend and a clock the test moves: the
 * commands of an answer applied to a state, one whole beat, and the task that repeats beats. A
 * beat reports the state, then writes what the answer or its absence means back into it. The task
 * tests wait until the task is parked on the clock before moving it, since time moved earlier
 * would not count towards the wait.
 */
#include "worker/intake/heartbeat.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/backend_paths.hpp"
#include "hold_cache/hold_cache.hpp"
#include "support/held_route.hpp"
#include "support/intake_fixture.hpp"
#include "support/wait.hpp"
#include "worker/intake/account_settings.hpp"

namespace ombrel::worker {
namespace {

using namespace std::chrono_literals;

const std::string kStatePath = api::edge_path(api::kQueueStateFunction);

api::WorkerCommand paused(bool value) {
  return {"set_paused", std::nullopt, std::nullopt, std::nullopt, value};
}

class HeartbeatTest : public testing::IntakeFixture {};

// Of the eight commands, four take effect. A refill without a pick id, one whose hold id is "..",
// a set_paused without a value and an unknown type are passed over, and the rest still apply. A
// missing refill count is read as 0, as for h1, while h2 keeps its 1.
TEST_F(HeartbeatTest, CommandsApplyInOrderAndOnlyWithWhatTheyNeed) {
  const std::vector<api::WorkerCommand> commands = {
      paused(true),
      paused(false),
      {"refill_hold", std::nullopt, "h-no-pick", std::nullopt, std::nullopt},
      {"refill_hold", "p1", "h1", std::nullopt, std::nullopt},
      {"refill_hold", "p2", "h2", 1, std::nullopt},
      {"refill_hold", "p3", "..", 0, std::nullopt},
      {"set_paused", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"reboot", "p1", "h1", 0, true},
  };
  {
    auto guard = state();
    EXPECT_EQ(apply_heartbeat_commands(*guard, commands),
              (std::vector<ExpiredHoldReport>{{"h1", "p1", 0}, {"h2", "p2", 1}}));
    EXPECT_FALSE(guard->run.paused);
  }
  const auto flips = lines(log::Level::Info);
  EXPECT_EQ(flips, (std::vector<std::string>{"server set paused=true", "server set paused=false"}));

  // Drops the two lines checked above, so that the next check sees the second batch alone.
  capture_.sink().clear();
  auto guard = state();
  guard->run.paused = true;
  (void)apply_heartbeat_commands(*guard, {paused(true), paused(false)});
  // The worker was paused already, so the first command changes nothing and logs nothing; a line
  // is written for a change, not for a command.
  EXPECT_EQ(lines(log::Level::Info), std::vector<std::string>{"server set paused=false"});
}

TEST_F(HeartbeatTest, AnAnswerBringsTheWorkerOnlineAndItsRefillsAreRecoveredAfterTheLock) {
  records::PullPick cached;
  cached.pick_id = "p1";
  cached.job.company = "Acme";
  // The command brings ids and no job details. This pick, stored under the same hold id, is what
  // the test supplies for the recovery; it scripts no answer for the refill route.
  hold_cache::put(scratch_.path(), "h1", cached);
  backend_.reply(
      testing::kHeartbeatPath,
      {.body = R"({"commands":[{"type":"refill_hold","pick_id":"p1","hold_id":"h1"}],"paused":true})"});
  {
    // The guard has to go out of scope before the beat, which needs the state itself.
    auto guard = state();
    guard->run.last_error_code = "E_ENGINE_UNAVAILABLE";
    guard->intake.outage_since = OutageStart{clock_.now(), clock_.wall_now()};
  }
  heartbeat_cycle(work());
  const auto sent = backend_.requests_to(testing::kHeartbeatPath);
  ASSERT_EQ(sent.size(), 1u);
  // The report was made before the answer came, so it still shows the error and no held pick.
  EXPECT_NE(sent[0].body.find(
                R"({"state":"error","queue_depth":0,"held_count":0,"error_code":"E_ENGINE_UNAVAILABLE",)"),
            std::string::npos)
      << sent[0].body;
  auto guard = state();
  EXPECT_FALSE(guard->run.offline);
  EXPECT_FALSE(guard->intake.outage_since);
  // The answer's own top-level flag is not used.
  EXPECT_FALSE(guard->run.paused);
  ASSERT_EQ(guard->jobs.refills.size(), 1u);
  EXPECT_EQ(guard->jobs.refills[0].hold_id, "h1");
}

TEST_F(HeartbeatTest, ABeatThatFindsTheWorkerOnlineAndBringsNoCommandWritesNothing) {
  const auto writes = [&] { return state_->changes().generation(); };
  backend_.reply(testing::kHeartbeatPath, {.body = R"({"commands":[]})"});
  state()->run.offline = false;
  // Read after the test's own write to the state, so that the difference is the beat's alone.
  auto before = writes();
  heartbeat_cycle(work());
  EXPECT_EQ(writes(), before);

  state()->run.offline = true;
  before = writes();
  heartbeat_cycle(work());
  EXPECT_EQ(writes(), before + 1);
  EXPECT_FALSE(state()->run.offline);

  backend_.reply(testing::kHeartbeatPath, {.body = R"({"commands":[{"type":"set_paused","paused":true}]})"});
  before = writes();
  heartbeat_cycle(work());
  // The command and the beat's other results share one write, so watchers of the state are not
  // woken twice.
  EXPECT_EQ(writes(), before + 1);
  EXPECT_TRUE(state()->run.paused);
}

TEST_F(HeartbeatTest, NoAnswerIsAnOutageARejectedTokenIsRecheckedAndOtherFailuresChangeNothing) {
  state()->api.http = api::make_http_client(api::shared_http_settings()).value();
  state()->run.offline = false;
  // Several drops in a row, so that a repeat of the request within the same beat gets no answer
  // either.
  backend_.script(
      testing::kHeartbeatPath,
      {{.drop = true}, {.drop = true}, {.drop = true}, {.drop = true}, {.drop = true}, {.drop = true}});
  heartbeat_cycle(work());
  {
    auto guard = state();
    EXPECT_TRUE(guard->run.offline);
    EXPECT_TRUE(guard->intake.outage_since);
    // Undone by hand, because the checks at the end must show that the later failures do not set
    // them again.
    guard->run.offline = false;
    guard->intake.outage_since.reset();
  }

  // The re-check asks the same route, so the second reply is its answer: the token is accepted and
  // the pairing stays.
  backend_.script(testing::kHeartbeatPath,
                  {{.status = 401, .body = testing::kTokenRejected}, {.body = R"({"commands":[]})"}});
  heartbeat_cycle(work());
  EXPECT_TRUE(logged(log::Level::Info, "device token rejected once by worker-heartbeat, re-verified OK"));

  // A 409 is still an answer, so it counts neither as an outage nor against the token.
  backend_.reply(testing::kHeartbeatPath, {.status = 409, .body = R"({"error":{"code":"E_CONFLICT"}})"});
  heartbeat_cycle(work());
  auto guard = state();
  EXPECT_FALSE(guard->run.offline);
  EXPECT_FALSE(guard->intake.outage_since);
  EXPECT_EQ(guard->api.device_token(), testing::kToken);
}

// The settings pull of the pairing the task starts in runs on a task of its own: the first beat goes out
// at once however long the account takes to answer, then one every 30 s.
TEST_F(HeartbeatTest, TheTaskStartsTheSettingsPullBesideItAndBeatsAtOnceAndEveryThirtySeconds) {
  ombrel::testing::HeldRoute settings(backend_, kStatePath, {.body = R"({"paused":true})"});
  backend_.reply(testing::kHeartbeatPath, {.body = R"({"commands":[]})"});
  std::mutex pulls_mutex;
  std::vector<std::jthread> pulls;
  const SettingsPullStarter start_pull = [&](const PairedWork& work) {
    const std::scoped_lock lock(pulls_mutex);
    // The work is captured by copy because the thread outlives this call. It gets the thread's own
    // stop token, so destroying the jthread also asks the pull to stop.
    pulls.emplace_back([work](std::stop_token stop) { pull_config(work.with_stop(std::move(stop))); });
  };
  // Declared after the pulls and their mutex, so it is stopped and joined before they are
  // destroyed, and no pull can be added to a vector that is going away.
  std::jthread task([&](std::stop_token stop) { heartbeat_task(*state_, stop, start_pull); });
  ASSERT_TRUE(settings.arrived());
  // The settings answer is still held here, so a beat that waited for it would never arrive. The
  // 10 s are a limit in real time and do not move the test's clock.
  ASSERT_TRUE(backend_.wait_for_count(testing::kHeartbeatPath, 1, 10s));
  ASSERT_TRUE(clock_.wait_for_parked(1));
  EXPECT_NE(backend_.requests_to(testing::kHeartbeatPath)[0].body.find(R"("state":"idle")"),
            std::string::npos);
  settings.let_go();
  ASSERT_TRUE(ombrel::testing::eventually([&] { return state_->read()->run.paused; }));
  // 29 s leave the count at 1, and one more second makes the 30 that bring the second beat.
  clock_.advance(29s);
  ASSERT_TRUE(clock_.wait_for_parked(1));
  EXPECT_EQ(backend_.count(testing::kHeartbeatPath), 1u);
  clock_.advance(1s);
  ASSERT_TRUE(backend_.wait_for_count(testing::kHeartbeatPath, 2, 10s));
  // A paused worker keeps beating, and says so.
  EXPECT_NE(backend_.requests_to(testing::kHeartbeatPath)[1].body.find(R"("state":"paused")"),
            std::string::npos);

  // Unpaired: nothing is sent, and nothing is looked at on a timer; a pairing brings a beat at once (the
  // pairing pulls the settings itself).
  ASSERT_TRUE(clock_.wait_for_parked(1));
  end_pairing(*state());
  clock_.advance(30s);
  ASSERT_TRUE(clock_.wait_for_parked(1));
  // At one beat per 30 s this hour would bring 120; the count stays at 2.
  clock_.advance(1h);
  EXPECT_EQ(clock_.parked(), 1U);
  EXPECT_EQ(backend_.count(testing::kHeartbeatPath), 2u);
  begin_pairing(*state(), std::string(testing::kToken));
  ASSERT_TRUE(backend_.wait_for_count(testing::kHeartbeatPath, 3, 10s));
  // Still the one request from the start: the new pairing did not make this task pull again.
  EXPECT_EQ(backend_.count(kStatePath), 1u);
  const std::scoped_lock lock(pulls_mutex);
  EXPECT_EQ(pulls.size(), 1u);
}

// Every pairing's first beat goes out as soon as it begins, however it came: the 30 s after the last beat
// of the pairing before end with that pairing.
TEST_F(HeartbeatTest, EveryPairingsFirstBeatGoesOutAsSoonAsItBegins) {
  backend_.reply(testing::kHeartbeatPath, {.body = R"({"commands":[]})"});
  const std::string next_token = "dt_next_pairing";
  struct NextPairing {
    const char* what;
    std::function<void(WorkerState&)> step;
    std::string token;
  };
  const NextPairing next_pairings[] = {
      {"paired again with the same token",
       [](WorkerState& s) { begin_pairing(s, std::string(testing::kToken)); }, std::string(testing::kToken)},
      {"paired with another token", [&](WorkerState& s) { begin_pairing(s, next_token); }, next_token},
      {"unpaired, then paired with the same token",
       [](WorkerState& s) {
         end_pairing(s);
         begin_pairing(s, std::string(testing::kToken));
       },
       std::string(testing::kToken)},
  };
  // The starter does nothing, so the zero settings requests checked at the end show that the task
  // sends none by itself.
  std::jthread task([&](std::stop_token stop) { heartbeat_task(*state_, stop, [](const PairedWork&) {}); });
  std::size_t beats = 1;
  ASSERT_TRUE(backend_.wait_for_count(testing::kHeartbeatPath, beats, 10s));
  for (const NextPairing& next : next_pairings) {
    SCOPED_TRACE(next.what);
    // Ten seconds into the wait after the last beat of the pairing before.
    ASSERT_TRUE(clock_.wait_for_parked(1));
    clock_.advance(10s);
    ASSERT_TRUE(clock_.wait_for_parked(1));
    // 20 s of the wait are left, so the next beat can come from the step alone and not from the
    // timer.
    EXPECT_EQ(backend_.count(testing::kHeartbeatPath), beats);
    // The last step ends one pairing and begins another in a single call, so the task cannot count
    // on seeing the unpaired state in between.
    state_->with(next.step);
    // At once: the clock does not move.
    ASSERT_TRUE(backend_.wait_for_count(testing::kHeartbeatPath, ++beats, 10s));
    EXPECT_EQ(backend_.requests_to(testing::kHeartbeatPath).back().header("X-Ombrel-Device-Token"),
              next.token);
  }
  EXPECT_EQ(backend_.count(kStatePath), 0u);
}

// The pull is started for the pairing the task starts in, and for none when it starts unpaired.
TEST_F(HeartbeatTest, TheTaskStartsThePullOnlyWhenItStartsPaired) {
  std::stop_source stopped;
  // Stopped in advance, the task returns on this thread without a beat, yet it still decides
  // whether to start the pull.
  stopped.request_stop();
  for (const bool paired : {true, false}) {
    // The paired round has to come first, since the pairing ended here is not begun again.
    if (!paired) end_pairing(*state());
    std::vector<api::Pairing> pulled_for;
    heartbeat_task(*state_, stopped.get_token(),
                   [&](const PairedWork& work) { pulled_for.push_back(work.client().pairing()); });
    EXPECT_EQ(pulled_for,
              paired ? std::vector<api::Pairing>{state()->api.pairing()} : std::vector<api::Pairing>{});
  }
  EXPECT_EQ(backend_.total_requests(), 0u);
}

}  // namespace
}  // namespace ombrel::worker
