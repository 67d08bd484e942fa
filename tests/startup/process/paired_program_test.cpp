// The real program on a paired computer: its device token waits in the test's own keyring, its
// backend is the fake on 127.0.0.1, and its intake runs for real until it is asked to end.
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "api/backend_paths.hpp"
#include "api/edge_call.hpp"
#include "core/identity.hpp"
#include "core/process/child.hpp"
#include "core/runtime/clock.hpp"
#include "fakes/backend/fake_backend.hpp"
#include "fakes/engine/fake_engine.hpp"
#include "keychain/keychain.hpp"
#include "keychain/store.hpp"
#include "panel_access.hpp"
#include "support/desktop.hpp"
#include "support/keychain_wait.hpp"
#include "support/paint_watch.hpp"
#include "support/scratch.hpp"
#include "support/wait.hpp"
#include "worker_program.hpp"

namespace ombrel {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDeviceToken = "dt_program_test_token";
constexpr std::string_view kServerNow = R"("server_now":"2025-01-01T00:00:00Z")";

const std::string kState = api::edge_path(api::kQueueStateFunction);
const std::string kHeartbeat = api::edge_path(api::kHeartbeatFunction);
const std::string kQueue = api::edge_path(api::kQueueFunction);
const std::string kMintSession = api::edge_path(api::kMintSessionFunction);
const std::string kNeedsYou = api::rpc_path(api::kNeedsYouListProcedure);
const std::string kRegister = api::edge_path(api::kRegisterFunction);
const std::string kPark = api::edge_path(api::kHoldParkFunction);

using ombrel::testing::while_running;
using ombrel::testing::worker_log;

core::Child start_worker(const std::filesystem::path& home) {
  return ombrel::testing::start_worker(
      ombrel::testing::worker_command(home).env("OMBREL_ACK_IDLE_SECS", "0"));
}

bool is_ack(const fakes::FakeRequest& request) {
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  return body.is_object() && body.value("action", "") == "ack";
}

TEST(PairedProgram, PullsAcknowledgesBeatsAndRefreshesThenShutsDownInOrder) {
  // The wrapper gives the test a private bus with an unlocked keyring of its own.
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through wrapper.sh";
  ombrel::testing::ScratchDir home;
  {
    const keychain::Keychain keychain(keychain::make_secret_service_store(), core::real_clock(),
                                      std::string(identity::kAppIdentifier),
                                      ombrel::testing::keychain_wait(core::real_clock()));
    ASSERT_TRUE(keychain.set(keychain.service(), keychain::kDeviceTokenAccount, kDeviceToken).has_value());
  }

  fakes::FakeBackend backend;
  backend.reply(kState, {.body = R"({"auto_mode":false})"});
  backend.reply(kHeartbeat, {.body = R"({"commands":[]})"});
  backend.reply(
      kMintSession,
      {.body = R"({"access_token":"at_program","refresh_token":"rt_program","expires_at":4102444800})"});
  backend.reply(kNeedsYou, {.body = "[]"});
  backend.handle(kQueue, [](const fakes::FakeRequest& request) {
    if (is_ack(request))
      return fakes::FakeReply{.body = R"({"acked":["p-program"],)" + std::string(kServerNow) + "}"};
    // The pull that does not wait brings the pick; the long polls after it are held as the server would
    // hold them, and come back empty.
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    const int wait = body.is_object() ? body.value("max_wait_seconds", 0) : 0;
    if (wait == 0) {
      return fakes::FakeReply{
          .body =
              "{" + std::string(kServerNow) +
              R"(,"picks":[{"pick_id":"p-program","job":{"company":"Acme","title":"T","url":"u","ats":"a"}}]})"};
    }
    return fakes::FakeReply{.body = "{" + std::string(kServerNow) + "}", .delay = std::chrono::seconds(wait)};
  });

  ombrel::testing::write_text(ombrel::testing::worker_data_dir(home.path()) / "config.json",
                              R"({"api_base":")" + backend.base_url() + R"("})");
  core::Child worker = start_worker(home.path());

  // Settings, a heartbeat with the stored token, a pull, and the ack of what it brought.
  ASSERT_TRUE(while_running(
      worker, home.path(),
      [&] {
        for (const auto& request : backend.requests_to(kQueue)) {
          if (is_ack(request)) return true;
        }
        return false;
      },
      90s))
      << worker_log(home.path());
  ASSERT_TRUE(while_running(
      worker, home.path(), [&] { return backend.count(kHeartbeat) >= 1; }, 30s))
      << worker_log(home.path());
  EXPECT_GE(backend.count(kState), 1u);
  const auto beat = backend.requests_to(kHeartbeat).front();
  EXPECT_EQ(beat.header("X-Ombrel-Device-Token"), kDeviceToken);
  const auto beat_body = nlohmann::json::parse(beat.body);
  EXPECT_TRUE(beat_body.contains("state") && beat_body.contains("queue_depth")) << beat.body;

  const auto requests = backend.requests_to(kQueue);
  const auto first_pull = nlohmann::json::parse(requests.front().body);
  EXPECT_EQ(first_pull["max_wait_seconds"], 0) << requests.front().body;
  for (const auto& request : requests) {
    if (!is_ack(request)) continue;
    EXPECT_EQ(request.body, R"({"action":"ack","pick_ids":["p-program"]})");
    EXPECT_EQ(request.header("X-Ombrel-Device-Token"), kDeviceToken);
  }
  // After a successful pull the next one is a long poll.
  ASSERT_TRUE(while_running(worker, home.path(), [&] {
    for (const auto& request : backend.requests_to(kQueue)) {
      if (!is_ack(request) && nlohmann::json::parse(request.body)["max_wait_seconds"] == 25) return true;
    }
    return false;
  }));

  // A second start opens the running worker's panel, and an open panel refreshes the needs-you list. The
  // panel, whose page loaded while it was hidden, comes into view drawn.
  EXPECT_EQ(backend.count(kNeedsYou), 0u);
  ombrel::testing::WindowWatch watch(worker.pid(), 1500ms);
  ASSERT_TRUE(watch.ready());
  core::Child second = start_worker(home.path());
  const auto second_status = second.wait_for(60s);
  ASSERT_TRUE(second_status && second_status->has_value());
  EXPECT_EQ((*second_status)->code, 0);
  ASSERT_TRUE(while_running(
      worker, home.path(), [&] { return backend.count(kNeedsYou) >= 1; }, 30s))
      << worker_log(home.path());
  EXPECT_EQ(backend.requests_to(kNeedsYou).front().header("Authorization"), "Bearer at_program");
  ASSERT_TRUE(watch.watching()) << "the panel did not come into view";
  const auto frames = watch.stop(60s);
  ASSERT_TRUE(frames.has_value());
  EXPECT_TRUE(frames->always_drawn()) << frames->line;
  EXPECT_EQ(frames->cut, 0) << frames->line << "\n" << worker_log(home.path());

  ombrel::testing::stop_in_order(worker, home.path());
  const std::string log = worker_log(home.path());
  // The secrets the worker holds never reach its log.
  EXPECT_EQ(log.find(kDeviceToken), std::string::npos);
  EXPECT_EQ(log.find("at_program"), std::string::npos);
}

// Quiet hours from two hours before now to two hours after, in UTC.
std::pair<std::string, std::string> quiet_hours_around_now() {
  const auto now = std::chrono::system_clock::now();
  const auto minute =
      std::chrono::floor<std::chrono::minutes>(now - std::chrono::floor<std::chrono::days>(now));
  const auto clock_text = [](long minutes) {
    minutes = ((minutes % 1440) + 1440) % 1440;
    return fmt::format("{:02}:{:02}", minutes / 60, minutes % 60);
  };
  return {clock_text(minute.count() - 120), clock_text(minute.count() + 120)};
}

// The server's clock as the backend tells it: the real time, so the worker's estimate of the server's clock,
// by which it keeps quiet hours, agrees with the quiet hours set around now at any time of day.
std::string server_now_is_now() {
  return fmt::format(R"("server_now":"{:%Y-%m-%dT%H:%M:%SZ}")",
                     std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

// The backend's queue: the picks go out in the first pull after they are let go (a long poll that waits
// then answers at once); every other pull is empty, a long poll held as the server holds it.
class PicksToCome {
 public:
  explicit PicksToCome(std::string picks) : picks_(std::move(picks)) {}

  fakes::FakeReply answer(const fakes::FakeRequest& request) {
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (is_ack(request)) {
      const auto acked = body.value("pick_ids", nlohmann::json::array());
      return {.body = R"({"acked":)" + acked.dump() + "," + server_now_is_now() + "}"};
    }
    const int wait = body.is_object() ? body.value("max_wait_seconds", 0) : 0;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(wait), [&] { return closing_ || (let_go_ && !given_); });
    if (!let_go_ || given_ || closing_) return {.body = "{" + server_now_is_now() + "}"};
    given_ = true;
    return {.body = "{" + server_now_is_now() + R"(,"picks":)" + picks_ + "}"};
  }

  void let_go() { set(let_go_); }
  // Ends the polls still held, so the backend can go.
  void close() { set(closing_); }

 private:
  void set(bool& flag) {
    {
      const std::scoped_lock lock(mutex_);
      flag = true;
    }
    changed_.notify_all();
  }

  const std::string picks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool let_go_ = false;
  bool given_ = false;
  bool closing_ = false;
};

bool parked(const fakes::FakeBackend& backend, std::string_view pick_id) {
  for (const auto& request : backend.requests_to(kPark)) {
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_object() && body.value("pick_id", "") == pick_id) return true;
  }
  return false;
}

// In the account's quiet hours: the pick whose job site may be filled then is taken up, the other is not.
void expect_only_the_open_pick_taken_up(core::Child& worker, const fakes::FakeBackend& backend,
                                        const std::filesystem::path& home) {
  ASSERT_TRUE(while_running(
      worker, home, [&] { return parked(backend, "p-open"); }, 120s))
      << "the pick that may be filled in quiet hours was not taken up\n"
      << worker_log(home);
  EXPECT_FALSE(parked(backend, "p-quiet")) << "a pick was taken up in the account's quiet hours";
}

// The worker program installed in `folder`, beside the stand-in engine and its resources.
void install_beside_stand_in_engine(const std::filesystem::path& folder) {
  const auto program = folder / "ombrel-worker";
  std::error_code linked;
  std::filesystem::create_hard_link(ombrel::testing::kWorkerProgram, program, linked);
  if (linked) {
    ASSERT_TRUE(std::filesystem::copy_file(ombrel::testing::kWorkerProgram, program));
  }
  fakes::lay_out_resources(folder);
  fakes::write_interpreter_plan(folder, {});
}

// A fresh install paired from its page, as a new user starts: the account's settings are pulled within
// seconds of the pairing and rule at once. Of two picks that come inside the account's quiet hours, the one
// whose site may be filled in quiet hours (a stateless hold window) is taken up, and the other is left
// alone. The program runs beside a stand-in engine, so a pick taken up reaches a browser slot; with no
// résumé on the computer it is parked, which tells the backend which pick it was.
TEST(PairedProgram, PairedFromThePageItPullsTheAccountsSettingsAndKeepsTheirQuietHours) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through wrapper.sh";
  ombrel::testing::ScratchDir home;
  ombrel::testing::ScratchDir install;
  const auto program = install.path() / "ombrel-worker";
  ASSERT_NO_FATAL_FAILURE(install_beside_stand_in_engine(install.path()));

