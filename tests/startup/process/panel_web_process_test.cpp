// The real program when the panel page's web process dies as the out-of-memory killer ends it (SIGKILL):
// the page comes back and works, and a page that keeps dying is given up rather than reloaded for ever.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/backend_paths.hpp"
#include "fakes/backend/fake_backend.hpp"
#include "support/desktop.hpp"
#include "support/paint_watch.hpp"
#include "support/processes.hpp"
#include "support/scratch.hpp"
#include "support/wait.hpp"
#include "worker_program.hpp"

namespace ombrel {
namespace {

using namespace std::chrono_literals;
using ombrel::testing::worker_log;
using ombrel::testing::worker_logged;

const std::string kRegister = api::edge_path(api::kRegisterFunction);
constexpr std::string_view kCode = "123456";
// Logged by the panel's window.
constexpr std::string_view kPageBack = "the main window's page, loaded anew, shows its view";
constexpr std::string_view kGivenUp = "its page is given up until the window is shown again";

std::vector<pid_t> web_processes(pid_t worker) {
  return ombrel::testing::child_processes(worker, "WebKitWebProcess");
}

// Kills the worker's web processes as the out-of-memory killer would: a process it picks has been running
// a while. WebKit ends the whole program when a web process it started dies before it has told its id
// ("readPIDFromPeer: Unexpected short read from PID socket"): started as
// "WebKitWebProcess <id> <connection fd> <id socket fd>", a web process closes that socket once it has told.
// So a process is watched from its start, and killed once what its id socket's descriptor names has changed.
class WebProcessKiller {
 public:
  // The web processes running now are established (their page has drawn): they may be killed at once.
  WebProcessKiller(pid_t worker, bool established_now) : worker_(worker) {
    if (!established_now) return;
    for (const pid_t process : web_processes(worker_)) established_.insert(process);
  }

  // Kills every web process that may be killed now and was not killed before: how many it killed.
  std::size_t kill_ready() {
    std::size_t now = 0;
    for (const pid_t process : web_processes(worker_)) {
      if (killed_.contains(process) || !(established_.contains(process) || told_its_id(process))) continue;
      if (::kill(process, SIGKILL) == 0) ++now;
      killed_.insert(process);
    }
    return now;
  }

  const std::set<pid_t>& killed() const { return killed_; }

 private:
  bool told_its_id(pid_t process) {
    const std::string proc = "/proc/" + std::to_string(process);
    std::vector<std::string> args;
    std::istringstream cmdline(ombrel::testing::read_text(proc + "/cmdline"));
    for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
    if (args.size() < 4) return false;
    std::error_code error;
    const std::string named = std::filesystem::read_symlink(proc + "/fd/" + args.back(), error).string();
    const std::string& first = id_sockets_.try_emplace(process, error ? "" : named).first->second;
    // First seen with the socket closed already, or closed (or its number taken again) since.
    return !first.starts_with("socket:") || error || named != first;
  }

  pid_t worker_;
  std::set<pid_t> established_;
  std::set<pid_t> killed_;
  // What each web process's id socket descriptor named when the process was first seen.
  std::map<pid_t, std::string> id_sockets_;
};

std::size_t times_logged(const std::filesystem::path& home, std::string_view text) {
  const std::string log = worker_log(home);
  std::size_t count = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
  return count;
}

// An unpaired worker whose backend is the fake one, which refuses every code.
class UnpairedWorker {
 public:
  UnpairedWorker() {
    backend_.reply(kRegister, {.status = 400,
                               .body = R"({"error":{"code":"E_PAIRING_INVALID","message":"no such code"}})"});
    ombrel::testing::write_text(ombrel::testing::worker_data_dir(home_.path()) / "config.json",
                                R"({"api_base":")" + backend_.base_url() + R"("})");
  }

  const std::filesystem::path& home() const { return home_.path(); }
  fakes::FakeBackend& backend() { return backend_; }
  std::string log() const { return worker_log(home()); }

  core::Child start() const { return ombrel::testing::start_worker(ombrel::testing::worker_command(home())); }

  // Types the code in the pairing screen, as a person would with the keyboard, until the backend is asked
  // to register it: a page that has only just drawn may not have put the focus in its first box yet, so
  // the boxes are emptied first (Backspace goes back through them) and the code typed again.
  ::testing::AssertionResult pair_by_keyboard(core::Child& worker) {
    const std::size_t before = backend_.count(kRegister);
    return ombrel::testing::while_running(
        worker, home(),
        [&] {
          return ombrel::testing::type_into_window(worker.pid(),
                                                   "\b\b\b\b\b\b\b" + std::string(kCode) + "\n") &&
                 backend_.wait_for_count(kRegister, before + 1, 15s);
        },
        120s);
  }

  // Every code the backend was asked to register.
  std::vector<std::string> codes() const {
    std::vector<std::string> codes;
    for (const auto& request : backend_.requests_to(kRegister))
      codes.push_back(nlohmann::json::parse(request.body).value("code", ""));
    return codes;
  }

