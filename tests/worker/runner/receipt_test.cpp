/*
 * Checks how the outcome of a run becomes a receipt, and what becomes of that receipt when the
 * backend takes it, refuses it or cannot be reached. The first tests call the builders directly: a
 * pick, an outcome and a fixed time go in, and a body, a row or a skip reason comes out. The later
 * ones go through file_receipt, which leaves a failed receipt in the shared worker state, and
 * retry_kept_receipt, which sends it again once its wait has passed on the fixture's clock.
 * Backend replies therefore have to be set before a filing, and the clock moved before a retry.
 * The last group covers what a kept receipt does across unpairing, a stop request and a restart.
 */
#include "worker/runner/receipt.hpp"

#include <gtest/gtest.h>

#include "runner_fixture.hpp"
#include "worker/pairing/unpair.hpp"
#include "worker/runner/kept_receipts.hpp"
#include "worker/state/kept_receipts_file.hpp"

namespace ombrel::worker {
namespace {

using testing::kParkPath;
using testing::kReceiptPath;
using testing::kSignedLink;
using testing::kStoragePath;
using testing::refusal;

// Fills in only the engine's JSON. Tests that need a snapshot path, a withdraw URL or an attached
// resume set them on the result afterwards.
sidecar::RunOutcome outcome_of(nlohmann::json engine) {
  sidecar::RunOutcome outcome;
  outcome.engine = std::move(engine);
  return outcome;
}

// The half second shows how a substituted time is written: milliseconds as .500 and the offset as
// +00:00, not Z.
const core::UtcTime kNow = core::parse_rfc3339("2025-03-01T09:00:00.5Z").value();

// A field counts as a timestamp when its key is ts or ends in _ts, so created_at and tsx keep
// their bad text. Only strings are judged: the number 17 goes through as it is. A time without an
// offset is replaced, while one with -05:00 is sent unchanged and not converted to UTC.
TEST(ReceiptBody, RepairsOnlyUnreadableTopLevelTimestamps) {
  log::ScopedCapture capture;
  const auto pick = testing::sample_pick("p1");
  struct Case {
    nlohmann::json engine;
    nlohmann::json sent;  // the engine's keys as sent
    // One warning for each replaced field, so the case with both submit_ts and x_ts expects two.
    std::size_t warnings;
  };
  const std::string now_text = "2025-03-01T09:00:00.500+00:00";
  for (const auto& c : std::vector<Case>{
           {{{"ts", "2025-03-01T10:00:00"}}, {{"ts", now_text}}, 1},
           {{{"ts", "2025-03-01T10:00:00-05:00"}}, {{"ts", "2025-03-01T10:00:00-05:00"}}, 0},
           {{{"ts", 17}}, {{"ts", 17}}, 0},
           {{{"submit_ts", "yesterday"}, {"x_ts", "soon"}}, {{"submit_ts", now_text}, {"x_ts", now_text}}, 2},
           {{{"_ts", "?"}}, {{"_ts", now_text}}, 1},
           {{{"nested", {{"ts", "bad"}}}}, {{"nested", {{"ts", "bad"}}}}, 0},
           {{{"created_at", "bad"}, {"tsx", "bad"}}, {{"created_at", "bad"}, {"tsx", "bad"}}, 0}}) {
    // Emptied for each case, so the count below holds only the warnings of this body.
    capture.sink().clear();
    const auto body = receipt_body(pick, outcome_of(c.engine), std::nullopt, std::nullopt, "k", kNow);
    ASSERT_TRUE(body.has_value());
    // Compares only the keys the case lists, because the body also carries the worker's own keys,
    // such as pick_id.
    for (const auto& [key, value] : c.sent.items()) EXPECT_EQ(body->at(key), value) << c.engine;
    EXPECT_EQ(capture.sink().messages(log::Level::Warn).size(), c.warnings) << c.engine;
  }
  // Month 13 has the shape of a date but is none. Comparing the whole list fixes both the wording
  // and that a single warning is logged.
  capture.sink().clear();
  (void)receipt_body(pick, outcome_of({{"ts", "2025-13-01"}}), std::nullopt, std::nullopt, "k", kNow);
  EXPECT_EQ(
      capture.sink().messages(log::Level::Warn),
      std::vector<std::string>{"engine timestamp field 'ts' was not UTC-aware ISO-8601 (got 2025-13-01); "
                               "substituting the worker's own UTC now"});
}

// The worker's pick_id replaces the engine's "x". Comparing dumped text works because
// nlohmann::json keeps object keys sorted, so the order in which they were set does not show.
TEST(ReceiptBody, SetsTheWorkersKeys) {
  auto pick = testing::sample_pick("p1");
  const auto plain = receipt_body(pick, outcome_of({{"outcome", "submitted_confirmed"}, {"pick_id", "x"}}),
                                  std::nullopt, std::nullopt, "k1", kNow);
  ASSERT_TRUE(plain.has_value());
  // A missing hold is sent as an explicit null, while a missing wall, rendition or withdraw URL
  // leaves its key out altogether.
  EXPECT_EQ(plain->dump(),
            R"({"hold_id":null,"idempotency_key":"k1","outcome":"submitted_confirmed","pick_id":"p1"})");

  // The first rendition made with the true flag is the one reported: r1, neither r0, which comes
  // first in the list, nor r2, which is flagged too.
  pick.resume_renditions = {testing::rendition("r0"), testing::rendition("r1", true),
                            testing::rendition("r2", true)};
  auto outcome = outcome_of({{"outcome", "submitted_confirmed"}});
  outcome.withdraw_url = "https://w";
  // A wall met after the click takes the certainty out of a confirmed outcome: submitted_confirmed
  // goes out as submitted_unknown, and the wall is named in post_click_wall.
  const auto full = receipt_body(pick, outcome, "h1", "email_code_wall", "k2", kNow);
  EXPECT_EQ(full->dump(),
            R"({"hold_id":"h1","idempotency_key":"k2","outcome":"submitted_unknown","pick_id":"p1",)"
            R"("post_click_wall":"email_code_wall","resume_rendition_id":"r1","withdraw_url":"https://w"})");

  // A rejection keeps its outcome even with a wall present, and the wall is then left out of the
  // body.
  const auto rejected = receipt_body(pick, outcome_of({{"outcome", "submit_rejected_captcha_score"}}),
                                     std::nullopt, "captcha", "k3", kNow);
  EXPECT_EQ(rejected->at("outcome"), "submit_rejected_captcha_score");
  EXPECT_FALSE(rejected->contains("post_click_wall"));

  // An engine result that is not a JSON object gives an error in place of a body, so there is
  // nothing to send.
  EXPECT_EQ(
      receipt_body(pick, outcome_of(nlohmann::json::array()), std::nullopt, std::nullopt, "k", kNow).error(),
      "the engine did not return an object");
}

// The wall is looked at as well as the outcome: submitted_confirmed with email_code_wall reads as
// paused for a code, not as a receipt. A gate skip shows its reason in the row, but a reason of
// white space alone falls back to the fixed wording.
TEST(ReceiptRows, ByWallOutcomeAndSkipReason) {
  struct Case {
    nlohmann::json engine;
    std::optional<std::string> wall;
    std::string text;
    LogMark mark;
  };
  // The last case passes an array as the engine's result: the row must still come out, as not
  // submitted, without a failed key lookup.
  for (const auto& c : std::vector<Case>{
           {{{"outcome", "submit_rejected_captcha_score"}},
            "captcha",
            "Needs a human check · Acme",
            LogMark::Code},
           {{{"outcome", "submitted_confirmed"}}, "email_code_wall", "Paused for code · Acme", LogMark::Code},
           {{{"outcome", "submitted_confirmed_after_code"}},
            std::nullopt,
            "Receipt · Acme",
            LogMark::Receipt},
           {{{"outcome", "gate_failed_pre_click"}, {"skip_reason", "needs a licence"}},
            std::nullopt,
            "Skipped: needs a licence · Acme",
            LogMark::Skipped},
           {{{"outcome", "gate_failed_pre_click"}, {"skip_reason", " \t"}},
            std::nullopt,
            "Skipped, not guessed · Acme",
            LogMark::Skipped},
           {{{"outcome", "submitted_unknown"}},
            std::nullopt,
            "Sent, no confirmation shown · Acme",
            LogMark::Receipt},
           {{{"outcome", "posting_redirected_embedded"}},
            std::nullopt,
            "Posting closed · Acme",
            LogMark::Skipped},
           {{{"outcome", "submit_rejected_spam"}},
            std::nullopt,
            "The employer's site refused the submission · Acme",
            LogMark::Skipped},
           {nlohmann::json::array(), std::nullopt, "Not submitted · Acme", LogMark::Skipped}}) {
    EXPECT_EQ(receipt_row("Acme", outcome_of(c.engine), c.wall), std::make_pair(c.text, c.mark)) << c.engine;
  }
}

// White space includes the Unicode kinds, such as the no-break and ideographic spaces, so a
// byte-wise check for ASCII blanks would not do. A reason that does hold text comes back
// untrimmed, with its outer spaces still on. A non-string reason, or one beside another outcome,
// gives none.
TEST(SkipReason, OnlyAGateSkipWithSomethingBesidesWhiteSpaceGivesOne) {
  struct Case {
    nlohmann::json engine;
    std::optional<std::string> reason;
  };
  // Fixes the outcome to the gate skip so that only the reason varies; the last case spells out
  // its own object because it needs a different outcome.
  const auto gate = [](nlohmann::json reason) {
    return nlohmann::json{{"outcome", "gate_failed_pre_click"}, {"skip_reason", std::move(reason)}};
  };
  for (const auto& c : std::vector<Case>{
           {gate("needs a licence"), "needs a licence"},
           {gate(" \t\r\n"), std::nullopt},
           {gate(""), std::nullopt},
           {gate("\u00a0"), std::nullopt},               // no-break space
           {gate("\u2003\u3000 \u00a0"), std::nullopt},  // em and ideographic spaces
           {gate("\u00a0licence\u3000"), "\u00a0licence\u3000"},
           {gate(7), std::nullopt},
           {{{"outcome", "posting_gone"}, {"skip_reason", "closed"}}, std::nullopt},
       }) {
    EXPECT_EQ(skip_reason(c.engine), c.reason) << c.engine;
  }
}

// Adds two helpers to the runner fixture, for the idempotency key last sent and for a complete
// unpairing.
class ReceiptTest : public testing::RunnerFixture {
 protected:
  // Needs at least one receipt request to have been made, since back() on an empty list is
  // undefined.
  std::string last_key() { return bodies(kReceiptPath).back()["idempotency_key"].get<std::string>(); }

  void unpair_now() {
    // The state handle is released when the lambda returns, before finish is handed the guarded
    // state itself. Holding it across finish would leave finish unable to lock that state.
    UnpairEnding ending = [&] {
      auto s = state();
      return unpair(*s, true);
    }();
    std::move(ending).finish({*state_});
  }
};

// Follows one successful filing through all its effects: the upload, the removal of both
// screenshot folders, the log line, the row and the notice.
TEST_F(ReceiptTest, AFiledReceiptUploadsItsSnapshotAndCleansUp) {
  auto handed = pick("p1");
  handed.mode = "handoff";
  auto outcome = outcome_of({{"outcome", "posting_gone"}});
  outcome.snapshot_path = put_snapshot("p1", "JPEG!").string();
  outcome.resume.attached = true;
  // A shot left from an earlier park of the same pick; filing has to remove that folder as well as
  // the run's own.
  ombrel::testing::write_text(*parked_shots_dir(data_dir(), "p1") / "old.jpg", "old");
  // Two refusals already counted, to show that a filed receipt wipes the count. Otherwise a later
  // refusal of this pick would be taken for the third and park it.
  state()->jobs.receipt_refusals["p1"] = 2;
  // The upload_url in the reply is what leads to the PUT to storage; the snapshot goes there and
  // not in the receipt's body.
  backend_.reply(kReceiptPath, {.body = R"({"receipt_id":"rc1","upload_url":")" + kSignedLink + R"("})"});
  backend_.reply(kStoragePath, {.status = 200});

  ASSERT_TRUE(file_receipt(env_, handed, outcome, std::nullopt, std::nullopt).has_value());

  const auto uploads = backend_.requests_to(kStoragePath);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].method, "PUT");
  EXPECT_EQ(uploads[0].body, "JPEG!");
  // Storage gets the apikey header alone. Neither an authorization header nor the device token may
  // travel with the upload.
  EXPECT_EQ(uploads[0].header("content-type"), "image/jpeg");
  EXPECT_EQ(uploads[0].header("apikey"), std::string(testing::kAnonKey));
  EXPECT_FALSE(uploads[0].has_header("authorization"));
  EXPECT_FALSE(uploads[0].has_header("x-ombrel-device-token"));
  EXPECT_FALSE(std::filesystem::exists(shots("p1")));
  EXPECT_FALSE(std::filesystem::exists(*parked_shots_dir(data_dir(), "p1")));
  EXPECT_TRUE(logged_containing(
      log::Level::Info,
      "receipt rc1 for Acme, outcome posting_gone, resume attached=true, skip_reason=none"));
  auto s = state();
  EXPECT_FALSE(s->jobs.receipt_refusals.contains("p1"));
  ASSERT_EQ(s->rows.today.size(), 1u);
  EXPECT_EQ(s->rows.today.front().text, "Posting closed · Acme");
  ASSERT_EQ(s->notices.size(), 1u);
  EXPECT_EQ(s->notices.front().kind, NoticeKind::PostingClosed);
  EXPECT_EQ(s->notices.front().detail, "Engineer at Acme");
}

// Tries three ways out of the pick's folder: the file's plain path, a path that climbs out with
// "..", and a symlink that lies inside the folder but points outside. A check on the path's text
// alone would pass the last two. The receipt itself is still filed each time; only the upload is
// left out.
TEST_F(ReceiptTest, ASnapshotOutsideThePicksFolderIsNeverSent) {
  const auto secret = data_dir() / "config.json";
  ombrel::testing::write_text(secret, "secret settings");
  backend_.reply(kReceiptPath, {.body = R"({"receipt_id":"rc1","upload_url":")" + kSignedLink + R"("})"});
  for (const auto& path : {secret, shots("p1") / ".." / ".." / "config.json", shots("p1") / "link.jpg"}) {
    // Each filed receipt removes the pick's folder: lay it out again.
    std::filesystem::create_directories(shots("p1"));
    // create_symlink throws when the name is already there, so the second and third rounds also
    // rely on the folder having been removed.
    std::filesystem::create_symlink(secret, shots("p1") / "link.jpg");
    auto outcome = outcome_of({{"outcome", "submitted_confirmed"}});
    outcome.snapshot_path = path.string();
    ASSERT_TRUE(file_receipt(env_, pick("p1"), outcome, std::nullopt, std::nullopt).has_value());
  }
  EXPECT_EQ(backend_.count(kStoragePath), 0u);
  // Removing the pick's folder must delete the link and not the file it points to.
  EXPECT_EQ(ombrel::testing::read_text(secret), "secret settings");
}

// Walks the refusal count from 1 to 3, with the waits between filings, until the third refusal
// turns into a park.
TEST_F(ReceiptTest, ACountedRefusalIsKeptAndTheThirdParksThePick) {
  backend_.reply(kReceiptPath, {.status = 422, .body = refusal("E_BAD_RECEIPT")});
  backend_.reply(kParkPath, {.status = 200});
  const auto outcome = outcome_of({{"outcome", "submitted_confirmed"}});

  EXPECT_EQ(file_receipt(env_, pick("p1"), outcome, std::nullopt, std::nullopt).error(),
            "receipt refused: E_BAD_RECEIPT");
  // A 422 is an answer about the receipt itself, so it is not tried again within the same filing.
  EXPECT_EQ(backend_.count(kReceiptPath), 1u);
  ASSERT_EQ(state()->jobs.kept_receipts.size(), 1u);
  EXPECT_EQ(state()->jobs.receipt_refusals.at("p1"), 1u);
  const auto key = last_key();

  // Not due yet: nothing is sent.
  EXPECT_FALSE(retry_kept_receipt(env_));
  // One failure so far, so the wait is 60 s; after the second it is 120 s. Moving the clock by
  // exactly the wait is enough to make the receipt due.
  clock_.advance(kept_receipt_wait(1));
  // True means that a kept receipt was due and was tried, not that it was filed: this attempt is
  // refused as well.
  EXPECT_TRUE(retry_kept_receipt(env_));
  EXPECT_EQ(state()->jobs.receipt_refusals.at("p1"), 2u);
  EXPECT_EQ(backend_.count(kParkPath), 0u);

  clock_.advance(kept_receipt_wait(2));
  EXPECT_TRUE(retry_kept_receipt(env_));
  // The first filing and two retries, all under one idempotency key, so the backend can tell that
  // they are the same receipt.
  EXPECT_EQ(backend_.attempts_for_key(key), 3u);
  EXPECT_EQ(backend_.count(kParkPath), 1u);
  EXPECT_EQ(bodies(kParkPath)[0]["blocked_reason"], "E_BAD_RECEIPT: no");
  EXPECT_FALSE(bodies(kParkPath)[0].contains("options"));
  EXPECT_TRUE(logged_containing(
      log::Level::Warn, "receipt for Acme refused 3 times (E_BAD_RECEIPT: no); parking engine_error"));
  auto s = state();
  // A park that is taken settles the matter: the receipt is dropped, the count cleared and the
  // newest notice tells of the park.
  EXPECT_TRUE(s->jobs.kept_receipts.empty());
  EXPECT_FALSE(s->jobs.receipt_refusals.contains("p1"));
  ASSERT_FALSE(s->notices.empty());
  EXPECT_EQ(s->notices.front().kind, NoticeKind::FailedReceipt);
  EXPECT_EQ(s->notices.front().detail, "Acme refused the receipt 3 times. It's parked so you can look.");
}

// Until a park is taken the person is told only that the receipt is still being filed, once, however
// many rounds of three refusals end in a park that fails; then once that it is parked.
TEST_F(ReceiptTest, AReceiptRefusedThreeTimesStaysKeptWhenItsParkFails) {
  backend_.reply(kReceiptPath, {.status = 422, .body = refusal("E_BAD_RECEIPT")});
  backend_.reply(kParkPath, {.status = 400, .body = refusal("E_PARK")});
  const auto outcome = outcome_of({{"outcome", "submitted_confirmed"}});
  // Lists the details of the failed-receipt notices in the order they are stored, newest first.
  const auto receipt_notices = [&] {
    std::vector<std::string> details;
    for (const auto& notice : state()->notices) {
      if (notice.kind == NoticeKind::FailedReceipt) details.push_back(notice.detail.value_or(""));
    }
    return details;
  };
  const std::string trying = "Your account has not heard how Acme went yet. Ombrel keeps trying.";
  const std::string parked = "Acme refused the receipt 3 times. It's parked so you can look.";

  ASSERT_FALSE(file_receipt(env_, pick("p1"), outcome, std::nullopt, std::nullopt).has_value());
  // The filing above was the first, so the second and third bring the count to three. Advancing by
  // the longest wait makes the receipt due whatever its number of failures.
  for (int filing = 2; filing <= 3; ++filing) {
    clock_.advance(kKeptReceiptLongestWait);
    ASSERT_TRUE(retry_kept_receipt(env_));
  }
  EXPECT_EQ(backend_.count(kParkPath), 1u);
  EXPECT_TRUE(logged_containing(log::Level::Warn, "park refused: E_PARK"));
  {
    // The receipt survives the failed park but its count does not, so the next park needs three
    // new refusals.
    auto s = state();
    ASSERT_EQ(s->jobs.kept_receipts.size(), 1u);
    EXPECT_FALSE(s->jobs.receipt_refusals.contains("p1"));
  }
  EXPECT_EQ(receipt_notices(), std::vector<std::string>{trying});

  // The count starts again: three more refusals, and a park that fails again, tell nothing new.
  for (int filing = 4; filing <= 6; ++filing) {
    clock_.advance(kKeptReceiptLongestWait);
    ASSERT_TRUE(retry_kept_receipt(env_));
  }
  EXPECT_EQ(backend_.count(kParkPath), 2u);
  EXPECT_EQ(receipt_notices(), std::vector<std::string>{trying});

  // Filings 7 to 9 make up the third round, and this time its park is taken.
  backend_.reply(kParkPath, {.status = 200});
  for (int filing = 7; filing <= 9; ++filing) {
    clock_.advance(kKeptReceiptLongestWait);
    ASSERT_TRUE(retry_kept_receipt(env_));
  }
  EXPECT_EQ(backend_.count(kParkPath), 3u);
  EXPECT_TRUE(state()->jobs.kept_receipts.empty());
  // Two notices after nine refusals and three parks: the newer one tells of the park, the older
  // one that filing was still going on.
  EXPECT_EQ(receipt_notices(), (std::vector<std::string>{parked, trying}));
}

// A pick's "keeps trying" notice less than 600 s old neither swallows another pick's park nor its own:
// every parked pick is named.
TEST_F(ReceiptTest, EveryParkedPickIsNamedWhateverNoticeCameBefore) {
  backend_.reply(kReceiptPath, {.status = 422, .body = refusal("E_BAD_RECEIPT")});
  backend_.reply(kParkPath, {.status = 200});
  const auto outcome = outcome_of({{"outcome", "submitted_confirmed"}});
  // Records just enough failures for the "keeps trying" notice to appear, without going through
  // the backend. The key is built from the pick's id, so each round is about the same receipt.
  const auto keep_failing = [&](const records::PullPick& kept_pick) {
    KeptReceipt kept;
    kept.pick = kept_pick;
    kept.body = {{"pick_id", kept_pick.pick_id}, {"idempotency_key", "k-" + kept_pick.pick_id}};
    kept.outcome = outcome;
    auto s = state();
    for (std::uint32_t failure = 0; failure < kKeptReceiptShownAfter; ++failure)
      keep_receipt(*s, kept, api::ApiError::unreachable(), clock_.now());
  };
  // Picks out notices by the pick they link to, so that those of x, y and z can be told apart.
  const auto notices_about = [&](const std::string& pick_id) {
    std::vector<std::string> details;
    for (const auto& notice : state()->notices) {
      if (notice.link == NoticeLink{pick_id}) details.push_back(notice.detail.value_or(""));
    }
    return details;
  };
  const std::string trying = "Your account has not heard how Beta went yet. Ombrel keeps trying.";

  keep_failing(pick("x", "Beta"));
  ASSERT_EQ(notices_about("x"), std::vector<std::string>{trying});
  clock_.advance(std::chrono::seconds(120));
  // With two refusals counted beforehand, the single filing below is the third and goes straight
  // to a park. The notice about x is only 120 s old by then.
  state()->jobs.receipt_refusals["y"] = 2;
  // A refusal that ends in a taken park returns a value, unlike a first refusal, which returns an
  // error and keeps the receipt.
  EXPECT_TRUE(file_receipt(env_, pick("y", "Acme"), outcome, std::nullopt, std::nullopt).has_value());
  EXPECT_EQ(notices_about("y"),
            std::vector<std::string>{"Acme refused the receipt 3 times. It's parked so you can look."});
  EXPECT_EQ(notices_about("x"), std::vector<std::string>{trying});

  // The same pick: told it is still being filed, then parked 240 s later. Its notice says so, unread.
  keep_failing(pick("z", "Gamma"));
  // Marked as read first, to prove that the news of the park makes it unread again.
  state()->notices.front().read = true;
  clock_.advance(std::chrono::seconds(240));
  state()->jobs.receipt_refusals["z"] = 2;
  EXPECT_TRUE(file_receipt(env_, pick("z", "Gamma"), outcome, std::nullopt, std::nullopt).has_value());
  EXPECT_EQ(notices_about("z"),
            std::vector<std::string>{"Gamma refused the receipt 3 times. It's parked so you can look."});
  auto s = state();
  EXPECT_EQ(s->notices.front().link, NoticeLink{"z"});
  EXPECT_FALSE(s->notices.front().read);
  // One notice each for x, y and z: the park of z took the place of its earlier notice and did not
  // add a fourth.
  EXPECT_EQ(s->notices.size(), 3u);
}

// Unpaired, and paired again, in the retry wait of a kept receipt's filing: the retry never goes out, and
// the receipt went with that pairing. Nothing is kept, counted or parked, and nothing reaches the next one.
TEST_F(ReceiptTest, AFilingUnderWayAtUnpairLeavesNothingForTheNextPairing) {
  struct Case {
    std::string name;
    ReceiptKind kind;
    fakes::FakeReply answer;
    // Set to 2 for the refusal case, so that its answer would park the pick if the retry went out.
    std::uint32_t refusals_before;
  };
  const std::string next_token = "dt_next_pairing";
  for (const auto& c : std::vector<Case>{
           {"unreachable", ReceiptKind::Run, {.drop = true}, 0},
           {"token refused", ReceiptKind::Run, {.status = 401, .body = refusal("E_DEVICE_TOKEN_INVALID")}, 0},
           {"third refusal", ReceiptKind::Run, {.status = 422, .body = refusal("E_BAD_RECEIPT")}, 2},
           {"hand-off unreachable", ReceiptKind::Handoff, {.drop = true}, 0}}) {
    SCOPED_TRACE(c.name);
    {
      auto s = state();
      // Each round starts under the first token again, because the one before ended in the next
      // pairing.
      begin_pairing(*s, testing::kToken);
      s->run.stage = WorkStage::Idle;
      KeptReceipt kept;
      kept.kind = c.kind;
      kept.pick = pick("p1");
      kept.body = {{"pick_id", "p1"}, {"idempotency_key", "k-" + c.name}, {"outcome", "submitted_confirmed"}};
      // Only a run's receipt has an outcome with it here; the hand-off one is kept with its body
      // alone.
      if (c.kind == ReceiptKind::Run) kept.outcome = outcome_of(kept.body);
      keep_receipt(*s, std::move(kept), api::ApiError::unreachable(), clock_.now());
      // Where the number is 0 this still creates an entry, so the later check for an empty map
      // also shows that entries are removed, not just left at zero.
      s->jobs.receipt_refusals["p1"] = c.refusals_before;
    }
    backend_.clear_log();
    // The 503 makes the filing wait and try again; the case's own answer is ready for that second
    // request, which must never come.
    backend_.script(kReceiptPath, {{.status = 503, .body = refusal("E_DOWN")}, c.answer});
    backend_.reply(kParkPath, {.status = 200});
    // Runs inside the wait that follows the 503. It takes the state itself, so the filing cannot
    // be holding it while it waits.
    during_next_wait([&] {
      unpair_now();
      auto s = state();
      begin_pairing(*s, next_token);
      s->run.stage = WorkStage::Idle;
    });
    clock_.advance(kKeptReceiptLongestWait);
    ASSERT_TRUE(retry_kept_receipt(env_));

    EXPECT_TRUE(logged_containing(log::Level::Info, "went with the pairing that ended while it was filed"));
    {
      auto s = state();
      EXPECT_TRUE(s->jobs.kept_receipts.empty());
      EXPECT_TRUE(s->jobs.receipt_refusals.empty());
      EXPECT_TRUE(s->notices.empty());
    }
    // The copy on disk has to go too, or the next start would load the old pairing's receipt.
    EXPECT_TRUE(load_kept_receipts(data_dir()).empty());
    EXPECT_EQ(backend_.count(kParkPath), 0u);
    clock_.advance(kKeptReceiptLongestWait);
    EXPECT_FALSE(retry_kept_receipt(env_));
    // The retry that fell after the unpair never went out.
    const auto sent = backend_.requests_to(kReceiptPath);
    EXPECT_EQ(sent.size(), 1u);
    // The one request that went out carried the old token; none was sent under the next pairing's.
    for (const auto& request : sent) EXPECT_EQ(request.header("X-Ombrel-Device-Token"), testing::kToken);
  }
}

// A run that ends after the unpair has no pairing to file its receipt under: it is neither sent nor kept.
TEST_F(ReceiptTest, ARunEndingAfterTheUnpairKeepsNoReceipt) {
  unpair_now();
  EXPECT_EQ(file_receipt(env_, pick("p1"), outcome_of({{"outcome", "submitted_confirmed"}}), std::nullopt,
                         std::nullopt)
                .error(),
            "this computer was unpaired while the receipt was filed");
  // Nothing goes out at all, so the end of the pairing is noticed before the first request and not
  // from a refused token.
  EXPECT_EQ(backend_.count(kReceiptPath), 0u);
  EXPECT_TRUE(state()->jobs.kept_receipts.empty());
  EXPECT_TRUE(load_kept_receipts(data_dir()).empty());
}

TEST_F(ReceiptTest, AReceiptThatCannotBeFiledIsKeptUntilALaterPassFilesIt) {
  // Every kind of failure that says nothing about the receipt itself: kept, never counted.
  const std::vector<fakes::FakeReply> failures = {{.status = 503, .body = refusal("E_DOWN")},
                                                  {.status = 401, .body = refusal("E_DEVICE_TOKEN_INVALID")},
                                                  {.status = 429, .body = refusal("E_SLOW_DOWN")},
                                                  {.status = 200, .body = R"({"no_receipt_id":true})"},
                                                  {.drop = true}};
  const auto outcome = outcome_of({{"outcome", "submitted_confirmed"}});
  // The 503 meets the first filing and the other failures each meet a retry, so five filings fail
  // in a row.
  backend_.reply(kReceiptPath, failures[0]);
  ASSERT_FALSE(file_receipt(env_, pick("p1"), outcome, std::nullopt, std::nullopt).has_value());
  const auto key = last_key();
  for (std::size_t i = 1; i < failures.size(); ++i) {
    backend_.reply(kReceiptPath, failures[i]);
    clock_.advance(kKeptReceiptLongestWait);
    ASSERT_TRUE(retry_kept_receipt(env_));
    auto s = state();
    ASSERT_EQ(s->jobs.kept_receipts.size(), 1u) << i;
    // The first filing counts as one failure, so after retry i there are i + 1: two after the 401,
    // five after the dropped connection.
    EXPECT_EQ(s->jobs.kept_receipts.front().failures, i + 1);
    EXPECT_FALSE(s->jobs.receipt_refusals.contains("p1"));
  }
  {
    auto s = state();
    // The last failure was the dropped connection, which gives no error code of its own and is
    // recorded as E_UNREACHABLE.
    EXPECT_EQ(s->jobs.kept_receipts.front().last_error, "E_UNREACHABLE");
    EXPECT_TRUE(s->jobs.kept_receipts.front().shown);
    // Five failures, one notice: the shown flag marks that the person has already been told.
    EXPECT_EQ(std::count_if(s->notices.begin(), s->notices.end(),
                            [](const Notice& n) { return n.kind == NoticeKind::FailedReceipt; }),
              1);
    // No row appears until the receipt is filed, so the day's list does not show a result the
    // backend has not taken.
    EXPECT_TRUE(s->rows.today.empty());
  }

  backend_.reply(kReceiptPath, {.body = R"({"receipt_id":"rc9"})"});
  clock_.advance(kKeptReceiptLongestWait);
  ASSERT_TRUE(retry_kept_receipt(env_));
  auto s = state();
  EXPECT_TRUE(s->jobs.kept_receipts.empty());
  ASSERT_EQ(s->rows.today.size(), 1u);
  EXPECT_EQ(s->rows.today.front().text, "Receipt · Acme");
  // The same receipt to the backend every time: one body, one idempotency key.
  const auto sent = bodies(kReceiptPath);
  for (const auto& body : sent) EXPECT_EQ(body, sent.front());
  // Counts the requests themselves, so any repeat within a single filing must use the same key
  // too.
  EXPECT_EQ(backend_.attempts_for_key(key), backend_.count(kReceiptPath));
}

// A runner asked to stop sends nothing more: the receipt is kept for later.
TEST_F(ReceiptTest, AStoppedRunnerKeepsTheReceiptWithoutSendingIt) {
  std::stop_source stop;
  env_.stop = stop.get_token();
  // Requested before the filing starts, so not even a first attempt may go out, and the result is
  // an error with the receipt kept.
  stop.request_stop();
  backend_.reply(kReceiptPath, {.status = 503, .body = refusal("E_DOWN")});
  const auto outcome = outcome_of({{"outcome", "submitted_confirmed"}});
  ASSERT_FALSE(file_receipt(env_, pick("p1"), outcome, std::nullopt, std::nullopt).has_value());
  EXPECT_EQ(backend_.count(kReceiptPath), 0u);
  EXPECT_EQ(state()->jobs.kept_receipts.size(), 1u);
}

TEST_F(ReceiptTest, AKeptReceiptOutlivesARestart) {
  backend_.reply(kReceiptPath, {.status = 503, .body = refusal("E_DOWN")});
  auto outcome = outcome_of({{"outcome", "submitted_confirmed"}, {"ts", "2025-03-01T09:00:00Z"}});
  // The snapshot has to outlast the failed filing and the restart, since it is uploaded only once
  // the receipt is taken.
  outcome.snapshot_path = put_snapshot("p1").string();
  ASSERT_FALSE(file_receipt(env_, pick("p1"), outcome, std::nullopt, "email_code_wall").has_value());
  const auto sent = bodies(kReceiptPath).front();
  // Copied out to compare with what the restarted worker reads from disk.
  const KeptReceipt before = state()->jobs.kept_receipts.at(0);

  // The worker quits and starts again on the same data directory.
  auto restarted = std::make_shared<core::Guarded<WorkerState>>(
      new_state(config::Config{}, state()->api, clock_, data_dir()));
  {
    auto s = restarted->lock();
    ASSERT_EQ(s->jobs.kept_receipts.size(), 1u);
    const auto& kept = s->jobs.kept_receipts.front();
    EXPECT_EQ(kept.kind, ReceiptKind::Run);
    EXPECT_EQ(kept.pick, before.pick);
    EXPECT_EQ(kept.body, before.body);
    EXPECT_EQ(kept.outcome, before.outcome);
    EXPECT_EQ(kept.post_click_wall, "email_code_wall");
    EXPECT_EQ(kept.failures, 1u);
  }
  // The retry works on the restarted state from here on, so the checks below read restarted
  // directly.
  env_.state = restarted;
  backend_.reply(kReceiptPath, {.body = R"({"receipt_id":"rc1","upload_url":")" + kSignedLink + R"("})"});
  backend_.reply(kStoragePath, {.status = 200});
  // Due at once, and the same receipt to the backend.
  ASSERT_TRUE(retry_kept_receipt(env_));
  EXPECT_EQ(bodies(kReceiptPath).back(), sent);
  EXPECT_EQ(backend_.requests_to(kStoragePath).size(), 1u);
  EXPECT_TRUE(restarted->lock()->jobs.kept_receipts.empty());
  // The wall was kept with the receipt; without it this outcome would give a plain receipt row.
  EXPECT_EQ(restarted->lock()->rows.today.front().text, "Paused for code · Acme");
  // One more start on the same directory finds nothing, which shows that filing removed the
  // receipt from disk as well as from memory.
  EXPECT_TRUE(new_state(config::Config{}, state()->api, clock_, data_dir()).jobs.kept_receipts.empty());
}

// The wait doubles from 60 s: 60, 120, 240, 480, then 960 for the fifth failure. From the sixth on
// it stays at the longest wait, and 400 failures show that the doubling cannot overflow into a
// short or negative one.
TEST_F(ReceiptTest, KeptReceiptsWaitLongerAfterEachFailure) {
  EXPECT_EQ(kept_receipt_wait(1), std::chrono::seconds(60));
  EXPECT_EQ(kept_receipt_wait(2), std::chrono::seconds(120));
  EXPECT_EQ(kept_receipt_wait(5), std::chrono::seconds(960));
  EXPECT_EQ(kept_receipt_wait(6), kKeptReceiptLongestWait);
  EXPECT_EQ(kept_receipt_wait(400), kKeptReceiptLongestWait);

  backend_.reply(kReceiptPath, {.status = 500, .body = refusal("E_DOWN")});
  ASSERT_FALSE(file_receipt(env_, pick("p1"), outcome_of({{"outcome", "x"}}), std::nullopt, std::nullopt));
  // The due time is counted from the clock's time once the filing has given up.
  EXPECT_EQ(next_kept_receipt_due(*state()), clock_.now() + std::chrono::seconds(60));
}

}  // namespace
}  // namespace ombrel::worker
