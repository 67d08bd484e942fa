/*
 * Checks the program's entry: the clean-up switch, the fatal error, start_worker(), which builds
 * the shared state from the data directory and the keychain, and run_shell(), which runs the main
 * loop to its exit. StartFixture supplies start_worker() with a scratch directory and fake
 * services, while the shell tests use a full Harness. An unpair left owed is dealt with inside
 * start_worker(), before the device token is read, but revoking a device is left to
 * run_give_backs(), which the tests run on a thread of their own afterwards. A token read that
 * timed out leaves start_worker() as a pending read for the set-up step.
 */
#include "startup/startup.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "api/backend_paths.hpp"
#include "core/log/capture_sink.hpp"
#include "fakes/backend/fake_backend.hpp"
#include "sidecar/spawn.hpp"
#include "support/app_harness.hpp"
#include "support/processes.hpp"
#include "support/scratch.hpp"
#include "support/wait.hpp"
#include "worker/pairing/give_back.hpp"
#include "worker/pairing/unpair_record.hpp"

namespace ombrel::startup {
namespace {

using namespace std::chrono_literals;
using app::testing::Harness;
using app::testing::HarnessOptions;

// The switch counts at any place, even the first, and must match in full: another case, an added
// value or a missing letter is no match. Bytes that are not valid UTF-8 are just another argument
// that does not match.
TEST(Entry, OnlyTheExactSwitchRunsTheCleanUp) {
  struct Case {
    std::vector<const char*> args;
    bool cleanup;
  } const cases[] = {
      {{"ombrel-worker"}, false},
      {{"ombrel-worker", "--uninstall-cleanup"}, true},
      {{"ombrel-worker", "--verbose", "--uninstall-cleanup", "x"}, true},
      {{"--uninstall-cleanup"}, true},
      {{"ombrel-worker", "--UNINSTALL-CLEANUP"}, false},
      {{"ombrel-worker", "--uninstall-cleanup=yes"}, false},
      {{"ombrel-worker", "--uninstall-cleanu"}, false},
      {{"ombrel-worker", "\xff\xfe"}, false},
  };
  for (const auto& c : cases) {
    // The vector has no null pointer after its last element, unlike a real argument list, so the
    // function must go by the count alone.
    EXPECT_EQ(wants_uninstall_cleanup(static_cast<int>(c.args.size()), c.args.data()), c.cleanup)
        << c.args.back();
  }
}

TEST(FatalError, LogsThePanicWithItsBacktraceAndEndsTheProcess) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // A death test runs the call in a child process and matches what it wrote to stderr. The middle
  // of the pattern also spans line breaks, so other lines may stand between the message and the
  // backtrace's first frame.
  EXPECT_DEATH(fatal_error("could not build the HTTP client"),
               "PANIC: could not build the HTTP client(.|\\n)*  0: ");
}

// Members are initialised in the order they are declared, so `store` must stay above `keychain`,
// whose initialiser uses it. The options hold plain pointers to `power` and to the clock, so a
// test that brings its own clock must declare it before the fixture.
struct StartFixture {
  explicit StartFixture(const core::Clock& clock = core::real_clock())
      : keychain(std::make_shared<keychain::Keychain>(store, clock, std::string(identity::kAppIdentifier),
                                                      ombrel::testing::keychain_wait(clock))) {
    options.data_dir = root.path() / "Ombrel" / "worker";
    options.keychain = keychain;
    options.power = &power;
    options.clock = &clock;
    options.make_http_client = [] { return api::make_http_client({}); };
  }
  // Lets a keychain call that is still blocked by hang() finish before the members are destroyed,
  // so no thread is left waiting on the store.
  ~StartFixture() { store->release(); }

