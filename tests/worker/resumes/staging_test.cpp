/*
 * Checks how a résumé is copied to a folder of its own under "upload", named by the rendition's
 * id, with the file carrying its display name. The source is looked for by the row's hash in
 * DATA/resumes first, and the given path serves when no file there matches. A copy that already
 * fits is reused; otherwise the folder is emptied and filled again, and the new copy must match
 * the row's hash. Failures give no path and one warning. The fixture writes real files in a
 * scratch folder and captures the log, so both results can be compared.
 */
#include "worker/resumes/staging.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "core/log/capture_sink.hpp"
#include "support/scratch.hpp"
#include "worker/files/files.hpp"

namespace ombrel::worker {
namespace {

namespace fs = std::filesystem;
using ombrel::testing::read_text;
using ombrel::testing::ScratchDir;
using ombrel::testing::write_text;

// Data lives in a scratch folder for each test, and the log is captured from the start, so an
// empty capture means that the staging reported nothing.
class Staging : public ::testing::Test {
 protected:
  // A résumé file in DATA/resumes and a kit row for it.
  records::ResumeRendition put_resume(const std::string& file, const std::string& content, std::string id,
                                      std::string name) {
    write_text(resumes() / file, content);
    records::ResumeRendition r;
    r.id = std::move(id);
    r.name = std::move(name);
    // The hash is taken from the file just written, so the row matches it until a test changes one
    // of them.
    r.sha256 = file_sha256_hex(resumes() / file).value();
    return r;
  }
  fs::path resumes() const { return scratch_ / "resumes"; }
  fs::path upload() const { return scratch_ / "upload"; }
  std::optional<fs::path> stage(const std::vector<records::ResumeRendition>& kit, std::size_t position,
                                std::optional<fs::path> file) {
    return stage_resume_for_upload(scratch_.path(), kit, position, file);
  }