  const auto [quiet_from, quiet_to] = quiet_hours_around_now();
  fakes::FakeBackend backend;
  backend.reply(kRegister, {.body = R"({"device_token":"dt_paired_from_page","device_id":"dev-page",)"
                                    R"("account_id":"acct-page"})"});
  backend.reply(kState,
                {.body = nlohmann::json{{"quiet_hours",
                                         {{"start", quiet_from}, {"end", quiet_to}, {"timezone", "UTC"}}},
                                        {"ats_hold_windows", {{"lever", {{"stateless", true}}}}}}
                             .dump()});
  backend.reply(kHeartbeat, {.body = R"({"commands":[]})"});
  backend.reply(kNeedsYou, {.body = "[]"});
  backend.reply(kPark, {.body = "{}"});
  const auto picks = std::make_shared<PicksToCome>(
      R"([{"pick_id":"p-quiet","job":{"company":"Quiet Co","title":"T","url":"https://quiet.example/1",)"
      R"("ats":"greenhouse"}},{"pick_id":"p-open","job":{"company":"Open Co","title":"T",)"
      R"("url":"https://open.example/1","ats":"lever"}}])");
  backend.handle(kQueue, [picks](const fakes::FakeRequest& request) { return picks->answer(request); });
  struct ClosePicks {
    PicksToCome& picks;
    ~ClosePicks() { picks.close(); }
  } close_picks{*picks};
  ombrel::testing::write_text(ombrel::testing::worker_data_dir(home.path()) / "config.json",
                              R"({"api_base":")" + backend.base_url() + R"("})");

  core::Child worker =
      ombrel::testing::start_worker(ombrel::testing::worker_command(home.path(), {}, program));
  // The code typed into the pairing screen, as a person types it, until the backend is asked: a page that
  // has only just drawn may not have put the focus in its first box yet.
  ASSERT_TRUE(while_running(
      worker, home.path(),
      [&] {
        return ombrel::testing::type_into_window(worker.pid(), "\b\b\b\b\b\b\b123456\n") &&
               backend.wait_for_count(kRegister, 1, 15s);
      },
      120s))
      << worker_log(home.path());

  ASSERT_TRUE(while_running(
      worker, home.path(), [&] { return backend.count(kState) >= 1; }, 10s))
      << "no settings pulled after the pairing\n"
      << worker_log(home.path());
  const auto pulled = backend.requests_to(kState).front();
  EXPECT_EQ(pulled.header("X-Ombrel-Device-Token"), "dt_paired_from_page");
  EXPECT_EQ(pulled.body, R"({"action":"pull_config","source":"worker"})");
  ASSERT_TRUE(while_running(
      worker, home.path(),
      [&] { return ombrel::testing::worker_logged(home.path(), "quiet=true ats_windows=1"); }, 30s))
      << worker_log(home.path());

  picks->let_go();
  expect_only_the_open_pick_taken_up(worker, backend, home.path());

  ombrel::testing::stop_in_order(worker, home.path());
}

// The account's settings answer as the backend gives it: held until the test lets it go, or refused with
// 503 for the first pull (and its retries within the call) and given to the pull after it.
class SettingsToCome {
 public:
  explicit SettingsToCome(std::string body, bool first_pull_fails)
      : body_(std::move(body)), failures_left_(first_pull_fails ? api::kMaxAttempts : 0) {}