  ombrel::testing::ScratchDir root;
  std::shared_ptr<fakes::FakeKeychainStore> store = std::make_shared<fakes::FakeKeychainStore>();
  std::shared_ptr<keychain::Keychain> keychain;
  platform::fakes::FakePowerManager power;
  StartOptions options;
};

TEST(StartWorker, CreatesTheDataDirectoryAndTheSharedState) {
  StartFixture f;
  f.store->put(f.keychain->service(), "device-token", "token-1");
  auto config = config::defaults();
  // This point may well lie on no monitor. start_worker() hands it on as saved, and whether it can
  // be used is decided later, when the panel is placed.
  config.panel_position = config::PanelPosition{-2400, 310};
  std::filesystem::create_directories(f.options.data_dir);
  config::save(config, f.options.data_dir);

  const StartedWorker started = start_worker(f.options);
  for (const char* folder : {"resumes", "shots"}) {
    EXPECT_TRUE(std::filesystem::is_directory(f.options.data_dir / folder)) << folder;
  }
  EXPECT_FALSE(started.pending_read.has_value());
  EXPECT_EQ(started.saved_position, (config::PanelPosition{-2400, 310}));
  ASSERT_NE(started.http, nullptr);
  {
    auto state = started.parts.worker_state->lock();
    EXPECT_EQ(state->api.device_token(), "token-1");
    EXPECT_EQ(state->run.stage, worker::WorkStage::Idle);
    auto pool = started.parts.sidecar_pool->lock();
    EXPECT_EQ(pool.slot_count(), 3U);
    EXPECT_TRUE(pool.reserve());
    // The pool and the job state must share one and the same flag, not two with equal values.
    // Otherwise a slot that becomes free in the pool would go unnoticed on the job side.
    EXPECT_EQ(pool.pool().free_flag(), state->jobs.free_slot);
    EXPECT_TRUE(state->jobs.free_slot->load());
  }
  // Keeping awake is wanted by the default config, but with no work under way nothing is held from
  // the power manager yet.
  started.parts.keep_awake_guard->with([](awake::KeepAwake& guard) {
    EXPECT_TRUE(guard.wanted);
    EXPECT_FALSE(guard.busy);
    EXPECT_EQ(guard.held, nullptr);
  });
}

// Zero holds must not mean zero engines: one slot is left for the worker, and it is not set apart
// as a reserve. No token is stored either, so the same start also shows the plain unpaired stage.
TEST(StartWorker, MaxHoldsZeroGivesOneSlotWithoutReserve) {
  StartFixture f;
  auto config = config::defaults();
  config.max_holds = 0;
  config.keep_awake = false;
  std::filesystem::create_directories(f.options.data_dir);
  config::save(config, f.options.data_dir);
  const StartedWorker started = start_worker(f.options);
  auto pool = started.parts.sidecar_pool->lock();
  EXPECT_EQ(pool.slot_count(), 1U);
  EXPECT_FALSE(pool.reserve());
  EXPECT_EQ(started.parts.worker_state->lock()->run.stage, worker::WorkStage::Unpaired);
  started.parts.keep_awake_guard->with([](awake::KeepAwake& guard) { EXPECT_FALSE(guard.wanted); });
}

TEST(StartWorker, AKeychainThatDoesNotAnswerStartsUnpairedWithTheReadPending) {
  core::ManualClock clock;
  StartFixture f(clock);
  f.store->put(f.keychain->service(), "device-token", "late-token");
  f.store->hang();
  log::ScopedCapture capture;
  std::optional<StartedWorker> started;
  // start_worker() blocks on the keychain until the clock reaches the limit, so it runs beside the
  // test, which moves the clock.
  std::jthread start([&] { started = start_worker(f.options); });
  ASSERT_TRUE(f.store->wait_for_blocked(1));
  // Without this wait the clock could move before the read has set its deadline, and the two steps
  // below would no longer add up to it.
  ASSERT_TRUE(clock.wait_for_parked(1));
  // One millisecond short of the 5 seconds: the start must still be waiting, and the next single
  // millisecond ends it.
  clock.advance(4999ms);
  EXPECT_FALSE(started.has_value());
  clock.advance(1ms);
  start.join();
  EXPECT_TRUE(
      capture.sink().contains("the keychain did not answer in 5s — starting on the pairing screen; this is "
                              "usually an unanswered access prompt"));
  EXPECT_EQ(started->parts.worker_state->lock()->run.stage, worker::WorkStage::Unpaired);
  // A timed-out read is not thrown away: a user who answers the access prompt late is paired
  // without another start.
  ASSERT_TRUE(started->pending_read.has_value());
  // The late answer still arrives for the set-up step.
  f.store->release();
  const auto late = started->pending_read->receive();
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->text(), "late-token");
}

