#include "worker/pairing/give_back.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "api/rpc.hpp"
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
  static std::string item_of(std::string_view token) { return give_back_item(token_fingerprint(token)); }
  std::string fingerprint() const { return token_fingerprint(kGiven); }
  std::optional<std::string> item() const { return keychain_item(item_of(kGiven)); }
  bool owed(std::string_view token = kGiven) { return let_go(*state(), token_fingerprint(token)); }
  bool none_owed() { return state()->give_backs.owed.empty(); }

  void owe(std::string_view token = kGiven, std::optional<std::string> device = "dev-7") {
    owe_give_back(*state(), std::string(token), {std::move(device), "acct-1"}, "a test gives it back");
  }
  // Owed, and its item written: a token no longer held only here.
  void owe_kept(std::string_view token = kGiven, std::optional<std::string> device = "dev-7") {
    owe(token, std::move(device));
    ASSERT_TRUE(ombrel::testing::eventually([&] { return keychain_item(item_of(token)) == token; }));
  }

  std::vector<std::string> revoked_tokens() const {
    std::vector<std::string> tokens;
    for (const auto& request : backend_.requests_to(testing::kRevokePath))
      tokens.push_back(request.header("X-Ombrel-Device-Token").value_or("<none>"));
    return tokens;
  }
  std::size_t revokes() const { return backend_.count(testing::kRevokePath); }

  // Starts again on the same data directory and keychain, as the next run of the program does.
  void start_again() {
    stop_give_backs();
    make_state(scratch_.path(), client());
  }

  // What is owed and what the log says, for a failure.
  std::string what_is_owed() {
    std::string out;
    for (auto level : {log::Level::Info, log::Level::Warn})
      for (const auto& line : lines(level)) out += line + "\n";
    const auto guard = state();
    for (const auto& e : guard->give_backs.owed)
      out += fmt::format(
          "entry {} ended={} sending={} in_item={} only_recorded={} erase={}\n", e.device.token,
          e.device.ended, e.sending, e.in_item, e.only_recorded,
          e.erase ? (e.erase->running() ? "running" : (e.erase->succeeded() ? "ok" : "failed")) : "none");
    out +=
        fmt::format("searched={} behind={}\n", guard->give_backs.searched, guard->give_backs.record_behind);
    return out;
  }

  // Owed and kept, its first revoke refused by a failing backend (the next one is confirmed): it waits.
  void refused_once_then_confirmed() {
    backend_.script(testing::kRevokePath, {{.status = 503, .body = ""}, {.body = std::string(kRevoked)}});
    owe_kept();
    run_give_backs();
    ASSERT_TRUE(backend_.wait_for_count(testing::kRevokePath, 1, 20s));
    ASSERT_TRUE(logged_eventually(log::Level::Info,
                                  "giving back device dev-7 failed (E_INTERNAL); trying again in 15s"));
  }

  bool logged_eventually(log::Level level, std::string_view text) {
    return ombrel::testing::eventually([&] { return logged(level, text); });
  }
};

