/*
 * Exercises save_password and read_portal_secret against a fake keychain, a hand-driven clock and
 * a scratch data folder, all held by CredentialEnv. A save touches two places, the secret in the
 * keychain and a row without the password in the index, so the tests check both after a success
 * and after a refusal. The timing tests run saves on other threads, hang the store's \"set\" and
 * wait until the save is known to be blocked before they move the clock or let the store go on.
 */
#include "portal/password.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "core/log/capture_sink.hpp"
#include "portal/index.hpp"
#include "support/credential_env.hpp"
#include "support/wait.hpp"

namespace ombrel::portal {
namespace {

using testing::CredentialEnv;

constexpr std::string_view kHost = "acme.wd5.myworkdayjobs.com";

// The default link carries a path and upper-case letters, so tests that leave it alone also rely
// on the link being reduced to kHost.
PortalSaveInput input(std::string username, std::string password, bool replace = false,
                      std::string link = "https://ACME.wd5.myworkdayjobs.com/careers") {
  PortalSaveInput in;
  in.link_or_host = std::move(link);
  in.username = std::move(username);
  in.password = std::move(password);
  in.replace = replace;
  return in;
}

TEST(SavePassword, ChecksItsInputInOrder) {
  struct Case {
    std::string name;
    std::string link;
    std::string username;
    std::string password;
    std::optional<SaveError> error;
  };
  // The link is checked first: example.com with an empty user name and password gives NotWorkday,
  // not BadInput. The user name is measured after trimming, so 2 + 254 + 1 = 257 bytes pass while
  // 255 without blanks do not. The password is taken as it is: three spaces or control characters
  // are accepted, and only an empty one or one above 512 bytes is refused.
  const Case cases[] = {
      {"a link to the site", "https://acme.wd5.myworkdayjobs.com/x", "ada", "pw", std::nullopt},
      {"not a career site", "https://example.com", "", "", SaveError::NotWorkday},
      {"username of 254 bytes", "acme.wd5.myworkdayjobs.com", std::string(254, 'u'), "pw", std::nullopt},
      {"username of 255 bytes", "acme.wd5.myworkdayjobs.com", std::string(255, 'u'), "pw",
       SaveError::BadInput},
      {"username trimmed to 254 bytes", "acme.wd5.myworkdayjobs.com", "  " + std::string(254, 'u') + " ",
       "pw", std::nullopt},
      {"username of spaces only", "acme.wd5.myworkdayjobs.com", "   ", "pw", SaveError::BadInput},
      {"username with a control character", "acme.wd5.myworkdayjobs.com", "a\tb", "pw", SaveError::BadInput},
      {"username with a C1 control character", "acme.wd5.myworkdayjobs.com", "a\u0085b", "pw",
       SaveError::BadInput},
      {"password of 512 bytes", "acme.wd5.myworkdayjobs.com", "ada", std::string(512, 'p'), std::nullopt},
      {"password of 513 bytes", "acme.wd5.myworkdayjobs.com", "ada", std::string(513, 'p'),
       SaveError::BadInput},
      {"empty password", "acme.wd5.myworkdayjobs.com", "ada", "", SaveError::BadInput},
      {"password of spaces only", "acme.wd5.myworkdayjobs.com", "ada", "   ", std::nullopt},
      {"password with control characters", "acme.wd5.myworkdayjobs.com", "ada", "a\tb\x01", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case needs its own store and index. With a shared one, the second good save for this
    // host would be refused because it does not ask to replace.
    CredentialEnv env;
    const auto saved =
        save_password(env.env, input(c.username, c.password, false, c.link), PortalSource::Panel);
    if (c.error) {
      ASSERT_FALSE(saved.has_value()) << c.name;
      EXPECT_EQ(saved.error(), *c.error) << c.name;
      // A refusal must leave no trace in either place.
      EXPECT_EQ(env.store->size(), 0u) << c.name;
      EXPECT_TRUE(load_index(env.dir.path()).empty()) << c.name;
    } else {
      ASSERT_TRUE(saved.has_value()) << c.name;
      EXPECT_TRUE(env.item(kHost).has_value()) << c.name;
      // The row handed back to the caller is the very row that was put in the index.
      EXPECT_EQ(load_index(env.dir.path()), std::vector<PortalRow>{*saved}) << c.name;
    }
  }
  EXPECT_EQ(save_error_code(SaveError::NotWorkday), "not_workday");
  EXPECT_EQ(save_error_code(SaveError::BadInput), "bad_input");
  EXPECT_EQ(save_error_code(SaveError::StoreFailed), "store_failed");
}

TEST(SavePassword, WritesTheSecretAndARowWithoutThePassword) {
  CredentialEnv env;
  const auto saved = save_password(env.env, input("  ada@example.com ", "p\"w\\1"), PortalSource::Phone);
  ASSERT_TRUE(saved.has_value());
  // The clock of the environment starts at 1735689600, which is 2025-01-01T00:00:00Z, so the row's
  // time and the secret's iat name the same moment.
  EXPECT_EQ(*saved, (PortalRow{std::string(kHost), "ada@example.com", PortalStatus::Never, std::nullopt,
                               PortalSource::Phone, "2025-01-01T00:00:00Z"}));
  EXPECT_EQ(env.item(kHost),
            R"({"username":"ada@example.com","password":"p\"w\\1","iat":1735689600,"source":"phone"})");
  std::ifstream index(env.dir.path() / "portals.json");
  const std::string text((std::istreambuf_iterator<char>(index)), std::istreambuf_iterator<char>());
  // Inside a JSON file the quote in the password would be escaped, so the search is for the
  // escaped form p\\\"w; looking for the raw password would miss a leak.
  EXPECT_EQ(text.find("p\\\"w"), std::string::npos);
}

TEST(SavePassword, ReplacesOnlyWhenAsked) {
  CredentialEnv env;
  // A neighbouring account whose name merely begins with the host. The last check of this test
  // shows that replacing the password leaves it alone.
  env.put_item(std::string(kHost) + "#prev", "older");
  ASSERT_TRUE(save_password(env.env, input("ada", "first"), PortalSource::Panel));
  // The row is marked as failed and locked first, so that the replacement has something to reset:
  // a new password puts the status back to Never and clears the reason.
  upsert_row(
      env.env, std::string(kHost),
      {std::string(kHost), "ada", PortalStatus::Failed, PortalReason::Locked, PortalSource::Panel, "x"});

  const auto again = save_password(env.env, input("ada", "second"), PortalSource::Panel);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), SaveError::BadInput);
  // The refused save must not have touched the stored secret either.
  EXPECT_NE(env.item(kHost)->find("first"), std::string::npos);

