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
  bool none_owed() { return state()->give_backs.settled(); }
  const GiveBack& only() { return state_->read()->give_backs.devices.front(); }
  std::size_t count_logged(std::string_view text) const {
    const auto info = lines(log::Level::Info);
    return static_cast<std::size_t>(std::ranges::count(info, std::string(text)));
  }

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
    for (const auto& e : guard->give_backs.devices)
      out += fmt::format(
          "entry {} stage={} in_item={} deletes={}\n", e.device.token, static_cast<int>(e.stage), e.in_item,
          e.deletes ? (e.deletes->running() ? "running" : (e.deletes->succeeded() ? "ok" : "failed"))
                    : "none");
    out += fmt::format("listed={}\n", guard->give_backs.listed);
    return out;
  }

  // Owed and kept, its first revoke failed by the backend (the next one is confirmed): it waits.
  void refused_once_then_confirmed(fakes::FakeReply failure = {.status = 503, .body = ""},
                                   std::string_view code = "E_INTERNAL") {
    backend_.script(testing::kRevokePath, {std::move(failure), {.body = std::string(kRevoked)}});
    owe_kept();
    run_give_backs();
    ASSERT_TRUE(backend_.wait_for_count(testing::kRevokePath, 1, 20s));
    ASSERT_TRUE(logged_eventually(
        log::Level::Info, fmt::format("giving back device dev-7 failed ({}); trying again in 15s", code)));
  }

  bool logged_eventually(log::Level level, std::string_view text) {
    return ombrel::testing::eventually([&] { return logged(level, text); });
  }
};

// Whatever keeps the backend from confirming (the network, a 5xx, a 429 or any other refusal), the device
// stays owed and is tried again, waiting as long as the backend has been failing (15 s at least), or after a
// refusal of its own 15 s, until the backend confirms it or answers that the token is no longer valid; its
// item goes then, and so does the record.
TEST_F(GiveBackTest, StaysOwedUntilTheBackendConfirmsOrNoLongerKnowsTheToken) {
  struct Failure {
    const char* what;
    fakes::FakeReply reply;
    const char* logged;
  };
  // The backend's failures make one wait toward it, as long as it has been failing; a refusal of the device
  // is its own, and the backend, which answered, is not waited for.
  const std::vector<Failure> failures = {
      {"unreachable", {.drop = true}, "giving back device dev-7 failed (E_UNREACHABLE); trying again in 15s"},
      {"a server error",
       {.status = 503, .body = ""},
       "giving back device dev-7 failed (E_INTERNAL); trying again in 15s"},
      {"busy",
       {.status = 429, .body = ""},
       "giving back device dev-7 failed (E_INTERNAL); trying again in 30s"},
      {"refused otherwise",
       {.status = 409, .body = R"({"error":{"code":"E_CONFLICT"}})"},
       "giving back device dev-7 failed (E_CONFLICT); trying again in 15s"},
  };
  const std::vector<core::Duration> waits = {15s, 15s, 30s, 15s};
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

// With many devices owed and the backend failing, one wait toward the backend holds every revoke: a failure
// is not tried again for each device at once. A revoke that ends moves on to the next at once.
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
    capture_.sink().clear();
    backend_.reply(testing::kRevokePath, reply);
    for (int i = 0; i < kOwed; ++i) owe_kept("dt-many-" + std::to_string(i), "dev-" + std::to_string(i));
    run_give_backs();
    // A minute of the backend failing: tries at 0 s, 15 s and 30 s, the next at 60 s.
    const auto failed = [&](std::size_t tries) {
      return backend_.wait_for_count(testing::kRevokePath, tries, 20s) && ombrel::testing::eventually([&] {
               return std::ranges::count_if(lines(log::Level::Info), [](const std::string& line) {
                        return line.find("; trying again in ") != std::string::npos;
                      }) == static_cast<std::ptrdiff_t>(tries);
             });
    };
    ASSERT_TRUE(failed(1));
    for (const auto wait : {15s, 15s}) {
      EXPECT_FALSE(backend_.wait_for_count(testing::kRevokePath, revokes() + 1, 200ms));
      const std::size_t before = revokes();
      clock_.advance(wait);
      ASSERT_TRUE(failed(before + 1));
    }
    clock_.advance(29s);
    EXPECT_FALSE(backend_.wait_for_count(testing::kRevokePath, 4, 200ms));
    EXPECT_EQ(revokes(), 3U) << "revokes in the first minute";

    // The backend answers again: every device goes at the next try, one right after the other.
    backend_.reply(testing::kRevokePath, {.body = std::string(kRevoked)});
    clock_.advance(1s);
    ASSERT_TRUE(ombrel::testing::eventually([&] { return none_owed(); }, 60s)) << what_is_owed();
    EXPECT_EQ(revokes(), 3U + kOwed);
  }
}

