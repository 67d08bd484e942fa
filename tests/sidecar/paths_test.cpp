/*
 * Checks how the paths an engine start needs are looked up, and which resume files of a kit are
 * sent. The lookups try an environment variable first, then the resource folder, then a fallback,
 * and the tests add these sources step by step in scratch folders to show which one wins. The
 * environment belongs to the whole process, so variables are unset around the tests that use them.
 * The resume tests pass their file lookup and staging in as functions and touch no disk.
 */
#include "sidecar/paths.hpp"

#include <gtest/gtest.h>

#include "sidecar/resume_paths.hpp"
#include "sidecar/spawn.hpp"
#include "support/scratch.hpp"

namespace ombrel::sidecar {
namespace {

// Unsets the variables these lookups read, for the test's duration.
class EnginePaths : public ::testing::Test {
 protected:
  // Clears before the test as well, since the variables may already be set in the shell that runs
  // the tests.
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  // A variable that a new test in this fixture sets has to be added to this list, or its value
  // leaks into the tests that follow.
  static void clear() {
    for (const char* name :
         {"OMBREL_EXTRACT_TEXT", "OMBREL_APPLY_DOCX", "OMBREL_ADAPTER", "OMBREL_ENGINE_DIR"}) {
      ::unsetenv(name);
    }
  }
  // The framework builds a new fixture object for each test, so each one starts with an empty
  // resource folder.
  ombrel::testing::ScratchDir resources_;
};

TEST_F(EnginePaths, TheInterpreterIsBelowTheResourcesWithoutAnyTest) {
  // Without resources there is no path to build, and the result is an empty string. Otherwise the
  // path is joined without asking whether the file exists.
  EXPECT_EQ(interpreter_path(std::nullopt), "");
  EXPECT_EQ(interpreter_path(std::filesystem::path("/Apps/Ombrel/Resources")),
            "/Apps/Ombrel/Resources/sidecar/python/bin/python3");
  // The byte FF is not valid UTF-8 and becomes the replacement character, whose three bytes are EF
  // BF BD.
  EXPECT_EQ(interpreter_path(std::filesystem::path("/Apps/Omb\xff/R")),
            "/Apps/Omb\xEF\xBF\xBD/R/sidecar/python/bin/python3");
}

// Where a lookup ends when neither an override nor the resources name the file: the source tree in a
// developer build, the resource folder's own path otherwise (the failure shows when the caller starts it).
std::filesystem::path fallback(const std::optional<std::filesystem::path>& resources,
                               const std::filesystem::path& below) {
  // The parent is used because below already starts with the folder's name: with a source folder
  // /src/sidecar, "sidecar/adapter.py" becomes /src/sidecar/adapter.py.
  if (const auto folder = build_source_dir()) return folder->parent_path() / below;
  return resources ? *resources / below : std::filesystem::path();
}

TEST_F(EnginePaths, ScriptsComeFromTheOverrideThenTheResourcesThenTheFallback) {
  const auto& resources = resources_.path();
  ::setenv("OMBREL_APPLY_DOCX", "/nowhere/apply_docx.py", 1);
  // The override is returned although no such file exists; it is not checked.
  EXPECT_EQ(apply_docx_script(resources), "/nowhere/apply_docx.py");
  ::setenv("OMBREL_APPLY_DOCX", "bad\xff", 1);  // not Unicode: counts as unset
  // The scratch folder holds no script yet, so the lookup passes the resources by and ends at the
  // fallback.
  EXPECT_EQ(apply_docx_script(resources), fallback(resources, "sidecar/apply_docx.py"));

  std::filesystem::create_directories(resources / "sidecar");
  ombrel::testing::write_text(resources / "sidecar" / "extract_text.py", "");
  EXPECT_EQ(extract_text_script(resources), resources / "sidecar" / "extract_text.py");
  EXPECT_EQ(extract_text_script(std::nullopt), fallback(std::nullopt, "sidecar/extract_text.py"));
  ::setenv("OMBREL_EXTRACT_TEXT", "", 1);
  // An empty override still counts as set. It gives an empty path even though the script is there
  // in the resources.
  EXPECT_EQ(extract_text_script(resources), std::filesystem::path());
}

// Each step adds a source of higher rank while the lower ones stay in place, so the order of the
// steps is what proves the ranking.
TEST_F(EnginePaths, TheAdapterAndEngineFolderFollowTheirOrder) {
  const auto& resources = resources_.path();
  EXPECT_EQ(adapter_path(resources), fallback(resources, "sidecar/adapter.py").string());
  std::filesystem::create_directories(resources / "sidecar");
  ombrel::testing::write_text(resources / "sidecar" / "adapter.py", "");
  EXPECT_EQ(adapter_path(resources), (resources / "sidecar" / "adapter.py").string());
  ::setenv("OMBREL_ADAPTER", "/nowhere/adapter.py", 1);
  EXPECT_EQ(adapter_path(resources), "/nowhere/adapter.py");

  // Without gate.py neither resource folder counts.
  std::filesystem::create_directories(resources / "sidecar" / "engine");
  std::filesystem::create_directories(resources / "engine");
  // Where the lookup ends instead depends on the build, so the test only rules this folder out.
  EXPECT_NE(engine_dir(resources), resources / "engine");
  ombrel::testing::write_text(resources / "engine" / "gate.py", "");
  EXPECT_EQ(engine_dir(resources), resources / "engine");
  // Both folders now hold gate.py, and the one below sidecar wins.
  ombrel::testing::write_text(resources / "sidecar" / "engine" / "gate.py", "");
  EXPECT_EQ(engine_dir(resources), resources / "sidecar" / "engine");
  ::setenv("OMBREL_ENGINE_DIR", "/nowhere/engine", 1);
  EXPECT_EQ(engine_dir(resources), "/nowhere/engine");
}

TEST(BrowsersDir, NamesTheFolderOnlyWithACompleteChromium) {
  ::unsetenv("PLAYWRIGHT_BROWSERS_PATH");
  struct Case {
    std::string folder;
    bool marker_is_file;
    bool counts;
  };
  // The marker has to be a regular file; a folder of the same name doesn't count. The headless
  // shell fails on its name, which has an underscore where "chromium-" needs a dash.
  const Case cases[] = {
      {"chromium-1187", true, true},
      {"chromium-1187", false, false},
      {"chromium_headless_shell-1187", true, false},
      {"chromium-", true, true},  // nine characters: long enough
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that a complete browser from an earlier one can't be found
    // again.
    ombrel::testing::ScratchDir data;
    const auto folder = data.path() / "ms-playwright" / c.folder;
    std::filesystem::create_directories(folder);
    if (c.marker_is_file) {
      ombrel::testing::write_text(folder / "INSTALLATION_COMPLETE", "");
    } else {
      std::filesystem::create_directories(folder / "INSTALLATION_COMPLETE");
    }
    const auto found = installed_browsers_dir(data.path());
    EXPECT_EQ(found.has_value(), c.counts) << c.folder;
    if (found) {
      // The answer is the folder that holds the browser folders, not the chromium one inside it.
      EXPECT_EQ(*found, data.path() / "ms-playwright");
    }
  }
  ombrel::testing::ScratchDir empty;
  EXPECT_FALSE(installed_browsers_dir(empty.path()));
  ::setenv("PLAYWRIGHT_BROWSERS_PATH", "/elsewhere", 1);
  // The variable's value is returned as it stands, without looking for a browser there.
  EXPECT_EQ(installed_browsers_dir(empty.path()), std::filesystem::path("/elsewhere"));
  ::unsetenv("PLAYWRIGHT_BROWSERS_PATH");
}

// The hash is derived from the id, so renditions with different ids also differ in content: "a"
// gets "sha-a".
records::ResumeRendition rendition(std::string id, bool chosen = false) {
  records::ResumeRendition out;
  out.id = id;
  out.sha256 = "sha-" + id;
  out.chosen = chosen;
  return out;
}

TEST(ResumePaths, ChoosesTheChosenRenditionOrTheFirstOfEachKind) {
  struct Case {
    std::string name;
    std::vector<records::ResumeRendition> kit;
    std::map<std::string, std::string> files;  // rendition id -> file on disk
    ResumePaths expected;
  };
  // The first expected path is for a file that is not a PDF, the second for a PDF. With a.pdf,
  // cv.docx and c.PDF the first of each kind is taken, so c.PDF is left out. A chosen rendition
  // shuts out all others, even when its own file is missing and nothing is sent.
  const Case cases[] = {
      {"empty kit", {}, {}, {}},
      {"docx and two pdfs",
       {rendition("a"), rendition("b"), rendition("c")},
       {{"a", "/r/a.pdf"}, {"b", "/r/cv.docx"}, {"c", "/r/c.PDF"}},
       {"/staged/cv.docx", "/staged/a.pdf"}},
      {"chosen without a file gives nothing",
       {rendition("a"), rendition("b", true)},
       {{"a", "/r/a.docx"}},
       {}},
      {"chosen pdf alone",
       {rendition("a"), rendition("b", true)},
       {{"a", "/r/a.docx"}, {"b", "/r/b.pdf"}},
       {{}, "/staged/b.pdf"}},
      {"only the first chosen counts",
       {rendition("a", true), rendition("b", true)},
       {{"a", "/r/a.doc"}, {"b", "/r/b.pdf"}},
       {"/staged/a.doc", {}}},
      {"missing files are skipped",
       {rendition("a"), rendition("b")},
       {{"b", "/r/b.txt"}},
       {"/staged/b.txt", {}}},
  };
  for (const auto& c : cases) {
    // Stands in for the search on disk: a rendition whose id is not in files has no file.
    const auto find = [&](const records::ResumeRendition& r) -> std::optional<std::filesystem::path> {
      const auto file = c.files.find(r.id);
      if (file == c.files.end()) return std::nullopt;
      return std::filesystem::path(file->second);
    };
    // Keeps the file name and changes the folder, so an expected path shows that the staged copy
    // is sent and not the source file.
    const auto stage = [](std::span<const records::ResumeRendition>, const records::ResumeRendition&,
                          const std::filesystem::path& file) -> std::optional<std::filesystem::path> {
      return std::filesystem::path("/staged") / file.filename();
    };
    EXPECT_EQ(pick_resume_paths(c.kit, find, stage), c.expected) << c.name;
  }
}

// The file is found but can't be staged. The result stays empty and does not fall back to the
// unstaged path.
TEST(ResumePaths, AFailedStagingSendsNoPath) {
  const std::vector<records::ResumeRendition> kit{rendition("a")};
  const auto paths = pick_resume_paths(
      kit, [](const auto&) { return std::optional<std::filesystem::path>("/r/a.pdf"); },
      [](auto, const auto&, const auto&) { return std::optional<std::filesystem::path>(); });
  EXPECT_EQ(paths, ResumePaths{});
}

TEST(ResumePaths, RecognisesPdfNames) {
  struct Case {
    std::string name;
    bool pdf;
  };
  // Only the last extension counts, in upper or lower case. A name that is just ".pdf" has no
  // extension by the rules of std::filesystem, so it is not a PDF.
  for (const Case& c :
       {Case{"cv.pdf", true}, Case{"cv.PDF", true}, Case{"a.b.Pdf", true}, Case{".pdf", false},
        Case{"cv.pdfx", false}, Case{"cv", false}, Case{"..", false}, Case{"cv.", false}}) {
    EXPECT_EQ(is_pdf(std::filesystem::path("/r") / c.name), c.pdf) << c.name;
  }
}

}  // namespace
}  // namespace ombrel::sidecar
