#include "worker/pairing/give_back.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/intake_fixture.hpp"
#include "support/wait.hpp"
#include "worker/pairing/unpair_record.hpp"

namespace ombrel::worker {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRevoked = R"({"revoked":true,"server_now":"2025-01-01T00:00:00Z"})";
constexpr std::string_view kGiven = "dt-given-back";

class GiveBackTest : public testing::IntakeFixture {
 protected:
  std::string fingerprint() const { return token_fingerprint(kGiven); }
  std::optional<std::string> item() const { return keychain_item(give_back_item(fingerprint())); }
  bool owed() { return give_back_owed(*state(), fingerprint()); }

  void owe() { owe_give_back(*state(), std::string(kGiven), {"dev-7", "acct-1"}, "a test gives it back"); }

  // Waits until the give-back has failed this many times in a row.
  bool failed(std::uint32_t times) {
    return ombrel::testing::eventually([&] {
      const auto guard = state();
      return !guard->give_backs.owed.empty() && guard->give_backs.owed.front().failures == times;
    });
  }

  std::vector<std::string> revoked_tokens() const {
    std::vector<std::string> tokens;
    for (const auto& request : backend_.requests_to(testing::kRevokePath))
      tokens.push_back(request.header("X-Ombrel-Device-Token").value_or("<none>"));
    return tokens;
  }
};

// Whatever keeps the backend from confirming (the network, a 5xx, a 429 or any other refusal), the device
// stays owed and is tried again, waiting longer after each failure, until the backend confirms it or answers
// that the token is no longer valid; its item goes then, and so does the record.
TEST_F(GiveBackTest, StaysOwedUntilTheBackendConfirmsOrNoLongerKnowsTheToken) {
  const std::vector<std::pair<const char*, fakes::FakeReply>> failures = {
      {"unreachable", {.drop = true}},
      {"a server error", {.status = 503, .body = ""}},
      {"busy", {.status = 429, .body = ""}},
      {"refused otherwise", {.status = 409, .body = R"({"error":{"code":"E_CONFLICT"}})"}},
  };
  for (const bool token_invalid : {false, true}) {
    SCOPED_TRACE(token_invalid ? "the token is no longer valid" : "the backend confirms");
    std::vector<fakes::FakeReply> replies;
    for (const auto& failure : failures) replies.push_back(failure.second);
    replies.push_back(token_invalid ? fakes::FakeReply{.status = 401, .body = testing::kTokenRejected}
                                    : fakes::FakeReply{.body = std::string(kRevoked)});
    backend_.script(testing::kRevokePath, replies);
    backend_.clear_log();
    run_give_backs();
    owe();
    ASSERT_TRUE(std::filesystem::exists(scratch_ / kGiveBackFile));
    EXPECT_EQ(ombrel::testing::read_text(scratch_ / kGiveBackFile).find(kGiven), std::string::npos);

    core::Duration wait = kGiveBackFirstRetry;
    for (std::uint32_t tried = 1; tried <= failures.size(); ++tried) {
      SCOPED_TRACE(failures[tried - 1].first);
      ASSERT_TRUE(failed(tried));
      EXPECT_TRUE(owed());
      EXPECT_EQ(item(), kGiven) << "its token is not kept for the next try";
      EXPECT_EQ(state()->give_backs.owed.front().due - clock_.now(), wait);
      clock_.advance(wait);
      ASSERT_TRUE(backend_.wait_for_count(testing::kRevokePath, tried + 1, 20s));
      wait *= 2;
    }
    ASSERT_TRUE(ombrel::testing::eventually([&] { return !owed(); }));
    EXPECT_EQ(item(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(scratch_ / kGiveBackFile));
    EXPECT_EQ(revoked_tokens(), std::vector<std::string>(failures.size() + 1, std::string(kGiven)));
    EXPECT_TRUE(give_back_kept(*state(), fingerprint())) << "given back: safe to delete where it is";

    // Owed again by this run (a finish that finds it in "device-token"): nothing more is sent.
    owe();
    EXPECT_FALSE(owed());
    state()->give_backs.given_back.clear();
  }
}

// At start, what an earlier run left owed is revoked with the token its item kept; an item that never got
// the token ends the give-back with a warning, since nothing here can revoke that device any more.
TEST_F(GiveBackTest, AtStartTheTokenComesFromItsItemOrTheGiveBackEndsWithAWarning) {
  backend_.reply(testing::kRevokePath, {.body = std::string(kRevoked)});
  for (const bool kept : {true, false}) {
    SCOPED_TRACE(kept ? "its item holds the token" : "its item was never written");
    backend_.clear_log();
    capture_.sink().clear();
    ombrel::testing::write_text(scratch_ / kGiveBackFile,
                                R"({"devices":[{"device_id":"dev-3","token":")" + fingerprint() + R"("}]})");
    if (kept) put_keychain_item(give_back_item(fingerprint()), kGiven);
    stop_give_backs();
    make_state(scratch_.path(), client());
    ASSERT_TRUE(owed());
    EXPECT_FALSE(state()->give_backs.owed.front().token.has_value());

    run_give_backs();
    ASSERT_TRUE(ombrel::testing::eventually([&] { return !owed(); }));
    EXPECT_EQ(revoked_tokens(),
              kept ? std::vector<std::string>{std::string(kGiven)} : std::vector<std::string>{});
    EXPECT_EQ(
        logged(log::Level::Warn,
               "the token of device dev-3 is not in the keychain; it can't be given back from here and stays "
               "on the account until it is removed there"),
        !kept);
    EXPECT_EQ(item(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(scratch_ / kGiveBackFile));
  }
}

// A record nobody can read is kept aside, never taken for "nothing owed" and overwritten unread.
TEST_F(GiveBackTest, ADamagedRecordIsKeptAside) {
  ombrel::testing::write_text(scratch_ / kGiveBackFile, R"({"devices":[{"tok)");
  make_state(scratch_.path(), client());
  EXPECT_TRUE(state()->give_backs.owed.empty());
  std::size_t aside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(scratch_.path())) {
    if (entry.path().filename().string().starts_with(std::string(kGiveBackFile) + ".damaged-")) ++aside;
  }
  EXPECT_EQ(aside, 1U);
}

// Revoked, but the keyring refuses to delete the item: the item's delete is tried again later, never the
// revoke, and the give-back ends once the item is gone.
TEST_F(GiveBackTest, AnItemTheKeyringWouldNotDeleteIsDeletedLaterWithoutAnotherRevoke) {
  backend_.reply(testing::kRevokePath, {.body = std::string(kRevoked)});
  store_->fail_with(keychain::KeychainError{keychain::KeychainError::Kind::Unavailable, "locked"}, "remove");
  run_give_backs();
  owe();
  ASSERT_TRUE(failed(1));
  EXPECT_TRUE(state()->give_backs.owed.front().revoked);
  EXPECT_EQ(item(), kGiven);

  store_->fail_with(std::nullopt);
  clock_.advance(kGiveBackFirstRetry);
  ASSERT_TRUE(ombrel::testing::eventually([&] { return !owed(); }));
  EXPECT_EQ(item(), std::nullopt);
  EXPECT_EQ(backend_.count(testing::kRevokePath), 1U);
}

}  // namespace
}  // namespace ombrel::worker
