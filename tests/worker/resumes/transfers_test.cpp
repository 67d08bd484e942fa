/*
 * Runs the résumé upload and download tasks against a fake backend and checks the requests they
 * send, the lines they log, the worker state and the files left on disk. A test first sets the
 * backend's answers, then calls the task directly and looks at the results once it has returned.
 * The helpers run() and row() put the id into `transfers` beforehand, so finding that set empty
 * later shows that the task took the id out itself. Tests that loop over cases keep one fixture
 * throughout, so logs and state carry over from case to case unless they are cleared.
 */
#include "worker/resumes/transfers.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/resume_kit_file.hpp"
#include "resume_fixture.hpp"

namespace ombrel::worker {
namespace {

namespace fs = std::filesystem;
using ombrel::testing::read_text;
using testing::ResumeFixture;

const std::string kUploadUrlPath = api::edge_path(api::kResumeUploadUrlFunction);
const std::string kUploadConfirmPath = api::edge_path(api::kResumeUploadConfirmFunction);
const std::string kDownloadUrlPath = api::edge_path(api::kResumeDownloadUrlFunction);
const std::string kDownloadConfirmPath = api::edge_path(api::kResumeDownloadConfirmFunction);
// The signed links name a host of their own; the worker reaches storage on its configured backend only.
const std::string kSignedUpload =
    "https://storage.elsewhere.example/storage/v1/object/upload/sign/resumes/r1.pdf?token=up";
// The path part of kSignedUpload. The fake backend is scripted by path alone, so the token is left
// out here and checked separately as the request's query.
const std::string kUploadRoute = "/storage/v1/object/upload/sign/resumes/r1.pdf";
const std::string kSignedDownload =
    "https://storage.elsewhere.example/storage/v1/object/sign/resumes/r1.pdf?token=down";
const std::string kDownloadRoute = "/storage/v1/object/sign/resumes/r1.pdf";

// Has to stay below kSignedUpload: strings at namespace scope are initialised in the order they
// are defined, and this one copies that link while it is being built.
const std::string kUploadUrlAnswer =
    nlohmann::json{{"id", "r1"}, {"upload_url", kSignedUpload}, {"path", "resumes/r1.pdf"}}.dump();
// A confirmation counts by its `uploaded_at`, not by `ok`: this one says false and is accepted,
// while {"ok":true} without the time is a malformed response in the failure cases.
const std::string kConfirmed = R"({"ok":false,"uploaded_at":"2026-12-14T10:00:00Z"})";

class Upload : public ResumeFixture {
 protected:
  // The file is called cv.pdf whatever the format, so a test can change the format word without
  // changing the name or the bytes.
  ResumeUploadJob job(std::string format = "pdf") {
    return {"r1", put_file("cv.pdf", "%PDF bytes"), std::move(format)};
  }
  // Marks the id as in transfer before the task starts. Without the mark, the later checks for an
  // empty `transfers` would pass even if the task never cleared it.
  void run(const ResumeUploadJob& j) {
    state()->resumes.transfers.insert(j.resume_id);
    save_resume_task(work(), j);
  }
};

TEST_F(Upload, SignedAddressPutWithRetriesThenConfirm) {
  backend_.reply(kUploadUrlPath, {.body = kUploadUrlAnswer});
  // One reply is used for each PUT, in order: two 503 answers and then a 200 make three requests.
  backend_.script(kUploadRoute, {{.status = 503}, {.status = 503}, {.status = 200}});
  backend_.reply(kUploadConfirmPath, {.body = kConfirmed});
  // An earlier failure of the same id, so the empty set at the end shows that a success clears it.
  state()->resumes.failed_uploads.insert("r1");

  run(job());

  const auto puts = backend_.requests_to(kUploadRoute);
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(puts[0].method, "PUT");
  // The signed link's query must survive the change of host, since it carries the token that
  // permits the PUT.
  EXPECT_EQ(puts[0].query, "token=up");
  EXPECT_EQ(puts[0].header("content-type"), "application/pdf");
  EXPECT_EQ(puts[0].body, "%PDF bytes");
  expect_storage_sent_only_the_key();
  // Two back-off waits between the three PUTs.
  EXPECT_EQ(waits().size(), 2u);
  // Each call has its own key.
  EXPECT_NE(last_body(api::kResumeUploadUrlFunction)["idempotency_key"],
            last_body(api::kResumeUploadConfirmFunction)["idempotency_key"]);
  auto s = state();
  EXPECT_TRUE(s->resumes.transfers.empty());
  EXPECT_TRUE(s->resumes.failed_uploads.empty());
  EXPECT_TRUE(s->notices.empty());
}

TEST_F(Upload, FailuresAreRememberedShownAndNoticedOnce) {
  // `storage` is the script for the PUT route, and its last reply is used again when more requests
  // come. `puts` is therefore the number of attempts the task makes, not the length of the script.
  struct Case {
    std::vector<fakes::FakeReply> storage;
    std::string confirm;
    std::size_t puts;
    std::string reason;
  };
  // A 403 is final after one PUT, while a 503 or a dropped connection is tried three times before
  // the upload counts as failed. In the last case the PUT succeeds and the confirmation is what
  // fails, which ends in the same warning and the same state.
  const Case cases[] = {
      {{{.status = 403}}, kConfirmed, 1, "resume upload rejected: 403"},
      {{{.status = 503}}, kConfirmed, 3, "resume upload rejected: 503"},
      {{{.drop = true}}, kConfirmed, 3, "resume upload could not reach storage: other"},
      {{{.status = 200}}, R"({"ok":true})", 1, "malformed response"},
  };
  backend_.reply(kUploadUrlPath, {.body = kUploadUrlAnswer});
  for (const auto& c : cases) {
    // The counts below are per case. With the log kept, the second case would see 1 + 3 = 4 PUTs
    // instead of 3.
    backend_.clear_log();
    capture_.sink().clear();
    backend_.script(kUploadRoute, c.storage);
    backend_.reply(kUploadConfirmPath, {.body = c.confirm});
    run(job());
    EXPECT_EQ(backend_.count(kUploadRoute), c.puts) << c.reason;
    EXPECT_TRUE(logged(log::Level::Warn,
                       "resume r1: could not save it to your Ombrel account (" + c.reason + "); will retry"))
        << c.reason;
    // This handle lives only until the end of the loop body, so none is held while the next case
    // runs its task.
    auto s = state();
    EXPECT_TRUE(s->resumes.transfers.empty());
    EXPECT_TRUE(s->resumes.failed_uploads.contains("r1"));
    EXPECT_EQ(s->resumes.kit_error, "Saved here. Could not save to your account yet, will retry.");
  }
  // Failures within ten minutes of each other leave one notice.
  auto s = state();
  // Four failed uploads ran in the loop, yet only the first added a notice.
  ASSERT_EQ(s->notices.size(), 1u);
  EXPECT_EQ(s->notices[0].kind, NoticeKind::ResumeSyncFailed);
  EXPECT_EQ(s->notices[0].title, "Résumé didn't sync");
  EXPECT_EQ(s->notices[0].detail,
            "We couldn't save your résumé changes to the cloud. It'll try again on its own.");
}

// The match is case-sensitive and has a fallback: "PDF" and the empty word both become
// application/octet-stream, although the file is cv.pdf in every round.
TEST_F(Upload, TheContentTypeFollowsTheFormatWordExactly) {
  const std::pair<std::string, std::string> cases[] = {
      {"pdf", "application/pdf"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"txt", "text/plain"},
      {"PDF", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  backend_.reply(kUploadUrlPath, {.body = kUploadUrlAnswer});
  backend_.reply(kUploadRoute, {.status = 200});
  backend_.reply(kUploadConfirmPath, {.body = kConfirmed});
  for (const auto& [format, type] : cases) {
    run(job(format));
    // The log is not cleared between rounds, so the newest PUT is the one that belongs to this
    // format.
    EXPECT_EQ(backend_.requests_to(kUploadRoute).back().header("content-type"), type) << format;
  }
}

TEST_F(Upload, AFileThatCannotBeReadIsAFailureBeforeAnyCall) {
  // Built by hand because job() would create the file. The read fails before a signed link is
  // requested, so the request count stays at zero, and the system's own error text ends up in the
  // log line.
  run({"r1", resumes() / "gone.pdf", "pdf"});
  EXPECT_EQ(backend_.total_requests(), 0u);
  EXPECT_TRUE(
      logged(log::Level::Warn,
             "resume r1: could not save it to your Ombrel account (No such file or directory (os error 2)); "
             "will retry"));
}

class Download : public ResumeFixture {
 protected:
  // `size_bytes` is fixed at 9, the length of "%PDF here". The 10 bytes of "%PDF newer" are still
  // placed under the same answer, so a wrong size alone does not stop a download.
  static std::string url_answer(std::string_view sha256, std::string_view name = "CV.pdf") {
    return nlohmann::json{{"id", "r1"},       {"download_url", kSignedDownload},
                          {"sha256", sha256}, {"format", "pdf"},
                          {"name", name},     {"size_bytes", 9}}
        .dump();
  }
  // `sha256` is the version the kit expects, which may differ from the hash in url_answer(). The
  // kit is replaced as a whole, and the returned copy stays usable after the task drops the row
  // from the kit.
  records::ResumeRendition row(std::string sha256) {
    auto r = kit_row("r1", std::move(sha256));
    state()->resumes.kit = {r};
    state()->resumes.transfers.insert("r1");
    return r;
  }
  // With the error_code form, a folder that does not exist gives the end iterator and so a count
  // of 0, where the other constructor would throw.
  std::size_t files_in_resumes() const {
    std::error_code ec;
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(resumes(), ec), fs::directory_iterator()));
  }
};

TEST_F(Download, TheFileIsCheckedPlacedAndConfirmed) {
  const std::string bytes = "%PDF here";
  const auto r = row(sha_of(bytes));
  // These two entries are leftovers for the sync to clear: the success at the end must empty both
  // sets, even though the failed download was noted for another version.
  state()->resumes.parks_requeued.insert("p1");
  state()->resumes.failed_downloads["r1"] = "older";
  // The name is only spaces, so the file is placed under the fallback name Resume.docx, even
  // though the answer gives the format as pdf.
  backend_.reply(kDownloadUrlPath, {.body = url_answer(sha_of(bytes), "   ")});
  backend_.reply(kDownloadRoute, {.body = bytes, .content_type = "application/pdf"});
  // A refused confirmation changes nothing.
  backend_.reply(kDownloadConfirmPath, {.status = 404, .body = R"({"error":{"code":"E_NOT_FOUND"}})"});

  sync_resume_task(host_, work(), r);

  EXPECT_EQ(read_text(resumes() / "Resume.docx"), bytes);
  EXPECT_EQ(backend_.requests_to(kDownloadRoute).at(0).query, "token=down");
  // Compares the whole body, so the confirmation may carry nothing besides the rendition id.
  EXPECT_EQ(last_body(api::kResumeDownloadConfirmFunction), nlohmann::json({{"rendition_id", "r1"}}));
  expect_storage_sent_only_the_key();
  EXPECT_TRUE(logged(log::Level::Info, "resume r1: synced from your Ombrel account"));
  EXPECT_TRUE(logged(log::Level::Warn, "resume download-confirm answered 404; carrying on"));
  EXPECT_TRUE(work_folders().empty());
  auto s = state();
  EXPECT_TRUE(s->resumes.transfers.empty());
  EXPECT_TRUE(s->resumes.failed_downloads.empty());
  EXPECT_TRUE(s->resumes.parks_requeued.empty());
}

TEST_F(Download, ABadDownloadLeavesNothingBehind) {
  const std::string bytes = "%PDF here";
  struct Case {
    std::string answer_sha;
    fakes::FakeReply storage;
    std::string text;
  };
  // The row's hash matches the full bytes in all three cases, so each failure comes from the
  // download itself: an answer promising another hash, a body cut short, or a refusal by storage.
  const Case cases[] = {
      {sha_of("other bytes"), {.body = bytes}, "sha256 mismatch after download"},
      {sha_of(bytes), {.body = bytes, .truncate_body = true}, "workshop file download body failed: other"},
      {sha_of(bytes), {.status = 403, .body = "denied"}, "workshop file download rejected: 403"},
  };
  for (const auto& c : cases) {
    capture_.sink().clear();
    // Repeated for each case because the task before it took the id out of `transfers`.
    const auto r = row(sha_of(bytes));
    backend_.reply(kDownloadUrlPath, {.body = url_answer(c.answer_sha)});
    backend_.reply(kDownloadRoute, c.storage);
    sync_resume_task(host_, work(), r);
    EXPECT_TRUE(logged(log::Level::Warn,
                       "resume r1: could not sync from your Ombrel account (" + c.text + "); will retry"))
        << c.text;
    EXPECT_EQ(files_in_resumes(), 0u) << c.text;
    EXPECT_TRUE(work_folders().empty()) << c.text;
    auto s = state();
    EXPECT_TRUE(s->resumes.transfers.empty());
    // Only "no bytes" holds a version back; a failure is tried again after the next pull.
    EXPECT_TRUE(s->resumes.failed_downloads.empty());
  }
  // The log was never cleared, so this covers all three cases: no failed download was confirmed.
  EXPECT_EQ(backend_.count(kDownloadConfirmPath), 0u);
}

// Two hashes are checked in turn. The bytes match the answer's sha256, so the file is placed; they
// do not match the row's, so the sync is logged as failed and no confirmation is sent.
TEST_F(Download, BytesOfAnotherVersionArePlacedButDoNotCountAsSynced) {
  const std::string bytes = "%PDF newer";
  const auto r = row(sha_of("%PDF older"));
  backend_.reply(kDownloadUrlPath, {.body = url_answer(sha_of(bytes))});
  backend_.reply(kDownloadRoute, {.body = bytes});
  sync_resume_task(host_, work(), r);
  EXPECT_TRUE(logged(log::Level::Warn,
                     "resume r1: could not sync from your Ombrel account (downloaded bytes did not match the "
                     "expected résumé); will retry"));
  EXPECT_EQ(read_text(resumes() / "CV.pdf"), bytes);
  EXPECT_EQ(backend_.count(kDownloadConfirmPath), 0u);
}

TEST_F(Download, TheAccountsRefusalsDecideWhatHappensToTheRow) {
  const auto r = row(sha_of("x"));
  backend_.reply(kDownloadUrlPath, {.status = 404, .body = R"({"error":{"code":"E_RESUME_NO_BYTES"}})"});
  sync_resume_task(host_, work(), r);
  // The version's hash is stored under the id, so a later version with another hash can be told
  // from the one that had no bytes.
  EXPECT_EQ(state()->resumes.failed_downloads.at("r1"), r.sha256);
  EXPECT_EQ(state()->resumes.kit.size(), 1u);

  // Same status as before but another code: the code in the body, not the 404, decides between
  // keeping the row and dropping it.
  backend_.reply(kDownloadUrlPath, {.status = 404, .body = R"({"error":{"code":"E_RENDITION_NOT_FOUND"}})"});
  sync_resume_task(host_, work(), r);
  EXPECT_TRUE(state()->resumes.kit.empty());
  EXPECT_TRUE(logged(log::Level::Info, "resume r1: not on this account any more; dropping the row"));
  EXPECT_EQ(read_text(scratch_ / "resumes.json"), "[]");

  // A kit that no longer holds the row still gets its file written.
  fs::remove(scratch_ / "resumes.json");
  sync_resume_task(host_, work(), r);
  EXPECT_EQ(read_text(scratch_ / "resumes.json"), "[]");

  // An answer without size_bytes is malformed.
  backend_.reply(kDownloadUrlPath,
                 {.body = R"({"id":"r1","download_url":"x","sha256":"y","format":"pdf","name":"n"})"});
  // The steps above emptied the kit and `transfers`, so the row and its mark are put back before
  // the next sync.
  row(sha_of("x"));
  sync_resume_task(host_, work(), r);
  EXPECT_TRUE(logged(log::Level::Warn,
                     "resume r1: could not sync from your Ombrel account (E_INTERNAL); will retry"));
  EXPECT_TRUE(state()->resumes.transfers.empty());
}

TEST_F(Download, AnIdThatClimbsOutStillDownloadsInsideThePrivateFolder) {
  const std::string bytes = "%PDF here";
  // Uses kit_row() directly because row() always takes the id "r1".
  auto r = kit_row("../../outside", sha_of(bytes));
  backend_.reply(kDownloadUrlPath, {.body = url_answer(sha_of(bytes), "../../x.pdf")});
  backend_.reply(kDownloadRoute, {.body = bytes});
  backend_.reply(kDownloadConfirmPath, {.body = "{}"});
  sync_resume_task(host_, work(), r);
  EXPECT_TRUE(logged(log::Level::Info, "resume ../../outside: synced from your Ombrel account"));
  // Each slash in the name becomes an underscore and the dots stay, so "../../x.pdf" turns into
  // one plain file name inside the résumé folder.
  EXPECT_EQ(read_text(resumes() / ".._.._x.pdf"), bytes);
  EXPECT_FALSE(fs::exists(scratch_ / "outside"));
  EXPECT_TRUE(work_folders().empty());
  // The mask keeps only the nine read, write and execute bits; of these the owner must have all
  // three, and group and others none.
  EXPECT_EQ(fs::status(work_root()).permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
}  // namespace ombrel::worker
