#include "worker/pairing/unpair.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>

#include "api/session.hpp"
#include "config/config.hpp"
#include "config/map_file.hpp"
#include "hold_cache/hold_cache.hpp"
#include "lockbox/vault.hpp"
#include "portal/index.hpp"
#include "support/forked_piece.hpp"
#include "support/intake_fixture.hpp"
#include "support/wait.hpp"
#include "worker/notices/notice.hpp"
#include "worker/pairing/give_back.hpp"
#include "worker/pairing/owed_unpair.hpp"
#include "worker/pairing/unpair_record.hpp"
#include "worker/state/kept_receipts_file.hpp"

namespace ombrel::worker {
namespace {

class UnpairTest : public testing::IntakeFixture {
 protected:
  UnpairTest() {
    put_keychain_item("device-token", testing::kToken);
    for (auto account : {"user-session", "lockbox-key"}) put_keychain_item(account, "secret");
    store_->put(std::string(testing::kAppId) + ".portal", "jobs.example", "site-password");
    ombrel::testing::write_text(scratch_ / "lockbox_walls.json", R"({"jobs.example":1735689600})");
    ombrel::testing::write_text(scratch_ / "lockbox_prev.json", R"({"jobs.example":"sealed"})");
    ombrel::testing::write_text(scratch_ / "shots" / "last-parked" / "p1" / "page.png", "png");
    ombrel::testing::write_text(scratch_ / "shots" / "p2.png", "png");
    backend_.reply(testing::kRevokePath, {.body = R"({"revoked":true,"server_now":"2025-01-01T00:00:00Z"})"});

    auto guard = state();
    guard->jobs.queue.push_back(QueuedPick{});
    guard->jobs.refills.push_back(RefillEntry{});
    guard->intake.token_recheck_since = clock_.now();
    api::NeedsYouRow needs_row;
    needs_row.pick_id = "p-needs";
    guard->needs.rows.push_back(needs_row);
    guard->needs.loading = false;
    guard->resumes.parks_requeued.insert("p-needs");
    guard->rows.today.push_back(LogRow{"row", "9:05a", "Applied · Acme", LogMark::Receipt, "Acme"});
    for (auto [pick_id, hold_id] : {std::pair{"p1", "h1"}, std::pair{"p2", "h2"}}) {
      HeldPick held;
      held.pick.pick_id = pick_id;
      held.hold_id = hold_id;
      hold_cache::put(scratch_.path(), hold_id, held.pick);
      guard->jobs.held[pick_id] = std::move(held);
    }
    hold_cache::put(scratch_.path(), "h-other", records::PullPick{});
    for (auto pick_id : {"p1", "p3"}) {
      KeptReceipt kept;
      kept.pick.pick_id = pick_id;
      kept.body = {{"pick_id", pick_id}, {"idempotency_key", std::string("k-") + pick_id}};
      guard->jobs.kept_receipts.push_back(std::move(kept));
    }
    save_kept_receipts(scratch_.path(), guard->jobs.kept_receipts);
    guard->jobs.receipt_refusals["p3"] = 2;
  }

  // The unpair under the worker-state lock, then its keychain part without it.
  void unpair_now(bool by_person, bool forget_passwords = false) {
    UnpairEnding ending = [&] {
      auto guard = state();
      return unpair(*guard, by_person, forget_passwords);
    }();
    std::move(ending).finish(env());
  }

  UnpairEnv env() { return {*state_, &passwords_}; }

  bool portal_item(std::string_view host) const {
    return store_->value(std::string(testing::kAppId) + ".portal", host).has_value();
  }