  // Ninety seconds later the replaced row has to read 00:01:30, which shows that its time is taken
  // anew.
  env.clock.advance(std::chrono::seconds(90));
  const auto replaced = save_password(env.env, input("bob", "second", true), PortalSource::Web);
  ASSERT_TRUE(replaced.has_value());
  const auto rows = load_index(env.dir.path());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (PortalRow{std::string(kHost), "bob", PortalStatus::Never, std::nullopt,
                                PortalSource::Web, "2025-01-01T00:01:30Z"}));
  EXPECT_NE(env.item(kHost)->find("second"), std::string::npos);
  EXPECT_EQ(env.item(std::string(kHost) + "#prev"), "older");
}

TEST(SavePassword, KeepsAtMostFiveHundredSites) {
  CredentialEnv env;
  std::vector<PortalRow> rows;
  // The index is filled to the limit with t0 to t499, so one more site is refused.
  for (int i = 0; i < 500; ++i) {
    rows.push_back({fmt::format("t{}.wd1.myworkdayjobs.com", i), "u", PortalStatus::Ok, std::nullopt,
                    PortalSource::Panel, "x"});
  }
  ASSERT_TRUE(write_index(env.dir.path(), rows));
  const auto added = save_password(env.env, input("ada", "pw"), PortalSource::Panel);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error(), SaveError::BadInput);
  // Site t7 already has a row, so replacing it keeps the count at 500 and is allowed even though
  // the index is full.
  EXPECT_TRUE(
      save_password(env.env, input("ada", "pw", true, "t7.wd1.myworkdayjobs.com"), PortalSource::Panel));
  EXPECT_EQ(load_index(env.dir.path()).size(), 500u);
}

