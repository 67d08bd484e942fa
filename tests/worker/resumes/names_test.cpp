/*
 * Checks the functions that turn ids and names from elsewhere into folder and file names, by
 * comparing tables of input and expected output. Ids become folder names under a strict character
 * set, display names are rebuilt around the extension of the real file, and workshop names are
 * altered as little as a file name allows. The tests are independent of one another, and failures
 * in the tables print the input. Several inputs hold NUL bytes, invalid UTF-8 or multi-byte
 * letters, because lengths are limited in bytes but a cut must keep characters whole.
 */
#include "worker/resumes/names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/encoding/utf8.hpp"

namespace ombrel::worker {
namespace {

// Repeats a whole string, which the count constructor of std::string can't do for a letter of
// several bytes.
std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The two results differ for an empty id: sanitising leaves it empty, but a folder needs a name,
// so that one becomes "unnamed".
struct IdCase {
  std::string id;
  std::string sanitised;
  std::string folder;
};

TEST(ResumeNames, SanitisedIdsKeepLettersDigitsAndDashesOnly) {
  // The length is passed with "a\0b" because a plain literal would end at the NUL. Dots are
  // replaced too, so ".." comes out as "__" and can't name a parent folder.
  const IdCase cases[] = {
      {"r-123-ABC", "r-123-ABC", "r-123-ABC"},
      {"a/b:c", "a_b_c", "a_b_c"},
      {"cv ré.pdf", "cv_r__pdf", "cv_r__pdf"},  // one "_" for the accented letter, not one per byte
      {"日本", "__", "__"},
      {"..", "__", "__"},
      {"../../etc", "______etc", "______etc"},
      {std::string("a\0b", 3), "a_b", "a_b"},
      {"\xff\xfe", "__", "__"},  // bytes that are not UTF-8
      {"", "", "unnamed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitised_id(c.id), c.sanitised) << c.id;
    EXPECT_EQ(upload_folder_name(c.id), c.folder) << c.id;
  }
}

TEST(ResumeNames, ALongIdNamesAFolderTheFileSystemTakesAndStaysApartFromItsNeighbour) {
  // Both ids are 301 bytes and differ in their last one. Simply cutting them to the limit would
  // give two renditions the same folder, so the shortened name has to depend on the whole id, and
  // do so repeatably. An id of exactly 255 bytes still fits and stays as it is.
  const std::string a = std::string(300, 'x') + "a";
  const std::string b = std::string(300, 'x') + "b";
  EXPECT_EQ(upload_folder_name(a).size(), kMaxFileNameBytes);
  EXPECT_NE(upload_folder_name(a), upload_folder_name(b));
  EXPECT_EQ(upload_folder_name(a), upload_folder_name(a));
  EXPECT_EQ(upload_folder_name(std::string(255, 'y')), std::string(255, 'y'));
}

TEST(ResumeNames, CleanExtensionIsTheFilesOwnInLowerCaseLettersAndDigits) {
  // A leading dot starts a hidden name, not an extension, so ".pdf" has none. Other characters are
  // dropped rather than replaced: "b-c_d" gives "bcd".
  const std::pair<std::string, std::string> cases[] = {
      {"/r/cv.PDF", "pdf"},
      {"/r/résumé (2).Docx", "docx"},
      {"/r/no-extension", ""},
      {"/r/.pdf", ""},
      {"/r/a.b-c_d", "bcd"},
      {"/r/cv.", ""},
      {"/r/a.\xff"
       "pdf",
       ""},  // not UTF-8
  };
  for (const auto& [file, extension] : cases) EXPECT_EQ(clean_extension(file), extension) << file;
}

struct DisplayCase {
  std::string name;
  std::string extension;
  std::string display;
};

TEST(ResumeNames, DisplayNamesAreCleanAndCarryTheFilesExtension) {
  // The extension argument wins over the one in the name: "report.pages" loses its ending, while
  // "final" is kept as part of the title. Pairs of dots are removed from the left, so "a..b" gives
  // "ab" and "a...b" gives "a.b". Windows device names fall back to "Resume" even with an
  // extension, but COM0 and COM10 are not among them.
  const DisplayCase cases[] = {
      {"My CV.docx", "docx", "My CV.docx"},
      {"cv.final.PDF", "pdf", "cv.final.pdf"},
      {"report.pages", "pdf", "report.pdf"},
      {"report.final", "pdf", "report.final.pdf"},
      {"../../x/Lebenslauf", "pdf", "Lebenslauf.pdf"},
      {R"(C:\Users\me\cv.docx)", "docx", "cv.docx"},
      {"a..b", "pdf", "ab.pdf"},
      {"a...b", "pdf", "a.b.pdf"},
      {"con", "pdf", "Resume.pdf"},
      {"LPT1", "pdf", "Resume.pdf"},
      {"lpt9.docx", "docx", "Resume.docx"},
      {"COM0", "pdf", "COM0.pdf"},
      {"COM10", "pdf", "COM10.pdf"},
      {" . .. . ", "pdf", "Resume.pdf"},
      {"", "pdf", "Resume.pdf"},
      {"cv", "", "cv"},
      {"  .hidden cv.txt  ", "txt", "hidden cv.txt"},
      {"a\"b*c:d<e>f?g|h\x01i\x7fj.pdf", "pdf", "abcdefghij.pdf"},
      {"cv\xc2\x85x\xc2\x9f.pdf", "pdf", "cvx.pdf"},  // C1 controls
      {"Lebenslauf Müller.PDF", "pdf", "Lebenslauf Müller.pdf"},
      {"cv .pdf", "pdf", "cv.pdf"},
      {"cv.", "pdf", "cv.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(upload_display_name(c.name, c.extension), c.display) << c.name;
}

TEST(ResumeNames, LongDisplayNamesAreCutByCharactersAndBytesKeepingTheExtension) {
  // The stem gets what the extension leaves of 120 characters: 116 plus the four of ".pdf".
  EXPECT_EQ(upload_display_name(std::string(200, 'a'), "pdf"), std::string(116, 'a') + ".pdf");
  // 116 characters of three bytes each would pass the file system's limit: cut on a character boundary.
  const std::string wide = repeated("日", 150);
  const std::string display = upload_display_name(wide, "pdf");
  EXPECT_LE(display.size(), kMaxFileNameBytes);
  EXPECT_TRUE(display.ends_with(".pdf"));
  EXPECT_TRUE(core::is_valid_utf8(display));
  // 83 characters of three bytes and ".pdf" make 253 bytes; one more would make 256 and pass the
  // limit.
  EXPECT_EQ(display.size(), 83 * 3 + 4);
  // A cut that ends on a dot or a blank loses it.
  EXPECT_EQ(upload_display_name(std::string(115, 'a') + " .bcd", "pdf"), std::string(115, 'a') + ".pdf");
}

TEST(ResumeNames, WorkshopFileNamesAreSafeFileNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"Rewritten CV.docx", "Rewritten CV.docx"},
      // Too long, and the extension too long to keep: what is left of the stem must not name the folder.
      {"..." + std::string(300, 'a'), "Resume.docx"},
      {".." + repeated("é", 130), "Resume.docx"},
      {"a." + std::string(300, 'x'), "a"},
      {"a/b\\c.docx", "a_b_c.docx"},
      {std::string("a\0b", 3), "a_b"},
      {"   ", "Resume.docx"},
      {"", "Resume.docx"},
      {".", "Resume.docx"},
      {"..", "Resume.docx"},
      {"../..", ".._.."},
      {"CV", "CV"},
  };
  for (const auto& [name, file] : cases) EXPECT_EQ(workshop_file_name(name), file) << name;

  // The stem is shortened, not the extension: 250 bytes and the five of ".docx" make 255.
  const std::string longest = workshop_file_name(std::string(300, 'x') + ".docx");
  EXPECT_EQ(longest, std::string(250, 'x') + ".docx");
  const std::string wide = repeated("é", 100);  // 200 bytes
  const std::string cut = workshop_file_name(wide + wide + ".docx");
  EXPECT_LE(cut.size(), kMaxFileNameBytes);
  EXPECT_TRUE(cut.ends_with(".docx"));
  EXPECT_TRUE(core::is_valid_utf8(cut));
}

TEST(ResumeNames, SplitFileNameFindsTheLastDotThatIsNotTheFirstCharacter) {
  const auto parts = [](std::string_view name) {
    const auto p = split_file_name(name);
    return p.stem + "|" + (p.has_extension ? p.extension : "<none>");
  };
  EXPECT_EQ(parts("CV.PDF"), "CV|PDF");
  EXPECT_EQ(parts("a.b.c"), "a.b|c");
  EXPECT_EQ(parts(".pdf"), ".pdf|<none>");
  EXPECT_EQ(parts("cv."), "cv|");
  // The second dot is not the first character, yet ".." counts as a whole name without an
  // extension.
  EXPECT_EQ(parts(".."), "..|<none>");
  EXPECT_EQ(parts("plain"), "plain|<none>");
}

}  // namespace
}  // namespace ombrel::worker