  fakes::FakeReply answer() {
    std::unique_lock lock(mutex_);
    ++asked_;
    changed_.notify_all();
    if (failures_left_ > 0) {
      --failures_left_;
      return {.status = 503, .body = R"({"error":{"code":"E_UNAVAILABLE"}})"};
    }
    changed_.wait(lock, [&] { return let_go_; });
    return {.body = body_};
  }

  // Whether the pull has been asked at least `times` times within the deadline.
  bool asked(std::size_t times, std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return asked_ >= times; });
  }
  void let_go() {
    {
      const std::scoped_lock lock(mutex_);
      let_go_ = true;
    }
    changed_.notify_all();
  }

 private:
  const std::string body_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint32_t failures_left_;
  std::size_t asked_ = 0;
  bool let_go_ = false;
};

// How the account's word on new fills comes, and when.
enum class Pairing { FromThePage, PairedStart };
enum class Rule { QuietHours, Pause };
struct SettingsRace {
  Pairing pairing;
  Rule rule;
  // How long the answer is held once the picks are on this computer; zero: the first pull fails instead.
  std::chrono::seconds held;
};

bool acked(const fakes::FakeBackend& backend) {
  for (const auto& request : backend.requests_to(kQueue)) {
    if (is_ack(request)) return true;
  }
  return false;
}