// A second save that starts while the first is inside its keychain write waits for it, then checks the
// index as the first left it: the same site is not added twice and the limit holds.
TEST(SavePassword, ASaveStartedDuringAnotherChecksTheIndexItLeft) {
  struct Case {
    std::string name;
    std::size_t rows_before;
    std::string second_link;
    std::size_t rows_after;
  };
  // In the first case the second save finds its own site already there, in the second it finds the
  // last free row taken. Both end as BadInput, and the index holds what the first save alone would
  // have left.
  const Case cases[] = {
      {"two adds of one site", 0, std::string(kHost), 1},
      {"two adds for the last free row", kMaxIndexRows - 1, "other.wd1.myworkdayjobs.com", kMaxIndexRows},
  };
  for (const auto& c : cases) {
    CredentialEnv env;
    std::vector<PortalRow> rows;
    for (std::size_t i = 0; i < c.rows_before; ++i) {
      rows.push_back({fmt::format("t{}.wd1.myworkdayjobs.com", i), "u", PortalStatus::Ok, std::nullopt,
                      PortalSource::Panel, "x"});
    }
    ASSERT_TRUE(write_index(env.dir.path(), rows));

    // The futures are declared before the release guard because locals are destroyed in reverse
    // order. If an assertion leaves the loop early, the store is let go first; otherwise the
    // destructor of a future from std::async would wait for a save that is still hanging.
    std::future<std::expected<PortalRow, SaveError>> first;
    std::future<std::expected<PortalRow, SaveError>> second;
    const CredentialEnv::ReleaseOnExit release{*env.store};
    env.store->hang("set");
    first = std::async(std::launch::async,
                       [&] { return save_password(env.env, input("ada", "first"), PortalSource::Panel); });
    // The second save may start only when the first is surely inside its keychain write, or either
    // of them could win.
    ASSERT_TRUE(env.store->wait_for_blocked(1)) << c.name;
    second = std::async(std::launch::async, [&] {
      return save_password(env.env, input("bob", "second", false, c.second_link), PortalSource::Panel);
    });
    // The first save waits for its write, the second for its turn.
    ASSERT_TRUE(env.clock.wait_for_parked(2)) << c.name << ": the second save waits for its turn";
    env.store->release();

    EXPECT_TRUE(first.get().has_value()) << c.name;
    const auto refused = second.get();
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error(), SaveError::BadInput) << c.name;
    EXPECT_NE(env.item(kHost)->find("first"), std::string::npos) << c.name;
    EXPECT_EQ(load_index(env.dir.path()).size(), c.rows_after) << c.name;
    // The first save's read of what it replaces, and its write.
    EXPECT_EQ(env.store->call_log().size(), 2u) << c.name << ": the refused save wrote nothing";
  }
}

TEST(SavePassword, AKeychainFailureIsStoreFailedAndNamesNoPassword) {
  CredentialEnv env;
  env.store->fail_with(keychain::KeychainError{keychain::KeychainError::Kind::Failed, "denied"});
  log::ScopedCapture capture;
  const auto saved = save_password(env.env, input("ada", "hunter2-secret"), PortalSource::Panel);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), SaveError::StoreFailed);
  EXPECT_TRUE(capture.sink().contains("a job site password could not be stored: "));
  // Just the beginning of the password is searched for, so a log line with a shortened password
  // would fail as well.
  EXPECT_FALSE(capture.sink().contains("hunter2"));
  EXPECT_TRUE(load_index(env.dir.path()).empty());
}

