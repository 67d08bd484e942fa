#include "worker/pairing/unpair.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "api/session.hpp"
#include "config/map_file.hpp"
#include "hold_cache/hold_cache.hpp"
#include "lockbox/vault.hpp"
#include "portal/index.hpp"
#include "support/intake_fixture.hpp"
#include "worker/notices/notice.hpp"
#include "worker/pairing/forget_passwords.hpp"
#include "worker/state/kept_receipts_file.hpp"

namespace ombrel::worker {
namespace {

class UnpairTest : public testing::IntakeFixture {
 protected:
  UnpairTest() {
    for (auto account : {"device-token", "user-session", "lockbox-key"}) put_keychain_item(account, "secret");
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
    guard->rows.today.push_back(LogRow{"row", "9:05a", "Applied", LogMark::Receipt});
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
  void unpair_now(bool by_person) {
    UnpairEnding ending = [&] {
      auto guard = state();
      return unpair(*guard, by_person);
    }();
    std::move(ending).finish();
  }
};

TEST_F(UnpairTest, ARejectedTokenForgetsThePairingAndAbandonsEveryHeldBrowser) {
  unpair_now(false);
  join_background();

  auto guard = state();
  EXPECT_EQ(guard->run.stage, WorkStage::Unpaired);
  EXPECT_FALSE(guard->api.device_token);
  EXPECT_FALSE(guard->api.session->load());
  EXPECT_TRUE(guard->jobs.queue.empty());
  EXPECT_TRUE(guard->jobs.refills.empty());
  EXPECT_FALSE(guard->intake.token_recheck_since);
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
  for (const auto& record : capture_.sink().records()) {
    EXPECT_EQ(record.message.find(testing::kToken), std::string::npos) << record.message;
  }
}

TEST_F(UnpairTest, ThePersonsUnpairPostsNoNoticeAndClearsThePairingError) {
  state()->panel.pairing_error = "E_PAIRING_CODE_EXPIRED";
  unpair_now(true);
  join_background();

  auto guard = state();
  EXPECT_FALSE(guard->panel.pairing_error);
  EXPECT_TRUE(guard->notices.empty());
  EXPECT_EQ(guard->run.stage, WorkStage::Unpaired);
  EXPECT_TRUE(logged(log::Level::Info, "the person unpaired this computer from the panel"));
  EXPECT_TRUE(lines(log::Level::Warn).empty());
  EXPECT_EQ(backend_.count(testing::kRevokePath), 1u);
}

TEST_F(UnpairTest, WithoutATokenNothingIsRevokedAndASecondUnpairIsHarmless) {
  state()->api.device_token.reset();
  for (int round = 0; round < 2; ++round) unpair_now(true);
  join_background();

  EXPECT_EQ(backend_.total_requests(), 0u);
  for (auto account : {"device-token", "user-session", "lockbox-key"}) EXPECT_FALSE(keychain_item(account));
  EXPECT_EQ(ombrel::testing::read_text(scratch_ / "lockbox_walls.json"), "{}");
  EXPECT_FALSE(std::filesystem::exists(scratch_ / "shots" / "last-parked"));
  EXPECT_TRUE(lines(log::Level::Warn).empty());
  auto guard = state();
  EXPECT_TRUE(guard->jobs.held.empty());
  EXPECT_EQ(guard->jobs.finishing.size(), 2u);
  EXPECT_TRUE(logged(log::Level::Info, "device unpaired: keychain cleared, 0 held browser(s) abandoned"));
}

// A session call that was running on a copy of the client when the computer was unpaired must not bring
// the old account's session back, in memory or in the keychain.
TEST_F(UnpairTest, ASessionAnsweredAfterTheUnpairIsDropped) {
  const api::ApiClient before = state()->api;
  unpair_now(true);
  join_background();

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
  join_background();

  EXPECT_FALSE(keychain_item("user-session"));
  EXPECT_FALSE(state()->api.session->load());
}

// A box from the phone still being stored when the person unpairs and forgets every password must not
// bring a password, a previous copy or a row back: forgetting waits for the box's step to end, then forgets
// what it left.
TEST_F(UnpairTest, ForgettingThePasswordsWaitsForABoxBeingStored) {
  constexpr std::string_view kSite = "acme.wd5.myworkdayjobs.com";
  const std::string service = std::string(testing::kAppId) + ".portal";
  portal::PortalLocks locks;
  const portal::PortalEnv env{scratch_.path(), *keychain_, clock_, locks};
  ASSERT_TRUE(portal::write_index(
      scratch_.path(), {portal::PortalRow{std::string(kSite), "me", portal::PortalStatus::Ok, std::nullopt,
                                          portal::PortalSource::Panel, "x"}}));
  store_->put(service, kSite, R"({"username":"me","password":"first","iat":1,"source":"panel"})");
  lockbox::FileVault vault(env);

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
  auto forgetting = std::async(std::launch::async, [&] { forget_job_site_passwords(env); });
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
