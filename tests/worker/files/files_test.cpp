/*
 * Works on real files in scratch folders to pin how resumes are found. Listing a folder yields its
 * files, hashing gives each one a digest, and the search compares digests so that a renamed resume
 * is still found. The check for a kit rests on the same idea and first decides which renditions
 * count. Missing files and folders give empty answers in these tests, not exceptions.
 */
#include "worker/files/files.hpp"

#include <gtest/gtest.h>

#include <set>

#include "support/scratch.hpp"

namespace ombrel::worker {
namespace {

using testing::ScratchDir;
using testing::write_text;

// SHA-256 digests of the test contents.
constexpr std::string_view kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr std::string_view kOtherSha = "d9298a10d1b0735837dc4bd85dac641b0f3cef27a47e5d53a54f2f3f5b2fcffa";

TEST(ListFiles, GivesRegularFilesAndLinksToThem) {
  ScratchDir scratch;
  write_text(scratch / "resume.pdf", "pdf");
  std::filesystem::create_directory(scratch / "sub");
  std::filesystem::create_symlink(scratch / "resume.pdf", scratch / "link.pdf");
  // Links are judged by their target: the one to a real file is listed, and this one is left out
  // because its target does not exist.
  std::filesystem::create_symlink(scratch / "gone.pdf", scratch / "broken.pdf");

  // A set, because a directory is read in no particular order.
  std::set<std::string> names;
  auto files = list_files(std::filesystem::directory_iterator(scratch.path()));
  for (const auto& path : files) names.insert(path.filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"resume.pdf", "link.pdf"}));
  // Single pass: once ended it stays ended.
  EXPECT_TRUE(files.begin() == files.end());
}

TEST(ListFiles, AnEmptyListingEndsAtOnce) {
  ScratchDir scratch;
  auto files = list_files(std::filesystem::directory_iterator(scratch.path()));
  EXPECT_TRUE(files.begin() == files.end());
}

TEST(Hashing, HexAndFileDigests) {
  // The first two bytes check that leading zeros are kept, so each byte gives two digits.
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_lower(std::span<const unsigned char>(bytes)), "000fa5ff");
  EXPECT_EQ(hex_lower(std::string_view()), "");

  ScratchDir scratch;
  write_text(scratch / "empty", "");
  write_text(scratch / "abc", "abc");
  EXPECT_EQ(file_sha256_hex(scratch / "empty"), std::string(kEmptySha));
  EXPECT_EQ(file_sha256_hex(scratch / "abc"), std::string(kAbcSha));
  EXPECT_EQ(file_sha256_hex(scratch / "missing"), std::nullopt);
  // A folder exists but has no content to hash, so it gives the same answer as a missing file.
  EXPECT_EQ(file_sha256_hex(scratch.path()), std::nullopt);
}

// The name only chooses between files whose content already matches. A preferred name that no
// match has is ignored, and the first match in sorted order is taken.
TEST(FindResume, ChoosesByContentThenName) {
  ScratchDir scratch;
  const auto resumes = scratch / "resumes";
  // Same content under two names; "cv.pdf" sorts before "cv.pdf.old" and "resume.pdf".
  write_text(resumes / "resume.pdf", "abc");
  write_text(resumes / "cv.pdf", "abc");
  write_text(resumes / "cv.pdf.old", "abc");
  write_text(resumes / "other.docx", "other");
  // Sorts ahead of every file here, so it would come first if folders were not skipped. It is made
  // after the files because create_directory needs its parent to exist.
  std::filesystem::create_directory(resumes / "aaa-folder");

  struct Case {
    std::string_view sha;
    std::string_view preferred;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {kAbcSha, "", "cv.pdf"},
      {kAbcSha, "resume.pdf", "resume.pdf"},
      {kAbcSha, "cv.pdf.old", "cv.pdf.old"},
      {kAbcSha, "nobody.pdf", "cv.pdf"},
      {kOtherSha, "", "other.docx"},
      {kEmptySha, "", std::nullopt},
      {"BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = find_resume_by_sha256(resumes, c.sha, c.preferred);
    // Only the file name is compared, as the scratch folder's path differs from run to run.
    const auto name = found ? std::optional(found->filename().string()) : std::nullopt;
    EXPECT_EQ(name, c.expected) << c.sha << " / " << c.preferred;
  }
  EXPECT_EQ(find_resume_by_sha256(scratch / "missing", kAbcSha, ""), std::nullopt);
}

// Every rendition gets the same name, which no file in the test below has, so a match can come
// only from the digest.
records::ResumeRendition rendition(std::string_view sha, bool chosen) {
  records::ResumeRendition r;
  r.id = "r-" + std::string(sha.substr(0, 4));
  r.name = "resume.pdf";
  r.sha256 = std::string(sha);
  r.chosen = chosen;
  return r;
}

// If a rendition is chosen, the first chosen one alone decides, even when another one is on disk.
// With none chosen, one match is enough. Digests are compared as text, so upper-case digits don't
// match the lower-case ones computed from a file.
TEST(ResumeOnDisk, TheChosenRenditionAloneCountsWhenThereIsOne) {
  ScratchDir scratch;
  const auto resumes = scratch / "resumes";
  write_text(resumes / "on-disk.pdf", "abc");
  std::filesystem::create_directory(resumes / "sub");

  struct Case {
    const char* name;
    std::vector<records::ResumeRendition> kit;
    bool expected;
  };
  const Case cases[] = {
      {"empty kit", {}, false},
      {"chosen one on disk", {rendition(kOtherSha, false), rendition(kAbcSha, true)}, true},
      {"only an unchosen one on disk", {rendition(kAbcSha, false), rendition(kOtherSha, true)}, false},
      {"none chosen, any on disk", {rendition(kOtherSha, false), rendition(kAbcSha, false)}, true},
      {"none chosen, none on disk", {rendition(kOtherSha, false)}, false},
      {"first chosen wins", {rendition(kOtherSha, true), rendition(kAbcSha, true)}, false},
      {"upper-case digest never matches",
       {rendition("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", true)},
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(resume_on_disk(resumes, c.kit), c.expected) << c.name;
  // A missing folder means that nothing is on disk, even for a chosen rendition.
  EXPECT_FALSE(resume_on_disk(scratch / "missing", std::vector{rendition(kAbcSha, true)}));
}

}  // namespace
}  // namespace ombrel::worker
