/*
 * Exercises state files in real scratch folders: atomic replacement, reading, keeping damaged
 * files aside and sweeping leftovers. A write goes to a temporary name beside its target and then
 * replaces the target, so many tests check both the target's text and the folder's names, where a
 * leftover would show. replace_state_file first looks at what is there: a damaged file is moved
 * aside, and an unreadable one stops the write. Log records are captured where a message, or its
 * absence, is part of the result.
 */
#include "core/files/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "support/scratch.hpp"
#include "core/log/capture_sink.hpp"
#include "support/permissions.hpp"

namespace ombrel::core {
namespace {

using ombrel::testing::read_text;
using ombrel::testing::ScratchDir;
using ombrel::testing::write_text;

// Gives bare file names in sorted order, without "." and "..", so a whole folder can be compared
// with one expected set.
std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

const auto kAlwaysSound = [](std::string_view) { return true; };
// Looks only at the first and last character. That is enough to refuse the cut-off text used
// below, and it also refuses an empty file.
const auto kJsonObject = [](std::string_view bytes) {
  return bytes.starts_with('{') && bytes.ends_with('}');
};

TEST(StateFile, WritesPrivatelyAndReplacesWholeFiles) {
  ScratchDir scratch;
  const auto target = scratch / "notices.json";
  ASSERT_TRUE(write_file_atomic(target, "[1,2,3]"));
  // The second text is shorter on purpose: written over the first without truncation it would
  // leave "[],2,3]".
  ASSERT_TRUE(write_file_atomic(target, "[]"));
  EXPECT_EQ(read_text(target), "[]");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names_in(scratch.path()), std::set<std::string>{"notices.json"});
}

TEST(StateFile, EveryWriteGoesThroughATemporaryNameOfItsOwnBesideTheTarget) {
  const std::filesystem::path target = "/data/lockbox_walls.json";
  const auto first = temp_path_for(target);
  const auto second = temp_path_for(target);
  EXPECT_NE(first, second);
  const std::regex form("lockbox_walls\\.json\\." + std::to_string(::getpid()) + "\\.[0-9]+\\.tmp");
  for (const auto& temp : {first, second}) {
    // rename(2) replaces a file in one step only within one file system, so the temporary file has
    // to share the target's folder.
    EXPECT_EQ(temp.parent_path(), target.parent_path());
    EXPECT_TRUE(std::regex_match(temp.filename().string(), form)) << temp;
  }
}

TEST(StateFile, OverlappingWritersOfOneFileNeverMixTheirBytes) {
  ScratchDir scratch;
  const auto target = scratch / "held_picks.json";
  // Each writer uses a single letter, so a file mixed from both would equal neither text.
  const std::string a(64 * 1024, 'a');
  const std::string b(64 * 1024, 'b');
  {
    std::vector<std::jthread> writers;
    for (const auto* bytes : {&a, &b}) {
      // The pointer is captured by value because the loop variable changes while the first thread
      // may still be running. The threads join at the end of the enclosing block, before the file
      // is read.
      writers.emplace_back([&, bytes] {
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_file_atomic(target, *bytes));
      });
    }
  }
  const auto text = read_text(target);
  EXPECT_TRUE(text == a || text == b);
  EXPECT_EQ(names_in(scratch.path()), std::set<std::string>{"held_picks.json"});
}

TEST(StateFile, AnInterruptedWriteLeavesThePreviousFileIntact) {
  ScratchDir scratch;
  const auto target = scratch / "config.json";
  ASSERT_TRUE(write_file_atomic(target, "{\"keep_awake\": false}"));

  bool temp_was_complete = false;
  WriteSteps interrupted;
  // Only the last step is swapped out, so the temporary file is written for real and can be read
  // here before the failure is returned.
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
  // The failed write also removed its temporary file.
  EXPECT_EQ(names_in(scratch.path()), std::set<std::string>{"config.json"});
}