// The picks are ready for the first pull of the queue, which comes before the account's settings do. A pick
// the account's word forbids (its quiet hours, or its pause) is never filled while the word is unknown or
// after it arrives; once it has arrived, a pick it allows is taken up (for the pause, when a heartbeat lifts
// it). The program runs beside a stand-in engine; a pick taken up is parked (no résumé), which tells the
// backend which pick it was.
void run_settings_race(const SettingsRace& race) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through wrapper.sh";
  ombrel::testing::ScratchDir home;
  ombrel::testing::ScratchDir install;
  const auto program = install.path() / "ombrel-worker";
  ASSERT_NO_FATAL_FAILURE(install_beside_stand_in_engine(install.path()));
  // The keyring is the wrapper's: a token left by a test before this one is taken away first.
  const keychain::Keychain keychain(keychain::make_secret_service_store(), core::real_clock(),
                                    std::string(identity::kAppIdentifier),
                                    ombrel::testing::keychain_wait(core::real_clock()));
  keychain.delete_with_timeout(keychain.service(), keychain::kDeviceTokenAccount);
  if (race.pairing == Pairing::PairedStart) {
    ASSERT_TRUE(keychain.set(keychain.service(), keychain::kDeviceTokenAccount, kDeviceToken).has_value());
  }

  const auto [quiet_from, quiet_to] = quiet_hours_around_now();
  const nlohmann::json word =
      race.rule == Rule::Pause
          ? nlohmann::json{{"paused", true}}
          : nlohmann::json{{"quiet_hours", {{"start", quiet_from}, {"end", quiet_to}, {"timezone", "UTC"}}},
                           {"ats_hold_windows", {{"lever", {{"stateless", true}}}}}};
  const auto settings = std::make_shared<SettingsToCome>(word.dump(), race.held.count() == 0);
  fakes::FakeBackend backend;
  // Before the backend goes, so none of its connections is left waiting.
  struct LetSettingsGo {
    SettingsToCome& settings;
    ~LetSettingsGo() { settings.let_go(); }
  } let_settings_go{*settings};
  backend.reply(kRegister, {.body = R"({"device_token":"dt_paired_from_page","device_id":"dev-page",)"
                                    R"("account_id":"acct-page"})"});
  backend.handle(kState, [settings](const fakes::FakeRequest&) { return settings->answer(); });
  // The heartbeat lifts the account's pause once the test says so.
  const auto lift_pause = std::make_shared<std::atomic<bool>>(false);
  backend.handle(kHeartbeat, [lift_pause](const fakes::FakeRequest&) {
    return fakes::FakeReply{.body = *lift_pause ? R"({"commands":[{"type":"set_paused","paused":false}]})"
                                                : R"({"commands":[]})"};
  });
  backend.reply(
      kMintSession,
      {.body = R"({"access_token":"at_program","refresh_token":"rt_program","expires_at":4102444800})"});
  backend.reply(kNeedsYou, {.body = "[]"});
  backend.reply(kPark, {.body = "{}"});
  const auto picks = std::make_shared<PicksToCome>(
      R"([{"pick_id":"p-quiet","job":{"company":"Quiet Co","title":"T","url":"https://quiet.example/1",)"
      R"("ats":"greenhouse"}},{"pick_id":"p-open","job":{"company":"Open Co","title":"T",)"
      R"("url":"https://open.example/1","ats":"lever"}}])");
  picks->let_go();
  backend.handle(kQueue, [picks](const fakes::FakeRequest& request) { return picks->answer(request); });
  struct ClosePicks {
    PicksToCome& picks;
    ~ClosePicks() { picks.close(); }
  } close_picks{*picks};
  ombrel::testing::write_text(ombrel::testing::worker_data_dir(home.path()) / "config.json",
                              R"({"api_base":")" + backend.base_url() + R"("})");

  core::Child worker = ombrel::testing::start_worker(
      ombrel::testing::worker_command(home.path(), {}, program).env("OMBREL_ACK_IDLE_SECS", "0"));
  if (race.pairing == Pairing::FromThePage) {
    ASSERT_TRUE(while_running(
        worker, home.path(),
        [&] {
          return ombrel::testing::type_into_window(worker.pid(), "\b\b\b\b\b\b\b123456\n") &&
                 backend.wait_for_count(kRegister, 1, 15s);
        },
        120s))
        << worker_log(home.path());
  }

  // The picks are on this computer (acknowledged) while the settings are still to come.
  ASSERT_TRUE(while_running(
      worker, home.path(), [&] { return acked(backend); }, 90s))
      << worker_log(home.path());
  ASSERT_TRUE(while_running(
      worker, home.path(), [&] { return settings->asked(1, 0s); }, 30s))
      << worker_log(home.path());
  const auto nothing_filled_for = [&](std::chrono::milliseconds span) {
    return !ombrel::testing::eventually(
        [&] { return parked(backend, "p-quiet") || parked(backend, "p-open"); }, span);
  };
  if (race.held.count() > 0) {
    EXPECT_TRUE(nothing_filled_for(race.held)) << "a pick was taken up before the account's settings came\n"
                                               << worker_log(home.path());
  } else {
    // The first pull failed; the next comes no sooner than a heartbeat period after it.
    ASSERT_TRUE(while_running(
        worker, home.path(),
        [&] { return ombrel::testing::worker_logged(home.path(), "could not pull config: "); }, 120s))
        << worker_log(home.path());
    EXPECT_TRUE(nothing_filled_for(2s)) << worker_log(home.path());
  }
  settings->let_go();
  ASSERT_TRUE(while_running(
      worker, home.path(), [&] { return ombrel::testing::worker_logged(home.path(), "config: paused="); },
      120s))
      << worker_log(home.path());

  if (race.rule == Rule::Pause) {
    EXPECT_TRUE(nothing_filled_for(3s)) << "a pick was taken up while the account paused this computer\n"
                                        << worker_log(home.path());
    lift_pause->store(true);
    ASSERT_TRUE(while_running(
        worker, home.path(), [&] { return parked(backend, "p-quiet"); }, 120s))
        << "the pick was not taken up once the pause was lifted\n"
        << worker_log(home.path());
  } else {
    expect_only_the_open_pick_taken_up(worker, backend, home.path());
  }

  ombrel::testing::stop_in_order(worker, home.path());
}

