/*
 * Runs fake engine processes and checks how they are started, how their output is read and how
 * they end. A script is set before the start, and spawn returns once the engine is ready or the
 * start has failed. Standard output becomes events in a bounded queue that call reads, while
 * standard error feeds a short tail of recent lines. The two streams are read independently, so
 * tests wait for the last expected error line even after an answer has arrived. Dropping the
 * process ends the engine, however much output is still under way.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "core/log/capture_sink.hpp"
#include "core/runtime/manual_clock.hpp"
#include "engine_test_fixture.hpp"
#include "fakes/engine/engine_pool.hpp"
#include "sidecar/call.hpp"
#include "sidecar/commands.hpp"
#include "sidecar/spawn.hpp"
#include "sidecar/stale_engines.hpp"
#include "support/processes.hpp"
#include "support/scratch.hpp"
#include "support/wait.hpp"

namespace ombrel::sidecar {
namespace {

using namespace std::chrono_literals;
using fakes::EngineScenario;
using fakes::Steps;

// Holds the lock for just this one start, so the tests can take their own guard afterwards. They
// call it with no guard held.
std::expected<void, std::string> spawn(const fakes::FakeEnginePool& engines, std::size_t slot) {
  auto guard = engines.pool()->lock();
  return spawn_slot(guard, slot);
}

using EngineProcessTest = EngineTest;

TEST_F(EngineProcessTest, StartsEachSlotWithItsPortProfileAndCleanEnvironment) {
  ::setenv("PYTHONPATH", "/somewhere/else", 1);
  ::setenv("PLAYWRIGHT_BROWSERS_PATH", "", 1);
  // The two variables above are set before the starts and removed after them, because a child gets
  // its environment when it is started.
  fakes::FakeEnginePool engines(3);
  ASSERT_TRUE(spawn(engines, 0));
  // Slot 1 is skipped, so the port and folder must follow the slot's index and not the number of
  // engines started: slot 2 gets 9433 + 2 = 9435.
  ASSERT_TRUE(spawn(engines, 2));
  ::unsetenv("PYTHONPATH");
  ::unsetenv("PLAYWRIGHT_BROWSERS_PATH");

  struct Case {
    std::size_t slot;
    std::string port;
    std::string folder;
  };
  for (const Case& c : {Case{0, "9433", "browser-profile-0"}, Case{2, "9435", "browser-profile-2"}}) {
    // Written by the engine itself, so these checks see what the child received and not what the
    // parent meant to send.
    const auto record = fakes::engine_start_record(engines.profile(c.slot));
    ASSERT_TRUE(record.is_object()) << c.slot;
    const auto& env = record["env"];
    EXPECT_EQ(env["DOZI_CDP_PORT"], c.port);
    EXPECT_EQ(env["DOZI_PROFILE_DIR"], (engines.data_dir() / c.folder).string());
    EXPECT_EQ(env["DOZI_FAILURES_PATH"], (engines.data_dir() / "failures.jsonl").string());
    EXPECT_EQ(env["OMBREL_ENGINE_DIR"], (engines.data_dir() / "engine").string());
    EXPECT_EQ(env["PYTHONUNBUFFERED"], "1");
    EXPECT_EQ(env["PYTHONNOUSERSITE"], "1");
    EXPECT_EQ(env["PYTHONDONTWRITEBYTECODE"], "1");
    EXPECT_EQ(env["PYTHONPYCACHEPREFIX"], (engines.data_dir() / "pycache").string());
    // The inherited value must be gone altogether; an override would still show up as a key.
    EXPECT_FALSE(env.contains("PYTHONPATH"));
    EXPECT_EQ(env["OMBREL_ENGINE_OWNER"], this_worker(engines.data_dir()).text());
    // An empty browsers path and no complete browser: nothing is set, the inherited empty value stays.
    EXPECT_EQ(env.value("PLAYWRIGHT_BROWSERS_PATH", "absent"), "");
    // orig_argv keeps the interpreter's own options, which sys.argv leaves out, so the -u can be
    // seen here.
    const auto& argv = record["orig_argv"];
    ASSERT_GE(argv.size(), 3u);
    EXPECT_EQ(argv[1], "-u");
    EXPECT_EQ(argv[2], fakes::fake_engine_script().string());
    struct stat info {};
    ASSERT_EQ(::stat((engines.data_dir() / c.folder).c_str(), &info), 0);
    // The mask drops the file-type bits of st_mode. The profile folder must be open to its owner
    // alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
  auto guard = engines.pool()->lock();
  EXPECT_EQ(guard.slot(2).process()->cdp_port(), 9435);
  // Starting the slots on both sides must not fill the one between them.
  EXPECT_FALSE(guard.slot(1).process());
}

TEST_F(EngineProcessTest, HandsTheEngineTheInstalledBrowsersFolder) {
  fakes::FakeEnginePool engines(1);
  const auto browsers = engines.data_dir() / "ms-playwright";
  std::filesystem::create_directories(browsers / "chromium-1187");
  // The file is empty; its presence is what counts. It has to exist before the engine starts,
  // because the folder is passed in the child's environment.
  ombrel::testing::write_text(browsers / "chromium-1187" / "INSTALLATION_COMPLETE", "");
  ASSERT_TRUE(spawn(engines, 0));
  EXPECT_EQ(fakes::engine_start_record(engines.profile(0))["env"]["PLAYWRIGHT_BROWSERS_PATH"],
            browsers.string());
}

TEST_F(EngineProcessTest, ProgressBeforeReadyIsDroppedAndTheEngineComesUp) {
  fakes::FakeEnginePool engines(1);
  // The progress event comes before ready, so the start must read past it instead of taking the
  // first event as the outcome.
  engines.script(0, EngineScenario().startup(Steps().progress(1, 2, "warming").ready()));
  EXPECT_TRUE(spawn(engines, 0));
}

TEST_F(EngineProcessTest, AStartThatFailsLeavesTheSlotEmpty) {
  core::ManualClock clock;
  fakes::FakeEnginePool engines(2, clock);
  // Plain text on standard output must not pass for ready, so this engine runs into the timeout.
  engines.script(0, EngineScenario().startup(Steps().stdout_line("booting {n}", 3).hang()));
  engines.script(1, EngineScenario().startup(Steps().stderr_line("ImportError: no engine").exit(1)));

  std::expected<void, std::string> never_ready;
  std::jthread starter([&] { never_ready = spawn(engines, 0); });
  // Waits until the start is parked on the clock; time moved earlier would not count towards its
  // timeout.
  ASSERT_TRUE(clock.wait_for_parked(1));
  clock.advance(kReadyTimeout);
  starter.join();
  ASSERT_FALSE(never_ready);
  EXPECT_EQ(never_ready.error(), "the engine sidecar did not come up in 60 s");

  // The clock does not move during this start, so the failure can only come from the engine's exit
  // and not from the timeout.
  const auto exited = spawn(engines, 1);
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error(), "the engine sidecar exited during start-up");

  auto guard = engines.pool()->lock();
  EXPECT_FALSE(guard.slot(0).process());
  EXPECT_FALSE(guard.slot(1).process());
}

TEST_F(EngineProcessTest, AnInterpreterThatCannotStartIsReportedWithItsPath) {
  fakes::FakeEnginePool engines(1);
  auto guard = engines.pool()->lock();
  // Only the interpreter is changed; the adapter and engine folder stay valid, so the failure has
  // a single cause.
  guard.rebuild({"/nonexistent/python3", guard.files().adapter, guard.files().engine_dir}, 1);
  const auto result = spawn_slot(guard, 0);
  ASSERT_FALSE(result);
  // Only the beginning is compared, so the text after the path is left open.
  EXPECT_TRUE(result.error().starts_with("could not start the engine sidecar with /nonexistent/python3"))
      << result.error();
}

TEST_F(EngineProcessTest, ALentSlotIsNotStartedAgain) {
  fakes::FakeEnginePool engines(1);
  ASSERT_TRUE(spawn(engines, 0));
  // Must stay alive to the end of the test. A lent slot holds no process, so a check for an empty
  // slot alone would start a second engine in it.
  const auto loan = acquire_slot(engines.pool(), 0);
  ASSERT_TRUE(loan);
  auto guard = engines.pool()->lock();
  const auto result = spawn_slot(guard, 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "sidecar slot 0 is in use");
}

TEST_F(EngineProcessTest, TheTailKeepsTheLastFiftyErrorLinesWithInvalidTextReplaced) {
  fakes::FakeEnginePool engines(1);
  engines.script(
      0, EngineScenario().startup(
             Steps().stderr_line("line {n}", 51).stderr_bytes("bad \xff byte").stderr_line("after").ready()));
  ASSERT_TRUE(spawn(engines, 0));
  auto guard = engines.pool()->lock();
  const SidecarProcess& process = *guard.slot(0).process();
  // The engine can be ready before its error output has been read to the end, so the tail is
  // polled for the last line.
  ASSERT_TRUE(ombrel::testing::eventually([&] {
    const auto tail = stderr_tail(process);
    return !tail.empty() && tail.back() == "after";
  }));
  const auto tail = stderr_tail(process);
  ASSERT_EQ(tail.size(), 50u);
  EXPECT_EQ(tail.front(), "line 4");
  // The byte 0xFF is never valid in UTF-8; it is replaced by U+FFFD, which is the three bytes EF
  // BF BD, and the rest of the line is kept.
  EXPECT_EQ(tail[tail.size() - 2], "bad \xEF\xBF\xBD byte");
}

TEST_F(EngineProcessTest, EngineLogPassesErrorLinesOnlyWhenTheFlagIsExactlyOne) {
  // The last value has a trailing space, to pin that the flag is compared as it stands and not
  // trimmed.
  for (const char* value : {"1", "true", "1 "}) {
    // A new capture for each value, so a line logged in the first round cannot count in the later
    // ones.
    log::ScopedCapture capture;
    ::setenv("OMBREL_ENGINE_LOG", value, 1);
    fakes::FakeEnginePool engines(1);
    engines.script(0, EngineScenario().startup(Steps().stderr_line("engine says hello").ready()));
    ASSERT_TRUE(spawn(engines, 0));
    ::unsetenv("OMBREL_ENGINE_LOG");
    auto guard = engines.pool()->lock();
    // A filled tail shows that the line has reached the reader; without this wait a missing log
    // line could just mean it was early.
    ASSERT_TRUE(ombrel::testing::eventually([&] { return !stderr_tail(*guard.slot(0).process()).empty(); }));
    const bool logged = capture.sink().contains("engine says hello");
    EXPECT_EQ(logged, std::string_view(value) == "1") << value;
    if (logged) {
      const auto records = capture.sink().records();
      const auto line = std::find_if(records.begin(), records.end(),
                                     [](const auto& r) { return r.message == "engine says hello"; });
      EXPECT_EQ(line->target, "engine");
      EXPECT_EQ(line->level, log::Level::Info);
    }
  }
}

TEST_F(EngineProcessTest, AFloodOnBothStreamsNeverBlocksTheEngine) {
  fakes::FakeEnginePool engines(1);
  const std::string long_line(300, 'e');
  // Each stream carries over 6 million bytes (20000 lines of at least 301), far more than a pipe
  // holds. The pong comes last, so if either stream were left unread the engine would block in a
  // write and the call would get no answer.
  engines.script(
      0, EngineScenario()
             .startup(Steps().ready())
             .on("ping",
                 Steps().stderr_line(long_line + " {n}", 20000).stdout_line(long_line, 20000).pong("ok")));
  ASSERT_TRUE(spawn(engines, 0));
  log::ScopedCapture capture;
  auto guard = engines.pool()->lock();
  SidecarProcess& process = *guard.idle_engine(0);
  const auto answer = call(process, "ping", {}, budget::kPing);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, "ok");
  // The pong travels on the other stream, so it may arrive before the last error lines have been
  // read.
  ASSERT_TRUE(ombrel::testing::eventually([&] {
    const auto tail = stderr_tail(process);
    return !tail.empty() && tail.back() == long_line + " 20000";
  }));
  // The non-protocol lines are dropped with a warning that never shows their text.
  EXPECT_TRUE(capture.sink().contains("sidecar wrote a non-protocol line"));
  EXPECT_FALSE(capture.sink().contains(long_line));
}

TEST_F(EngineProcessTest, OverlongLinesAreReportedWithoutTheirTextAndReadingGoesOn) {
  fakes::FakeEnginePool engines(1);
  const std::string euro = "\xE2\x82\xAC";  // 3 bytes: the error-output limit falls inside one
  // The repeats write no line feed, so the empty lines after them are what ends each overlong
  // line. On standard output the line is one byte over the limit; on standard error it is 100
  // characters over.
  engines.script(0, EngineScenario()
                        .startup(Steps().ready())
                        .on("ping", Steps()
                                        .stdout_repeat("x", kMaxEventLine + 1)
                                        .stdout_line("")
                                        .stderr_repeat(euro, kMaxStderrLine / 3 + 100)
                                        .stderr_line("")
                                        .stderr_line("after")
                                        .pong("still here")));
  ASSERT_TRUE(spawn(engines, 0));
  log::ScopedCapture capture;
  auto guard = engines.pool()->lock();
  SidecarProcess& process = *guard.idle_engine(0);
  const auto answer = call(process, "ping", {}, budget::kPing);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, "still here");
  EXPECT_TRUE(capture.sink().contains("sidecar wrote a non-protocol line"));
  EXPECT_FALSE(capture.sink().contains("xxxx"));

  // Exactly two entries: the overlong line and the one after it. The part that was cut off must
  // not turn up as a line of its own.
  ASSERT_TRUE(ombrel::testing::eventually([&] { return stderr_tail(process).size() == 2; }));
  std::string kept;
  // 16384 / 3 is 5461 with one byte over, so the limit falls inside the next character. The kept
  // text stops at 5461 whole characters, or 16383 bytes, and an ellipsis marks the cut.
  for (std::size_t i = 0; i < kMaxStderrLine / 3; ++i) kept += euro;
  EXPECT_EQ(stderr_tail(process), (std::vector<std::string>{kept + "\u2026", "after"}));
  EXPECT_TRUE(capture.sink().contains("sidecar wrote a standard-error line longer than 16384 bytes"));
}

TEST_F(EngineProcessTest, EndlessOutputWithoutALineFeedIsCutAndDroppingTheEngineDoesNotWait) {
  fakes::FakeEnginePool engines(2);
  // Set up before the starts, because the flood begins right after ready and the warning could
  // otherwise be missed.
  log::ScopedCapture capture;
  // The count of 0 asks for output without end, so no line feed ever comes and both readers have
  // to cut at their limit by themselves.
  engines.script(0, EngineScenario().startup(Steps().ready().stdout_repeat("x", 0)));
  engines.script(1, EngineScenario().startup(Steps().ready().stderr_repeat("e", 0)));
  ASSERT_TRUE(spawn(engines, 0));
  ASSERT_TRUE(spawn(engines, 1));
  auto guard = engines.pool()->lock();
  ASSERT_TRUE(ombrel::testing::eventually(
      [&] { return capture.sink().contains("sidecar wrote a non-protocol line"); }));
  ASSERT_TRUE(ombrel::testing::eventually([&] { return !stderr_tail(*guard.idle_engine(1)).empty(); }));
  EXPECT_EQ(stderr_tail(*guard.idle_engine(1)).front(), std::string(kMaxStderrLine, 'e') + "\u2026");
  // take_all hands over the processes and clear destroys them. The check right after has no
  // waiting loop, so the engines must be gone when clear returns.
  guard.take_all().clear();
  EXPECT_TRUE(ombrel::testing::child_processes().empty());
}

// The line feed is in a separate literal because a raw string would keep the backslash and the n
// as two characters.
const std::string kProgressLine = R"({"type":"progress","step":1,"of":2,"label":"filling"})"
                                  "\n";

TEST_F(EngineProcessTest, AFloodOfEventsNobodyReadsWaitsInTheEnginesPipeUntilTheEngineIsDropped) {
  fakes::FakeEnginePool engines(1);
  engines.script(0, EngineScenario().startup(Steps().ready().stdout_repeat(kProgressLine, 1'000'000)));
  ASSERT_TRUE(spawn(engines, 0));
  auto guard = engines.pool()->lock();
  // The reference belongs to the process in slot 0, so it must not be used after take_all below.
  const auto& events = guard.idle_engine(0)->events();
  // The reader stops at the bound and waits for room; the rest of the flood stays with the engine.
  ASSERT_TRUE(ombrel::testing::eventually([&] { return events.load().waiting_senders == 1; }));
  // One snapshot for both checks, so they judge the same moment.
  const auto load = events.load();
  EXPECT_LE(load.weight, kEventQueueCapacity);
  // The queue must also be nearly full: one more event, counted as its line plus the Event object,
  // would go over the bound. This shows that the reader stopped for lack of room and not earlier.
  EXPECT_GT(load.weight + kProgressLine.size() + sizeof(Event), kEventQueueCapacity);
  guard.take_all().clear();
  EXPECT_TRUE(ombrel::testing::child_processes().empty());
}

TEST_F(EngineProcessTest, AFloodOfEventsReadByACallLosesNothingAndStaysInsideTheBound) {
  // Nothing here is about time: the call's budget runs on a clock that never moves, so a loaded machine
  // that reads the flood slowly cannot end the call.
  const core::ManualClock clock;
  fakes::FakeEnginePool engines(1, clock);
  constexpr unsigned kFlood = 100'000;  // several times what the queue holds
  engines.script(0, EngineScenario()
                        .startup(Steps().ready())
                        .on("ping", Steps().stdout_repeat(kProgressLine, kFlood).pong("done")));
  ASSERT_TRUE(spawn(engines, 0));
  auto guard = engines.pool()->lock();
  SidecarProcess& process = *guard.idle_engine(0);
  unsigned seen = 0;
  std::size_t heaviest = 0;
  // The callback sees the events that come before the answer. It samples the queue's weight at
  // each one, while the reader is still filling it.
  const auto answer = call(process, "ping", {}, budget::kPing, [&](const Event&) {
    ++seen;
    heaviest = std::max(heaviest, process.events().load().weight);
  });
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, "done");
  // An exact count, so a dropped event fails the test just as a repeated one does.
  EXPECT_EQ(seen, kFlood);
  EXPECT_LE(heaviest, kEventQueueCapacity);
}

TEST_F(EngineProcessTest, DroppingTheProcessKillsTheEngine) {
  fakes::FakeEnginePool engines(1);
  ASSERT_TRUE(spawn(engines, 0));
  pid_t pid = 0;
  {
    auto guard = engines.pool()->lock();
    // Copied out now, since the process object is gone after take_all.
    pid = guard.idle_engine(0)->child().pid();
    EXPECT_EQ(ombrel::testing::child_processes(), std::vector<pid_t>{pid});
    guard.take_all().clear();
  }
  EXPECT_TRUE(ombrel::testing::child_processes().empty());
}

}  // namespace
}  // namespace ombrel::sidecar