  portal::PortalLocks locks_;
  const portal::PortalEnv passwords_{scratch_.path(), *keychain_, clock_, locks_};
};

TEST_F(UnpairTest, ARejectedTokenForgetsThePairingAndAbandonsEveryHeldBrowser) {
  run_give_backs();
  unpair_now(false);
  ASSERT_TRUE(backend_.wait_for_count(testing::kRevokePath, 1, std::chrono::seconds(20)));
  ASSERT_TRUE(ombrel::testing::eventually([&] { return state()->give_backs.settled(); }));

  auto guard = state();
  EXPECT_EQ(guard->run.stage, WorkStage::Unpaired);
  EXPECT_FALSE(guard->api.device_token());
  EXPECT_FALSE(guard->api.session->load());
  EXPECT_TRUE(guard->jobs.queue.empty());
  EXPECT_TRUE(guard->jobs.refills.empty());
  EXPECT_FALSE(guard->intake.token_recheck_since);
  // The next pairing waits for its own needs-you list.
  EXPECT_TRUE(guard->needs.rows.empty());
  EXPECT_TRUE(guard->needs.loading);
  EXPECT_TRUE(guard->resumes.parks_requeued.empty());
  EXPECT_TRUE(guard->jobs.held.empty());
  ASSERT_EQ(guard->jobs.finishing.size(), 2u);
  std::set<std::string> abandoned;
  for (const auto& closed : guard->jobs.finishing) {
    EXPECT_EQ(closed.kind, ClosedKind::Unpaired);
    abandoned.insert(closed.held.hold_id);
  }
  EXPECT_EQ(abandoned, (std::set<std::string>{"h1", "h2"}));
  const auto cache = hold_cache::load(scratch_ / hold_cache::kCacheFile);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.contains("h-other"));
  // Receipts not yet filed are this account's work too: filed later, they would go to the next pairing.
  EXPECT_TRUE(guard->jobs.kept_receipts.empty());
  EXPECT_TRUE(guard->jobs.receipt_refusals.empty());
  EXPECT_TRUE(load_kept_receipts(scratch_.path()).empty());

  EXPECT_EQ(guard->panel.pairing_error, "E_DEVICE_TOKEN_INVALID");
  ASSERT_EQ(guard->notices.size(), 1u);
  const Notice& notice = guard->notices.front();
  EXPECT_EQ(notice.kind, NoticeKind::PairingLost);
  EXPECT_EQ(notice.severity, NoticeSeverity::NeedsYou);
  EXPECT_EQ(notice.title, "Pairing lost");
  EXPECT_EQ(notice.detail, "Your computer lost its pairing. Reconnect from your phone to keep applying.");
  EXPECT_FALSE(notice.resolved_at);
  EXPECT_EQ(load_notices(scratch_.path()), guard->notices);

  for (auto account : {"device-token", "user-session", "lockbox-key"}) EXPECT_FALSE(keychain_item(account));
  EXPECT_EQ(ombrel::testing::read_text(scratch_ / "lockbox_walls.json"), "{}");
  EXPECT_FALSE(std::filesystem::exists(scratch_ / "shots" / "last-parked"));

  // What an unpair keeps.
  EXPECT_EQ(store_->value(std::string(testing::kAppId) + ".portal", "jobs.example"), "site-password");
  EXPECT_EQ(ombrel::testing::read_text(scratch_ / "lockbox_prev.json"), R"({"jobs.example":"sealed"})");
  EXPECT_TRUE(std::filesystem::exists(scratch_ / "shots" / "p2.png"));
  EXPECT_EQ(guard->rows.today.size(), 1u);

  const auto revokes = backend_.requests_to(testing::kRevokePath);
  ASSERT_EQ(revokes.size(), 1u);
  EXPECT_EQ(revokes[0].header("X-Ombrel-Device-Token"), testing::kToken);
  EXPECT_EQ(revokes[0].body, "{}");