TEST(PairedProgram, PairedFromThePageNoPickIsFilledInQuietHoursWhileTheSettingsTakeTwoSeconds) {
  run_settings_race({Pairing::FromThePage, Rule::QuietHours, 2s});
}

TEST(PairedProgram, PairedFromThePageNoPickIsFilledWhileTheSettingsTakeTwelveSecondsToSayPaused) {
  run_settings_race({Pairing::FromThePage, Rule::Pause, 12s});
}

TEST(PairedProgram, PairedFromThePageAFailedSettingsPullIsTriedAgainAndItsQuietHoursHold) {
  run_settings_race({Pairing::FromThePage, Rule::QuietHours, 0s});
}

TEST(PairedProgram, AtAPairedStartNoPickIsFilledWhileTheSettingsTakeTwoSecondsToSayPaused) {
  run_settings_race({Pairing::PairedStart, Rule::Pause, 2s});
}

TEST(PairedProgram, AtAPairedStartNoPickIsFilledInQuietHoursWhileTheSettingsTakeTwelveSeconds) {
  run_settings_race({Pairing::PairedStart, Rule::QuietHours, 12s});
}

TEST(PairedProgram, AtAPairedStartAFailedSettingsPullIsTriedAgainAndItsPauseHolds) {
  run_settings_race({Pairing::PairedStart, Rule::Pause, 0s});
}

