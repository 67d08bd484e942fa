// The opener, keep-awake and the owner check on their real libraries.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/log/capture_sink.hpp"
#include "platform/services/gio_opener.hpp"
#include "platform/services/logind_power.hpp"
#include "platform/services/polkit_owner_auth.hpp"
#include "support/scratch.hpp"
#include "support/wait.hpp"

namespace ombrel::platform {
namespace {

namespace fs = std::filesystem;

using ombrel::testing::read_text;

// Checks the opener against a throwaway desktop and the other two services against their absence.
// The opener test writes a script, a desktop entry naming it and a default-handler list, points
// the XDG variables at them, opens an address and reads back what the script recorded. Those
// variables are process-wide and stay set afterwards. The remaining tests expect an environment
// where logind and polkit do not answer.
TEST(GioOpener, HandsTheAddressToTheDefaultHandlerAsOneArgument) {
  // A desktop of our own whose https handler writes down what it was given.
  const fs::path home = fs::path(OMBREL_TEST_BINARY_DIR) / fmt::format("opener-{}", ::getpid());
  fs::remove_all(home);
  fs::create_directories(home / "data/applications");
  fs::create_directories(home / "config");
  const fs::path out = home / "opened.txt";
  const fs::path handler = home / "handler.sh";
  // The script records its argument count, a bar and the first argument. It writes a .part file
  // and renames it, so the wait for the final name can't catch a half-written file.
  std::ofstream(handler) << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"" << out.string() << ".part\"\nmv \""
                         << out.string() << ".part\" \"" << out.string() << "\"\n";
  fs::permissions(handler, fs::perms::owner_all);
  std::ofstream(home / "data/applications/ombrel-test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << handler.string()
      << " %u\nMimeType=x-scheme-handler/https;\n";
  std::ofstream(home / "config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=ombrel-test-browser.desktop\n";
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (home / "none").c_str(), 1);

  // GLib keeps the XDG directories it first reads, so the variables must be set before a handler
  // is looked up.
  GioOpener opener;
  // A shell seeing this unquoted would split it or run the command inside; the 1 expected before
  // the bar shows it arrived whole.
  const std::string url = "https://app.example.com/jobs?q=a;b&c='x'$(touch%20/tmp/x)";
  ASSERT_TRUE(opener.open_url(url).has_value());
  ASSERT_TRUE(ombrel::testing::eventually([&] { return fs::exists(out); }));
  EXPECT_EQ(read_text(out), "1|" + url);

  for (const char* bad : {"", "not a url", "https://exa mple.com/"}) {
    const auto refused = opener.open_url(bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error(), "not a valid address") << bad;
  }
  fs::remove_all(home);
}

TEST(LogindPowerManager, FailsCleanlyWithoutLogind) {
  LogindPowerManager power(std::chrono::seconds(2));
  const auto taken = power.prevent_idle_sleep("Ombrel worker is applying to jobs");
  ASSERT_FALSE(taken.has_value());
  EXPECT_FALSE(taken.error().empty());
}

TEST(PolkitOwnerAuthenticator, IsUnavailableWithoutPolkitAndSaysSo) {
  log::ScopedCapture capture;
  PolkitOwnerAuthenticator owner;
  // The bus's "no such service" may come late on a busy machine; only a peer that never answers may reach
  // the limit.
  EXPECT_EQ(owner.authenticate("Show your saved job site password", std::chrono::seconds(60)),
            OwnerAuthOutcome::Unavailable);
  EXPECT_TRUE(capture.sink().contains("owner check unavailable"));
}

}  // namespace
}  // namespace ombrel::platform