 private:
  ombrel::testing::ScratchDir home_;
  fakes::FakeBackend backend_;
};

// Waits until the running worker's panel stands on the screen drawn.
void expect_panel_drawn(pid_t worker) {
  ombrel::testing::WindowWatch watch(worker, 500ms);
  ASSERT_TRUE(watch.ready());
  ASSERT_TRUE(watch.watching(120s)) << "the panel did not come into view";
  const auto frames = watch.stop(120s);
  ASSERT_TRUE(frames.has_value());
  ASSERT_GE(frames->painted_ms, 0) << frames->line;
}

void end_in_order(core::Child& worker, const std::filesystem::path& home) {
  ombrel::testing::stop_in_order(worker, home);
}

// The shown panel's web process is killed: a new one loads the page, which draws the pairing screen again
// and pairs from the keyboard. The screen shows the panel drawn all along: the last frame of the page that
// died stays until the new page has drawn.
TEST(PanelWebProcess, AKilledPageIsLoadedAnewAndPairsFromTheKeyboard) {
  UnpairedWorker unpaired;
  core::Child worker = unpaired.start();
  ASSERT_NO_FATAL_FAILURE(expect_panel_drawn(worker.pid()));
  WebProcessKiller killer(worker.pid(), true);

  ombrel::testing::WindowWatch watch(worker.pid());
  ASSERT_TRUE(watch.ready());
  ASSERT_TRUE(watch.watching());
  ASSERT_GT(killer.kill_ready(), 0U) << "the worker has no web process";
  const auto back = ombrel::testing::while_running(
      worker, unpaired.home(), [&] { return worker_logged(unpaired.home(), kPageBack); }, 120s);
  const auto paired = back ? unpaired.pair_by_keyboard(worker) : ::testing::AssertionFailure();
  const auto frames = watch.stop();

  EXPECT_TRUE(back) << "the page did not come back: " << unpaired.log();
  EXPECT_TRUE(paired) << "the page that came back sent no code: " << unpaired.log();
  EXPECT_TRUE(std::ranges::any_of(web_processes(worker.pid()), [&](pid_t process) {
    return !killer.killed().contains(process);
  })) << "the page runs in no new web process";
  EXPECT_EQ(unpaired.codes(), std::vector<std::string>{std::string(kCode)});
  ASSERT_TRUE(frames.has_value());
  EXPECT_TRUE(frames->always_drawn()) << "the panel was not drawn through its page's death: " << frames->line;
  EXPECT_EQ(frames->cut, 0) << frames->line;
  end_in_order(worker, unpaired.home());
}

// The page's first web process is killed as soon as it runs, before the page has drawn: the start's show of
// the panel waits for the page loaded anew, and the panel comes into view drawn.
TEST(PanelWebProcess, APageKilledBeforeItDrewIsWaitedForAnew) {
  UnpairedWorker unpaired;
  core::Child worker = unpaired.start();
  WebProcessKiller killer(worker.pid(), false);
  ombrel::testing::WindowWatch watch(worker.pid(), 1000ms);
  ASSERT_TRUE(watch.ready());
  ASSERT_TRUE(ombrel::testing::while_running(
      worker, unpaired.home(), [&] { return killer.kill_ready() > 0; }, 120s))
      << "the worker started no web process";
  ASSERT_TRUE(watch.watching(120s)) << "the panel did not come into view: " << unpaired.log();
  const auto frames = watch.stop(120s);
  ASSERT_TRUE(frames.has_value());
  EXPECT_TRUE(frames->always_drawn()) << frames->line;
  EXPECT_EQ(frames->cut, 0) << frames->line;
  EXPECT_TRUE(worker_logged(unpaired.home(), "the main window's page is loaded anew")) << unpaired.log();
  EXPECT_FALSE(worker_logged(unpaired.home(), "showing the panel anyway")) << unpaired.log();
  EXPECT_FALSE(worker_logged(unpaired.home(), "drew no frame")) << unpaired.log();
  end_in_order(worker, unpaired.home());
}

// Each new web process is killed as soon as it runs: after a few reloads the page is given up and the
// panel leaves the screen rather than stand there empty. Opened again (a second start), it loads its page
// anew, comes into view drawn and pairs.
TEST(PanelWebProcess, APageThatKeepsDyingIsGivenUpUntilThePanelIsOpenedAgain) {
  UnpairedWorker unpaired;
  core::Child worker = unpaired.start();
  ASSERT_NO_FATAL_FAILURE(expect_panel_drawn(worker.pid()));

  WebProcessKiller killer(worker.pid(), true);
  const auto given_up = ombrel::testing::while_running(
      worker, unpaired.home(),
      [&] {
        killer.kill_ready();
        return worker_logged(unpaired.home(), kGivenUp);
      },
      180s);
  ASSERT_TRUE(given_up) << "killed " << killer.killed().size() << " web processes: " << unpaired.log();
  EXPECT_EQ(times_logged(unpaired.home(), "the main window's page is loaded anew"), 3U) << unpaired.log();
  EXPECT_TRUE(
      ombrel::testing::eventually([&] { return !ombrel::testing::shows_a_window(worker.pid()); }, 60s))
      << "the panel of a page given up stayed on the screen";
  EXPECT_TRUE(ombrel::testing::eventually([&] { return web_processes(worker.pid()).empty(); }, 60s))
      << "a page given up was loaded again";

  ombrel::testing::WindowWatch watch(worker.pid(), 1000ms);
  ASSERT_TRUE(watch.ready());
  core::Child second = unpaired.start();
  const auto second_status = second.wait_for(60s);
  ASSERT_TRUE(second_status && second_status->has_value());
  EXPECT_EQ((*second_status)->code, 0);
  ASSERT_TRUE(watch.watching(120s)) << "the panel did not come back: " << unpaired.log();
  const auto frames = watch.stop(120s);
  ASSERT_TRUE(frames.has_value());
  EXPECT_TRUE(frames->always_drawn()) << frames->line << "\n" << unpaired.log();
  EXPECT_EQ(frames->cut, 0) << frames->line;
  EXPECT_TRUE(unpaired.pair_by_keyboard(worker)) << unpaired.log();
  EXPECT_EQ(unpaired.codes(), std::vector<std::string>{std::string(kCode)});
  end_in_order(worker, unpaired.home());
}

}  // namespace
}  // namespace ombrel
