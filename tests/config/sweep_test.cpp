/*
 * Tests the clean-up that removes outdated entries from the data directory. Each test builds a
 * scratch folder, gives its entries ages relative to one fixed moment, passes that same moment to
 * the sweep and then checks what is left and what was logged. Because the time is an argument,
 * limits can be tested to the nanosecond without waiting. Snapshot folders, parked runs, the
 * failure log and leftover temporary files each follow their own rule.
 */
#include "config/sweep.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/log/capture_sink.hpp"
#include "support/scratch.hpp"

namespace ombrel::config {
namespace {

using namespace std::chrono_literals;
using testing::ScratchDir;
using testing::set_mtime;
using Clock = std::chrono::system_clock;

// A fixed wall-clock reading with a fraction, so nanosecond edges are real edges.
const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1'750'000'000)) + 123'456'789ns;

// The modification time is set last, because creating a file inside a folder updates that folder's
// own time.
void make_folder(const std::filesystem::path& path, Clock::time_point mtime) {
  std::filesystem::create_directories(path);
  testing::write_text(path / "shot.jpg", "jpeg");
  set_mtime(path, mtime);
}

TEST(Sweep, SnapshotFoldersGoStrictlyAfterOneDay) {
  struct Case {
    const char* name;
    Clock::duration age;
    bool removed;
  };
  // Only an age above 86,400 seconds counts as old, so one extra nanosecond decides. A time in the
  // future gives a negative age, here -10 seconds, and the folder stays.
  const Case cases[] = {
      {"exactly one day", 86'400s, false},
      {"one nanosecond older", 86'400s + 1ns, true},
      {"one second younger", 86'399s, false},
      {"modification time in the future", -10s, false},
  };
  for (const auto& c : cases) {
    ScratchDir scratch;
    const auto folder = scratch / "shots" / "pick-1";
    make_folder(folder, kNow - c.age);
    sweep_data_dir(scratch.path(), kNow);
    EXPECT_EQ(!std::filesystem::exists(folder), c.removed) << c.name;
  }
}

TEST(Sweep, KeepsLastParkedAndPlainFilesAndRemovesLinksThemselves) {
  ScratchDir scratch;
  const auto shots = scratch / "shots";
  const auto outside = scratch / "outside";
  make_folder(outside, kNow);
  make_folder(shots / "old", kNow - 48h);
  // This folder is far beyond the one-day limit yet must stay, since it holds the parked runs,
  // which have a longer limit of their own.
  make_folder(shots / "last-parked", kNow - 30 * 24h);
  testing::write_text(shots / "stray.txt", "plain file");
  set_mtime(shots / "stray.txt", kNow - 48h);
  std::filesystem::create_directory_symlink(outside, shots / "link");
  set_mtime(shots / "link", kNow - 48h);

  log::ScopedCapture capture;
  sweep_data_dir(scratch.path(), kNow);

  EXPECT_FALSE(std::filesystem::exists(shots / "old"));
  EXPECT_TRUE(std::filesystem::exists(shots / "last-parked"));
  EXPECT_TRUE(std::filesystem::exists(shots / "stray.txt"));
  // is_symlink looks at the entry itself, whereas exists would follow the link to the folder
  // outside.
  EXPECT_FALSE(std::filesystem::is_symlink(shots / "link"));
  // The link is removed, never what it points at.
  EXPECT_TRUE(std::filesystem::exists(outside / "shot.jpg"));
  // The count covers the old folder and the link; the parked folder and the plain file are not
  // part of it.
  EXPECT_TRUE(capture.sink().contains("swept 2 snapshot directories"));
}

TEST(Sweep, CountsAndEndingsOfTheLogLines) {
  struct Case {
    int snapshot_folders;
    int parked_folders;
    std::vector<std::string> lines;
  };
  // Nothing removed means no line at all, and one removal uses the singular. When both kinds are
  // removed, the snapshot line comes first.
  const Case cases[] = {
      {0, 0, {}},
      {1, 0, {"swept 1 snapshot directory"}},
      {3, 0, {"swept 3 snapshot directories"}},
      {0, 1, {"swept 1 retained parked-run directory"}},
      {2, 2, {"swept 2 snapshot directories", "swept 2 retained parked-run directories"}},
  };
  for (const auto& c : cases) {
    ScratchDir scratch;
    for (int i = 0; i < c.snapshot_folders; ++i)
      make_folder(scratch / "shots" / std::to_string(i), kNow - 25h);
    for (int i = 0; i < c.parked_folders; ++i) {
      // These folders are eight days old, past the seven-day limit, just as the 25 hours above are
      // past the one-day limit. Creating them also creates last-parked, which must not raise the
      // snapshot count.
      make_folder(scratch / "shots/last-parked" / std::to_string(i), kNow - 8 * 24h);
    }
    log::ScopedCapture capture;
    sweep_data_dir(scratch.path(), kNow);
    std::vector<std::string> lines;
    for (const auto& record : capture.sink().records()) {
      EXPECT_EQ(record.target, "ombrel_worker_lib::config");
      EXPECT_EQ(record.level, log::Level::Info);
      lines.push_back(record.message);
    }
    EXPECT_EQ(lines, c.lines) << c.snapshot_folders << " / " << c.parked_folders;
  }
}

TEST(Sweep, ParkedRunFoldersGoStrictlyAfterSevenDays) {
  ScratchDir scratch;
  const auto parked = scratch / "shots/last-parked";
  // The limit is 7 * 86,400 = 604,800 seconds, and a folder of exactly that age stays. The two-day
  // folder would already be gone under the snapshot rule, so it shows that the shorter limit does
  // not apply here.
  make_folder(parked / "kept", kNow - 604'800s);
  make_folder(parked / "gone", kNow - 604'800s - 1ns);
  make_folder(parked / "young", kNow - 2 * 24h);
  sweep_data_dir(scratch.path(), kNow);
  EXPECT_TRUE(std::filesystem::exists(parked / "kept"));
  EXPECT_FALSE(std::filesystem::exists(parked / "gone"));
  EXPECT_TRUE(std::filesystem::exists(parked / "young"));
}

TEST(Sweep, EmptiesAnOldFailureLogWithoutDeletingIt) {
  struct Case {
    const char* name;
    Clock::duration age;
    bool emptied;
  };
  const Case cases[] = {
      {"eight days old", 8 * 24h, true},
      {"six days old", 6 * 24h, false},
      {"exactly seven days old", 604'800s, false},
  };
  for (const auto& c : cases) {
    ScratchDir scratch;
    const auto log_file = scratch / "failures.jsonl";
    testing::write_text(log_file, "{\"failure\":1}\n");
    set_mtime(log_file, kNow - c.age);
    log::ScopedCapture capture;
    sweep_data_dir(scratch.path(), kNow);
    // This stops the test if the file is gone, because file_size would throw on a missing path.
    ASSERT_TRUE(std::filesystem::exists(log_file)) << c.name;
    EXPECT_EQ(std::filesystem::file_size(log_file) == 0, c.emptied) << c.name;
    EXPECT_EQ(capture.sink().contains("cleared the engine failure log; it was older than 7 days"), c.emptied)
        << c.name;
  }
}

TEST(Sweep, RemovesTemporaryFilesOfWritesThatNeverFinished) {
  ScratchDir scratch;
  // Process ids of writers that are gone: children that ended and were waited for.
  std::vector<std::string> dead;
  for (int i = 0; i < 2; ++i) {
    const pid_t child = ::fork();
    // _exit ends the child without running the test program's exit handlers or flushing output
    // buffers copied from the parent. Until the parent waits for it, the child stays a zombie and
    // its process id still counts as existing.
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);
    dead.push_back(std::to_string(child));
  }
  // Both name forms have to be recognised: the process id directly before .tmp, and the process id
  // followed by another number.
  testing::write_text(scratch / ("config.json." + dead[0] + ".tmp"), "{");
  testing::write_text(scratch / ("held_picks.json." + dead[1] + ".4.tmp"), "{");
  testing::write_text(scratch / "config.json", "{}");
  log::ScopedCapture capture;
  sweep_data_dir(scratch.path(), kNow);
  EXPECT_EQ(capture.sink().messages(log::Level::Info),
            std::vector<std::string>{"removed 2 temporary files left by an interrupted write"});
  // Only config.json itself may remain.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path()), {}), 1);
}

TEST(Sweep, AMissingDataDirectoryIsQuiet) {
  ScratchDir scratch;
  log::ScopedCapture capture;
  sweep_data_dir(scratch / "nothing-here", kNow);
  EXPECT_TRUE(capture.sink().records().empty());
}

}  // namespace
}  // namespace ombrel::config