// The account's settings as the backend gives them: `before` until the test lets them go, then `after`.
class SettingsTurn {
 public:
  SettingsTurn(fakes::FakeReply before, std::string after)
      : before_(std::move(before)), after_(std::move(after)) {}

  fakes::FakeReply answer() {
    const std::scoped_lock lock(mutex_);
    if (let_go_) return {.body = after_};
    ++given_before_;
    changed_.notify_all();
    return before_;
  }

  // Whether `before` has been given at least `times` times within the deadline.
  bool given_before(std::size_t times, std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return given_before_ >= times; });
  }
  void let_go() {
    const std::scoped_lock lock(mutex_);
    let_go_ = true;
  }

 private:
  const fakes::FakeReply before_;
  const std::string after_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t given_before_ = 0;
  bool let_go_ = false;
};

// A paired start beside the stand-in engine, past the onboarding, with its panel reached through the
// accessibility bus: a pick comes with the first pull of the queue, and the account's settings as the
// test's turn gives them. A pick taken up is parked (no résumé), which tells the backend it was.
class SettingsAtAPairedStart : public ::testing::Test {
 protected:
  static constexpr std::string_view kPick = "p-waiting";

  void start_with(fakes::FakeReply before, std::string after) {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through wrapper.sh";
    ASSERT_NO_FATAL_FAILURE(install_beside_stand_in_engine(install_.path()));
    const keychain::Keychain keychain(keychain::make_secret_service_store(), core::real_clock(),
                                      std::string(identity::kAppIdentifier),
                                      ombrel::testing::keychain_wait(core::real_clock()));
    keychain.delete_with_timeout(keychain.service(), keychain::kDeviceTokenAccount);
    ASSERT_TRUE(keychain.set(keychain.service(), keychain::kDeviceTokenAccount, kDeviceToken).has_value());

    settings_ = std::make_shared<SettingsTurn>(std::move(before), std::move(after));
    backend_.handle(kState, [settings = settings_](const fakes::FakeRequest&) { return settings->answer(); });
    backend_.reply(kHeartbeat, {.body = R"({"commands":[]})"});
    backend_.reply(
        kMintSession,
        {.body = R"({"access_token":"at_program","refresh_token":"rt_program","expires_at":4102444800})"});
    backend_.reply(kNeedsYou, {.body = "[]"});
    backend_.reply(kPark, {.body = "{}"});
    picks_->let_go();
    backend_.handle(kQueue,
                    [picks = picks_](const fakes::FakeRequest& request) { return picks->answer(request); });
    ombrel::testing::write_text(ombrel::testing::worker_data_dir(home_.path()) / "config.json",
                                R"({"api_base":")" + backend_.base_url() + R"(","onboarding_seen":true})");
    worker_ = start();
    ASSERT_TRUE(running_until([&] { return acked(backend_); }, 90s)) << log();
  }