  ScratchDir scratch_;
  log::ScopedCapture capture_;
};

// Tells whether a file was left in place or made anew, which its content can't show. Gives 0 when
// the file can't be examined.
ino_t inode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST_F(Staging, CopiesTheFileUnderItsDisplayNameOnceAndReusesTheCopy) {
  const auto cv = put_resume("resume (2).docx", "docx bytes", "r-1", "My CV.docx");
  const std::vector kit = {cv};
  const auto staged = stage(kit, 0, resumes() / "resume (2).docx");
  ASSERT_TRUE(staged);
  EXPECT_EQ(*staged, upload() / "r-1" / "My CV.docx");
  EXPECT_EQ(read_text(*staged), "docx bytes");
  // The copy can be read and written by its owner alone, whatever the mode of the source.
  EXPECT_EQ(fs::status(*staged).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  const ino_t first = inode_of(*staged);
  // The second call must return the same path and leave the same inode: the copy was found fitting
  // and not written again.
  EXPECT_EQ(stage(kit, 0, resumes() / "resume (2).docx"), staged);
  EXPECT_EQ(inode_of(*staged), first);
  EXPECT_TRUE(capture_.sink().records().empty());
}

TEST_F(Staging, NothingWithoutAPath) {
  const auto cv = put_resume("cv.pdf", "pdf", "r1", "cv.pdf");
  // The row's file is in DATA/resumes and would be found by its hash, but without a path nothing
  // is looked for. This is a normal outcome, so no folder is made and nothing is logged.
  EXPECT_EQ(stage({cv}, 0, std::nullopt), std::nullopt);
  EXPECT_FALSE(fs::exists(upload()));
  EXPECT_TRUE(capture_.sink().records().empty());
}

TEST_F(Staging, TheFileFoundByHashWinsOverTheGivenPathAndNamesTheExtension) {
  auto cv = put_resume("cv.pdf", "pdf bytes", "r1", "Lebenslauf");
  // Has the same bytes under another extension, so the extension of the staged name shows which of
  // the two files was taken.
  write_text(scratch_ / "elsewhere.txt", "pdf bytes");
  const auto staged = stage({cv}, 0, scratch_ / "elsewhere.txt");
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->filename(), "Lebenslauf.pdf");

  // A file with the row's name is preferred among files with the same content.
  write_text(resumes() / "a.docx", "pdf bytes");
  // Now "a.docx" and "cv.pdf" both match the hash. Had the first been taken, the staged name would
  // have its extension.
  cv.name = "cv.pdf";
  const auto preferred = stage({cv}, 0, scratch_ / "elsewhere.txt");
  ASSERT_TRUE(preferred);
  EXPECT_EQ(preferred->filename(), "cv.pdf");
}

TEST_F(Staging, AChangedNameOrContentEmptiesTheFolderFirst) {
  auto cv = put_resume("cv.pdf", "version 1", "r1", "old.pdf");
  ASSERT_TRUE(stage({cv}, 0, resumes() / "cv.pdf"));
  cv.name = "new.pdf";
  ASSERT_TRUE(stage({cv}, 0, resumes() / "cv.pdf"));
  // The id is unchanged, so both stagings use the same folder. The old name must be gone, or the
  // folder would hold two files for one rendition.
  EXPECT_EQ(fs::directory_iterator(upload() / "r1")->path().filename(), "new.pdf");
  EXPECT_EQ(std::distance(fs::directory_iterator(upload() / "r1"), fs::directory_iterator()), 1);
}

TEST_F(Staging, ACopyThatDoesNotMatchTheHashIsRemovedAndReported) {
  write_text(scratch_ / "picked.pdf", "other content");
  records::ResumeRendition r;
  r.id = "r/9";
  r.name = "cv.pdf";
  // No file in DATA/resumes has this hash, so the given path is used and its copy then fails the
  // check.
  r.sha256 = std::string(64, '0');
  EXPECT_EQ(stage({r}, 0, scratch_ / "picked.pdf"), std::nullopt);
  // The folder goes with the rejected copy. Its name is the sanitised id, "r_9", while the warning
  // gives the id as it is in the row.
  EXPECT_FALSE(fs::exists(upload() / "r_9"));
  EXPECT_EQ(capture_.sink().messages(log::Level::Warn),
            std::vector<std::string>{
                "could not stage r/9 for upload: the staged copy does not match the resume's hash"});

  capture_.sink().clear();
  // Here the copying itself fails, before there is anything to hash, and the warning carries the
  // system's error instead.
  EXPECT_EQ(stage({r}, 0, scratch_ / "missing.pdf"), std::nullopt);
  EXPECT_EQ(
      capture_.sink().messages(log::Level::Warn),
      std::vector<std::string>{"could not stage r/9 for upload: No such file or directory (os error 2)"});
}

TEST_F(Staging, ALinkPlantedInTheFolderIsNeitherTrustedNorFollowed) {
  const auto cv = put_resume("cv.pdf", "pdf bytes", "r1", "cv.pdf");
  // The content is the same as the résumé's, so a check that followed the link would find the
  // right hash and take the link for a finished copy.
  write_text(scratch_ / "outside" / "cv.pdf", "pdf bytes");
  fs::create_directories(upload() / "r1");
  fs::create_symlink(scratch_ / "outside" / "cv.pdf", upload() / "r1" / "cv.pdf");

  const auto staged = stage({cv}, 0, resumes() / "cv.pdf");
  ASSERT_TRUE(staged);
  EXPECT_FALSE(fs::is_symlink(*staged));
  EXPECT_EQ(read_text(scratch_ / "outside" / "cv.pdf"), "pdf bytes");

  // The rendition's folder itself a link to elsewhere: the link goes, the place it led to stays.
  fs::remove_all(upload() / "r1");
  fs::create_directory_symlink(scratch_ / "outside", upload() / "r1");
  const auto again = stage({cv}, 0, resumes() / "cv.pdf");
  ASSERT_TRUE(again);
  EXPECT_FALSE(fs::is_symlink(upload() / "r1"));
  // Emptying the folder through the link would have deleted this file, so reading it shows that
  // the link itself was removed.
  EXPECT_EQ(read_text(scratch_ / "outside" / "cv.pdf"), "pdf bytes");
}

TEST_F(Staging, StagingsOfOneRenditionAtOnceTakeTurns) {
  // Two fills stage the same rendition under alternating names, so every staging empties the folder.
  const auto first = put_resume("cv.pdf", std::string(1024 * 1024, 'x'), "r1", "first.pdf");
  auto second = first;
  second.name = "second.pdf";
  // Atomic because both threads count in it.
  std::atomic<int> failures{0};
  const auto run = [&](const records::ResumeRendition& row) {
    for (int i = 0; i < 100; ++i) {
      const auto staged = stage({row}, 0, resumes() / "cv.pdf");
      // Without turns, one thread could empty the folder while the other was still copying or
      // hashing, and that staging would fail. The path is not opened afterwards, since the other
      // thread may by then have replaced the file.
      if (!staged) ++failures;
    }
  };
  {
    // The threads are joined at the end of this block, so the count and the log below are final.
    std::jthread a(run, first);
    std::jthread b(run, second);
  }
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(capture_.sink().messages(log::Level::Warn).empty());
}

TEST_F(Staging, TheStagerServesTheEngineRequestsResumeChoice) {
  const auto cv = put_resume("cv.pdf", "pdf", "r1", "My CV");
  // Both rows have the same display name without an extension. Their ids keep the copies apart,
  // and the extension comes from the file.
  const auto doc = put_resume("cv.docx", "docx", "r2", "My CV");
  const std::vector kit = {cv, doc};
  const auto stager = resume_stager(scratch_.path());
  // The stager takes the chosen row itself instead of a position. Asking for the second row first
  // shows that the choice is followed and not the order of the kit.
  EXPECT_EQ(stager(kit, kit[1], resumes() / "cv.docx"), upload() / "r2" / "My CV.docx");
  EXPECT_EQ(stager(kit, kit[0], resumes() / "cv.pdf"), upload() / "r1" / "My CV.pdf");
}

}  // namespace
}  // namespace ombrel::worker
