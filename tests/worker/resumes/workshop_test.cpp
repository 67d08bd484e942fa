/*
 * Runs the two workshop tasks with small shell scripts in place of the engine's scripts and a fake
 * backend in place of the account. The text task finds a local résumé by its hash, runs the
 * extractor and sends the text, or reports a failure code. The file task obtains the rewritten
 * document, by editing the local source in place or by downloading a rendered copy, then places
 * it, adds it to the account and hands its upload to the host. Tests build their script doubles
 * with scripts(), which also picks the time limit that text_task() and file_task() then use.
 */
#include "worker/resumes/workshop.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "api/resumes.hpp"
#include "resume_fixture.hpp"

namespace ombrel::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ombrel::testing::read_text;
using ombrel::testing::write_text;
using testing::ResumeFixture;

const std::string kTextPath = api::edge_path(api::kResumeTextFunction);
const std::string kFailedPath = api::edge_path(api::kResumeWorkshopFailedFunction);
const std::string kFilePath = api::edge_path(api::kResumeWorkshopFileFunction);
const std::string kAddPath = api::edge_path(api::kResumeFunction);
// The path of the `download_url_docx` link in file_answer(); the two must agree, or the fake
// backend has no reply for the rendered download.
const std::string kRenderedRoute = "/storage/v1/object/sign/workshop/w1.docx";

// A script double that never ends; the time limit is its only way out.
constexpr std::string_view kHangs = "sleep 60";
// Every other double gets all the time a busy machine may need, so that it fails for its own reason and
// never at the limit; the flood bound is the one the cases name.
constexpr core::CollectLimits kTestLimits{
    .timeout = 120s, .max_stdout = 1024 * 1024, .max_stderr = 64 * 1024};
// The hanging double meets a quick limit, so it ends the test fast.
constexpr core::CollectLimits kHangLimits{
    .timeout = 2s, .max_stdout = kTestLimits.max_stdout, .max_stderr = kTestLimits.max_stderr};

class Workshop : public ResumeFixture {
 protected:
  // Shell-script doubles of the engine's scripts, run by /bin/sh in place of the interpreter.
  WorkshopScripts scripts(std::string_view extract_body, std::string_view apply_body = "exit 1") {
    // The file names are fixed, so each call replaces the doubles of the call before it, and only
    // the newest set can be run.
    write_text(scratch_ / "scripts" / "extract_text.py", extract_body);
    write_text(scratch_ / "scripts" / "apply_docx.py", apply_body);
    // The short limit is chosen by comparing the whole script text with kHangs. A double that
    // hangs but is worded differently would run under the 120 s limit.
    limits_ = extract_body == kHangs || apply_body == kHangs ? kHangLimits : kTestLimits;
    return {"/bin/sh", scratch_ / "scripts" / "extract_text.py", scratch_ / "scripts" / "apply_docx.py"};
  }
  // Marks the workshop as in flight and checks that the task removes the mark again. The check
  // sits in the helper so that it holds for every outcome a test sets up, failures included.
  void text_task(const WorkshopScripts& s, std::string sha256, std::string id = "w1") {
    state()->resumes.workshop_in_flight.insert(id);
    workshop_task(host_, work(), s, api::WorkshopText{id, std::move(sha256)}, limits_);
    EXPECT_FALSE(state()->resumes.workshop_in_flight.contains(id));
  }
  // Only the id is passed in: the name, the edits and the source's hash all come from the
  // backend's answer to kFilePath, which the test must set first.
  void file_task(const WorkshopScripts& s, std::string id = "w1") {
    state()->resumes.workshop_in_flight.insert(id);
    workshop_task(host_, work(), s, api::WorkshopFile{id}, limits_);
    EXPECT_FALSE(state()->resumes.workshop_in_flight.contains(id));
  }

 private:
  // Written by scripts() and read by the two task helpers. In a call such as
  // text_task(scripts(...), sha) the argument is evaluated before the body runs, so the limit
  // already fits the new script.
  core::CollectLimits limits_ = kTestLimits;
};

