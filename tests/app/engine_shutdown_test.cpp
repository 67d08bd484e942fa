#include "app/engine_shutdown.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <vector>

#include "core/log/capture_sink.hpp"
#include "core/runtime/manual_clock.hpp"
#include "fakes/engine/fake_engine.hpp"
#include "support/processes.hpp"
#include "support/scratch.hpp"
#include "support/wait.hpp"

namespace ombrel::app {
namespace {

using namespace std::chrono_literals;

struct Engine {
  std::filesystem::path profile;
  core::Child child;
  core::PipeWriter input;
};

// Starts the fake engine with its scenario and waits until it runs.
Engine start_engine(const std::filesystem::path& profile, fakes::EngineScenario scenario,
                    bool stop_reading = false) {
  scenario.startup(stop_reading ? fakes::Steps().touch("started").hang()
                                : fakes::Steps().touch("started").ready());
  scenario.write_to(profile);
  core::Command command(fakes::system_python().string());
  command.arg("-u").arg(fakes::fake_engine_script().string()).env("DOZI_PROFILE_DIR", profile.string());
  command.set_stdout(core::Stdio::Null).set_stderr(core::Stdio::Null);
  auto child = core::Child::spawn(command);
  EXPECT_TRUE(child.has_value());
  Engine engine{profile, std::move(*child), {}};
  engine.input = engine.child.take_stdin();
  EXPECT_TRUE(ombrel::testing::eventually([&] { return std::filesystem::exists(profile / "started"); }));
  return engine;
}

bool got_shutdown_line(const std::filesystem::path& profile) {
  const auto requests = fakes::received_requests(profile);
  return requests.size() == 1 && requests[0] == nlohmann::json{{"id", "bye"}, {"cmd", "shutdown"}};
}

TEST(EngineShutdown, EveryEngineGetsTheLineAndThoseStillRunningAtTheDeadlineAreKilled) {
  ombrel::testing::ScratchDir dir;
  std::vector<Engine> engines;
  engines.push_back(start_engine(dir / "obeys", fakes::EngineScenario()));
  engines.push_back(
      start_engine(dir / "ignores", fakes::EngineScenario().on("shutdown", fakes::Steps().hang())));
  engines.push_back(start_engine(dir / "obeys-too", fakes::EngineScenario()));

  log::ScopedCapture capture;
  // The deadline passes when the test moves the clock: after the engines that obey have ended, however
  // long a busy machine takes them.
  core::ManualClock clock;
  const auto deadline = clock.deadline_after(4s);
  std::vector<ClosingEngine> closing;
  for (auto& engine : engines) {
    closing.push_back({&engine.child, &engine.input});
    send_shutdown_line(closing.back(), clock, deadline, 1s);
  }
  auto waiting = std::async(std::launch::async, [&] { wait_or_kill(closing, clock, deadline, 1s); });
  // The hanging engine has read its line before it is killed.
  const bool settled = ombrel::testing::eventually([&] {
    return got_shutdown_line(dir / "ignores") && ombrel::testing::has_ended(engines[0].child.pid()) &&
           ombrel::testing::has_ended(engines[2].child.pid());
  });
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "gave up before the deadline";
  clock.advance(4s);
  ASSERT_TRUE(settled);
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);

  for (auto& engine : engines) {
    EXPECT_TRUE(got_shutdown_line(engine.profile)) << engine.profile;
    const auto status = engine.child.try_wait();
    ASSERT_TRUE(status && status->has_value()) << engine.profile;
  }
  EXPECT_EQ(engines[0].child.try_wait()->value().code, 0);
  EXPECT_EQ(engines[1].child.try_wait()->value().signal, SIGKILL);
  EXPECT_EQ(engines[2].child.try_wait()->value().code, 0);
  const auto records = capture.sink().records();
  const auto kills = std::count_if(records.begin(), records.end(), [](const auto& r) {
    return r.message == "a sidecar did not exit by the shutdown deadline; killing it";
  });
  EXPECT_EQ(kills, 1);
  engines.clear();
  EXPECT_TRUE(ombrel::testing::no_children_left());
}

TEST(EngineShutdown, AfterTheDeadlineLaterEnginesAreKilledAtOnce) {
  ombrel::testing::ScratchDir dir;
  std::vector<Engine> engines;
  for (const char* name : {"first", "second"}) {
    engines.push_back(
        start_engine(dir / name, fakes::EngineScenario().on("shutdown", fakes::Steps().hang())));
  }
  core::ManualClock clock;
  const auto deadline = clock.deadline_after(300ms);
  std::vector<ClosingEngine> closing;
  for (auto& engine : engines) {
    closing.push_back({&engine.child, &engine.input});
    send_shutdown_line(closing.back(), clock, deadline, 1s);
  }
  log::ScopedCapture capture;
  auto waiting = std::async(std::launch::async, [&] { wait_or_kill(closing, clock, deadline, 1s); });
  clock.advance(300ms);
  // One shared deadline: the clock moves no more, so a wait of the second engine's own would never end.
  const bool ended = waiting.wait_for(60s) == std::future_status::ready;
  if (!ended) clock.advance(1h);
  ASSERT_TRUE(ended) << "the second engine was waited for past the deadline";
  for (auto& engine : engines) EXPECT_EQ(engine.child.try_wait()->value().signal, SIGKILL);
  EXPECT_EQ(capture.sink().records().size(), 2U);
  engines.clear();
  EXPECT_TRUE(ombrel::testing::no_children_left());
}

TEST(EngineShutdown, AnEngineThatStoppedReadingDoesNotHoldUpTheWrite) {
  ombrel::testing::ScratchDir dir;
  // Fill the pipe: an engine that never reads gets a line larger than the pipe can take.
  auto engine = start_engine(dir / "stuck", fakes::EngineScenario(), true);
  const std::string flood(1 << 20, 'x');
  (void)engine.input.write_all(flood, 200ms);
  // The deadline is an hour away: only the write's own limit can end it soon.
  const core::Clock& clock = core::real_clock();
  auto sending = std::async(std::launch::async, [&] {
    send_shutdown_line({&engine.child, &engine.input}, clock, clock.deadline_after(1h), 300ms);
  });
  const bool sent = sending.wait_for(60s) == std::future_status::ready;
  if (!sent) engine.child.kill();  // the write then fails at once
  EXPECT_TRUE(sent) << "the write waited for the deadline";
}

}  // namespace
}  // namespace ombrel::app