TEST(StateFile, ALinkPlantedAtATemporaryNameIsNeverWrittenThrough) {
  ScratchDir scratch;
  const auto target = scratch / "held_picks.json";
  const auto victim = scratch / "victim";
  write_text(victim, "untouched");
  // Every name the next writes could take (the sequence is per process, so plant a run of them).
  const auto probe = temp_path_for(target).filename().string();
  // For "held_picks.json.4242.7.tmp", 26 characters long, the search runs backwards from index 21,
  // just before ".tmp", and finds the dot at 20. The stem is then "held_picks.json.4242.".
  const auto stem = probe.substr(0, probe.rfind('.', probe.size() - 5) + 1);
  // std::stoull stops at the first character that is not a digit, so "7.tmp" reads as 7.
  const auto next = std::stoull(probe.substr(stem.size()));
  // The probe used up number 7, so links go at 8, 9 and 10. The write must succeed in spite of
  // them, and one that followed a link would put "{}" in the victim.
  for (auto n = next + 1; n < next + 4; ++n) {
    std::filesystem::create_symlink(victim, scratch / (stem + std::to_string(n) + ".tmp"));
  }
  ASSERT_TRUE(write_file_atomic(target, "{}"));
  EXPECT_EQ(read_text(target), "{}");
  EXPECT_EQ(read_text(victim), "untouched");
}

TEST(StateFile, FailsWithoutTouchingTheTargetWhenTheFolderIsMissing) {
  ScratchDir scratch;
  // Writing does not create the folder; create_private_dirs is the separate call for that.
  const auto result = write_file_atomic(scratch / "missing" / "x.json", "{}");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::make_error_code(std::errc::no_such_file_or_directory));
}