TEST_F(Workshop, TheExtractedTextGoesToTheAccountWithParagraphsOnlyForWordFiles) {
  struct Case {
    std::string file;
    std::optional<std::string> format;
    bool paragraphs;
  };
  // The format comes from the extension without regard to case, so cv.DOCX is sent as "docx", and
  // a file without an extension sends no format at all. The script prints paragraphs each time,
  // but they are passed on only for the Word file.
  const Case cases[] = {
      {"cv.DOCX", "docx", true},
      {"cv.pdf", "pdf", false},
      {"cv", std::nullopt, false},
  };
  // The paragraphs come in two shapes, an object and an [index, text] pair. Both are accepted and
  // sent as objects, and the unknown key "x" is ignored.
  const auto s =
      scripts(R"(printf '{"text":"Jane Doe","paragraphs":[{"i":0,"text":"Jane"},[1,"Doe"]],"x":1}')");
  for (const auto& c : cases) {
    // Leaves only this case's file in the folder. The content is the file's own name, which gives
    // each case a hash of its own to be found by.
    fs::remove_all(resumes());
    const auto file = put_file(c.file, c.file);
    backend_.reply(kTextPath, {.body = "{}"});
    text_task(s, sha_of(c.file));
    const auto sent = backend_.requests_to(kTextPath).back();
    const auto body = nlohmann::json::parse(sent.body);
    EXPECT_EQ(body["workshop_id"], "w1");
    EXPECT_EQ(body["sha256"], sha_of(c.file));
    EXPECT_EQ(body["text"], "Jane Doe");
    EXPECT_EQ(body.contains("format"), c.format.has_value()) << c.file;
    if (c.format) {
      EXPECT_EQ(body["format"], *c.format);
    }
    EXPECT_EQ(body.contains("paragraphs"), c.paragraphs) << c.file;
    if (c.paragraphs) {
      // The order is read from the raw body, because nlohmann::json sorts its keys by default and
      // the parsed `body` no longer shows how they were sent.
      EXPECT_EQ(key_order(sent.body), (std::vector<std::string>{"workshop_id", "sha256", "text", "paragraphs",
                                                                "format", "idempotency_key"}));
      EXPECT_EQ(body["paragraphs"], nlohmann::json::parse(R"([{"i":0,"text":"Jane"},{"i":1,"text":"Doe"}])"));
    }
  }
  EXPECT_TRUE(logged(log::Level::Info, "workshop w1: source text uploaded"));
  EXPECT_EQ(backend_.count(kFailedPath), 0u);
}

