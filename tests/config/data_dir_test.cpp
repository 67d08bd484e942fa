/*
 * Checks how the worker's data directory is chosen, created and kept private. The choice is tested
 * twice: as a plain function of three given sources, then through the real environment variables,
 * which are overridden for the length of a scope. Creation runs in scratch folders, where the
 * tests read permission bits back with stat and use the log capture to see whether a failure was
 * reported.
 */
#include "config/data_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/log/capture_sink.hpp"
#include "support/scratch.hpp"

namespace ombrel::config {
namespace {

using testing::ScopedEnv;
using testing::ScratchDir;

TEST(DataDir, FollowsTheDataFolderAndHomeRules) {
  struct Case {
    const char* name;
    DataDirSources sources;
    std::filesystem::path expected;
  };
  // The sources are given in the order XDG_DATA_HOME, HOME, home from the user database. A usable
  // data folder gets only Ombrel/worker appended, while a home also gets .local/share in between:
  // /home/ada becomes /home/ada/.local/share/Ombrel/worker.
  const Case cases[] = {
      {"XDG_DATA_HOME wins", {"/data/ada", "/home/ada", "/home/db"}, "/data/ada/Ombrel/worker"},
      {"a relative XDG_DATA_HOME is ignored",
       {"data", "/home/ada", "/home/db"},
       "/home/ada/.local/share/Ombrel/worker"},
      {"empty XDG_DATA_HOME is ignored",
       {"", "/home/ada", std::nullopt},
       "/home/ada/.local/share/Ombrel/worker"},
      {"HOME before the user database",
       {std::nullopt, "/home/ada", "/home/db"},
       "/home/ada/.local/share/Ombrel/worker"},
      {"empty HOME falls back to the user database",
       {std::nullopt, "", "/home/db"},
       "/home/db/.local/share/Ombrel/worker"},
      {"unset HOME falls back to the user database",
       {std::nullopt, std::nullopt, "/home/db"},
       "/home/db/.local/share/Ombrel/worker"},
      {"no home at all uses the current folder",
       {std::nullopt, std::nullopt, std::nullopt},
       "./Ombrel/worker"},
      {"empty everywhere uses the current folder", {"", "", ""}, "./Ombrel/worker"},
      {"no home but a data folder", {"/data/ada", std::nullopt, std::nullopt}, "/data/ada/Ombrel/worker"},
  };
  for (const auto& c : cases) EXPECT_EQ(data_dir_for(c.sources), c.expected) << c.name;
}

TEST(DataDir, ReadsTheEnvironmentAndCreatesNothing) {
  ScratchDir scratch;
  ScopedEnv home("HOME", scratch.path().string());
  {
    // The inner block ends this override before the next one for the same variable begins.
    ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(data_dir(), scratch.path() / ".local/share/Ombrel/worker");
  }
  ScopedEnv data("XDG_DATA_HOME", (scratch / "data").string());
  EXPECT_EQ(data_dir(), scratch.path() / "data/Ombrel/worker");
  // Neither lookup may leave a folder behind, because creation is the separate job of
  // create_data_dirs.
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

TEST(DataDir, CreatesTheFoldersPrivately) {
  ScratchDir scratch;
  const auto dir = scratch / ".local/share/Ombrel/worker";
  log::ScopedCapture capture;
  create_data_dirs(dir);
  for (const auto& folder : {dir, dir / "resumes", dir / "shots"}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type bits that st_mode also carries; without it the comparison could
    // not match 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  EXPECT_TRUE(capture.sink().records().empty());
}

TEST(DataDir, TightensAnExistingDataDirectory) {
  ScratchDir scratch;
  const auto dir = scratch / "worker";
  // The umask can narrow the mode of a new folder, so chmod then sets exactly 0755 as the loose
  // starting point.
  std::filesystem::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  create_data_dirs(dir);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(DataDir, FirstFailureLogsOnceAndSkipsTheRest) {
  ScratchDir scratch;
  const auto dir = scratch / "worker";
  std::filesystem::create_directory(dir);
  // A plain file where "resumes" should be: that folder can't be made, and "shots" is not tried.
  testing::write_text(dir / "resumes", "not a folder");
  log::ScopedCapture capture;
  create_data_dirs(dir);
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "ombrel_worker_lib");
  EXPECT_TRUE(records[0].message.starts_with("could not create the worker's data directory: "));
  EXPECT_FALSE(std::filesystem::exists(dir / "shots"));
}

}  // namespace
}  // namespace ombrel::config
