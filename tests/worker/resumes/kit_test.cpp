/*
 * Checks how a résumé list received from the account is applied to the worker state and the disk,
 * and how a single row is put into a kit. apply_resume_kit compares the list with the kit in
 * memory and rewrites resumes.json only when they differ. In either case it removes upload folders
 * and transfer records whose ids are no longer listed. prune_upload_dir and put_kit_row are also
 * tested directly, for id sanitising and for version order.
 */
#include "worker/resumes/kit.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "config/resume_kit_file.hpp"
#include "support/scratch.hpp"

namespace ombrel::worker {
namespace {

namespace fs = std::filesystem;
using ombrel::testing::read_text;
using ombrel::testing::ScratchDir;
using ombrel::testing::write_text;

// Rows with the same arguments compare equal, which the tests for an unchanged list rely on.
records::ResumeRendition row(std::string id, std::int64_t version = 1, bool chosen = false) {
  records::ResumeRendition r;
  r.id = std::move(id);
  // Built from r.id because the id parameter has already been moved from.
  r.name = r.id + ".pdf";
  r.version = version;
  r.sha256 = std::string(64, 'a');
  r.format = "pdf";
  r.chosen = chosen;
  return r;
}

// With the error code overload a missing folder gives an empty set instead of an exception.
std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.insert(entry.path().filename().string());
  return names;
}

// Points the worker state at a fresh scratch folder that already has an upload folder. Tests call
// the functions on state_ directly, with no host or backend.
class ResumeKit : public ::testing::Test {
 protected:
  ResumeKit() {
    state_.data_dir = scratch_.path();
    fs::create_directories(upload());
  }
  fs::path upload() const { return scratch_ / "upload"; }
  fs::path kit_file() const { return scratch_ / "resumes.json"; }
  void stage_folder(const std::string& name) { write_text(upload() / name / "cv.pdf", "staged"); }
  // Puts each id into all three transfer records, so one call shows whether every one of them is
  // trimmed. The failed download's hash differs from the one row() gives, so an entry that
  // survives was kept for its id and not for its hash.
  void remember_transfers(std::initializer_list<std::string> ids) {
    for (const auto& id : ids) {
      state_.resumes.failed_uploads.insert(id);
      state_.resumes.transfers.insert(id);
      state_.resumes.failed_downloads[id] = std::string(64, 'b');
    }
  }