  void TearDown() override {
    // Before the backend goes, so none of its connections is left waiting.
    if (settings_) settings_->let_go();
    picks_->close();
  }

  core::Child start() const {
    core::Command command =
        ombrel::testing::worker_command(home_.path(), {}, install_.path() / "ombrel-worker");
    // The panel is reached through the accessibility bus, which the wrapper's toolkit setting turns off.
    command.env("OMBREL_ACK_IDLE_SECS", "0").env_remove("NO_AT_BRIDGE");
    return ombrel::testing::start_worker(command);
  }

  // A second start shows the running worker's panel.
  void show_panel() const {
    core::Child second = start();
    const auto status = second.wait_for(60s);
    ASSERT_TRUE(status && status->has_value());
  }

  // Whether the panel's header reads `headline` and, with a note, a card shows it too.
  bool panel_says(std::string_view headline, std::string_view note = {}) const {
    return panel_.shows("heading", headline) && (note.empty() || panel_.shows_text(note));
  }

  bool filled() const { return parked(backend_, kPick); }
  bool nothing_filled_for(std::chrono::milliseconds span) const {
    return !ombrel::testing::eventually([&] { return filled(); }, span);
  }
  std::string log() const { return worker_log(home_.path()); }
  // Polls `condition` while the worker runs: its end fails the wait at once, saying how it ended.
  ::testing::AssertionResult running_until(const std::function<bool()>& condition,
                                           std::chrono::milliseconds deadline) {
    return ombrel::testing::while_running(worker_, home_.path(), condition, deadline);
  }