// Whatever keeps the backend from confirming (the network, a 5xx, a 429 or any other refusal), the device
// stays owed and is tried again, waiting longer after each failure, until the backend confirms it or answers
// that the token is no longer valid; its item goes then, and so does the record.
TEST_F(GiveBackTest, StaysOwedUntilTheBackendConfirmsOrNoLongerKnowsTheToken) {
  struct Failure {
    const char* what;
    fakes::FakeReply reply;
    const char* logged;
  };
  // The backend's failures double one wait toward it; a refusal of the device is its own, and the backend,
  // which answered, is not waited for.
  const std::vector<Failure> failures = {
      {"unreachable", {.drop = true}, "giving back device dev-7 failed (E_UNREACHABLE); trying again in 15s"},
      {"a server error",
       {.status = 503, .body = ""},
       "giving back device dev-7 failed (E_INTERNAL); trying again in 30s"},
      {"busy",
       {.status = 429, .body = ""},
       "giving back device dev-7 failed (E_INTERNAL); trying again in 60s"},
      {"refused otherwise",
       {.status = 409, .body = R"({"error":{"code":"E_CONFLICT"}})"},
       "giving back device dev-7 failed (E_CONFLICT); trying again in 15s"},
  };
  const std::vector<core::Duration> waits = {15s, 30s, 60s, 15s};
  for (const bool token_invalid : {false, true}) {
    SCOPED_TRACE(token_invalid ? "the token is no longer valid" : "the backend confirms");
    std::vector<fakes::FakeReply> replies;
    for (const auto& failure : failures) replies.push_back(failure.reply);
    replies.push_back(token_invalid ? fakes::FakeReply{.status = 401, .body = testing::kTokenRejected}
                                    : fakes::FakeReply{.body = std::string(kRevoked)});
    backend_.script(testing::kRevokePath, replies);
    backend_.clear_log();
    capture_.sink().clear();
    owe_kept();
    ASSERT_TRUE(std::filesystem::exists(scratch_ / kGiveBackFile));
    EXPECT_EQ(ombrel::testing::read_text(scratch_ / kGiveBackFile).find(kGiven), std::string::npos);
    run_give_backs();

    for (std::size_t tried = 1; tried <= failures.size(); ++tried) {
      SCOPED_TRACE(failures[tried - 1].what);
      ASSERT_TRUE(backend_.wait_for_count(testing::kRevokePath, tried, 20s));
      ASSERT_TRUE(logged_eventually(log::Level::Info, failures[tried - 1].logged)) << testing::kRevokePath;
      EXPECT_TRUE(owed());
      EXPECT_EQ(item(), kGiven) << "its token is not kept for the next try";
      clock_.advance(waits[tried - 1] - 1ms);
      EXPECT_FALSE(backend_.wait_for_count(testing::kRevokePath, tried + 1, 200ms)) << "tried again too soon";
      clock_.advance(1ms);
    }
    ASSERT_TRUE(ombrel::testing::eventually([&] { return none_owed(); }));
    EXPECT_EQ(item(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(scratch_ / kGiveBackFile));
    EXPECT_EQ(revoked_tokens(), std::vector<std::string>(failures.size() + 1, std::string(kGiven)));
    EXPECT_EQ(deletable_tokens(*state()), std::vector<std::string>{fingerprint()})
        << "given back: safe to delete where it is";

    // Owed again by this run (a finish that finds it in "device-token"): nothing more is sent.
    owe();
    EXPECT_TRUE(none_owed());
    stop_give_backs();
    state()->give_backs = GiveBacks{};
  }
}

// With many devices owed and the backend failing, one back-off toward the backend holds every revoke: a
// failure is not tried again for each device at once. A revoke that ends moves on to the next at once.
TEST_F(GiveBackTest, ManyOwedAndTheBackendFailingBackOffAsOne) {
  constexpr int kOwed = 50;
  const std::vector<std::pair<const char*, fakes::FakeReply>> failures = {
      {"a server error", {.status = 503, .body = ""}},
      {"rate limited",
       {.status = 429, .body = R"({"error":{"code":"E_RATE_LIMITED","message":"rate limit"}})"}},
      {"a dropped connection", {.drop = true}},
  };
  for (const auto& [what, reply] : failures) {
    SCOPED_TRACE(what);
    stop_give_backs();
    state()->give_backs = GiveBacks{};
    backend_.clear_log();
    backend_.reply(testing::kRevokePath, reply);
    for (int i = 0; i < kOwed; ++i) owe_kept("dt-many-" + std::to_string(i), "dev-" + std::to_string(i));
    run_give_backs();
    // A minute of the backend failing: 15 s, then 30 s, then 60 s apart.
    ASSERT_TRUE(backend_.wait_for_count(testing::kRevokePath, 1, 20s));
    for (const auto wait : {15s, 30s}) {
      EXPECT_FALSE(backend_.wait_for_count(testing::kRevokePath, revokes() + 1, 200ms));
      const std::size_t before = revokes();
      clock_.advance(wait);
      ASSERT_TRUE(backend_.wait_for_count(testing::kRevokePath, before + 1, 20s));
    }
    clock_.advance(14s);
    EXPECT_FALSE(backend_.wait_for_count(testing::kRevokePath, 4, 200ms));
    EXPECT_EQ(revokes(), 3U) << "revokes in the first minute";

    // The backend answers again: every device goes, one right after the other.
    backend_.reply(testing::kRevokePath, {.body = std::string(kRevoked)});
    clock_.advance(60s);
    ASSERT_TRUE(ombrel::testing::eventually([&] { return none_owed(); }, 60s));
    EXPECT_EQ(revokes(), 3U + kOwed);
  }
}

// Any request of this process that the backend answers (a pull, a heartbeat, a pairing's refusal) ends the
// wait toward the backend at once.
TEST_F(GiveBackTest, AnAnswerOfTheBackendToAnyRequestBringsTheGiveBackForward) {
  ASSERT_NO_FATAL_FAILURE(refused_once_then_confirmed());

  // Another failure of the backend brings nothing forward.
  backend_.reply(testing::kNeedsYouPath, {.status = 502, .body = ""});
  (void)api::needs_you_list(client());
  EXPECT_FALSE(backend_.wait_for_count(testing::kRevokePath, 2, 300ms));

  backend_.reply(testing::kNeedsYouPath, {.status = 409, .body = R"({"code":"E_CONFLICT"})"});
  (void)api::needs_you_list(client());
  ASSERT_TRUE(backend_.wait_for_count(testing::kRevokePath, 2, 20s));
  ASSERT_TRUE(ombrel::testing::eventually([&] { return none_owed(); }));
}

// A token the keyring has not taken would be lost with the program: it is tried again within seconds rather
// than after the back-off, and once more by the quit, which gives it back when the backend confirms.
TEST_F(GiveBackTest, ATokenHeldOnlyHereIsTriedAgainSoonAndOnceMoreAtTheQuit) {
  store_->hang("set");
  backend_.script(
      testing::kRevokePath,
      {{.status = 503, .body = ""}, {.status = 503, .body = ""}, {.body = std::string(kRevoked)}});
  owe();
  ASSERT_TRUE(store_->wait_for_blocked(1));
  run_give_backs();
  ASSERT_TRUE(backend_.wait_for_count(testing::kRevokePath, 1, 20s));
  ASSERT_TRUE(logged_eventually(log::Level::Info,
                                "giving back device dev-7 failed (E_INTERNAL); trying again in 2s"));
  clock_.advance(kGiveBackHeldRetry);
  ASSERT_TRUE(backend_.wait_for_count(testing::kRevokePath, 2, 20s));

  // The quit comes: its revoke goes at once, and is confirmed.
  ASSERT_TRUE(ombrel::testing::eventually([&] { return !state()->give_backs.owed.front().sending; }));
  EXPECT_TRUE(give_back_before_quit(*state_, clock_, clock_.deadline_after(3s)));
  EXPECT_EQ(revokes(), 3U);
  EXPECT_TRUE(state()->give_backs.owed.front().device.ended);
  store_->release();
}

// A quit that can't give it back says so.
TEST_F(GiveBackTest, AQuitThatCanNotGiveBackATokenHeldOnlyHereSaysSo) {
  store_->hang("set");
  backend_.reply(testing::kRevokePath, {.status = 503, .body = ""});
  owe();
  ASSERT_TRUE(store_->wait_for_blocked(1));
  auto quitting = std::async(
      std::launch::async, [&] { return give_back_before_quit(*state_, clock_, clock_.deadline_after(3s)); });
  ASSERT_TRUE(backend_.wait_for_count(testing::kRevokePath, 1, 20s)) << "the quit did not try the revoke";
  ASSERT_TRUE(logged_eventually(log::Level::Info,
                                "giving back device dev-7 failed (E_INTERNAL); trying again in 2s"));
  clock_.advance(3s);
  ASSERT_EQ(quitting.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(quitting.get());
  EXPECT_TRUE(logged(log::Level::Warn,
                     "the keychain did not take the token of device dev-7 in time; the device stays on the "
                     "account unless the write still lands"));
  store_->release();
}

// At start, what an earlier run left owed is revoked with the token its item kept; a device whose item never
// got the token ends with a warning, since nothing here can revoke it any more.
TEST_F(GiveBackTest, AtStartTheTokenComesFromItsItemOrTheGiveBackEndsWithAWarning) {
  backend_.reply(testing::kRevokePath, {.body = std::string(kRevoked)});
  for (const bool kept : {true, false}) {
    SCOPED_TRACE(kept ? "its item holds the token" : "its item was never written");
    backend_.clear_log();
    capture_.sink().clear();
    ombrel::testing::write_text(scratch_ / kGiveBackFile,
                                R"({"devices":[{"device_id":"dev-3","token":")" + fingerprint() + R"("}]})");
    if (kept) put_keychain_item(item_of(kGiven), kGiven);
    start_again();
    ASSERT_TRUE(owed());
    EXPECT_FALSE(state()->give_backs.owed.front().token.has_value());

    run_give_backs();
    ASSERT_TRUE(ombrel::testing::eventually([&] { return none_owed(); })) << what_is_owed();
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

// The keychain's give-back items are what is owed: whatever became of the record (never written, damaged,
// one entry that can't be read, a folder in its place), a start gives back every device whose item it finds,
// naming those the record still names.
TEST_F(GiveBackTest, AStartGivesBackEveryItemWhateverTheRecordHolds) {
  const std::string good = token_fingerprint("dt-two");
  struct Case {
    const char* what;
    std::optional<std::string> record;  // none: a folder in its place
    bool kept_aside;
  };
  const std::vector<Case> cases = {
      {"no record", "", false},
      {"garbage", "not json at all", true},
      {"cut in half", R"({"devices":[{"device_id":"dev-1","tok)", true},
      {"one entry that can't be read",
       R"({"devices":[{"device_id":7,"token":")" + token_fingerprint("dt-one") +
           R"("},{"device_id":"dev-2","token":")" + good + R"("}]})",
       true},
      {"a folder", std::nullopt, false},
  };
  backend_.reply(testing::kRevokePath, {.body = std::string(kRevoked)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ombrel::testing::ScratchDir dir;
    stop_give_backs();
    make_state(dir.path(), client());
    backend_.clear_log();
    capture_.sink().clear();
    const auto file = dir.path() / kGiveBackFile;
    if (!c.record) {
      std::filesystem::create_directories(file);
    } else if (!c.record->empty()) {
      ombrel::testing::write_text(file, *c.record);
    }
    put_keychain_item(item_of("dt-one"), "dt-one");
    put_keychain_item(item_of("dt-two"), "dt-two");
    make_state(dir.path(), client());
    run_give_backs();
    ASSERT_TRUE(ombrel::testing::eventually([&] { return none_owed() && revokes() == 2; })) << what_is_owed();
    auto tokens = revoked_tokens();
    std::ranges::sort(tokens);
    EXPECT_EQ(tokens, (std::vector<std::string>{"dt-one", "dt-two"}));
    EXPECT_EQ(keychain_item(item_of("dt-one")), std::nullopt);
    EXPECT_EQ(keychain_item(item_of("dt-two")), std::nullopt);
    EXPECT_FALSE(logged_containing(log::Level::Warn, "stays on the account"));
    if (std::string(c.what) == "one entry that can't be read") {
      EXPECT_TRUE(logged(log::Level::Info, "the backend confirmed giving back device dev-2"))
          << "the entry that could be read lost its name";
    }
    std::size_t aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (entry.path().filename().string().starts_with(std::string(kGiveBackFile) + ".damaged-")) ++aside;
    }
    EXPECT_EQ(aside, c.kept_aside ? 1U : 0U);
    EXPECT_EQ(std::filesystem::is_directory(file), !c.record.has_value()) << "a folder is never replaced";
  }
}