  ScratchDir scratch_;
  WorkerState state_;
};

// Skipping the write must not skip the rest: "gone" has to leave the upload folder and all three
// records, and kit_received must be set even when the list brings nothing new.
TEST_F(ResumeKit, AnEqualListLeavesTheFileAloneButStillMarksPrunesAndTrims) {
  state_.resumes.kit = {row("r1"), row("r2")};
  // The same rows, written with white space: a rewrite would make the file compact.
  const std::string on_disk = " [ ] ";
  write_text(kit_file(), on_disk);
  stage_folder("r1");
  stage_folder("gone");
  remember_transfers({"r1", "gone"});

  apply_resume_kit(state_, {row("r1"), row("r2")});

  EXPECT_EQ(read_text(kit_file()), on_disk);
  EXPECT_TRUE(state_.resumes.kit_received);
  EXPECT_EQ(entries(upload()), std::set<std::string>{"r1"});
  EXPECT_EQ(state_.resumes.failed_uploads, std::unordered_set<std::string>{"r1"});
  EXPECT_EQ(state_.resumes.transfers, std::unordered_set<std::string>{"r1"});
  EXPECT_EQ(state_.resumes.failed_downloads.size(), 1u);
  EXPECT_TRUE(state_.resumes.failed_downloads.contains("r1"));
}

// Equality covers every row's fields and their order, so a changed `chosen` flag or a swap alone
// is enough for a rewrite. The kit is reset in each round so that every list is compared with the
// same two rows.
TEST_F(ResumeKit, ADifferentListReplacesTheKitAndRewritesTheFile) {
  const std::vector<std::vector<records::ResumeRendition>> changes = {
      {row("r1", 1, true), row("r2")},  // only `chosen` differs
      {row("r2"), row("r1")},           // only the order differs
      {row("r1")},                      // shorter
  };
  for (const auto& next : changes) {
    state_.resumes.kit = {row("r1"), row("r2")};
    write_text(kit_file(), "stale");
    apply_resume_kit(state_, next);
    EXPECT_EQ(state_.resumes.kit, next);
    EXPECT_EQ(config::load_resume_kit(scratch_.path()), next);
  }
}

// An empty list is a valid answer and not a sign of failure: the file becomes "[]" instead of
// being deleted or left as it was.
TEST_F(ResumeKit, AnEmptyListEmptiesEverything) {
  state_.resumes.kit = {row("r1")};
  stage_folder("r1");
  stage_folder("unnamed");
  remember_transfers({"r1"});

  apply_resume_kit(state_, {});

  EXPECT_TRUE(state_.resumes.kit.empty());
  EXPECT_EQ(read_text(kit_file()), "[]");
  EXPECT_TRUE(entries(upload()).empty());
  EXPECT_TRUE(state_.resumes.failed_uploads.empty());
  EXPECT_TRUE(state_.resumes.transfers.empty());
  EXPECT_TRUE(state_.resumes.failed_downloads.empty());
}

// Folder names are matched after sanitising: "a/b:c" becomes "a_b_c", and "cv ré" becomes "cv_r_",
// where the two-byte é turns into a single underscore. Plain files in the upload folder are not
// touched.
TEST_F(ResumeKit, PruneKeepsTheFoldersOfSanitisedIdsAndNothingElse) {
  for (const char* name : {"a_b_c", "cv_r_", "unnamed", "stale", "r1"}) stage_folder(name);
  write_text(upload() / "plain-file", "left alone");
  // A link is removed itself; what it leads to stays.
  write_text(scratch_ / "elsewhere" / "keep.txt", "outside");
  fs::create_directory_symlink(scratch_ / "elsewhere", upload() / "link");

  const std::vector<std::string> ids = {"a/b:c", "cv ré", "r1"};
  prune_upload_dir(scratch_.path(), ids);
  EXPECT_EQ(entries(upload()), (std::set<std::string>{"a_b_c", "cv_r_", "r1", "plain-file"}));
  EXPECT_EQ(read_text(scratch_ / "elsewhere" / "keep.txt"), "outside");

  // An empty id keeps "unnamed".
  stage_folder("unnamed");
  const std::vector<std::string> unnamed = {""};
  // The folders kept by the first call go now, since each call keeps only what its own list names.
  prune_upload_dir(scratch_.path(), unnamed);
  EXPECT_EQ(entries(upload()), (std::set<std::string>{"unnamed", "plain-file"}));

  // No upload folder yet: nothing happens.
  fs::remove_all(upload());
  prune_upload_dir(scratch_.path(), ids);
  EXPECT_FALSE(fs::exists(upload()));
}

// The old r1 is taken out before the new one goes in, so the count stays at 3. The highest version
// comes first, and a tie is settled by position, with the new row last.
TEST_F(ResumeKit, ANewRowReplacesItsIdAndTheKitIsOrderedByVersion) {
  std::vector<records::ResumeRendition> kit = {row("r3", 3), row("r1", 1), row("r2", 2)};
  auto replaced = row("r1", 2);
  replaced.name = "new name";
  put_kit_row(kit, replaced);
  ASSERT_EQ(kit.size(), 3u);
  EXPECT_EQ(kit[0].id, "r3");
  // Equal versions keep their order: the older r2 first, then the re-added r1.
  EXPECT_EQ(kit[1].id, "r2");
  EXPECT_EQ(kit[2].id, "r1");
  EXPECT_EQ(kit[2].name, "new name");

  // Negative versions follow the same rule: -1 is higher than -5, so "a" stays in front.
  std::vector<records::ResumeRendition> negative = {row("a", -1)};
  put_kit_row(negative, row("b", -5));
  EXPECT_EQ(negative[0].id, "a");
}

}  // namespace
}  // namespace ombrel::worker