  ombrel::testing::ScratchDir home_;
  ombrel::testing::ScratchDir install_;
  fakes::FakeBackend backend_;
  std::shared_ptr<SettingsTurn> settings_;
  std::shared_ptr<PicksToCome> picks_ = std::make_shared<PicksToCome>(
      R"([{"pick_id":"p-waiting","job":{"company":"Waiting Co","title":"T","url":"https://waiting.example/1",)"
      R"("ats":"lever"}}])");
  ombrel::testing::PanelAccess panel_;
  core::Child worker_;
};

// The account's settings can't be pulled (the backend refuses them) while the heartbeat gets through: the
// panel says that work waits for them and that the worker can't reach them and keeps trying, and nothing
// is filled. Once the account answers, the next try comes within a heartbeat period, not after the doubled
// wait, the fill follows and the panel's line goes.
TEST_F(SettingsAtAPairedStart,
       FailingThePanelSaysWhyNothingIsFilledAndTheAnswerBringsTheFillWithinAHeartbeat) {
  ASSERT_NO_FATAL_FAILURE(start_with(
      {.status = 409, .body = R"({"error":{"code":"E_SETTINGS_UNAVAILABLE","message":"try later"}})"},
      R"({"paused":false})"));
  ASSERT_TRUE(running_until([&] { return settings_->given_before(1, 0s); }, 60s)) << log();
  ASSERT_NO_FATAL_FAILURE(show_panel());
  EXPECT_TRUE(running_until(
      [&] { return panel_says("Awaiting settings", "Can't reach your account's settings. Trying again."); },
      90s))
      << "the panel did not say why nothing is filled\n"
      << log();
  EXPECT_FALSE(filled()) << "a pick was taken up before the account's settings came\n" << log();

  // The tries after the first come a heartbeat period apart while the heartbeat gets through.
  ASSERT_TRUE(running_until([&] { return settings_->given_before(3, 0s); }, 150s)) << log();
  settings_->let_go();
  EXPECT_TRUE(running_until(
      [&] { return ombrel::testing::worker_logged(home_.path(), "config: paused=false"); }, 60s))
      << "the settings were not tried again within a heartbeat of the account answering\n"
      << log();
  ASSERT_TRUE(running_until([&] { return filled(); }, 120s)) << log();
  EXPECT_TRUE(running_until(
      [&] {
        return panel_.shows("heading", "Worker is on") &&
               !panel_.shows_text("Can't reach your account's settings");
      },
      60s))
      << log();
  ombrel::testing::stop_in_order(worker_, home_.path());
}

// The account's first answer says "paused" in a way the worker can't read: that is never taken as "go".
// Nothing is filled, and the panel says why, until an answer reads. The tries after the first come a
// heartbeat period apart while the heartbeat gets through, so the fill follows within about a heartbeat of
// the account's answer becoming readable, not after the doubled wait.
TEST_F(SettingsAtAPairedStart, AnUnreadablePauseFillsNothingUntilAnAnswerReadsIt) {
  ASSERT_NO_FATAL_FAILURE(
      start_with({.body = R"({"paused":"yes","auto_mode":false})"}, R"({"paused":false})"));
  ASSERT_TRUE(running_until([&] { return settings_->given_before(1, 0s); }, 60s)) << log();
  ASSERT_TRUE(running_until(
      [&] {
        return ombrel::testing::worker_logged(home_.path(), "the account's setting paused could not be read");
      },
      30s))
      << log();
  EXPECT_TRUE(nothing_filled_for(10s)) << "a pick was taken up on an unreadable pause\n" << log();
  ASSERT_NO_FATAL_FAILURE(show_panel());
  EXPECT_TRUE(running_until(
      [&] {
        return panel_says("Awaiting settings",
                          "Some of your account's settings can't be read. Trying again.");
      },
      90s))
      << log();
  EXPECT_FALSE(filled()) << log();

  ASSERT_TRUE(running_until([&] { return settings_->given_before(3, 0s); }, 150s)) << log();
  EXPECT_FALSE(filled()) << log();
  settings_->let_go();
  ASSERT_TRUE(running_until([&] { return filled(); }, 75s))
      << "the pick was not taken up within a heartbeat of the pause becoming readable\n"
      << log();
  ombrel::testing::stop_in_order(worker_, home_.path());
}

}  // namespace
}  // namespace ombrel