// An unpair left owed by the last run (the keyring was locked, or the run was stopped halfway) is finished
// before the device token is read. A token there that the record names (any token, for an earlier version's
// forget record, which names none) is never the worker's: it is owed back, kept in an item of its own, and
// revoked by the give-back task. A token the record does not name is another pairing's (the last round's
// stopped pairing whose own token never landed): it is left, and the computer starts paired with it.
TEST(StartWorker, AnUnpairOwedFromTheLastRunIsFinishedBeforeTheDeviceTokenIsRead) {
  // `file` and `text` are the record the last run left, `token_there` is what "device-token" holds
  // now. In the last case the record carries the fingerprint of "dt-stopped" while "token-1" is
  // stored; the two fingerprints differ, so the token is kept and the worker starts paired with
  // it.
  struct Case {
    const char* what;
    std::string_view file;
    std::string text;
    std::string token_there;
    // None: started paired with the token there.
    std::optional<std::string> given_back;
  };
  const std::string all_items = R"("items":["device-token","user-session","lockbox-key"])";
  const Case cases[] = {
      {"an unpair record", worker::kUnpairOwedFile,
       R"({"device_id":"dev-1","account_id":"acct-1","token":")" + worker::token_fingerprint("token-1") +
           R"(",)" + all_items + R"(,"job_site_passwords":true})",
       "token-1", "token-1"},
      {"an earlier version's forget record", worker::kForgetOwedFile, "{}", "token-1", "token-1"},
      {"a stopped pairing's record, its token there", worker::kUnpairOwedFile,
       R"({"device_id":"dev-2","token":")" + worker::token_fingerprint("dt-stopped") +
           R"(","items":["device-token"]})",
       "dt-stopped", "dt-stopped"},
      {"a stopped pairing's record, the last pairing's token there", worker::kUnpairOwedFile,
       R"({"device_id":"dev-2","token":")" + worker::token_fingerprint("dt-stopped") +
           R"(","items":["device-token"]})",
       "token-1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartFixture f;
    fakes::FakeBackend backend;
    backend.reply(api::edge_path(api::kRevokeFunction),
                  {.body = R"({"revoked":true,"server_now":"2025-01-01T00:00:00Z"})"});
    // Points the worker at the fake backend, so that the revoke lands there and can be counted.
    ombrel::testing::write_text(f.options.data_dir / "config.json",
                                R"({"api_base":")" + backend.base_url() + R"("})");
    f.store->put(f.keychain->service(), "device-token", c.token_there);
    // These two show how far the unpair goes: a record that lists only "device-token" must leave
    // them alone.
    for (auto account : {"user-session", "lockbox-key"})
      f.store->put(f.keychain->service(), account, "other");
    f.store->put(f.keychain->portal_service(), "acme.wd5.myworkdayjobs.com", "secret");
    ombrel::testing::write_text(f.options.data_dir / c.file, c.text);

    const StartedWorker started = start_worker(f.options);
    auto& state = *started.parts.worker_state;
    EXPECT_EQ(state.read()->api.device_token(), c.given_back ? core::SecretText() : c.token_there);
    EXPECT_FALSE(started.pending_read.has_value());
    EXPECT_FALSE(worker::unpair_owed(f.options.data_dir));
    // Start-up must not wait for the network, so the revoke is left to the give-back task, even
    // though the device is already known to be owed back.
    EXPECT_EQ(backend.total_requests(), 0U) << "a request before the start-up is done";
    if (!c.given_back) {
      EXPECT_TRUE(state.read()->give_backs.settled());
      EXPECT_EQ(f.store->value(f.keychain->service(), "device-token"), c.token_there);
      EXPECT_EQ(f.store->value(f.keychain->service(), "user-session"), "other");
      continue;
    }
    const std::string item = worker::give_back_item(worker::token_fingerprint(*c.given_back));
    // The token has moved from "device-token" to its own item. It is still needed to revoke the
    // device, but no later start can take it for a live pairing there.
    EXPECT_EQ(f.store->value(f.keychain->service(), "device-token"), std::nullopt);
    EXPECT_EQ(f.store->value(f.keychain->service(), item), c.given_back);

    // Declared after `started`, so the thread is stopped and joined before the worker state it
    // uses is destroyed.
    std::jthread give_backs([&](std::stop_token stop) { worker::run_give_backs(state, stop); });
    ASSERT_TRUE(backend.wait_for_count(api::edge_path(api::kRevokeFunction), 1, 20s));
    // The request alone is not the end: the answer still has to be handled before the item may be
    // expected gone.
    ASSERT_TRUE(ombrel::testing::eventually([&] { return state.read()->give_backs.settled(); }));
    const auto revokes = backend.requests_to(api::edge_path(api::kRevokeFunction));
    ASSERT_EQ(revokes.size(), 1U);
    EXPECT_EQ(revokes.front().header("X-Ombrel-Device-Token"), c.given_back);
    EXPECT_EQ(f.store->value(f.keychain->service(), item), std::nullopt);
  }
}

