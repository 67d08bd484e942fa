/*
 * Tests the browser download, from the parsing of installer lines up to whole runs of
 * install_chromium(). The smaller tests call the progress, error, pipe and presence functions
 * directly. The full runs use a fake host whose resources root holds a plan telling the fake
 * interpreter what to print and how to exit. The outcome is then read back from the host as
 * relayed percentages, the card, the pushes and the running flag. The plan has to be in place
 * before install_chromium() is called.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "browser/browsers_dir.hpp"
#include "browser/install.hpp"
#include "browser/install_progress.hpp"
#include "core/log/capture_sink.hpp"
#include "fakes/engine/fake_engine.hpp"
#include "fakes/engine/fake_host.hpp"
#include "support/processes.hpp"
#include "support/scratch.hpp"

namespace ombrel::browser {
namespace {

// Tests that may start the installer use this fixture. TearDown runs after the test body, so a
// child process still there was left behind by the install.
class BrowserInstall : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(ombrel::testing::no_children_left()); }
};

TEST(InstallProgress, TurnsInstallerLinesIntoARisingPercentage) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::uint32_t> sent;
  };
  // Downloads add up against a total of 164 MiB: 50% of 100 MiB is 50 / 164, sent as 30, and 10%
  // of a following 20 MiB makes 102 / 164, sent as 62. The value stops at 99, since 100 is kept
  // for an install that has succeeded. A fall from 20% to 10% at the same size is not taken for a
  // new download, and lines without usable figures send nothing.
  const Case cases[] = {
      {{"|■■■■■     |  50% of 164.6 MiB"}, {50}},
      {{"100% of 164.6 MiB"}, {99}},
      {{"100% of 164.6 MiB", "20% of 2.3 MiB"}, {99}},
      {{"50% of 100 MiB", "10% of 20 MiB"}, {30, 62}},
      {{"105% of 10 MiB"}, {6}},
      {{"50% of 0 MiB", "50% of abc MiB", "x% of 10 MiB", "% of 10 MiB", "50 % of 10 MiB", "no figures"}, {}},
      {{"99999999999% of 10 MiB"}, {}},
      // 32-bit arithmetic: 164 × 20 ÷ 100 ÷ 164 × 100 comes out just below 20.
      {{"20% of 164 MiB", "10% of 164 MiB", "20% of 164 MiB", "30% of 164 MiB"}, {19, 30}},
      {{"0% of 164 MiB"}, {}},
  };
  for (const auto& c : cases) {
    // The progress object remembers earlier lines, so each case needs its own.
    InstallProgress progress;
    std::vector<std::uint32_t> sent;
    for (const auto& line : c.lines) {
      // feed() gives a value only when the percentage has risen, which is why repeats and 0% leave
      // no entry.
      if (auto value = progress.feed(line)) sent.push_back(*value);
    }
    EXPECT_EQ(sent, c.sent) << c.lines.front();
  }
}

TEST(InstallErrors, ClassifiesTheCombinedOutput) {
  struct Case {
    std::string output;
    InstallErrorKind kind;
  };
  // The first row mentions both a full disk and the network, so it fixes the order: the disk is
  // looked for first. The mixed capitals show that case does not matter.
  const Case cases[] = {
      {"Error: ENOSPC: write failed; network trouble too", InstallErrorKind::DiskFull},
      {"No Space Left on device", InstallErrorKind::DiskFull},
      {"getaddrinfo EAI_AGAIN cdn", InstallErrorKind::Network},
      {"Error: connect ECONNREFUSED", InstallErrorKind::Network},
      {"self-signed Certificate in chain", InstallErrorKind::Network},
      {"Proxy refused", InstallErrorKind::Network},
      {"Segmentation fault", InstallErrorKind::Other},
      {"", InstallErrorKind::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_install_error(c.output), c.kind) << c.output;
  EXPECT_EQ(failure_card(InstallErrorKind::Network),
            (sidecar::SetupCard{"Could not download the browser",
                                "Ombrel could not reach the download. Check your connection, then try again.",
                                "E_SETUP_OFFLINE", std::nullopt, false}));
}

// Both lookups are relative to the folders passed in, so the test never depends on a Chrome
// installed on the machine. Without a home folder the profile counts as absent.
TEST(ChromePresence, LooksForTheProgramAndTheProfile) {
  ombrel::testing::ScratchDir root;
  ombrel::testing::ScratchDir home;
  EXPECT_FALSE(chrome_present(root.path(), home.path()).app_installed);
  EXPECT_FALSE(chrome_present(root.path(), std::nullopt).profile_present);
  std::filesystem::create_directories(root.path() / "opt/google/chrome");
  ombrel::testing::write_text(root.path() / "opt/google/chrome/chrome", "");
  std::filesystem::create_directories(home.path() / ".config/google-chrome");
  const auto presence = chrome_present(root.path(), home.path());
  EXPECT_TRUE(presence.app_installed);
  EXPECT_TRUE(presence.profile_present);
}

TEST_F(BrowserInstall, ASuccessfulInstallRelaysProgressAndRemovesTheCard) {
  log::ScopedCapture capture;
  fakes::FakeEngineHost host;
  fakes::FakeInterpreterInstall plan;
  // Progress bars are redrawn with a carriage return, so that must end a line as a newline does.
  // The second 50% is not relayed again, 100% becomes 99, and the small second download adds
  // nothing above 99. The final 100 comes from the successful end of the run, not from a line.
  plan.install_stdout =
      "Downloading Chromium 140.0 (playwright build v1187) - 164.6 MiB\n"
      "|■■        |  20% of 164.6 MiB\r|■■■■■     |  50% of 164.6 MiB\r|■■■■■     |  50% of 164.6 MiB\r\n"
      "|■■■■■■■■■■| 100% of 164.6 MiB\n"
      "Downloading FFMPEG - 2.3 MiB\n|■■        |  20% of 2.3 MiB\nunterminated 99";
  fakes::write_interpreter_plan(host.resources_root(), plan);
  // Put up beforehand, so that the missing card afterwards shows the install removed it.
  host.set_setup_card(sidecar::first_run_card());

  install_chromium(host);

  EXPECT_EQ(host.relayed(), (std::vector<std::uint32_t>{20, 50, 99, 100}));
  EXPECT_FALSE(host.card());
  EXPECT_EQ(host.pushes(), 1);
  EXPECT_TRUE(capture.sink().contains("chromium installed"));
  EXPECT_TRUE(std::filesystem::exists(host.data_dir() / "ms-playwright/chromium-1187/INSTALLATION_COMPLETE"));
  const auto calls = fakes::interpreter_calls(host.resources_root());
  // Stops the test here if there was no call, because calls[0] is read next.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["args"], (nlohmann::json{"-m", "playwright", "install", "chromium", "--no-shell"}));
  // The installer learns the target folder from its environment; it is the same folder the
  // completed install was found in above.
  EXPECT_EQ(calls[0]["env"]["PLAYWRIGHT_BROWSERS_PATH"], (host.data_dir() / "ms-playwright").string());
  EXPECT_FALSE(host.install_running());
}

TEST_F(BrowserInstall, AnInstallThatSucceedsSilentlyStillEndsAtOneHundred) {
  fakes::FakeEngineHost host;
  fakes::write_interpreter_plan(host.resources_root(), {});
  install_chromium(host);
  EXPECT_EQ(host.relayed(), std::vector<std::uint32_t>{100});
  EXPECT_FALSE(host.card());
}

TEST_F(BrowserInstall, EveryFailureEndsWithItsCard) {
  struct Case {
    std::string name;
    std::function<void(fakes::FakeEngineHost&)> arrange;
    std::string code;
    std::string log_line;
  };
  // Builds an arrange step for an installer that prints the given texts and exits with 1. The
  // texts are captured by value because the step runs long after this call has returned.
  const auto failing = [](std::string out, std::string err) {
    return [out, err](fakes::FakeEngineHost& host) {
      fakes::FakeInterpreterInstall plan;
      plan.install_stdout = out;
      plan.install_stderr = err;
      plan.install_completes = false;
      plan.install_exit = 1;
      fakes::write_interpreter_plan(host.resources_root(), plan);
    };
  };
  const Case cases[] = {
      {"offline", failing("|  10% of 164.6 MiB\n", "Error: getaddrinfo ENOTFOUND cdn\n"), "E_SETUP_OFFLINE",
       "the browser download failed: E_SETUP_OFFLINE"},
      {"disk", failing("Error: ENOSPC\n", ""), "E_SETUP_DISK_FULL",
       "the browser download failed: E_SETUP_DISK_FULL"},
      {"other", failing("", "Killed\n"), "E_SETUP_FAILED", "the browser download failed: E_SETUP_FAILED"},
      {"no interpreter", [](fakes::FakeEngineHost& host) { host.set_resources(std::nullopt); },
       "E_SETUP_FAILED", "could not start the browser download: "},
      {"no folder",
       [](fakes::FakeEngineHost& host) {
         // A plain file has the name of the folder to be made, so creating the folder fails before
         // any download. That failure is reported with the disk-full card.
         ombrel::testing::write_text(host.data_dir() / "ms-playwright", "a file in the way");
       },
       "E_SETUP_DISK_FULL", "could not make the browser directory: "},
  };
  for (const auto& c : cases) {
    log::ScopedCapture capture;
    fakes::FakeEngineHost host;
    // A default plan goes in first; the failing cases overwrite it, while the last two break
    // something around it instead.
    fakes::write_interpreter_plan(host.resources_root(), {});
    c.arrange(host);
    install_chromium(host);
    ASSERT_TRUE(host.card()) << c.name;
    // The expected card is chosen by the code found on the actual one, so this checks that the
    // remaining fields belong to that code. Whether it is the right code for the case is checked
    // on the next statement.
    EXPECT_EQ(*host.card(),
              failure_card(*host.card()->error_code == "E_SETUP_OFFLINE"     ? InstallErrorKind::Network
                           : *host.card()->error_code == "E_SETUP_DISK_FULL" ? InstallErrorKind::DiskFull
                                                                             : InstallErrorKind::Other))
        << c.name;
    EXPECT_EQ(host.card()->error_code, c.code) << c.name;
    EXPECT_TRUE(capture.sink().contains(c.log_line)) << c.name;
    EXPECT_TRUE(capture.sink().contains("first-run setup failed: " + c.code)) << c.name;
    EXPECT_EQ(host.pushes(), 1) << c.name;
  }
}

TEST_F(BrowserInstall, AnInstallerWritingWithoutEndIsCutAndItsFailureStillSorted) {
  fakes::FakeEngineHost host;
  fakes::FakeInterpreterInstall plan;
  // 16 << 20 is 16,777,216. Both texts below begin with a newline, so they form lines of their own
  // even after output that has no line end.
  plan.install_flood = 16 << 20;
  plan.install_stdout = "\n|  50% of 164.6 MiB\n";
  plan.install_stderr = "\nError: ENOSPC: no space left on device\n";
  plan.install_completes = false;
  plan.install_exit = 1;
  fakes::write_interpreter_plan(host.resources_root(), plan);
  install_chromium(host);
  // The long output must not stop later lines from being parsed, or the error text from being
  // sorted.
  EXPECT_EQ(host.relayed(), std::vector<std::uint32_t>{50});
  ASSERT_TRUE(host.card());
  EXPECT_EQ(host.card()->error_code, "E_SETUP_DISK_FULL");
}

TEST(InstallErrors, OnlyTheLastPartOfTheErrorOutputIsKept) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  core::UniqueFd read_end(ends[0]);
  // The writer needs its own thread: 8 MiB is more than a pipe holds by default, so writing it
  // before reading would block for good. The thread owns the write end, and closing it when the
  // thread is done gives the reader its end of file.
  std::jthread writer([fd = core::UniqueFd(ends[1])] {
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 8; ++i) ASSERT_EQ(::write(fd.get(), block.data(), block.size()), ssize_t{1 << 20});
    ASSERT_EQ(::write(fd.get(), "ENOSPC", 6), 6);
  });
  const std::string text = read_installer_stderr(std::move(read_end));
  EXPECT_EQ(text.size(), kInstallerOutputKept);
  // In all 8,388,614 bytes were written. The last x directly before ENOSPC shows that the end of
  // the stream was kept without a gap.
  EXPECT_TRUE(text.ends_with("xENOSPC"));
}

TEST_F(BrowserInstall, ASecondRunWhileOneRunsIsRefused) {
  log::ScopedCapture capture;
  fakes::FakeEngineHost host;
  // Sets the flag a running install would hold, so no second thread is needed to get the refusal.
  host.install_running() = true;
  install_chromium(host);
  EXPECT_TRUE(capture.sink().contains("the browser download is already running"));
  EXPECT_TRUE(host.cards().empty());
  // The refused call must leave the other run alone: no card is set and no interpreter is started.
  EXPECT_TRUE(fakes::interpreter_calls(host.resources_root()).empty());
}

}  // namespace
}  // namespace ombrel::browser
