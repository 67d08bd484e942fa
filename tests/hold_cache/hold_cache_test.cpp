/*
 * Exercises the held-pick cache on real files: a JSON object that maps a hold id to its pick. put
 * and remove take a folder and work on held_picks.json inside it, while load and save take the
 * file's own path, so the tests change the cache through one pair and check it through the other.
 * Failures show up as log records, so a ScopedCapture has to be alive before the call under test.
 * The permission tests do their put inside run_bound_by_permissions and hand the logged text out
 * as a string to compare.
 */
#include "hold_cache/hold_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "core/log/capture_sink.hpp"
#include "support/permissions.hpp"
#include "support/scratch.hpp"

namespace ombrel::hold_cache {
namespace {

using testing::read_text;
using testing::ScratchDir;

const std::filesystem::path kFixtures = std::filesystem::path(OMBREL_TEST_SOURCE_DIR) / "hold_cache/fixtures";

// Only the id and the company vary, so a test that writes one hold twice tells the two picks apart
// by company.
records::PullPick pick(std::string id, std::string company = "Acme") {
  records::PullPick p;
  p.pick_id = std::move(id);
  p.job = {std::move(company), "Engineer", "https://a.example", "workday"};
  return p;
}

TEST(HoldCache, LoadsEveryHoldById) {
  const auto cache = load(kFixtures / "two_holds.json");
  ASSERT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.at("h-1").pick.pick_id, "p-1");
  EXPECT_EQ(cache.at("h-2").pick.job.company, "Beta");
  EXPECT_EQ(load(kFixtures / "repeated_hold_id.json").at("h-1").pick.pick_id, "new");
}

// One bad hold empties the whole result: load gives no partial cache, and a missing file looks the
// same as a damaged one.
TEST(HoldCache, AnythingDamagedReadsAsEmptySilently) {
  log::ScopedCapture capture;
  for (const char* file : {"top_level_array.json", "one_without_pick.json", "one_bad_pick.json",
                           "trailing_text.json", "missing.json"}) {
    EXPECT_TRUE(load(kFixtures / file).empty()) << file;
  }
  EXPECT_TRUE(capture.sink().records().empty());
}

TEST(HoldCache, PutReplacesAndRemoveOnlyWritesWhatChanged) {
  ScratchDir scratch;
  // Nothing creates this folder beforehand, so the first put has to.
  const auto dir = scratch / "data";
  put(dir, "h-1", pick("p-1"));
  put(dir, "h-1", pick("p-1", "Second"));
  put(dir, "h-2", pick("p-2"));
  auto cache = load(dir / "held_picks.json");
  ASSERT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.at("h-1").pick.job.company, "Second");

  const auto path = dir / "held_picks.json";
  const auto before = std::filesystem::last_write_time(path);
  // Set back an hour so that a rewrite would show even where file times are coarse: it would move
  // the time to now.
  std::filesystem::last_write_time(path, before - std::chrono::hours(1));
  remove(dir, "h-unknown");
  EXPECT_EQ(std::filesystem::last_write_time(path), before - std::chrono::hours(1));

  // Removing the last hold leaves an empty object, not a missing file.
  remove(dir, "h-1");
  remove(dir, "h-2");
  EXPECT_EQ(read_text(path), "{}");
}

TEST(HoldCache, RemovingFromNoCacheCreatesNoFile) {
  ScratchDir scratch;
  remove(scratch.path(), "h-1");
  EXPECT_FALSE(std::filesystem::exists(scratch / "held_picks.json"));
}