// A pairing that ended at its token write (a write that landed after the program had ended) leaves its token
// in "device-token" while the device is owed back, its own item maybe never written: the start never uses it,
// gives the device back with it, and deletes it there once revoked, so no later start pairs with a token the
// backend no longer takes.
TEST(StartWorker, ATokenOwedBackThatSitsInDeviceTokenIsGivenBackFromThereAndGoes) {
  // The record holds only the fingerprint, so the token itself must come from the keychain: from
  // its own item if that was written, otherwise from "device-token".
  for (const bool item_written : {false, true}) {
    SCOPED_TRACE(item_written ? "its item was written" : "its item was never written");
    StartFixture f;
    fakes::FakeBackend backend;
    const std::string revoke = api::edge_path(api::kRevokeFunction);
    backend.reply(revoke, {.body = R"({"revoked":true,"server_now":"2025-01-01T00:00:00Z"})"});
    ombrel::testing::write_text(f.options.data_dir / "config.json",
                                R"({"api_base":")" + backend.base_url() + R"("})");
    const std::string fingerprint = worker::token_fingerprint("dt-stopped");
    ombrel::testing::write_text(f.options.data_dir / worker::kGiveBackFile,
                                R"({"devices":[{"device_id":"dev-2","token":")" + fingerprint + R"("}]})");
    f.store->put(f.keychain->service(), "device-token", "dt-stopped");
    if (item_written) f.store->put(f.keychain->service(), worker::give_back_item(fingerprint), "dt-stopped");

    const StartedWorker started = start_worker(f.options);
    auto& state = *started.parts.worker_state;
    EXPECT_FALSE(state.read()->api.device_token().has_value());
    std::jthread give_backs([&](std::stop_token stop) { worker::run_give_backs(state, stop); });
    ASSERT_TRUE(ombrel::testing::eventually([&] { return state.read()->give_backs.settled(); }));
    const auto revokes = backend.requests_to(revoke);
    // Even when the token lies in both places it is one device, so it is revoked once.
    ASSERT_EQ(revokes.size(), 1U);
    EXPECT_EQ(revokes.front().header("X-Ombrel-Device-Token"), "dt-stopped");
    // This delete may land a little after the give-back counts as settled, so it is waited for
    // rather than read once.
    EXPECT_TRUE(f.store->wait_for_absent(f.keychain->service(), "device-token"));
    EXPECT_EQ(f.store->value(f.keychain->service(), worker::give_back_item(fingerprint)), std::nullopt);
  }
}

