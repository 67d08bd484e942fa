/*
 * Tests the small JSON map files that hold numbers or texts by key, from lenient reading through
 * compact writing to locked-in updates on disk. The read tests use fixture files, while the update
 * tests build their own files in scratch folders. Updates load the map, change it and write it
 * back, so the tests look at the file's content, the other names in the folder and the logged
 * warnings together. This shows that a change neither loses old data nor leaves stray files.
 */
#include "config/map_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "core/log/capture_sink.hpp"
#include "support/permissions.hpp"
#include "support/scratch.hpp"

namespace ombrel::config {
namespace {

using testing::read_text;
using testing::ScratchDir;

const std::filesystem::path kFixtures =
    std::filesystem::path(OMBREL_TEST_SOURCE_DIR) / "config/fixtures/map_files";

TEST(MapFile, NumberMapsReadLenientlyAsEmpty) {
  struct Case {
    const char* file;
    NumberMap expected;
  };
  // Reading is all or nothing: a single value that is not a 64-bit integer empties the whole
  // result, and no error reaches the caller. A missing file reads the same way as a damaged one.
  const Case cases[] = {
      {"top_level_array.json", {}},
      {"null.json", {}},
      {"empty.json", {}},
      {"trailing_text.json", {}},
      {"fraction.json", {}},
      {"exponent.json", {}},
      {"above_i64.json", {}},
      {"null_value.json", {}},
      {"truncated.json", {}},
      {"texts.json", {}},
      {"mixed_values.json", {}},
      {"missing.json", {}},
      {"numbers_with_whitespace.json", {{"example.myworkdayjobs.com", 1'750'000'000}, {"neg.example", -5}}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_number_map(kFixtures, c.file), c.expected) << c.file;
}

TEST(MapFile, TextMapsKeepTheLaterOfTwoEqualKeys) {
  struct Case {
    const char* file;
    StringMap expected;
  };
  // A repeated key is not damage: the later value wins, so host ends as box-2. A file of numbers
  // is still refused as a text map and reads as empty.
  const Case cases[] = {
      {"repeated_text_key.json", {{"host", "box-2"}}},
      {"texts.json", {{"host", "box-1"}, {"x.example", "\xC3\xA9"}}},
      {"mixed_values.json", {}},
      {"numbers_with_whitespace.json", {}},
      {"null.json", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_string_map(kFixtures, c.file), c.expected) << c.file;
}

TEST(MapFile, WritesCompactWithKeysInByteOrder) {
  EXPECT_EQ(write_number_map({}), "{}");
  // Keys sort by byte value, not alphabetically: B is 0x42 and a is 0x61, so B.example comes
  // before a.example.
  EXPECT_EQ(write_number_map({{"b.example", 2}, {"B.example", -1}, {"a.example", 1}}),
            R"({"B.example":-1,"a.example":1,"b.example":2})");
  EXPECT_EQ(write_string_map({{"h", "say \"hi\"\n"}}), R"({"h":"say \"hi\"\n"})");
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  // Directory iteration has no fixed order, and callers compare whole lists or pick entries by
  // index.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ForgetLockboxWall, RemovesTheHostAndRewritesTheFile) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string after;
  };
  const Case cases[] = {
      {"host present", R"({"a.example":5,"b.example":6})", R"({"b.example":6})"},
      {"host absent", R"({"b.example":6})", R"({"b.example":6})"},
      {"file missing", std::nullopt, "{}"},
  };
  for (const auto& c : cases) {
    ScratchDir scratch;
    const auto dir = scratch / "data";
    // Without starting content the data folder is not prepared here either, so the call has to
    // cope with both being absent and still end with an empty map on disk.
    if (c.before) testing::write_text(dir / "lockbox_walls.json", *c.before);
    log::ScopedCapture capture;
    forget_lockbox_wall(dir, "a.example");
    EXPECT_EQ(read_text(dir / "lockbox_walls.json"), c.after) << c.name;
    EXPECT_TRUE(capture.sink().records().empty()) << c.name;
    // An exact listing also catches temporary files or damaged copies left beside the map.
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"lockbox_walls.json"}) << c.name;
  }
}

TEST(ForgetLockboxWall, ADamagedFileIsKeptAsideAndReplaced) {
  ScratchDir scratch;
  testing::write_text(scratch / "lockbox_walls.json", R"({"b.example":)");
  log::ScopedCapture capture;
  forget_lockbox_wall(scratch.path(), "a.example");
  EXPECT_EQ(read_text(scratch / "lockbox_walls.json"), "{}");
  const auto names = names_in(scratch.path());
  // The plain name is a prefix of the kept copy's name, so it sorts first and the copy is
  // names[1].
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[1].starts_with("lockbox_walls.json.damaged-")) << names[1];
  EXPECT_EQ(read_text(scratch / names[1]), R"({"b.example":)");
  const auto warnings = capture.sink().messages(log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "lockbox_walls.json was damaged; kept it as " + names[1] + " and starting a new one");
}

TEST(ForgetLockboxWall, AFailedWriteLogsAndLeavesTheOldFile) {
  struct Case {
    const char* name;
    mode_t folder_mode;
    mode_t file_mode;
    const char* reason;
  };
  // In the first case the file is readable but the folder refuses new entries, so the write fails.
  // In the second the folder would allow a replacement, so the failed read itself has to stop the
  // update; treating it as an empty map would wipe the a.example entry.
  const Case cases[] = {
      {"read-only data directory", 0555, 0644, "Permission denied"},
      {"file that cannot be read", 0777, 0000,
       "the file there could not be read (Permission denied), so it was left as it is"},
  };
  for (const auto& c : cases) {
    ScratchDir scratch;
    const auto walls = scratch / "lockbox_walls.json";
    testing::write_text(walls, R"({"a.example":5})");
    ::chmod(walls.c_str(), c.file_mode);
    ::chmod(scratch.path().c_str(), c.folder_mode);
    // Permission bits do not hold back root, so the call runs through a helper that makes them
    // count. The lambda returns its finding as text, which is compared outside once the modes are
    // reset.
    const auto outcome = testing::run_bound_by_permissions([&] {
      log::ScopedCapture capture;
      forget_lockbox_wall(scratch.path(), "a.example");
      const auto records = capture.sink().records();
      if (records.size() != 1 || records[0].level != log::Level::Warn ||
          records[0].target != log::target::kConfig)
        return std::string("not one warning under the config target");
      return records[0].message;
    });
    if (!outcome) GTEST_SKIP() << "user namespaces are not available";
    ::chmod(scratch.path().c_str(), 0700);
    ::chmod(walls.c_str(), 0600);
    // The modes had to be restored before this point, since an ordinary user could not read a file
    // with mode 0000.
    EXPECT_EQ(*outcome, std::string("could not persist lockbox_walls.json: ") + c.reason) << c.name;
    EXPECT_EQ(read_text(walls), R"({"a.example":5})") << c.name;
    EXPECT_EQ(names_in(scratch.path()), std::vector<std::string>{"lockbox_walls.json"}) << c.name;
  }
}

TEST(UpdateMap, ConcurrentWritersNeverLoseAChange) {
  ScratchDir scratch;
  constexpr int kWriters = 8;
  constexpr int kEach = 10;
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        // Each writer and round has its own key, so no two updates overwrite each other on
        // purpose. An update built on an outdated map would drop another thread's key and leave
        // fewer than 8 * 10 = 80 entries.
        const auto key = "host-" + std::to_string(w) + "-" + std::to_string(i);
        ASSERT_TRUE(
            update_number_map(scratch.path(), kLockboxPrevFile, [&](NumberMap& map) { map[key] = i; }));
      }
    });
  }
  // Destroying a jthread joins it, so clearing the vector waits for every writer before the count
  // is read.
  writers.clear();
  EXPECT_EQ(read_number_map(scratch.path(), kLockboxPrevFile).size(),
            static_cast<std::size_t>(kWriters * kEach));
}

TEST(UpdateMap, CreatesTheFolderAndClearsWalls) {
  ScratchDir scratch;
  const auto dir = scratch / "a/b/data";
  ASSERT_TRUE(update_string_map(dir, kLockboxStoredFile, [](StringMap& map) { map["h.example"] = "box-9"; }));
  EXPECT_EQ(read_string_map(dir, kLockboxStoredFile), (StringMap{{"h.example", "box-9"}}));
  testing::write_text(dir / "lockbox_walls.json", R"({"a.example":1})");
  clear_lockbox_walls(dir);
  EXPECT_EQ(read_text(dir / "lockbox_walls.json"), "{}");
}

}  // namespace
}  // namespace ombrel::config
