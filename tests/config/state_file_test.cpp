/*
 * Tests whole-file reading, atomic writing and the UTF-8 check beneath the state files. A write
 * goes to a temporary file next to the target and then replaces the target, so a reader sees
 * either the old content or the new. The replace step can be swapped through WriteSteps, which
 * lets a test stop a write at its most delicate point. Failures come back as error codes that the
 * tests compare directly.
 */
#include "config/state_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/scratch.hpp"

namespace ombrel::config {
namespace {

using testing::read_text;
using testing::ScratchDir;

TEST(StateFile, WritesPrivatelyAndReplacesWholeFiles) {
  ScratchDir scratch;
  const auto target = scratch / "notices.json";
  ASSERT_TRUE(write_file_atomic(target, "[1,2,3]"));
  // The second text is shorter than the first, so writing over the old bytes in place would leave
  // a tail such as 2,3] behind.
  ASSERT_TRUE(write_file_atomic(target, "[]"));
  EXPECT_EQ(read_text(target), "[]");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(temp_path_for(target)));
  // A count of one means that the target is the sole entry, so no temporary file survived under
  // another name.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path()), {}), 1);
}

TEST(StateFile, TheTemporaryFileSitsBesideTheTargetWithTheProcessId) {
  const std::filesystem::path target = "/data/lockbox_walls.json";
  EXPECT_EQ(temp_path_for(target),
            std::filesystem::path("/data/lockbox_walls.json." + std::to_string(::getpid()) + ".tmp"));
}

TEST(StateFile, AnInterruptedWriteLeavesThePreviousFileIntact) {
  ScratchDir scratch;
  const auto target = scratch / "config.json";
  ASSERT_TRUE(write_file_atomic(target, "{\"keep_awake\": false}"));

  bool temp_was_complete = false;
  WriteSteps interrupted;
  // This stands in for the replacement, runs after the temporary file is written and reports
  // failure without touching the target. The temporary content is checked here because the write
  // cleans the file up before it returns.
  interrupted.replace = [&](const std::filesystem::path& temp, const std::filesystem::path&) {
    // The new bytes are fully on disk in the temporary file when the process "dies" here.
    temp_was_complete = read_text(temp) == "{\"keep_awake\": true, \"pace_per_hour\": 20}";
    return std::make_error_code(std::errc::io_error);
  };
  const auto result = write_file_atomic(target, "{\"keep_awake\": true, \"pace_per_hour\": 20}", interrupted);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::make_error_code(std::errc::io_error));
  EXPECT_TRUE(temp_was_complete);
  EXPECT_EQ(read_text(target), "{\"keep_awake\": false}");
  EXPECT_FALSE(std::filesystem::exists(temp_path_for(target)));
}

TEST(StateFile, AStaleTemporaryFileIsReplacedNotWrittenThrough) {
  ScratchDir scratch;
  const auto target = scratch / "held_picks.json";
  const auto victim = scratch / "victim";
  testing::write_text(victim, "untouched");
  // Opening the temporary path for ordinary writing would follow this link and overwrite victim.
  // The old entry has to be replaced by a new file instead.
  std::filesystem::create_symlink(victim, temp_path_for(target));
  ASSERT_TRUE(write_file_atomic(target, "{}"));
  EXPECT_EQ(read_text(target), "{}");
  EXPECT_EQ(read_text(victim), "untouched");
}

TEST(StateFile, FailsWithoutTouchingTheTargetWhenTheFolderIsMissing) {
  ScratchDir scratch;
  const auto result = write_file_atomic(scratch / "missing" / "x.json", "{}");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::make_error_code(std::errc::no_such_file_or_directory));
}

TEST(StateFile, ReadsWholeFilesAndReportsWhatFails) {
  ScratchDir scratch;
  testing::write_text(scratch / "a.json", "[\"é\"]");
  EXPECT_EQ(read_file(scratch / "a.json").value_or(""), "[\"é\"]");
  EXPECT_EQ(read_file(scratch / "missing.json").error(),
            std::make_error_code(std::errc::no_such_file_or_directory));
  // On Linux a directory can be opened for reading and fails only when it is read, so the error
  // has to be picked up from the read step too.
  EXPECT_EQ(read_file(scratch.path()).error(), std::make_error_code(std::errc::is_a_directory));
}

TEST(StateFile, RecognisesUtf8) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"plain ascii", true},
      {"r\xC3\xA9sum\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC3", false},              // cut short
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

}  // namespace
}  // namespace ombrel::config
