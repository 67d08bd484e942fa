// No engine outlives the worker, however the worker ends, and what an engine started is stopped by the
// next start of the same data directory.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <string>

#include "core/process/child.hpp"
#include "core/process/process_table.hpp"
#include "engine_test_fixture.hpp"
#include "fakes/engine/fake_engine.hpp"
#include "sidecar/spawn.hpp"
#include "sidecar/stale_engines.hpp"
#include "support/scratch.hpp"

namespace ombrel::sidecar {
namespace {

using namespace std::chrono_literals;
using fakes::EngineScenario;
using fakes::Steps;

const std::filesystem::path kStarter = std::filesystem::path(OMBREL_TEST_BINARY_DIR) / "engine_starter";

// Reads the child's standard output until a whole line "ready" came, or the stream ended.
bool wait_until_ready(int stream) {
  std::string seen;
  char buffer[256];
  while (seen.find("ready\n") == std::string::npos) {
    pollfd entry{stream, POLLIN, 0};
    if (::poll(&entry, 1, 60'000) <= 0) return false;
    const ssize_t got = ::read(stream, buffer, sizeof buffer);
    if (got <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

pid_t pid_in(const std::filesystem::path& file) { return std::stoi(ombrel::testing::read_text(file)); }

bool running(const core::UniqueFd& process) { return !core::wait_for_exits(std::span(&process, 1), 0ms); }

// A process that only waits, with the owner mark of `data_dir` in its environment (or the given one).
core::Child marked_process(const std::filesystem::path& data_dir, std::optional<std::string> mark = {}) {
  core::Command command = python_command(fakes::system_python().string(), data_dir);
  command.arg("-c").arg("import signal\nwhile True: signal.pause()");
  if (mark) command.env(std::string(kOwnerVariable), *mark);
  command.set_stdin(core::Stdio::Null).set_stdout(core::Stdio::Null).set_stderr(core::Stdio::Null);
  auto child = core::Child::spawn(command);
  EXPECT_TRUE(child) << child.error().message;
  return std::move(*child);
}

using EngineLifetime = EngineTest;

TEST_F(EngineLifetime, EnginesDieWithAWorkerKilledOutrightAndTheNextStartStopsWhatTheyLeft) {
  ombrel::testing::ScratchDir data;
  // Each engine starts a browser of its own, then stops reading: closing its input won't end it.
  for (std::size_t slot = 0; slot < 2; ++slot) {
    EngineScenario()
        .startup(Steps().browser("browser.pid").ready().hang())
        .write_to(profile_dir(data.path(), slot));
  }
  core::Command command(kStarter.string());
  command.arg(data.path().string()).arg("2").set_stdin(core::Stdio::Null).set_stderr(core::Stdio::Inherit);
  auto worker = core::Child::spawn(command);
  ASSERT_TRUE(worker) << worker.error().message;
  const core::UniqueFd output = worker->take_stdout();
  ASSERT_TRUE(wait_until_ready(output.get()));

  std::vector<core::UniqueFd> engines;
  std::vector<core::UniqueFd> browsers;
  for (std::size_t slot = 0; slot < 2; ++slot) {
    const auto profile = profile_dir(data.path(), slot);
    engines.push_back(core::open_process(fakes::engine_start_record(profile)["pid"].get<pid_t>()));
    browsers.push_back(core::open_process(pid_in(profile / "browser.pid")));
    ASSERT_TRUE(running(engines.back()) && running(browsers.back())) << slot;
  }

  worker->kill();
  ASSERT_TRUE(worker->wait());
  EXPECT_TRUE(core::wait_for_exits(engines, 10s)) << "an engine outlived its worker";
  for (const auto& browser : browsers) EXPECT_TRUE(running(browser));

  // The next start of the same data directory stops the leftovers and only them.
  core::Child mine = marked_process(data.path());
  const auto mine_identity = core::identity_of(mine.pid());
  ASSERT_TRUE(mine_identity);
  const std::string data_text = this_worker(data.path()).data_dir;
  core::Child of_a_live_worker =
      marked_process(data.path(), OwnerMark{*mine_identity, "run", data_text}.text());
  ombrel::testing::ScratchDir elsewhere;
  core::Child of_another_folder = marked_process(elsewhere.path());
  core::Child of_an_earlier_run =
      marked_process(data.path(), OwnerMark{core::this_process(), "an-earlier-run", data_text}.text());
  core::Child unmarked = marked_process(data.path(), "");
  const auto earlier_run = core::open_process(of_an_earlier_run.pid());
  ASSERT_TRUE(running(earlier_run));

  EXPECT_EQ(stop_stale_engines(data.path()), 3U);
  for (const auto& browser : browsers) EXPECT_FALSE(running(browser));
  EXPECT_FALSE(running(earlier_run));
  for (core::Child* spared : {&mine, &of_a_live_worker, &of_another_folder, &unmarked}) {
    const auto status = spared->try_wait();
    EXPECT_TRUE(status && !status->has_value()) << spared->pid();
  }
}

TEST(OwnerMark, ReadsBackWhatItWritesAndRefusesTheRest) {
  const OwnerMark mark{{4242, 987654}, "run-1", "/home/a b/.local/share/Ombrel/worker"};
  EXPECT_EQ(OwnerMark::parse(mark.text()), mark);
  for (const char* text : {"", "4242", "4242 987654 run-1", "x 987654 run-1 /d", "4242 -1 run-1 /d",
                           "0 1 run /d", "4242 987654  /d"}) {
    EXPECT_FALSE(OwnerMark::parse(text)) << text;
  }
}

}  // namespace
}  // namespace ombrel::sidecar