// A revoke that got no answer at all waits until any request of this process is answered (a pull, a
// heartbeat, a pairing's refusal), which ends the wait at once; a revoke the backend refused with a 5xx or a
// 429 waits its time whatever else the backend answers.
TEST_F(GiveBackTest, OnlyAWaitThatGotNoAnswerEndsWhenTheBackendAnswersAnotherRequest) {
  struct Case {
    const char* what;
    fakes::FakeReply failure;
    const char* code;
    bool brought_forward;
  };
  const std::vector<Case> cases = {
      {"no answer", {.drop = true}, "E_UNREACHABLE", true},
      {"a server error", {.status = 503, .body = ""}, "E_INTERNAL", false},
      {"rate limited",
       {.status = 429, .body = R"({"error":{"code":"E_RATE_LIMITED"}})"},
       "E_RATE_LIMITED",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stop_give_backs();
    state()->give_backs = GiveBacks{};
    backend_.clear_log();
    capture_.sink().clear();
    ASSERT_NO_FATAL_FAILURE(refused_once_then_confirmed(c.failure, c.code));

    // Another failure of the backend brings nothing forward.
    backend_.reply(testing::kNeedsYouPath, {.status = 502, .body = ""});
    (void)api::needs_you_list(client());
    EXPECT_FALSE(backend_.wait_for_count(testing::kRevokePath, 2, 300ms));

    backend_.reply(testing::kNeedsYouPath, {.status = 409, .body = R"({"code":"E_CONFLICT"})"});
    (void)api::needs_you_list(client());
    EXPECT_EQ(backend_.wait_for_count(testing::kRevokePath, 2, c.brought_forward ? 20s : 300ms),
              c.brought_forward);
    clock_.advance(kGiveBackFirstRetry);
    ASSERT_TRUE(ombrel::testing::eventually([&] { return none_owed(); }));
  }
}

// A device the backend refuses for itself waits what its log says, doubling, whatever else the backend
// answers meanwhile.
TEST_F(GiveBackTest, ADeviceRefusedForItselfWaitsWhatItsLogSays) {
  backend_.reply(testing::kRevokePath, {.status = 403, .body = R"({"error":{"code":"E_FORBIDDEN"}})"});
  backend_.reply(testing::kNeedsYouPath, {.body = "[]"});
  owe_kept();
  run_give_backs();
  std::size_t tried = 1;
  for (const auto wait : {15s, 30s, 60s}) {
    SCOPED_TRACE(wait.count());
    ASSERT_TRUE(backend_.wait_for_count(testing::kRevokePath, tried, 20s));
    ASSERT_TRUE(logged_eventually(
        log::Level::Info,
        fmt::format("giving back device dev-7 failed (E_FORBIDDEN); trying again in {}s", wait.count())));
    (void)api::needs_you_list(client());
    clock_.advance(wait - 1ms);
    (void)api::needs_you_list(client());
    EXPECT_FALSE(backend_.wait_for_count(testing::kRevokePath, tried + 1, 200ms)) << "tried again too soon";
    clock_.advance(1ms);
    ++tried;
  }
  ASSERT_TRUE(backend_.wait_for_count(testing::kRevokePath, tried, 20s));
}

// The backend's wait grows with how long it has been failing, not with the tries its answers to other
// requests bring forward: after an outage, every device is revoked within about the outage's length.
TEST_F(GiveBackTest, TheBackendsWaitIsAsLongAsItHasBeenFailing) {
  backend_.reply(testing::kRevokePath, {.drop = true});
  backend_.reply(testing::kNeedsYouPath, {.body = "[]"});
  owe_kept();
  run_give_backs();
  constexpr std::string_view kFifteen =
      "giving back device dev-7 failed (E_UNREACHABLE); trying again in 15s";
  for (std::size_t tried = 1; tried <= 5; ++tried) {
    ASSERT_TRUE(backend_.wait_for_count(testing::kRevokePath, tried, 20s));
    ASSERT_TRUE(ombrel::testing::eventually([&] { return count_logged(kFifteen) == tried; }))
        << what_is_owed();
    if (tried == 5) break;
    // Another request answered 2 s later ends the wait; the try it brings fails again.
    clock_.advance(2s);
    (void)api::needs_you_list(client());
  }
  // 8 s into the outage, waiting 15 s: the try at 23 s fails too, and waits as long.
  clock_.advance(15s);
  ASSERT_TRUE(backend_.wait_for_count(testing::kRevokePath, 6, 20s));
  ASSERT_TRUE(logged_eventually(log::Level::Info,
                                "giving back device dev-7 failed (E_UNREACHABLE); trying again in 23s"));

  // The backend is back: the device goes at the next try.
  backend_.reply(testing::kRevokePath, {.body = std::string(kRevoked)});
  clock_.advance(23s);
  ASSERT_TRUE(ombrel::testing::eventually([&] { return none_owed(); }));
  EXPECT_EQ(revokes(), 7U);
}

// With nothing owed, an answer of the backend wakes nothing.
TEST_F(GiveBackTest, WithNothingOwedTheBackendsAnswersWakeNothing) {
  backend_.reply(testing::kNeedsYouPath, {.body = "[]"});
  run_give_backs();
  ASSERT_TRUE(ombrel::testing::eventually([&] { return state_->read()->give_backs.listed; }));
  ASSERT_TRUE(clock_.wait_for_parked(1));
  const std::size_t parks = clock_.parks();
  for (int i = 0; i < 5; ++i) (void)api::needs_you_list(client());
  EXPECT_FALSE(ombrel::testing::eventually([&] { return clock_.parks() != parks; }, 300ms))
      << "the give-back woke for an answer";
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
  ASSERT_TRUE(ombrel::testing::eventually([&] { return only().stage != GiveBack::Stage::Revoking; }));
  EXPECT_TRUE(give_back_before_quit(*state_, clock_, clock_.deadline_after(3s)));
  EXPECT_EQ(revokes(), 3U);
  EXPECT_EQ(only().stage, GiveBack::Stage::Ended);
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
    EXPECT_FALSE(only().token.has_value());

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

  std::filesystem::remove(blocked);
  owe_kept("dt-second", "dev-8");
  const auto record = ombrel::testing::read_text(blocked / "data" / kGiveBackFile);
  EXPECT_NE(record.find("dev-7"), std::string::npos) << record;
  EXPECT_NE(record.find("dev-8"), std::string::npos) << record;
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
  EXPECT_TRUE(none_owed());
  EXPECT_TRUE(ombrel::testing::eventually([&] { return !item(); }));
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

// Revoked, but the keyring refuses its deletes: they are tried again later, never the revoke, and the
// give-back ends once they are done. A token that also sat in "device-token" goes there too, and a late read
// that finds a token this run gave back in "device-token" has it deleted there without another revoke.
TEST_F(GiveBackTest, ARevokedTokenNeverStaysInTheKeychain) {
  for (const bool in_device_token : {false, true}) {
    SCOPED_TRACE(in_device_token ? "also in device-token" : "in its item only");
    stop_give_backs();
    state()->give_backs = GiveBacks{};
    backend_.clear_log();
    backend_.reply(testing::kRevokePath, {.body = std::string(kRevoked)});
    if (in_device_token) put_keychain_item(keychain::kDeviceTokenAccount, kGiven);
    store_->fail_with(keychain::KeychainError{keychain::KeychainError::Kind::Unavailable, "locked"},
                      "remove");
    owe_give_back(*state(), std::string(kGiven), {"dev-7", "acct-1"}, "a test gives it back",
                  in_device_token);
    ASSERT_TRUE(ombrel::testing::eventually([&] { return item() == kGiven; }));
    run_give_backs();
    // Both deletes refused, and waiting to be tried again.
    ASSERT_TRUE(ombrel::testing::eventually([&] {
      const auto guard = state();
      const GiveBack& entry = guard->give_backs.devices.front();
      return entry.stage == GiveBack::Stage::Ended && !entry.deletes && entry.due > clock_.now();
    })) << what_is_owed();
    EXPECT_EQ(item(), kGiven);
    if (in_device_token) {
      EXPECT_EQ(keychain_item(keychain::kDeviceTokenAccount), kGiven);
    }

    store_->fail_with(std::nullopt);
    clock_.advance(kGiveBackFirstRetry);
    ASSERT_TRUE(ombrel::testing::eventually([&] { return none_owed(); })) << what_is_owed();
    EXPECT_EQ(item(), std::nullopt);
    EXPECT_EQ(keychain_item(keychain::kDeviceTokenAccount), std::nullopt);
    EXPECT_EQ(revokes(), 1U);
  }

  // The start-up check's late read finds it in "device-token" again.
  put_keychain_item(keychain::kDeviceTokenAccount, kGiven);
  EXPECT_TRUE(owed());
  owe_give_back(*state(), std::string(kGiven), {}, "the keychain's device token is one being given back",
                true);
  ASSERT_TRUE(ombrel::testing::eventually([&] { return !keychain_item(keychain::kDeviceTokenAccount); }));
  ASSERT_TRUE(ombrel::testing::eventually([&] { return none_owed(); }));
  EXPECT_EQ(revokes(), 1U);
}

}  // namespace
}  // namespace ombrel::worker