TEST_F(Workshop, TextIsCutByCharactersAndBadParagraphsAreDropped) {
  put_file("cv.docx", "docx");
  // 40,001 two-byte characters, and one paragraph without its index.
  const auto s =
      scripts(R"(printf '{"text":"'; i=0; while [ $i -lt 40001 ]; do printf 'é'; i=$((i+1)); done; )"
              R"(printf '","paragraphs":[{"i":0,"text":"a"},{"text":"b"}]}')");
  backend_.reply(kTextPath, {.body = "{}"});
  text_task(s, sha_of("docx"));
  const auto body = last_body(api::kResumeTextFunction);
  const std::string text = body["text"];
  // The limit is 40,000 characters, not bytes: 40,001 characters of two bytes each are 80,002
  // bytes, and dropping the last character leaves 80,000.
  EXPECT_EQ(text.size(), 80'000u);
  // One paragraph without its index is enough to drop the whole list, the good one included, while
  // the text is still sent.
  EXPECT_FALSE(body.contains("paragraphs"));
}

TEST_F(Workshop, ExtractorFailuresAreReportedUnderTheAccountsCodes) {
  put_file("cv.pdf", "pdf");
  struct Case {
    // `logged` is the warning expected after the "workshop w1: " prefix. `reported` is the code
    // sent to the account, and nullopt means that the failure is logged but not reported.
    std::string script;
    std::string logged;
    std::optional<std::string> reported;
  };
  // The code is read from the JSON on stderr. A script that leaves none, by exiting with 2 or by
  // being killed, counts as E_EXTRACT_FAILED and is reported as "unreadable". Unknown codes,
  // malformed output, a timeout and a flood are only logged. The numbers in the last two lines
  // follow from the limits: 2 s is 2000 ms, and 1024 * 1024 is 1048576 bytes, which the script's
  // 5,000,000 exceed.
  const Case cases[] = {
      {R"(printf '{"error":"E_TOO_SHORT"}' >&2; exit 1)", "text extraction failed (E_TOO_SHORT)",
       "too_short"},
      {"exit 2", "text extraction failed (E_EXTRACT_FAILED)", "unreadable"},
      {R"(printf '{"error":"E_EMPTY_TEXT"}' >&2; exit 1)", "text extraction failed (E_EMPTY_TEXT)",
       "unreadable"},
      {R"(printf '{"error":"E_UNSUPPORTED_FORMAT"}' >&2; exit 1)",
       "text extraction failed (E_UNSUPPORTED_FORMAT)", "unsupported_format"},
      {R"(printf '{"error":"E_FILE_NOT_FOUND"}' >&2; exit 1)", "text extraction failed (E_FILE_NOT_FOUND)",
       "resume_missing"},
      {R"(printf '{"error":"E_SOMETHING_NEW"}' >&2; exit 1)", "text extraction failed (E_SOMETHING_NEW)",
       std::nullopt},
      {"kill -9 $$", "text extraction failed (E_EXTRACT_FAILED)", "unreadable"},
      {"printf 'not json'", "extractor returned malformed JSON", std::nullopt},
      {R"(printf '{"text":7}')", "extractor returned no text field", std::nullopt},
      {std::string(kHangs), "could not run the text extractor: /bin/sh did not finish inside 2000 ms",
       std::nullopt},
      {"head -c 5000000 /dev/zero",
       "could not run the text extractor: /bin/sh printed more than 1048576 bytes on "
       "its standard output",
       std::nullopt},
  };
  backend_.reply(kFailedPath, {.body = R"({"ok":true,"refunded":true})"});
  for (const auto& c : cases) {
    // The exact counts below and last_body() must see only this case's requests, so the backend
    // log is emptied each time.
    backend_.clear_log();
    capture_.sink().clear();
    text_task(scripts(c.script), sha_of("pdf"));
    EXPECT_TRUE(logged(log::Level::Warn, "workshop w1: " + c.logged)) << c.script;
    EXPECT_EQ(backend_.count(kTextPath), 0u);
    // Asserted rather than expected, because the lines below read the body of the report and need
    // it to exist.
    ASSERT_EQ(backend_.count(kFailedPath), c.reported ? 1u : 0u) << c.script;
    if (c.reported) {
      const auto body = last_body(api::kResumeWorkshopFailedFunction);
      EXPECT_EQ(body["error_code"], *c.reported);
      // The key is worked out from the workshop id and the reported code, so repeating the same
      // report sends the same key.
      EXPECT_EQ(body["idempotency_key"], api::workshop_failure_key("w1", *c.reported));
      EXPECT_TRUE(
          logged(log::Level::Info, "workshop w1: reported failed (" + *c.reported + "), refunded=true"));
    }
  }
}

TEST_F(Workshop, AMissingFileIsReportedAndTheReportKeyIsTheSameForTheSameFailure) {
  // A written-out value pins the derivation. Comparing two calls with each other would still pass
  // if the way the key is made changed, and reports sent again after such a change would no longer
  // match earlier ones.
  EXPECT_EQ(api::workshop_failure_key("w1", "too_short"), "fe4db898-7bdb-57ec-96ec-6df938b3a016");
  EXPECT_NE(api::workshop_failure_key("w1", "unreadable"), api::workshop_failure_key("w1", "too_short"));

  backend_.reply(kFailedPath, {.body = R"({"ignored":true})"});
  // No file with this hash was put in place, so the task stops at the lookup and what the
  // extractor double does has no bearing on the result.
  text_task(scripts("exit 0"), sha_of("nowhere"));
  EXPECT_TRUE(logged(log::Level::Warn, "workshop w1: rendition not found on this device"));
  EXPECT_EQ(last_body(api::kResumeWorkshopFailedFunction)["error_code"], "resume_missing");
  EXPECT_TRUE(logged(log::Level::Info, "workshop w1: failure report ignored (already past text_wanted)"));

  // A report answered as ignored is normal and logged at Info; a refused one is a warning that
  // names the backend's code.
  backend_.reply(kFailedPath, {.status = 409, .body = R"({"error":{"code":"E_NOPE"}})"});
  text_task(scripts("exit 0"), sha_of("nowhere"));
  EXPECT_TRUE(logged(log::Level::Warn, "workshop w1: could not report failure (E_NOPE); will retry"));
}

// ---- the file task ----

std::string file_answer(std::optional<std::string> source_format, std::optional<std::string> source_sha256,
                        std::string name = "Rewritten CV.docx", bool paragraphs = true) {
  // The optional fields are left out when absent rather than sent as null, which is how the tests
  // present an answer without a source format or hash.
  nlohmann::json answer = {
      {"download_url_docx", "https://elsewhere.example/storage/v1/object/sign/workshop/w1.docx"},
      {"name", name}};
  // Must stay in step with kApplyDouble, whose grep accepts exactly this list and exits with 3 for
  // anything else.
  if (paragraphs) answer["result_paragraphs"] = nlohmann::json::parse(R"([{"i":2,"text":"New line"}])");
  if (source_format) answer["source_format"] = *source_format;
  if (source_sha256) answer["source_sha256"] = *source_sha256;
  return answer.dump();
}

// The account's answer to the re-add. The id given here is the one the task then uses for the kit
// row and the upload job.
std::string added(std::string_view id, std::int64_t version, std::string_view sha256) {
  return nlohmann::json{
      {"id", id}, {"name", "Rewritten CV.docx"}, {"version", version}, {"sha256", sha256}, {"format", "docx"}}
      .dump();
}

// apply_docx.py's double: checks its edits file, then writes the source with "+edited" to the output.
constexpr std::string_view kApplyDouble =
    R"(grep -q '^\[{"i":2,"text":"New line"}\]$' "$3" || exit 3; { cat "$1"; printf '+edited'; } > "$2")";

TEST_F(Workshop, EditsAreAppliedInPlaceAndTheResultReaddedAndUploaded) {
  put_file("source.docx", "source");
  const std::string edited_sha = sha_of("source+edited");
  backend_.reply(kFilePath, {.body = file_answer("docx", sha_of("source"))});
  backend_.reply(kAddPath, {.body = added("r9", 4, edited_sha)});
  // The kit already holds r9 at version 1. After the re-add it still has two rows, with r9 at
  // version 4, so the answer replaces the row with the same id instead of adding a third.
  state()->resumes.kit = {kit_row("r9", sha_of("old"), 1), kit_row("r1", sha_of("a"), 2)};

  file_task(scripts("exit 1", kApplyDouble));

  EXPECT_TRUE(logged(log::Level::Info, "workshop w1: applied 1 paragraph edit(s) in place"));
  EXPECT_TRUE(logged(log::Level::Info, "workshop w1: rendition re-added and linked"));
  EXPECT_EQ(read_text(resumes() / "Rewritten CV.docx"), "source+edited");
  EXPECT_EQ(backend_.count(kRenderedRoute), 0u);
  const auto body = last_body(api::kResumeFunction);
  EXPECT_EQ(body["format"], "docx");
  EXPECT_EQ(body["sha256"], edited_sha);
  // The host double only records the job and does not run it, which is why r9 is still in
  // `transfers` when the test ends.
  EXPECT_EQ(host_.uploads(), (std::vector<ResumeUploadJob>{{"r9", resumes() / "Rewritten CV.docx", "docx"}}));
  EXPECT_TRUE(work_folders().empty());
  auto s = state();
  ASSERT_EQ(s->resumes.kit.size(), 2u);
  EXPECT_EQ(s->resumes.kit[0].id, "r9");
  EXPECT_EQ(s->resumes.kit[0].version, 4);
  EXPECT_TRUE(s->resumes.transfers.contains("r9"));
}

TEST_F(Workshop, AnyFailureOfTheInPlaceRouteFallsBackToTheRenderedDownload) {
  // Put in place once for all five rounds. The last three must still find it by its hash, so a
  // failed edit may not change or remove the source.
  put_file("source.docx", "source");
  struct Case {
    std::optional<std::string> source_sha;
    std::string apply;
    std::string reason;
    // The extra warning written when the script was actually started. It is empty for the first
    // two cases, where the route ends before that because the source's hash is not given or
    // matches no local file.
    std::string step_line;
  };
  const Case cases[] = {
      {std::nullopt, std::string(kApplyDouble), "server did not provide source_sha256", ""},
      {sha_of("absent"), std::string(kApplyDouble), "docx source not found locally by sha256", ""},
      {sha_of("source"), "exit 1", "apply_docx.py reported a failure",
       "in-place docx edit failed (E_APPLY_FAILED)"},
      {sha_of("source"), R"(printf '{"error":"E_BAD_DOCX"}' >&2; exit 1)", "apply_docx.py reported a failure",
       "in-place docx edit failed (E_BAD_DOCX)"},
      {sha_of("source"), std::string(kHangs), "could not run apply_docx.py",
       "could not run apply_docx.py: /bin/sh did not finish inside 2000 ms"},
  };
  backend_.reply(kRenderedRoute, {.body = "rendered"});
  backend_.reply(kAddPath, {.body = added("r9", 1, sha_of("rendered"))});
  for (const auto& c : cases) {
    capture_.sink().clear();
    backend_.reply(kFilePath, {.body = file_answer("docx", c.source_sha)});
    file_task(scripts("exit 1", c.apply));
    if (!c.step_line.empty()) {
      EXPECT_TRUE(logged(log::Level::Warn, "workshop w1: " + c.step_line)) << c.reason;
    }
    EXPECT_TRUE(logged(log::Level::Warn, "workshop w1: in-place docx edit not used (" + c.reason +
                                             "); falling back to the rendered download"));
    EXPECT_EQ(read_text(resumes() / "Rewritten CV.docx"), "rendered");
    EXPECT_TRUE(work_folders().empty());
  }
}

TEST_F(Workshop, TheDownloadRouteAndItsFailures) {
  // Not exactly "docx", or no edits: straight to the download, without a word about the in-place route.
  backend_.reply(kRenderedRoute, {.body = "rendered"});
  backend_.reply(kAddPath, {.body = added("r9", 1, sha_of("rendered"))});
  // No local file has the hash of "x", so trying the in-place route would log a warning about the
  // missing source. The absence of warnings therefore shows that the route was skipped. Both kinds
  // of slash in the name become underscores, giving a_b_c.
  for (const auto& answer :
       {file_answer("DOCX", sha_of("x"), "a/b\\c"), file_answer("docx", sha_of("x"), "a/b\\c", false)}) {
    capture_.sink().clear();
    backend_.reply(kFilePath, {.body = answer});
    file_task(scripts("exit 1"));
    EXPECT_TRUE(lines(log::Level::Warn).empty());
    EXPECT_EQ(read_text(resumes() / "a_b_c"), "rendered");
  }
  EXPECT_EQ(last_body(api::kResumeFunction)["format"], "docx");

  // A refused download, a refused re-add (the placed file stays), and a workshop past its state (silent).
  capture_.sink().clear();
  // Without a source format the in-place route is not considered, and the blank name leads to the
  // fallback Resume.docx checked further down.
  backend_.reply(kFilePath, {.body = file_answer(std::nullopt, std::nullopt, "   ")});
  backend_.reply(kRenderedRoute, {.status = 403, .body = "no"});
  file_task(scripts("exit 1"));
  EXPECT_TRUE(
      logged(log::Level::Warn,
             "workshop w1: could not download the rendered file: workshop file download rejected: 403"));

  // The content differs from the earlier "rendered", so the read below can only be satisfied by a
  // file placed in this step.
  backend_.reply(kRenderedRoute, {.body = "other rendered"});
  backend_.reply(kAddPath, {.status = 500, .body = R"({"error":{"code":"E_INTERNAL"}})"});
  file_task(scripts("exit 1"));
  EXPECT_TRUE(logged(log::Level::Warn, "workshop w1: could not re-add the rendered file (E_INTERNAL)"));
  EXPECT_EQ(read_text(resumes() / "Resume.docx"), "other rendered");

  capture_.sink().clear();
  backend_.reply(kFilePath, {.status = 409, .body = R"({"error":{"code":"E_WORKSHOP_STATE"}})"});
  file_task(scripts("exit 1"));
  EXPECT_TRUE(lines(log::Level::Warn).empty());
  // The same 409 as before with another code: only E_WORKSHOP_STATE is passed over in silence, so
  // the decision rests on the code and not on the status.
  backend_.reply(kFilePath, {.status = 409, .body = R"({"error":{"code":"E_OTHER"}})"});
  file_task(scripts("exit 1"));
  EXPECT_TRUE(logged(log::Level::Warn, "workshop w1: could not get the workshop file (E_OTHER)"));
  EXPECT_TRUE(work_folders().empty());
}

TEST_F(Workshop, AnEditThatWritesNoDocumentEndsWithoutADownload) {
  put_file("source.docx", "source");
  backend_.reply(kFilePath, {.body = file_answer("docx", sha_of("source"))});
  // The script exits with 0 but writes no output. Success is judged by the exit status, so the
  // fallback to the rendered download is not taken and the task fails later, when it tries to
  // place the document.
  file_task(scripts("exit 1", "exit 0"));
  EXPECT_TRUE(
      logged(log::Level::Warn, "workshop w1: could not place the file: could not read the picked file"));
  EXPECT_EQ(backend_.count(kRenderedRoute), 0u);
  EXPECT_EQ(backend_.count(kAddPath), 0u);
  EXPECT_TRUE(work_folders().empty());
}

TEST_F(Workshop, AnUploadAlreadyRunningIsNotStartedTwice) {
  backend_.reply(kFilePath, {.body = file_answer(std::nullopt, std::nullopt)});
  backend_.reply(kRenderedRoute, {.body = "rendered"});
  backend_.reply(kAddPath, {.body = added("r9", 1, sha_of("rendered"))});
  // Stands for an upload of r9 that is still running. The task adds the kit row all the same, but
  // hands no second job to the host.
  state()->resumes.transfers.insert("r9");
  file_task(scripts("exit 1"));
  EXPECT_TRUE(host_.uploads().empty());
  EXPECT_EQ(state()->resumes.kit.size(), 1u);
}

TEST_F(Workshop, WorkshopIdsThatClimbOutStayInsideThePrivateFolder) {
  put_file("source.docx", "source");
  // The double records where it was asked to write.
  const std::string apply =
      std::string(kApplyDouble) + "; printf '%s' \"$2\" > '" + (scratch_ / "output").string() + "'";
  backend_.reply(kFilePath, {.body = file_answer("docx", sha_of("source"))});
  backend_.reply(kAddPath, {.body = added("r9", 1, sha_of("source+edited"))});
  for (const std::string id : {"../../escape", "..", "a/b"}) {
    file_task(scripts("exit 1", apply), id);
    const fs::path output = read_text(scratch_ / "output");
    // The output must lie exactly one folder below the work root. With an id joined to the path as
    // it stands, ".." would climb out of it and "a/b" would add a level.
    EXPECT_EQ(output.parent_path().parent_path(), work_root()) << id;
    EXPECT_TRUE(output.parent_path().filename().string().starts_with("ombrel-workshop-")) << id;
    EXPECT_TRUE(work_folders().empty()) << id;
  }
  EXPECT_FALSE(fs::exists(scratch_.path().parent_path() / "escape"));
  // Replacing each odd character with the same one would give both ids the same token, and two
  // workshops would then share a folder.
  EXPECT_NE(work_folder_token("a/b"), work_folder_token("a:b"));
}

}  // namespace
}  // namespace ombrel::worker