// While the keychain can't finish the unpair (a locked keyring that refuses deletes but would still give
// the token), this computer starts unpaired and the token is not even read.
TEST(StartWorker, WhileTheUnpairCanNotBeFinishedTheComputerStartsUnpaired) {
  StartFixture f;
  f.store->put(f.keychain->service(), "device-token", "token-1");
  std::filesystem::create_directories(f.options.data_dir);
  ombrel::testing::write_text(f.options.data_dir / worker::kUnpairOwedFile,
                              R"({"items":["device-token","user-session","lockbox-key"]})");
  // Only removing fails. Reads would still succeed, so an unpaired start here comes from the owed
  // record and not from a token that could not be read.
  f.store->fail_with(keychain::KeychainError{keychain::KeychainError::Kind::Unavailable, "locked"}, "remove");
  log::ScopedCapture capture;

  const StartedWorker started = start_worker(f.options);
  EXPECT_FALSE(started.parts.worker_state->lock()->api.device_token().has_value());
  EXPECT_FALSE(started.pending_read.has_value());
  // The record must outlast the failed try, since it is what makes the next start try again and
  // keeps the token from being used until then.
  EXPECT_TRUE(worker::unpair_owed(f.options.data_dir));
  EXPECT_EQ(f.store->value(f.keychain->service(), "device-token"), "token-1");
  EXPECT_TRUE(capture.sink().contains(
      "the unpair of this computer is still not finished: the keychain has not confirmed removing "
      "device-token, user-session and lockbox-key"));
}

TEST(RunShell, QuitFromTheTrayEndsTheLoopWithStatusZeroAndNoEngineLeft) {
  Harness h;
  {
    auto pool = h.engines.pool()->lock();
    ASSERT_TRUE(sidecar::spawn_slot(pool, 0));
    ASSERT_TRUE(sidecar::spawn_slot(pool, 1));
  }
  log::ScopedCapture capture;
  // The choice is queued and runs once run_shell() drives the main loop. The tray is looked up
  // inside the lambda because it does not exist before the set-up.
  h.shell.post_to_main([&] { h.shell.tray("ombrel")->choose("quit"); });
  const auto code = run_shell(h.app, std::nullopt, std::nullopt);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  for (std::size_t slot : {0U, 1U}) {
    const auto requests = fakes::received_requests(h.engines.profile(slot));
    ASSERT_FALSE(requests.empty());
    // The last thing each engine received must be the shutdown command, which shows that it was
    // asked to end and got nothing after that.
    EXPECT_EQ(requests.back(), (nlohmann::json{{"id", "bye"}, {"cmd", "shutdown"}}));
  }
  EXPECT_TRUE(capture.sink().contains("shutdown complete"));
  EXPECT_FALSE(capture.sink().contains("system quit"));
  // The background tasks are ended first, so that none of them can still be busy with a child
  // process when the children are counted.
  h.runtime.stop();
  EXPECT_TRUE(ombrel::testing::no_children_left());
  EXPECT_TRUE(h.shell.thread_violations().empty());
}

TEST(RunShell, AnExitRequestFromOutsideIsTurnedIntoTheShutdown) {
  HarnessOptions options;
  options.engine_slots = 1;
  Harness h(options);
  h.shell.post_to_main([&] { h.shell.request_exit(3); });
  const auto code = run_shell(h.app, std::nullopt, std::nullopt);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  // The outside request with status 3 does not end the loop by itself. It starts the shutdown,
  // which then asks for the exit with 0, and that is the status run_shell() returns.
  EXPECT_EQ(h.shell.exit_requests(), (std::vector<std::int32_t>{3, 0}));
  EXPECT_TRUE(h.state()->run.shutting_down);
}

TEST(RunShell, ASetUpThatFailsEndsTheRun) {
  HarnessOptions options;
  options.engine_slots = 0;
  Harness h(options);
  h.shell.fail_tray_creation("no tray");
  // A failed set-up comes back as an error text, not as an exit status, so the caller can tell it
  // from a run that ended.
  const auto code = run_shell(h.app, std::nullopt, std::nullopt);
  ASSERT_FALSE(code.has_value());
  EXPECT_EQ(code.error(), "no tray");
}

}  // namespace
}  // namespace ombrel::startup