// A record that could not be written (a full disk) is written again at the next change of what is owed.
TEST_F(GiveBackTest, ARecordThatCouldNotBeWrittenIsWrittenAgainAtTheNextChange) {
  const auto blocked = scratch_ / "full";
  ombrel::testing::write_text(blocked, "a file where the data folder should be");
  make_state(blocked / "data", client());
  owe_kept();
  EXPECT_TRUE(logged_containing(log::Level::Warn, "could not persist give_back_owed.json"));
  EXPECT_TRUE(state()->give_backs.record_behind);

  std::filesystem::remove(blocked);
  owe_kept("dt-second", "dev-8");
  const auto record = ombrel::testing::read_text(blocked / "data" / kGiveBackFile);
  EXPECT_NE(record.find("dev-7"), std::string::npos) << record;
  EXPECT_NE(record.find("dev-8"), std::string::npos) << record;
  EXPECT_FALSE(state()->give_backs.record_behind);
}

// Given back, and then the program ends before its item or its record is gone: the next start knows it was
// given back, sends nothing more and warns of nothing, whichever of the two is left.
TEST_F(GiveBackTest, ADeviceGivenBackIsNeverReportedLeftByTheNextStart) {
  for (const bool item_left : {true, false}) {
    SCOPED_TRACE(item_left ? "its item is left" : "its item's delete landed after the quit");
    backend_.reply(testing::kRevokePath, {.body = std::string(kRevoked)});
    backend_.clear_log();
    capture_.sink().clear();
    store_->hang("remove");
    owe_kept();
    run_give_backs();
    ASSERT_TRUE(logged_eventually(log::Level::Info, "the backend confirmed giving back device dev-7"));
    ASSERT_TRUE(store_->wait_for_blocked(1));
    stop_give_backs();
    if (!item_left) {
      store_->release();
      ASSERT_TRUE(store_->wait_for_absent(testing::kAppId, item_of(kGiven)));
    } else {
      store_->fail_with(keychain::KeychainError{keychain::KeychainError::Kind::Failed, "gone"}, "remove");
      store_->release();
    }
    store_->fail_with(std::nullopt);
    capture_.sink().clear();
    start_again();
    run_give_backs();
    ASSERT_TRUE(ombrel::testing::eventually([&] { return none_owed(); }));
    EXPECT_EQ(item(), std::nullopt);
    EXPECT_EQ(revokes(), 1U);
    EXPECT_FALSE(logged_containing(log::Level::Warn, "stays on the account"));
    EXPECT_FALSE(std::filesystem::exists(scratch_ / kGiveBackFile));
    stop_give_backs();
    make_state(scratch_.path(), client());
  }
}