TEST(HoldCache, SavesCompactAndPrivately) {
  ScratchDir scratch;
  const auto path = scratch / "held_picks.json";
  save(path, {});
  EXPECT_EQ(read_text(path), "{}");
  Cache cache;
  cache.emplace("h-1", records::CachedHold{pick("p-1")});
  save(path, cache);
  EXPECT_TRUE(read_text(path).starts_with(R"({"h-1":{"pick":{"pick_id":"p-1","job":{"company":"Acme",)"));
  EXPECT_EQ(load(path), cache);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(HoldCache, ADamagedFileIsKeptAsideAndReplacedByTheNextPut) {
  ScratchDir scratch;
  // The outer brace is never closed, so this is not valid JSON.
  testing::write_text(scratch / "held_picks.json", R"({"h-9": {"pick": 1})");
  log::ScopedCapture capture;
  put(scratch.path(), "h-1", pick("p-1"));
  const auto cache = load(scratch / "held_picks.json");
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.contains("h-1"));
  std::vector<std::filesystem::path> kept;
  // The kept copy's name is not known in advance, so every other entry is collected; a count of
  // one also shows that no temporary file stays behind.
  for (const auto& entry : std::filesystem::directory_iterator(scratch.path())) {
    if (entry.path().filename() != "held_picks.json") kept.push_back(entry.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_text(kept[0]), R"({"h-9": {"pick": 1})");
  const auto warnings = capture.sink().messages(log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "held_picks.json was damaged; kept it as " + kept[0].filename().string() +
                             " and starting a new one");
}

TEST(HoldCache, AFileThatCannotBeReadIsNeverOverwritten) {
  ScratchDir scratch;
  const auto path = scratch / "held_picks.json";
  Cache cache;
  cache.emplace("h-1", records::CachedHold{pick("p-1")});
  save(path, cache);
  const auto saved = read_text(path);
  ::chmod(path.c_str(), 0);
  ::chmod(scratch.path().c_str(), 0777);
  // The folder is open to all, so its mode would not stop a new file from replacing the unreadable
  // one: put itself must hold back.
  const auto outcome = testing::run_bound_by_permissions([&] {
    log::ScopedCapture capture;
    // Reads as empty, so the put would otherwise leave only h-2: the open hold h-1 would be lost.
    put(scratch.path(), "h-2", pick("p-2"));
    const auto warnings = capture.sink().messages(log::Level::Warn);
    // Any count but one becomes text, so a mismatch prints the number instead of indexing an empty
    // list.
    return warnings.size() == 1 ? warnings[0] : std::to_string(warnings.size()) + " warnings";
  });
  if (!outcome) GTEST_SKIP() << "user namespaces are not available";
  ::chmod(path.c_str(), 0600);
  EXPECT_EQ(
      *outcome,
      "could not write held-pick cache: the file there could not be read (Permission denied), so it was "
      "left as it is");
  EXPECT_EQ(read_text(path), saved);
}

TEST(HoldCache, FailuresAreLoggedWithTheirTexts) {
  ScratchDir scratch;
  // A plain file where the folder should be.
  testing::write_text(scratch / "blocked", "x");
  {
    log::ScopedCapture capture;
    // The parent path is a plain file, so creating the folder fails before anything is written.
    save(scratch / "blocked" / "held_picks.json", {});
    const auto records = capture.sink().records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target, "ombrel_worker_lib::hold_cache");
    EXPECT_TRUE(records[0].message.starts_with("could not create " + (scratch / "blocked").string() + ": "))
        << records[0].message;
  }
  {
    const auto path = scratch / "held_picks.json";
    // Written while the folder is still writable; mode 0555 then forbids new entries, and this
    // hold must survive the failed put.
    put(scratch.path(), "h-1", pick("p-1"));
    ::chmod(scratch.path().c_str(), 0555);
    const auto outcome = testing::run_bound_by_permissions([&] {
      log::ScopedCapture capture;
      put(scratch.path(), "h-2", pick("p-2"));
      return capture.sink().messages(log::Level::Warn).at(0);
    });
    ::chmod(scratch.path().c_str(), 0700);
    if (!outcome) GTEST_SKIP() << "user namespaces are not available";
    EXPECT_EQ(*outcome, "could not write held-pick cache: Permission denied");
    EXPECT_EQ(load(path).size(), 1u);
  }
}

// Each put adds to what the file already holds, so two that overlapped unguarded could both start
// from the same content and one hold would vanish. The ids are distinct, so 4 threads with 5 puts
// each must leave 20.
TEST(HoldCache, OverlappingPutsLoseNothing) {
  ScratchDir scratch;
  std::vector<std::jthread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i)
        put(scratch.path(), "h-" + std::to_string(t) + "-" + std::to_string(i), pick("p"));
    });
  }
  // Destroying the jthreads joins them, so the load sees every put finished.
  tasks.clear();
  EXPECT_EQ(load(scratch / "held_picks.json").size(), 20u);
}

}  // namespace
}  // namespace ombrel::hold_cache