// A locked keyring whose unlock prompt nobody answers: the save gives up at the keychain's deadline
// instead of holding its thread (and every other save) for ever, and the password it reported as not saved
// does not turn up when the keyring answers later: no row shows it, so nothing would ever remove it.
TEST(SavePassword, AKeychainThatDoesNotAnswerIsStoreFailedAtItsDeadlineAndNeverLandsLater) {
  CredentialEnv env;
  log::ScopedCapture capture;
  // Only \"set\" hangs. The read of the earlier item still answers, which is why the call log
  // below begins with a \"get\".
  env.store->hang("set");
  auto saving = std::async(std::launch::async,
                           [&] { return save_password(env.env, input("ada", "pw"), PortalSource::Panel); });
  // Declared after the future, so it runs before the future's destructor and an early return
  // cannot block on the hanging save.
  const CredentialEnv::ReleaseOnExit release{*env.store};
  ASSERT_TRUE(env.store->wait_for_blocked(1));
  ASSERT_TRUE(env.clock.wait_for_parked(1)) << "the save waits on the keychain without a deadline";
  // The save must already be parked on the clock, so that the whole limit passes during its wait.
  // The expected log text gives that limit as 5s.
  env.clock.advance(keychain::kWaitLimit);
  const auto saved = saving.get();
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), SaveError::StoreFailed);
  EXPECT_TRUE(capture.sink().contains(
      "a job site password could not be stored: could not write the job site password: the keychain did not "
      "answer within 5s"));
  EXPECT_TRUE(load_index(env.dir.path()).empty());

  // The keyring answers now: the write lands and is deleted again at once, there having been nothing before.
  env.store->release();
  // The late write and its removal run after save_password has returned, so the test has to poll.
  // The three calls are the read of the earlier item, the write that hung and the remove that
  // undoes it.
  EXPECT_TRUE(
      ombrel::testing::eventually([&] { return env.store->calls() == 3 && env.store->blocked() == 0; }));
  EXPECT_TRUE(env.store->wait_for_absent(env.portal_service(), kHost));
  const auto calls = env.store->call_log();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].operation, "get");
  EXPECT_EQ(calls[2].operation, "remove");
  EXPECT_EQ(calls[2].account, kHost);
}

TEST(SavePassword, AnIndexWriteFailureKeepsThePassword) {
  CredentialEnv env;
  std::ofstream(env.dir.path() / "blocker") << "x";
  const PortalEnv blocked = env.at(env.dir.path() / "blocker");
  log::ScopedCapture capture;
  const auto saved = save_password(blocked, input("ada", "pw"), PortalSource::Panel);
  // With the secret in the keychain the save counts as done, although its row could not be
  // written. The loss of the row shows only in the log.
  EXPECT_TRUE(saved.has_value());
  EXPECT_TRUE(env.item(kHost).has_value());
  EXPECT_TRUE(capture.sink().contains("could not persist the job site index: "));
}

// Absent covers more than a missing item: a secret without its source and an empty one also read
// as Absent. TimedOut and Failed are kept for a keychain that gives no answer or an error, so a
// caller can tell \"nothing usable stored\" from \"could not look\".
TEST(ReadPortalSecret, KeepsItsFourAnswersApart) {
  CredentialEnv env;
  // A negative iat and an unknown key do not spoil a secret that has all its fields.
  env.put_item("good.wd1.myworkdayjobs.com",
               R"({"username":"u","password":"p","iat":-3,"source":"web","x":1})");
  env.put_item("bad.wd1.myworkdayjobs.com", R"({"username":"u","password":"p","iat":1})");
  env.put_item("empty.wd1.myworkdayjobs.com", "");

  const auto good = read_portal_secret(env.env, "good.wd1.myworkdayjobs.com");
  ASSERT_EQ(good.kind, SecretRead::Kind::Secret);
  EXPECT_EQ(good.secret.username, "u");
  EXPECT_EQ(good.secret.password, "p");
  EXPECT_EQ(good.secret.iat, -3);
  EXPECT_EQ(good.secret.source, PortalSource::Web);
  EXPECT_EQ(read_portal_secret(env.env, "bad.wd1.myworkdayjobs.com").kind, SecretRead::Kind::Absent);
  EXPECT_EQ(read_portal_secret(env.env, "empty.wd1.myworkdayjobs.com").kind, SecretRead::Kind::Absent);
  EXPECT_EQ(read_portal_secret(env.env, "none.wd1.myworkdayjobs.com").kind, SecretRead::Kind::Absent);

  const auto timed_out =
      env.with_hung_keychain([&] { return read_portal_secret(env.env, "good.wd1.myworkdayjobs.com").kind; });
  EXPECT_EQ(timed_out, SecretRead::Kind::TimedOut);
  // The read that timed out may still be under way, so the test waits for it to end before it
  // changes how the store answers.
  ASSERT_TRUE(env.wait_until_no_read_of("good.wd1.myworkdayjobs.com"));
  env.store->fail_with(keychain::KeychainError{keychain::KeychainError::Kind::Unavailable, "locked"});
  EXPECT_EQ(read_portal_secret(env.env, "good.wd1.myworkdayjobs.com").kind, SecretRead::Kind::Failed);
}

}  // namespace
}  // namespace ombrel::portal
