/*
 * Drives adding, copying and removing résumés against scripted backend replies, a fake dialog and
 * a scratch folder, then checks the shared worker state, the files, the requests and the log. An
 * add runs from the picked path through a file-type check, a copy into the resumes folder and
 * registration with the account to a kit row, the kit file and an upload job. A refused
 * registration leaves the copy in place but adds no row. A removal depends on the account's answer
 * before the row goes. Each test sets up state and replies before the call under test, because the
 * call reads both.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "config/resume_kit_file.hpp"
#include "resume_fixture.hpp"
#include "worker/resumes/add_resume.hpp"
#include "worker/resumes/remove_resume.hpp"
#include "worker/resumes/resume_folder.hpp"
#include "worker/runner/fill.hpp"
#include "worker/runner/hold_runner.hpp"

namespace ombrel::worker {
namespace {

namespace fs = std::filesystem;
using ombrel::testing::read_text;
using ombrel::testing::write_text;
using testing::ResumeFixture;

const std::string kAddPath = api::edge_path(api::kResumeFunction);
const std::string kRetirePath = api::edge_path(api::kResumeRetireFunction);

// Builds the account's answer to a registration. The name and format are fixed, so it suits picks
// of CV.PDF, and the "extra" field shows that a key the worker has no use for does not make the
// answer invalid.
std::string added_answer(std::string_view id, std::int64_t version, std::string_view sha256,
                         bool replayed = false) {
  return nlohmann::json{{"id", id},        {"name", "CV.PDF"},     {"version", version}, {"sha256", sha256},
                        {"format", "pdf"}, {"replayed", replayed}, {"extra", 1}}
      .dump();
}

class AddResume : public ResumeFixture {
 protected:
  // Writes the pick outside the resumes folder, so a file found there later can only come from the
  // copy step. Picking a name again overwrites the source.
  fs::path picked(const std::string& name, std::string_view content = "%PDF résumé") {
    write_text(scratch_ / "picked" / name, content);
    return scratch_ / "picked" / name;
  }
};

// Follows one successful add from end to end. The kit error set beforehand must be gone
// afterwards, which shows that success clears an old message instead of merely not setting a new
// one.
TEST_F(AddResume, APickedFileIsCopiedRegisteredEnteredIntoTheKitAndUploaded) {
  const auto file = picked("CV.PDF");
  const std::string sha = sha_of("%PDF résumé");
  backend_.reply(kAddPath, {.body = added_answer("r1", 3, sha)});
  host_.dialog.answer(std::optional<fs::path>(file));
  state()->resumes.kit_error = "Saved here. Could not save to your account yet, will retry.";

  EXPECT_EQ(add_resume_from_dialog(host_), std::nullopt);

  const auto requests = host_.dialog.requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].filters.size(), 1u);
  EXPECT_EQ(requests[0].filters[0].name, "Résumé");
  EXPECT_EQ(requests[0].filters[0].extensions, (std::vector<std::string>{"pdf", "docx", "txt"}));

  const auto sent = backend_.requests_to(kAddPath);
  ASSERT_EQ(sent.size(), 1u);
  // Key order is read from the raw body, since nlohmann::json sorts object keys when it parses and
  // would hide the order that was sent.
  EXPECT_EQ(key_order(sent[0].body),
            (std::vector<std::string>{"name", "format", "sha256", "size_bytes", "idempotency_key"}));
  const auto body = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(body["name"], "CV.PDF");
  EXPECT_EQ(body["format"], "pdf");
  EXPECT_EQ(body["sha256"], sha);
  // The size is counted in bytes, not characters: "%PDF " is 5 and "résumé" is 8, because each é
  // takes two bytes in UTF-8. That gives the 13 in the log line below.
  EXPECT_EQ(body["size_bytes"], std::string("%PDF résumé").size());
  EXPECT_EQ(read_text(resumes() / "CV.PDF"), "%PDF résumé");

  {
    auto s = state();
    ASSERT_EQ(s->resumes.kit.size(), 1u);
    EXPECT_EQ(s->resumes.kit[0].id, "r1");
    EXPECT_EQ(s->resumes.kit[0].version, 3);
    EXPECT_FALSE(s->resumes.kit_busy);
    EXPECT_EQ(s->resumes.kit_error, std::nullopt);
    // The id is entered in transfers along with the queued job; a later add of the same id looks
    // there to avoid a second upload.
    EXPECT_TRUE(s->resumes.transfers.contains("r1"));
  }
  EXPECT_EQ(config::load_resume_kit(scratch_.path()).size(), 1u);
  // The job points at the copy in the resumes folder and not at the picked file, so the upload
  // does not depend on the original staying where it was.
  EXPECT_EQ(host_.uploads(), (std::vector<ResumeUploadJob>{{"r1", resumes() / "CV.PDF", "pdf"}}));
  EXPECT_EQ(host_.pushes, 1);
  EXPECT_TRUE(logged(log::Level::Info, "resume added: pdf, 13 bytes, replayed=false"));
}

// Only the last extension counts, so "cv.pdf.zip" is refused, and so are ".pdf", which is all
// stem, and "cv.", whose extension is empty. The caller gets a short code while kit_error gets the
// sentence for the user.
TEST_F(AddResume, FilesOfOtherKindsAreRefusedBeforeAnythingIsCopied) {
  for (const char* name : {"cv.rtf", "cv", ".pdf", "cv.", "cv.pdf.zip"}) {
    state()->resumes.kit_error.reset();
    EXPECT_EQ(add_picked_resume(host_, picked(name)), "unsupported_format") << name;
    EXPECT_EQ(state()->resumes.kit_error, "That file type isn't supported (pdf, docx, txt).");
    EXPECT_FALSE(state()->resumes.kit_busy);
  }
  EXPECT_FALSE(fs::exists(resumes()));
  EXPECT_EQ(backend_.count(kAddPath), 0u);
  // One push for each of the five refused names: a refusal changes kit_error, so it has to be
  // pushed too.
  EXPECT_EQ(host_.pushes, 5);
}

// A cancelled dialog returns nullopt just as a successful add does, so callers can't read nullopt
// as "a résumé was added". A dialog failure comes back as its own text, without a push or a
// request.
TEST_F(AddResume, ACancelledDialogChangesNothingAndADialogThatFailsIsReported) {
  EXPECT_EQ(add_resume_from_dialog(host_), std::nullopt);
  EXPECT_EQ(host_.pushes, 0);
  host_.dialog.answer(std::unexpected(std::string("the chosen file is not on this computer")));
  EXPECT_EQ(add_resume_from_dialog(host_), "the chosen file is not on this computer");
  EXPECT_EQ(host_.pushes, 0);
  EXPECT_EQ(backend_.total_requests(), 0u);
}

// Covers three ways registration can fail: no connection, an error code from the account, and a
// 200 whose body lacks required fields, which is reported as E_INTERNAL. In each, the existing row
// must survive and kit_busy must return to false, or the kit would stay marked as busy.
TEST_F(AddResume, ARefusedRegistrationKeepsTheKitAndTheCopy) {
  const auto file = picked("cv.docx", "docx");
  state()->resumes.kit = {kit_row("old", sha_of("x"))};
  struct Case {
    fakes::FakeReply reply;
    std::string returned;
  };
  const Case cases[] = {
      {{.drop = true}, "server_refused:E_UNREACHABLE"},
      {{.status = 409, .body = R"({"error":{"code":"E_RESUME_LIMIT"}})"}, "server_refused:E_RESUME_LIMIT"},
      {{.status = 200, .body = R"({"id":"r1"})"}, "server_refused:E_INTERNAL"},
  };
  for (const auto& c : cases) {
    backend_.reply(kAddPath, c.reply);
    EXPECT_EQ(add_picked_resume(host_, file), c.returned);
    auto s = state();
    EXPECT_EQ(s->resumes.kit_error, "Couldn't add the resume. Try again.");
    EXPECT_FALSE(s->resumes.kit_busy);
    ASSERT_EQ(s->resumes.kit.size(), 1u);
    EXPECT_EQ(s->resumes.kit[0].id, "old");
  }
  EXPECT_TRUE(host_.uploads().empty());
  // All three rounds pick the same bytes, and the copy outlasts every refusal, so a retry finds it
  // already there.
  EXPECT_EQ(read_text(resumes() / "cv.docx"), "docx");
}

// The copy stays on this computer whatever the account answers, so a fill that the résumé breaker holds
// back for want of that very file may go now: the hold runner is told, though the kit did not change.
TEST_F(AddResume, ACopyKeptWhileTheAccountIsOutOfReachWakesAFillStoppedForIt) {
  records::PullPick waiting;
  waiting.pick_id = "p1";
  // The hash is taken from the same bytes that are picked further down. That match ties the
  // waiting fill to the new copy; the kit itself holds no row for it.
  auto own = kit_row("r-own", sha_of("%PDF the pick's own"));
  own.chosen = true;
  waiting.resume_renditions = {own};
  {
    auto s = state();
    s->jobs.resume_breaker = kResumeBreakerTrip;
    s->jobs.queue.push_back({waiting, clock_.now(), true});
  }
  // Taken after the fill is queued and the breaker is set, so that the new copy is what makes the
  // later value differ.
  const auto before = hold_runner_inputs(*state());
  backend_.reply(kAddPath, {.drop = true});
  EXPECT_EQ(add_picked_resume(host_, picked("cv.pdf", "%PDF the pick's own")),
            "server_refused:E_UNREACHABLE");
  EXPECT_TRUE(fs::exists(resumes() / "cv.pdf"));
  EXPECT_NE(hold_runner_inputs(*state()), before);
}

// The row for r1 moves from version 1 to 5 and so passes r2 at version 2: the highest version
// comes first. Replacing by id keeps the kit at two rows when the account answers with an id it
// already has.
TEST_F(AddResume, AnAnsweredIdReplacesItsRowAndTheKitIsOrderedByVersion) {
  const std::string sha = sha_of("%PDF résumé");
  state()->resumes.kit = {kit_row("r2", sha_of("b"), 2), kit_row("r1", sha_of("a"), 1)};
  backend_.reply(kAddPath, {.body = added_answer("r1", 5, sha, true)});
  EXPECT_EQ(add_picked_resume(host_, picked("CV.PDF")), std::nullopt);
  auto s = state();
  ASSERT_EQ(s->resumes.kit.size(), 2u);
  EXPECT_EQ(s->resumes.kit[0].id, "r1");
  EXPECT_EQ(s->resumes.kit[0].version, 5);
  EXPECT_EQ(s->resumes.kit[1].id, "r2");
  EXPECT_TRUE(logged(log::Level::Info, "resume added: pdf, 13 bytes, replayed=true"));
}

// With no chosen row in the kit, the added résumé is enough to take the breaker from 2 to 0. At 1
// it is left as it is, and no release is logged. When another row is chosen and its file is
// absent, adding r1 does not help and the breaker stays at 2.
TEST_F(AddResume, TheBreakerOpensOnlyWhenTheChosenResumeIsOnDisk) {
  const std::string sha = sha_of("%PDF résumé");
  backend_.reply(kAddPath, {.body = added_answer("r1", 1, sha)});
  const std::string released =
      "resume file found on disk; resuming job claims after the resume_missing circuit breaker";
  struct Case {
    std::uint32_t breaker;
    bool other_chosen;
    std::uint32_t after;
  };
  for (const Case c : {Case{2, false, 0}, Case{1, false, 1}, Case{2, true, 2}}) {
    // Without this, the release line logged in the first round would still be found in the later
    // ones, where it must be absent.
    capture_.sink().clear();
    {
      auto s = state();
      s->jobs.resume_breaker = c.breaker;
      s->resumes.kit.clear();
      s->resumes.transfers.clear();
      if (c.other_chosen) {
        // No file in the scratch folder has this hash, so the chosen résumé counts as missing even
        // though CV.PDF has been copied.
        auto chosen = kit_row("elsewhere", sha_of("not here"), 9);
        chosen.chosen = true;
        s->resumes.kit.push_back(chosen);
      }
    }
    EXPECT_EQ(add_picked_resume(host_, picked("CV.PDF")), std::nullopt);
    EXPECT_EQ(state()->jobs.resume_breaker, c.after);
    EXPECT_EQ(logged(log::Level::Info, released), c.after == 0);
  }
}

// With r1 already in transfers the add still succeeds but queues no job. The set of parks already
// requeued is emptied all the same, since a new file on disk makes them worth another try.
TEST_F(AddResume, AnUploadAlreadyRunningForTheIdIsNotStartedTwice) {
  const std::string sha = sha_of("%PDF résumé");
  backend_.reply(kAddPath, {.body = added_answer("r1", 1, sha)});
  state()->resumes.transfers.insert("r1");
  state()->resumes.parks_requeued.insert("p1");
  EXPECT_EQ(add_picked_resume(host_, picked("CV.PDF")), std::nullopt);
  EXPECT_TRUE(host_.uploads().empty());
  EXPECT_TRUE(state()->resumes.parks_requeued.empty());
}

TEST_F(AddResume, TheResumeParksAreRequeuedOnceAResumeIsOnDisk) {
  const std::string sha = sha_of("%PDF résumé");
  backend_.reply(kAddPath, {.body = added_answer("r1", 1, sha)});
  state()->needs.rows = {row("p1", "resume_missing")};
  // p1 is marked as requeued already, so the single request expected below also shows that the
  // mark is cleared before the parks are gone through.
  state()->resumes.parks_requeued.insert("p1");
  backend_.reply(testing::kRequeuePath, {.body = R"({"requeued":["p1"]})"});
  backend_.reply(testing::kNeedsYouPath, {.body = "[]"});
  EXPECT_EQ(add_picked_resume(host_, picked("CV.PDF")), std::nullopt);
  EXPECT_EQ(backend_.count(testing::kRequeuePath), 1u);
}

// A name is reused only when the file there has the same content; otherwise the counter goes up
// until a free name or a match is found. Picking "two" again therefore returns "CV (1).pdf"
// instead of making "CV (3).pdf". The counter goes before the extension, or at the end when there
// is none.
TEST(CopyIntoResumes, ReusesTheSameContentAndNumbersOtherContent) {
  ombrel::testing::ScratchDir scratch;
  const auto pick = [&](std::string_view content, const std::string& name = "CV.pdf") {
    write_text(scratch / "picked" / name, content);
    return copy_into_resumes(scratch.path(), scratch / "picked" / name);
  };
  const auto first = pick("one");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->path, scratch / "resumes" / "CV.pdf");
  EXPECT_EQ(first->size, 3u);
  EXPECT_EQ(pick("one")->path, scratch / "resumes" / "CV.pdf");
  EXPECT_EQ(pick("two")->path, scratch / "resumes" / "CV (1).pdf");
  EXPECT_EQ(pick("three")->path, scratch / "resumes" / "CV (2).pdf");
  EXPECT_EQ(pick("two")->path, scratch / "resumes" / "CV (1).pdf");
  EXPECT_EQ(pick("x", "notes")->path, scratch / "resumes" / "notes");
  EXPECT_EQ(pick("y", "notes")->path, scratch / "resumes" / "notes (1)");
  // A folder in the way is passed over.
  fs::create_directories(scratch / "resumes" / "Folder.txt");
  EXPECT_EQ(pick("z", "Folder.txt")->path, scratch / "resumes" / "Folder (1).txt");
  // Nothing but the placed files and the staging folder: no staged copy is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch / "resumes"), fs::directory_iterator()), 8);
  EXPECT_TRUE(fs::is_empty(scratch / "resumes" / std::string(kIncomingFolder)));

  const auto missing = copy_into_resumes(scratch.path(), scratch / "picked" / "gone.pdf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "could not read the picked file");
}

// The 253-byte name fits as it is, but " (1)" would bring it to 257, over the 255-byte limit. The
// stem has to give up at least two bytes, while the counter and the extension stay whole.
TEST(CopyIntoResumes, LongNamesStayWithinTheFileSystemsLimit) {
  ombrel::testing::ScratchDir scratch;
  std::string stem;
  for (int i = 0; i < 84; ++i) stem += "é";                      // 168 bytes
  // The cut at 80 bytes falls between characters, giving 40 whole é, so the name is valid UTF-8:
  // 168 + 80 + 5 = 253.
  const std::string name = stem + stem.substr(0, 80) + ".docx";  // 253 bytes
  write_text(scratch / "picked" / name, "a");
  ASSERT_EQ(copy_into_resumes(scratch.path(), scratch / "picked" / name)->path.filename(), name);
  write_text(scratch / "picked" / name, "b");
  const auto numbered = copy_into_resumes(scratch.path(), scratch / "picked" / name);
  ASSERT_TRUE(numbered) << numbered.error();
  const std::string placed = numbered->path.filename();
  EXPECT_LE(placed.size(), 255u);
  EXPECT_TRUE(placed.ends_with(" (1).docx")) << placed;
}

// The extension with its dot is 251 bytes, and with the 4 bytes of " (1)" that makes 255, leaving
// no room for any stem. Numbered names then keep the stem "CV" and lose the extension; the first
// copy needs no counter and keeps its full name.
TEST(CopyIntoResumes, AnExtensionTooLongForTheCounterIsDroppedFromNumberedNames) {
  ombrel::testing::ScratchDir scratch;
  const std::string name = "CV." + std::string(250, 'x');  // 253 bytes: " (1)" no longer fits beside it
  const auto pick = [&](std::string_view content) {
    write_text(scratch / "picked" / name, content);
    return copy_into_resumes(scratch.path(), scratch / "picked" / name);
  };
  ASSERT_EQ(pick("one")->path.filename(), name);
  const auto second = pick("two");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->path.filename(), "CV (1)");
  EXPECT_EQ(pick("three")->path.filename(), "CV (2)");
}

class RemoveResume : public ResumeFixture {};

// A 404 counts as success because the row is gone from the account either way. Any other refusal
// leaves both rows and sets a user message in kit_error, while the returned error carries the
// account's code.
TEST_F(RemoveResume, TheRowGoesOnlyWhenTheAccountRetiredItOrNoLongerKnowsIt) {
  struct Case {
    fakes::FakeReply reply;
    bool removed;
    std::string error;
  };
  const Case cases[] = {
      {{.body = "null"}, true, ""},
      {{.status = 404, .body = R"({"error":{"code":"E_NOT_FOUND"}})"}, true, ""},
      {{.status = 409, .body = R"({"error":{"code":"E_IN_USE"}})"},
       false,
       "the server refused to remove this résumé: E_IN_USE"},
      {{.drop = true}, false, "the server refused to remove this résumé: E_UNREACHABLE"},
  };
  for (const auto& c : cases) {
    {
      auto s = state();
      s->resumes.kit = {kit_row("r1", sha_of("a")), kit_row("r2", sha_of("b"))};
      s->resumes.kit_error = "earlier";
    }
    // A marker that is not a kit list: it shows whether the call rewrote the file, which it must
    // do on success and must not do on a refusal.
    write_text(scratch_ / "resumes.json", "stale");
    backend_.reply(kRetirePath, c.reply);
    const auto removed = remove_resume(host_, "r1");
    EXPECT_EQ(removed.has_value(), c.removed);
    if (!removed) {
      EXPECT_EQ(removed.error(), c.error);
    }
    auto s = state();
    EXPECT_FALSE(s->resumes.kit_busy);
    if (c.removed) {
      ASSERT_EQ(s->resumes.kit.size(), 1u);
      EXPECT_EQ(s->resumes.kit[0].id, "r2");
      EXPECT_EQ(s->resumes.kit_error, std::nullopt);
      EXPECT_EQ(config::load_resume_kit(scratch_.path()), s->resumes.kit);
    } else {
      EXPECT_EQ(s->resumes.kit.size(), 2u);
      EXPECT_EQ(s->resumes.kit_error, "Couldn't remove the resume. Try again.");
      EXPECT_EQ(read_text(scratch_ / "resumes.json"), "stale");
    }
  }
  // One push for each of the four cases, refusals included, since those change kit_error.
  EXPECT_EQ(host_.pushes, 4);
  EXPECT_EQ(key_order(backend_.requests_to(kRetirePath).front().body),
            (std::vector<std::string>{"id", "idempotency_key"}));
}

// The local kit may lag behind the account, so an unknown id is not turned away early. The kit
// file does not exist before the call, so the one row loaded from it proves the write.
TEST_F(RemoveResume, AnIdTheKitDoesNotHoldStillAsksTheAccountAndRewritesTheFile) {
  state()->resumes.kit = {kit_row("r2", sha_of("b"))};
  backend_.reply(kRetirePath, {.body = "{}"});
  EXPECT_TRUE(remove_resume(host_, "unknown"));
  EXPECT_EQ(backend_.count(kRetirePath), 1u);
  EXPECT_EQ(config::load_resume_kit(scratch_.path()).size(), 1u);
}

}  // namespace
}  // namespace ombrel::worker