// The token a pairing uses is never given back: a pairing kept with a token owed ends its give-back without a
// revoke; a token given back earlier that a pairing used again is owed like any other once let go.
TEST_F(GiveBackTest, ATokenPairedAgainIsNotGivenBackUntilItIsLetGoAgain) {
  ASSERT_NO_FATAL_FAILURE(refused_once_then_confirmed());

  take_back(*state(), std::string(kGiven));
  EXPECT_FALSE(owed());
  ASSERT_TRUE(ombrel::testing::eventually([&] { return none_owed(); }));
  EXPECT_EQ(item(), std::nullopt);
  clock_.advance(kGiveBackLongestRetry);
  EXPECT_FALSE(backend_.wait_for_count(testing::kRevokePath, 2, 300ms))
      << "the live pairing's token was revoked";

  // Let go again, it is given back; paired again after that and let go once more, given back again.
  for (std::size_t round = 2; round <= 3; ++round) {
    backend_.reply(testing::kRevokePath, {.body = std::string(kRevoked)});
    owe();
    ASSERT_TRUE(backend_.wait_for_count(testing::kRevokePath, round, 20s));
    ASSERT_TRUE(ombrel::testing::eventually([&] { return none_owed(); }));
    take_back(*state(), std::string(kGiven));
  }
  EXPECT_EQ(revokes(), 3U);
}

// Revoked, but the keyring refuses to delete the item: the item's delete is tried again later, never the
// revoke, and the give-back ends once the item is gone.
TEST_F(GiveBackTest, AnItemTheKeyringWouldNotDeleteIsDeletedLaterWithoutAnotherRevoke) {
  backend_.reply(testing::kRevokePath, {.body = std::string(kRevoked)});
  store_->fail_with(keychain::KeychainError{keychain::KeychainError::Kind::Unavailable, "locked"}, "remove");
  owe_kept();
  run_give_backs();
  ASSERT_TRUE(ombrel::testing::eventually([&] {
    const auto guard = state();
    return !guard->give_backs.owed.empty() && guard->give_backs.owed.front().erase &&
           !guard->give_backs.owed.front().erase->running();
  }));
  EXPECT_TRUE(state()->give_backs.owed.front().device.ended);
  EXPECT_EQ(item(), kGiven);

  store_->fail_with(std::nullopt);
  clock_.advance(kGiveBackFirstRetry);
  ASSERT_TRUE(ombrel::testing::eventually([&] { return none_owed(); }));
  EXPECT_EQ(item(), std::nullopt);
  EXPECT_EQ(revokes(), 1U);
}

}  // namespace
}  // namespace ombrel::worker