  EXPECT_TRUE(logged(log::Level::Warn, "the device token was rejected; falling back to pairing"));
  EXPECT_TRUE(logged(log::Level::Info, "device unpaired: keychain cleared, 2 held browser(s) abandoned"));
  EXPECT_TRUE(logged(log::Level::Info, "2 kept receipt(s) dropped with the pairing"));
  EXPECT_FALSE(unpair_owed(scratch_.path()));
  for (const auto& record : capture_.sink().records()) {
    EXPECT_EQ(record.message.find(testing::kToken), std::string::npos) << record.message;
  }
}

TEST_F(UnpairTest, ThePersonsUnpairPostsNoNoticeAndClearsThePairingError) {
  state()->panel.pairing_error = "E_PAIRING_CODE_EXPIRED";
  run_give_backs();
  unpair_now(true);
  ASSERT_TRUE(backend_.wait_for_count(testing::kRevokePath, 1, std::chrono::seconds(20)));

  auto guard = state();
  EXPECT_FALSE(guard->panel.pairing_error);
  EXPECT_TRUE(guard->notices.empty());
  EXPECT_EQ(guard->run.stage, WorkStage::Unpaired);
  EXPECT_TRUE(logged(log::Level::Info, "the person unpaired this computer from the panel"));
  EXPECT_TRUE(lines(log::Level::Warn).empty());
  EXPECT_EQ(backend_.count(testing::kRevokePath), 1u);
}

// Nothing the ended account's settings set rules the next pairing; what this computer chose stays, and so
// does the résumé kit, kept for a pairing with the same account.
TEST_F(UnpairTest, TheAccountsSettingsGoBackToTheirDefaultsAndThisComputersOwnStay) {
  for (const bool pace_chosen_here : {false, true}) {
    SCOPED_TRACE(pace_chosen_here ? "pace chosen here" : "the account's pace");
    const auto config_file = scratch_ / config::kConfigFile;
    std::filesystem::remove(config_file);
    {
      auto guard = state();
      begin_pairing(*guard, std::string(testing::kToken));
      guard->run.paused = true;
      guard->run.auto_mode = true;
      guard->intake.quiet_hours = api::QuietHours{"00:00", "23:59", "UTC"};
      guard->intake.ats_hold_windows["workday"] = api::AtsHoldWindow{600, true, false};
      guard->resumes.needed = true;
      guard->jobs.refills.push_back(RefillEntry{});
      guard->config.pace_per_hour = 20;
      guard->config.pace_chosen_here = pace_chosen_here;
      guard->config.keep_awake = false;
      guard->config.max_holds = 1;
      records::ResumeRendition row;
      row.id = "r1";
      guard->resumes.kit = {row};
    }
    unpair_now(true);

    auto guard = state();
    EXPECT_FALSE(guard->run.paused);
    EXPECT_FALSE(guard->run.auto_mode);
    EXPECT_FALSE(guard->intake.quiet_hours);
    EXPECT_TRUE(guard->intake.ats_hold_windows.empty());
    EXPECT_FALSE(guard->resumes.needed);
    EXPECT_TRUE(guard->jobs.refills.empty());
    EXPECT_EQ(guard->config.pace_per_hour, pace_chosen_here ? 20u : 12u);
    EXPECT_EQ(guard->config.pace_chosen_here, pace_chosen_here);
    if (pace_chosen_here) {
      EXPECT_FALSE(std::filesystem::exists(config_file));
    } else {
      EXPECT_EQ(config::load(scratch_.path()).pace_per_hour, 12u);
    }
    EXPECT_FALSE(guard->config.keep_awake);
    EXPECT_EQ(guard->config.max_holds, 1u);
    EXPECT_EQ(guard->resumes.kit.size(), 1u);
  }
}

TEST_F(UnpairTest, WithoutATokenNothingIsGivenBackAndASecondUnpairIsHarmless) {
  end_pairing(*state());
  ASSERT_TRUE(store_->remove(testing::kAppId, "device-token"));
  for (int round = 0; round < 2; ++round) unpair_now(true);

  EXPECT_TRUE(state()->give_backs.settled());
  for (auto account : {"device-token", "user-session", "lockbox-key"}) EXPECT_FALSE(keychain_item(account));
  EXPECT_EQ(ombrel::testing::read_text(scratch_ / "lockbox_walls.json"), "{}");
  EXPECT_FALSE(std::filesystem::exists(scratch_ / "shots" / "last-parked"));
  EXPECT_TRUE(lines(log::Level::Warn).empty());
  auto guard = state();
  EXPECT_TRUE(guard->jobs.held.empty());
  EXPECT_EQ(guard->jobs.finishing.size(), 2u);
  EXPECT_TRUE(logged(log::Level::Info, "device unpaired: keychain cleared, 0 held browser(s) abandoned"));
}

// The unpair is on disk before its first keychain delete, and the device it gives back before its revoke
// leaves, which waits for the unpair's finish: a stop at either point still leaves this computer unpaired,
// the forget of the passwords included, and its device owed. Neither record ever holds the token.
TEST_F(UnpairTest, TheUnpairIsWrittenDownBeforeAnyKeychainOrBackendCall) {
  {
    auto guard = state();
    guard->config.device_id = "dev-1";
    guard->config.account_id = "acct-1";
  }
  const auto owed_named = [&] {
    return ombrel::testing::read_text(scratch_ / kGiveBackFile).find(token_fingerprint(testing::kToken)) !=
           std::string::npos;
  };
  // Shared with the fake backend's thread, which may outlive a failed test.
  struct Seen {
    std::mutex mutex;
    std::optional<bool> owed_named_at_revoke;
  };
  const auto seen = std::make_shared<Seen>();
  backend_.handle(testing::kRevokePath, [seen, owed_named](const fakes::FakeRequest&) {
    const std::scoped_lock lock(seen->mutex);
    if (!seen->owed_named_at_revoke) seen->owed_named_at_revoke = owed_named();
    return fakes::FakeReply{.body = R"({"revoked":true,"server_now":"2025-01-01T00:00:00Z"})"};
  });
  run_give_backs();
  store_->hang("remove");
  std::jthread unpairing([&] { unpair_now(true, true); });
  // Declared after the thread, so a failing check lets the keychain go before the thread is joined.
  struct ReleaseKeychain {
    fakes::FakeKeychainStore& store;
    ~ReleaseKeychain() { store.release(); }
  } release_keychain{*store_};
  ASSERT_TRUE(store_->wait_for_blocked(1));
  EXPECT_FALSE(backend_.wait_for_count(testing::kRevokePath, 1, std::chrono::milliseconds(300)))
      << "a revoke left during the unpair's finish";

  const auto owed = read_owed_unpair(scratch_.path());
  ASSERT_TRUE(owed.has_value()) << "nothing written before the first keychain delete";
  const UnpairRecord expected{"dev-1",
                              "acct-1",
                              token_fingerprint(testing::kToken),
                              {"device-token", "user-session", "lockbox-key"},
                              true};
  EXPECT_EQ(owed->record, expected);
  EXPECT_EQ(ombrel::testing::read_text(scratch_ / kUnpairOwedFile).find(testing::kToken), std::string::npos);
  EXPECT_EQ(ombrel::testing::read_text(scratch_ / kGiveBackFile).find(testing::kToken), std::string::npos);
  EXPECT_TRUE(owed_named());
  store_->release();
  unpairing.join();
  ASSERT_TRUE(backend_.wait_for_count(testing::kRevokePath, 1, std::chrono::seconds(20)));
  ASSERT_TRUE(ombrel::testing::eventually([&] { return state()->give_backs.settled(); }));

  const std::scoped_lock lock(seen->mutex);
  EXPECT_EQ(seen->owed_named_at_revoke, true) << "the revoke left before the device was written down";
  EXPECT_FALSE(unpair_owed(scratch_.path()));
  EXPECT_FALSE(portal_item("jobs.example"));
}

// A locked keyring (its unlock prompt refused) keeps every item: the closing line says what is left rather
// than "keychain cleared", and the unpair stays owed. Once the keyring is open it is finished. The ended
// pairing's token is given back once, and used for nothing else.
TEST_F(UnpairTest, ALockedKeyringLeavesTheUnpairOwedAndTheLogSaysWhatIsLeft) {
  run_give_backs();
  store_->fail_with(
      keychain::KeychainError{keychain::KeychainError::Kind::Unavailable, "the keyring is locked"}, "remove");
  unpair_now(true, true);

  for (auto account : {"device-token", "user-session", "lockbox-key"}) EXPECT_TRUE(keychain_item(account));
  EXPECT_TRUE(portal_item("jobs.example"));
  EXPECT_TRUE(
      logged(log::Level::Warn,
             "device unpaired, 2 held browser(s) abandoned; the keychain has not confirmed removing "
             "device-token, user-session, lockbox-key and the job site passwords: that stays owed and "
             "is finished at the next start or pairing"));
  EXPECT_FALSE(logged(log::Level::Info, "device unpaired: keychain cleared, 2 held browser(s) abandoned"));
  EXPECT_TRUE(unpair_owed(scratch_.path()));
  EXPECT_FALSE(finish_owed_unpair(env()).none());
  EXPECT_TRUE(unpair_owed(scratch_.path()));
  ASSERT_TRUE(backend_.wait_for_count(testing::kRevokePath, 1, std::chrono::seconds(20)));

  store_->fail_with(std::nullopt);
  EXPECT_TRUE(finish_owed_unpair(env()).none());
  for (auto account : {"device-token", "user-session", "lockbox-key"}) EXPECT_FALSE(keychain_item(account));
  EXPECT_FALSE(portal_item("jobs.example"));
  EXPECT_FALSE(unpair_owed(scratch_.path()));
  EXPECT_TRUE(logged(log::Level::Info, "the unpair left unfinished is done: keychain cleared"));
  const auto revokes = backend_.requests_to(testing::kRevokePath);
  ASSERT_EQ(revokes.size(), 1u);
  EXPECT_EQ(revokes[0].header("X-Ombrel-Device-Token"), testing::kToken);
  EXPECT_EQ(backend_.total_requests(), 1u) << "the old token is used for the revoke alone";
}

// An unpair that could not be written down (a data folder that takes no file, as on a full disk) is written
// again before its keychain step, and finished from memory all the same, the forget of the passwords
// included. The closing line and the notice say only what is true: when the keychain keeps something and the
// record is not on disk, nothing finishes that later, and the person is told what it is: the pairing, the
// passwords they asked to forget, or both.
enum class Keyring { DeletesAll, RefusesDeletes, SearchFails };

struct UnwrittenCase {
  const char* what;
  bool forget;
  Keyring keyring;
  bool disk_back_before_the_keychain_step;
  const char* line;
  bool owed_after;
  bool pairing_kept;
  bool password_kept;
  // Empty: no notice.
  std::string_view title;
  std::string_view detail;
};

// A failing case names itself, not its bytes.
void PrintTo(const UnwrittenCase& c, std::ostream* out) { *out << c.what; }

class UnpairNotWrittenDown : public UnpairTest, public ::testing::WithParamInterface<UnwrittenCase> {};

TEST_P(UnpairNotWrittenDown, IsWrittenAgainAndOtherwiseSaysWhatIsLeft) {
  const UnwrittenCase& c = GetParam();
  const std::filesystem::path full = scratch_ / "full";
  ombrel::testing::write_text(full, "a file where the data folder should be");
  state()->data_dir = full;
  const keychain::KeychainError locked{keychain::KeychainError::Kind::Unavailable, "the keyring is locked"};
  if (c.keyring == Keyring::RefusesDeletes) store_->fail_with(locked, "remove");
  if (c.keyring == Keyring::SearchFails) store_->fail_with(locked, "accounts");
  UnpairEnding ending = [&] {
    auto guard = state();
    return unpair(*guard, true, c.forget);
  }();
  EXPECT_FALSE(unpair_owed(full));
  if (c.disk_back_before_the_keychain_step) std::filesystem::remove(full);
  const UnpairLeft left = std::move(ending).finish(env());

  EXPECT_TRUE(logged(c.pairing_kept || c.password_kept ? log::Level::Warn : log::Level::Info, c.line))
      << ::testing::PrintToString(lines(log::Level::Warn));
  EXPECT_EQ(unpair_owed(full), c.owed_after);
  EXPECT_EQ(portal_item("jobs.example"), c.password_kept);
  for (auto account : {"device-token", "user-session", "lockbox-key"})
    EXPECT_EQ(keychain_item(account).has_value(), c.pairing_kept) << account;
  EXPECT_EQ(left.forget_dropped(), c.forget && c.password_kept && !c.owed_after);
  const auto guard = state();
  using Told = std::vector<std::pair<std::string, std::optional<std::string>>>;
  Told told;
  for (const Notice& notice : guard->notices) {
    if (notice.kind == NoticeKind::UnpairUnfinished && notice.severity == NoticeSeverity::NeedsYou &&
        !notice.resolved_at)
      told.emplace_back(notice.title, notice.detail);
  }
  Told expected;
  if (!c.title.empty()) expected.emplace_back(std::string(c.title), std::string(c.detail));
  EXPECT_EQ(told, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnpairNotWrittenDown,
    ::testing::Values(
        UnwrittenCase{"the keyring deletes everything", true, Keyring::DeletesAll, false,
                      "device unpaired: keychain cleared, 2 held browser(s) abandoned", false, false, false,
                      "", ""},
        UnwrittenCase{
            "the keyring refuses; the second write lands", true, Keyring::RefusesDeletes, true,
            "device unpaired, 2 held browser(s) abandoned; the keychain has not confirmed removing "
            "device-token, user-session, lockbox-key and the job site passwords: that stays owed and "
            "is finished at the next start or pairing",
            true, true, true, "", ""},
        UnwrittenCase{"the keyring keeps the pairing and the passwords", true, Keyring::RefusesDeletes, false,
                      "device unpaired, 2 held browser(s) abandoned; the keychain has not confirmed removing "
                      "device-token, user-session, lockbox-key and the job site passwords, and the unpair "
                      "could not be written down: the next start may find this computer paired again, and "
                      "nothing forgets the job site passwords later",
                      false, true, true, kUnpairUnfinishedTitle, kUnpairUnfinishedBothDetail},
        UnwrittenCase{"the keyring keeps the pairing; no forget was asked", false, Keyring::RefusesDeletes,
                      false,
                      "device unpaired, 2 held browser(s) abandoned; the keychain has not confirmed removing "
                      "device-token, user-session and lockbox-key, and the unpair could not be written down: "
                      "the next start may find this computer paired again",
                      false, true, true, kUnpairUnfinishedTitle, kUnpairUnfinishedDetail},
        UnwrittenCase{"the keyring keeps only a password its search could not list", true,
                      Keyring::SearchFails, false,
                      "device unpaired, 2 held browser(s) abandoned; the keychain has not confirmed removing "
                      "the job site passwords, and the unpair could not be written down: nothing forgets "
                      "them later",
                      false, false, true, kPasswordsKeptTitle, kPasswordsKeptDetail}));

// A disk so full it takes no byte still takes an empty file: the wish to forget the passwords is kept that
// way when the record can't be written, and a later start forgets the password the keyring kept.
TEST_F(UnpairTest, OnADiskThatTakesNoByteTheWishToForgetIsStillKept) {
  store_->fail_with(
      keychain::KeychainError{keychain::KeychainError::Kind::Unavailable, "the keyring is busy"}, "accounts");
  const auto outcome = ombrel::testing::run_forked_piece(
      [] {
        const rlimit none{0, 0};
        return ::signal(SIGXFSZ, SIG_IGN) != SIG_ERR && ::setrlimit(RLIMIT_FSIZE, &none) == 0;
      },
      [&]() -> std::string {
        const UnpairLeft left = [&] {
          UnpairEnding ending = [&] {
            auto guard = state();
            return unpair(*guard, true, true);
          }();
          return std::move(ending).finish(env());
        }();
        if (!left.job_site_passwords)
          return "the keyring's search failed, yet the passwords read as forgotten";
        if (left.forget_dropped()) return "the forget was dropped";
        if (std::filesystem::exists(scratch_ / kUnpairOwedFile)) return "the record was written";
        if (!portal_item("jobs.example")) return "the password went";
        const auto owed = read_owed_unpair(scratch_.path());
        if (!owed || !owed->record.job_site_passwords) return "the wish to forget was not kept";
        if (std::ranges::any_of(state()->notices,
                                [](const Notice& n) { return n.kind == NoticeKind::UnpairUnfinished; }))
          return "the person was told the forget was dropped";
        return "";
      });
  ASSERT_TRUE(outcome.has_value()) << "no file size limit here";
  ASSERT_EQ(*outcome, "");

  // The next start, with room on the disk and a keyring that answers.
  store_->fail_with(std::nullopt);
  ASSERT_TRUE(unpair_owed(scratch_.path()));
  EXPECT_TRUE(finish_owed_unpair(env()).none());
  EXPECT_FALSE(portal_item("jobs.example"));
  EXPECT_FALSE(unpair_owed(scratch_.path()));
}

// An unpair's finish acts for its own pairing only. Should a pairing be made before it runs (the start-up
// check's late token read takes no turn), the finish does not post its notice to that pairing, nor forget
// a password saved since.
TEST_F(UnpairTest, AFinishAfterALaterPairingLeavesThatPairingAlone) {
  const std::filesystem::path full = scratch_ / "full";
  ombrel::testing::write_text(full, "a file where the data folder should be");
  state()->data_dir = full;
  UnpairEnding ending = [&] {
    auto guard = state();
    return unpair(*guard, true, true);
  }();
  begin_pairing(*state(), core::SecretText(std::string("dt-later")));
  store_->put(std::string(testing::kAppId) + ".portal", "later.example", "saved since");
  std::move(ending).finish(env());

  EXPECT_TRUE(portal_item("later.example"));
  EXPECT_FALSE(std::ranges::any_of(state()->notices,
                                   [](const Notice& n) { return n.kind == NoticeKind::UnpairUnfinished; }));
}

// A keyring that does not answer (a prompt nobody answers) holds the person's unpair for one keychain wait,
// not one for each item and another for the passwords.
TEST_F(UnpairTest, AKeyringThatDoesNotAnswerCostsTheUnpairOneWait) {
  store_->hang("remove");
  auto unpairing = std::async(std::launch::async, [&] { unpair_now(true, true); });
  ASSERT_TRUE(store_->wait_for_blocked(1));
  ASSERT_TRUE(clock_.wait_for_parked(1));
  clock_.advance(keychain::kWaitLimit);
  EXPECT_EQ(unpairing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  store_->release();
  unpairing.wait();
  EXPECT_TRUE(unpair_owed(scratch_.path()));
  EXPECT_FALSE(logged(log::Level::Info, "device unpaired: keychain cleared, 2 held browser(s) abandoned"));
}

// Whatever is found where the record belongs, an earlier version's forget record or a record nobody can
// read, it is finished as an unpair that forgets the passwords too, and then cleared: a folder or a damaged
// file is kept aside, so nothing found there can refuse pairing for ever.
TEST_F(UnpairTest, AnOwedRecordOfAnyShapeIsFinishedAndCleared) {
  struct Case {
    const char* what;
    std::string_view name;
    std::function<void(const std::filesystem::path&)> make;
    bool kept_aside;
  };
  const Case cases[] = {
      {"an earlier version's forget record", kForgetOwedFile,
       [](const auto& path) { ombrel::testing::write_text(path, "{}"); }, false},
      {"an earlier version's forget record that is a folder with a file in it", kForgetOwedFile,
       [](const auto& path) { ombrel::testing::write_text(path / "inner" / "x.json", "{}"); }, true},
      {"a record that is a folder with a file in it", kUnpairOwedFile,
       [](const auto& path) { ombrel::testing::write_text(path / "x.json", "{}"); }, true},
      {"a damaged record", kUnpairOwedFile,
       [](const auto& path) { ombrel::testing::write_text(path, "{\"ite"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (auto account : {"device-token", "user-session", "lockbox-key"}) put_keychain_item(account, "old");
    store_->put(std::string(testing::kAppId) + ".portal", "jobs.example", "site-password");
    c.make(scratch_ / c.name);
    ASSERT_TRUE(unpair_owed(scratch_.path()));

    EXPECT_TRUE(finish_owed_unpair(env()).none());
    EXPECT_FALSE(unpair_owed(scratch_.path()));
    for (auto account : {"device-token", "user-session", "lockbox-key"}) EXPECT_FALSE(keychain_item(account));
    EXPECT_FALSE(portal_item("jobs.example"));
    std::size_t aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(scratch_.path())) {
      if (entry.path().filename().string().starts_with(std::string(c.name) + ".damaged-")) {
        ++aside;
        std::filesystem::remove_all(entry.path());
      }
    }
    EXPECT_EQ(aside, c.kept_aside ? 1u : 0u);
  }
  // No token named: the one found there is given back.
  EXPECT_TRUE(let_go(*state(), token_fingerprint("old")));
}

// A session call that was running on a copy of the client when the computer was unpaired must not bring
// the old account's session back, in memory or in the keychain.
TEST_F(UnpairTest, ASessionAnsweredAfterTheUnpairIsDropped) {
  const api::ApiClient before = state()->api;
  unpair_now(true);

  api::store_session(before, "at_old", "rt_old", 4'102'444'800);

  EXPECT_FALSE(keychain_item("user-session"));
  EXPECT_FALSE(before.session->load());
  EXPECT_FALSE(state()->api.session->load());
  // The next pairing's session is kept.
  api::store_session(state()->api, "at_new", "rt_new", 4'102'444'800);
  EXPECT_EQ(keychain_item("user-session"), "rt_new");
  ASSERT_TRUE(state()->api.session->load());
  EXPECT_EQ(state()->api.session->load()->access_token, "at_new");
}

TEST_F(UnpairTest, ASessionWriteOverlappingTheUnpairIsDeletedAgain) {
  const api::ApiClient before = state()->api;
  store_->hang("set");
  std::jthread late_answer([&] { api::store_session(before, "at_old", "rt_old", 4'102'444'800); });
  ASSERT_TRUE(store_->wait_for_blocked(1));
  // The unpair's delete of the item waits for the write that was asked for before it.
  std::jthread unpairing([&] { unpair_now(true); });
  EXPECT_TRUE(clock_.wait_for_parked(2));
  store_->release();
  unpairing.join();
  late_answer.join();

  EXPECT_FALSE(keychain_item("user-session"));
  EXPECT_FALSE(state()->api.session->load());
}

// A box from the phone still being stored when the person unpairs and forgets every password must not
// bring a password, a previous copy or a row back: forgetting waits for the box's step to end, then forgets
// what it left.
TEST_F(UnpairTest, ForgettingThePasswordsWaitsForABoxBeingStored) {
  constexpr std::string_view kSite = "acme.wd5.myworkdayjobs.com";
  const std::string service = std::string(testing::kAppId) + ".portal";
  ASSERT_TRUE(portal::write_index(
      scratch_.path(), {portal::PortalRow{std::string(kSite), "me", portal::PortalStatus::Ok, std::nullopt,
                                          portal::PortalSource::Panel, "x"}}));
  store_->put(service, kSite, R"({"username":"me","password":"first","iat":1,"source":"panel"})");
  lockbox::FileVault vault(passwords_);

  // The box's first keychain read waits on the keyring's prompt.
  store_->hang("get");
  auto boxed = std::async(std::launch::async, [&] {
    const portal::SaveTurn turn = vault.take_save_turn();
    const lockbox::SavedIat saved = vault.saved_iat(turn, std::string(kSite));
    if (saved.state == lockbox::SavedIat::State::TimedOut) return false;
    if (saved.state == lockbox::SavedIat::State::Saved && !vault.keep_previous(turn, std::string(kSite)))
      return false;
    return vault.save(turn, std::string(kSite), "me", "from a box", portal::PortalSource::Phone, 2);
  });
  ASSERT_TRUE(store_->wait_for_blocked(1));
  auto forgetting = std::async(std::launch::async, [&] { unpair_now(true, true); });
  // The box waits for its read, forgetting for the box's turn.
  EXPECT_TRUE(clock_.wait_for_parked(2));
  store_->release();
  forgetting.get();
  EXPECT_TRUE(boxed.get());

  EXPECT_FALSE(store_->value(service, kSite));
  EXPECT_FALSE(store_->value(service, std::string(kSite) + "#prev"));
  EXPECT_TRUE(portal::load_index(scratch_.path()).empty());
  EXPECT_TRUE(config::read_number_map(scratch_.path(), config::kLockboxPrevFile).empty());
}

}  // namespace
}  // namespace ombrel::worker