TEST(StateFile, CreatesMissingFoldersPrivately) {
  ScratchDir scratch;
  ASSERT_TRUE(create_private_dirs(scratch / "a" / "b"));
  // Both levels were missing, so both have to be private, not just the innermost one.
  for (const auto& folder : {scratch / "a", scratch / "a" / "b"}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  write_text(scratch / "file", "x");
  EXPECT_FALSE(create_private_dirs(scratch / "file" / "below"));
}

TEST(StateFile, ReadsWholeFilesAndTellsMissingFromUnreadable) {
  ScratchDir scratch;
  write_text(scratch / "a.json", "[\"é\"]");
  EXPECT_EQ(read_file(scratch / "a.json").value_or(""), "[\"é\"]");
  EXPECT_EQ(read_file(scratch / "missing.json").error(),
            std::make_error_code(std::errc::no_such_file_or_directory));

  EXPECT_TRUE(read_existing(scratch / "a.json").read());
  EXPECT_TRUE(read_existing(scratch / "missing.json").missing());
  // A folder exists but has no bytes to read, so it must not pass for a missing file that may
  // simply be created.
  const auto folder = read_existing(scratch.path());
  EXPECT_EQ(folder.kind, ExistingFile::Kind::Unreadable);
  EXPECT_EQ(folder.error, std::make_error_code(std::errc::is_a_directory));
  // The link points at itself, so resolving it fails although the name exists. That counts as
  // unreadable, not as missing.
  std::filesystem::create_symlink("loop", scratch / "loop");
  EXPECT_EQ(read_existing(scratch / "loop").kind, ExistingFile::Kind::Unreadable);
}

// What a writer does with what it finds at its target.
TEST(StateFileSafekeeping, ADamagedFileIsKeptAsideBeforeTheNewOneIsWritten) {
  ScratchDir scratch;
  const auto target = scratch / "config.json";
  write_text(target, "{\"keep_awake\": fal");
  log::ScopedCapture capture;
  ASSERT_TRUE(replace_state_file(target, "{}", kJsonObject, log::target::kConfig));

  EXPECT_EQ(read_text(target), "{}");
  const auto names = names_in(scratch.path());
  ASSERT_EQ(names.size(), 2u);
  // "config.json" is a prefix of the kept name and sorts first, so the second entry is the copy.
  // The size assertion above makes sure it exists.
  const std::string aside = *std::next(names.begin());
  EXPECT_TRUE(std::regex_match(aside, std::regex(R"(config\.json\.damaged-\d{8}T\d{6}Z)"))) << aside;
  EXPECT_EQ(read_text(scratch / aside), "{\"keep_awake\": fal");
  const auto lines = capture.sink().records();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_EQ(lines[0].target, log::target::kConfig);
  EXPECT_EQ(lines[0].message, "config.json was damaged; kept it as " + aside + " and starting a new one");
}

TEST(StateFileSafekeeping, SoundEmptyAndMissingFilesAreSimplyReplaced) {
  ScratchDir scratch;
  log::ScopedCapture capture;
  write_text(scratch / "sound.json", "{\"a\":1}");
  // kJsonObject refuses an empty text, yet no copy is kept and nothing is logged: an empty file
  // holds nothing worth saving.
  write_text(scratch / "empty.json", "");
  for (const char* name : {"sound.json", "empty.json", "missing.json"}) {
    ASSERT_TRUE(replace_state_file(scratch / name, "{}", kJsonObject, log::target::kConfig)) << name;
    EXPECT_EQ(read_text(scratch / name), "{}") << name;
  }
  EXPECT_EQ(names_in(scratch.path()), (std::set<std::string>{"empty.json", "missing.json", "sound.json"}));
  EXPECT_TRUE(capture.sink().records().empty());
}

TEST(StateFileSafekeeping, KeepingAsideNeverReplacesAnEarlierCopy) {
  ScratchDir scratch;
  const auto target = scratch / "portals.json";
  // A fixed time gives the three copies the same stamp, which forces the "-2" and "-3" endings.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'765'000'000));
  log::ScopedCapture capture;
  std::set<std::string> kept;
  for (const char* damage : {"first", "second", "third"}) {
    // The file is written anew each round because keep_aside moves it away, as the last check
    // confirms.
    write_text(target, damage);
    const auto aside = keep_aside(target, log::target::kPortal, now);
    ASSERT_TRUE(aside) << damage;
    EXPECT_EQ(read_text(*aside), damage);
    kept.insert(aside->filename());
  }
  EXPECT_EQ(kept, (std::set<std::string>{"portals.json.damaged-20251206T054640Z",
                                         "portals.json.damaged-20251206T054640Z-2",
                                         "portals.json.damaged-20251206T054640Z-3"}));
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST(StateFileSafekeeping, AFileThatCannotBeReadIsNeverOverwritten) {
  ScratchDir scratch;
  const auto target = scratch / "config.json";
  write_text(target, "{\"device_id\":\"d-1\"}");
  ::chmod(target.c_str(), 0);
  ::chmod(scratch.path().c_str(), 0777);
  // Mode 0 does not stop a process with root's powers, so the step runs where permissions bind.
  // The folder is writable by everyone and renaming needs rights on the folder, not the file, so
  // only the refusal protects the content. Each early return names the stage that went wrong.
  const auto outcome = testing::run_bound_by_permissions([&] {
    const auto found = read_existing(target);
    if (found.kind != ExistingFile::Kind::Unreadable) return std::string("the file read");
    // The check accepts any content, so the refusal can come only from the failed read and not
    // from a verdict of damage.
    const auto result = replace_state_file(target, "{}", kAlwaysSound, log::target::kConfig);
    if (result) return std::string("the file was replaced");
    if (!is_unreadable_existing(result.error())) return "another error: " + result.error().message();
    return result.error().message();
  });
  if (!outcome) GTEST_SKIP() << "user namespaces are not available";
  EXPECT_EQ(*outcome, "the file there could not be read (Permission denied), so it was left as it is");
  ::chmod(target.c_str(), 0600);
  EXPECT_EQ(read_text(target), "{\"device_id\":\"d-1\"}");
  EXPECT_EQ(names_in(scratch.path()), std::set<std::string>{"config.json"});
}

TEST(StateFileSafekeeping, TemporaryFilesOfWritersThatDiedAreSwept) {
  ScratchDir scratch;
  // A process id that no running process has: a child that has ended and been waited for.
  const pid_t dead = ::fork();
  // _exit ends the child without running the exit handlers or flushing the output buffers it
  // inherited from the test process.
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  const std::string d = std::to_string(dead);
  const std::string self = std::to_string(::getpid());
  const std::string parent = std::to_string(::getppid());
  // The first two names carry the dead process id, with and without a sequence number, and are the
  // two to be swept. The others stay because their process is alive, they carry no id, or they do
  // not end in ".tmp".
  for (const auto& name : {"config.json." + d + ".tmp", "portals.json." + d + ".7.tmp",
                           "held_picks.json." + self + ".3.tmp", "notices.json." + parent + ".1.tmp",
                           std::string("config.json"), std::string("notes.tmp"), "résumé." + d + ".pdf"}) {
    write_text(scratch / name, "x");
  }
  // Its name fits the pattern of a leftover, but it is a folder and has to stay.
  std::filesystem::create_directory(scratch / ("shots." + d + ".tmp"));

  EXPECT_EQ(sweep_temp_files(scratch.path()), 2);
  EXPECT_EQ(
      names_in(scratch.path()),
      (std::set<std::string>{"held_picks.json." + self + ".3.tmp", "notices.json." + parent + ".1.tmp",
                             "config.json", "notes.tmp", "résumé." + d + ".pdf", "shots." + d + ".tmp"}));
  EXPECT_EQ(sweep_temp_files(scratch / "missing"), 0);
}

}  // namespace
}  // namespace ombrel::core
