/*
 * Tests how the worker's user session is kept usable. ensure_session hands out the held access
 * token while enough time remains, otherwise trades the refresh token for a new pair, and mints a
 * session with the device token when that fails. New tokens go into the client's session, and the
 * refresh token also goes to the keychain, where startup_refresh_task finds it on the next start.
 * While that read is overdue, `stored_session_pending` keeps a client without a session from
 * minting.
 */
#include "api/session.hpp"

#include <gtest/gtest.h>

#include <future>

#include "support/api_fixture.hpp"

namespace ombrel::api {
namespace {

using fakes::FakeReply;
using testing::kAnonKey;
using testing::kDeviceToken;
using namespace std::chrono_literals;

constexpr std::string_view kMint = "/functions/v1/worker-register/session";
constexpr std::string_view kRefresh = "/auth/v1/token";

class SessionTest : public testing::ApiFixture {
 protected:
  // Reads the time through a client, so offsets in the tests are measured on the clock the session
  // code uses.
  std::int64_t now() const { return unix_now(client()); }
  // Sets the session in memory only. The keychain isn't written, so a stored token found later
  // must come from the code being tested.
  void hold(const ApiClient& api, std::int64_t expires_in) {
    api.session->replace(WorkerSession{"at_held", "rt_held", now() + expires_in});
  }
  // `extra` is raw JSON that brings its own leading comma, such as ,"expires_in":60, and goes in
  // before the closing brace.
  static std::string refresh_reply(std::string access, std::string refresh, std::string extra = "") {
    return R"({"access_token":")" + access + R"(","refresh_token":")" + refresh + "\"" + extra + "}";
  }
  std::optional<std::string> stored_refresh_token() const {
    return store_->value("com.ombrel.worker", "user-session");
  }
};

TEST_F(SessionTest, RenewsOnlyOnceThreeHundredSecondsOrFewerRemain) {
  backend_.reply(std::string(kRefresh), {.body = refresh_reply("at_new", "rt_new", R"(,"expires_in":3600)")});
  const auto api = client();

  // The limit is inclusive: with 301 seconds left the held token is returned without a request,
  // and with 300 it is renewed.
  hold(api, 301);
  EXPECT_EQ(ensure_session(api), "at_held");
  EXPECT_EQ(backend_.total_requests(), 0u);

  hold(api, 300);
  EXPECT_EQ(ensure_session(api), "at_new");
  EXPECT_EQ(backend_.count(kRefresh), 1u);
  EXPECT_EQ(api.session->load()->expires_at, now() + 3600);
  EXPECT_EQ(stored_refresh_token(), "rt_new");

  // A session already past its expiry is refreshed on every call.
  backend_.reply(std::string(kRefresh), {.body = refresh_reply("at_old", "rt_x", R"(,"expires_at":1)")});
  // The reply's `expires_at` of 1 is long past, yet its token is returned as it is. The new
  // session is therefore due again at the next call, and two calls add two refreshes to the one
  // above, three in all.
  hold(api, -10);
  EXPECT_EQ(ensure_session(api), "at_old");
  EXPECT_EQ(ensure_session(api), "at_old");
  EXPECT_EQ(backend_.count(kRefresh), 3u);
}

TEST_F(SessionTest, TheRefreshRequestCarriesOnlyTheRefreshTokenAndThePublishableKey) {
  backend_.reply(std::string(kRefresh), {.body = refresh_reply("at", "rt")});
  ASSERT_TRUE(refresh_session(client(), "rt_secret"));
  const auto seen = backend_.requests_to(kRefresh);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query, "grant_type=refresh_token");
  EXPECT_EQ(seen[0].body, R"({"refresh_token":"rt_secret"})");
  EXPECT_EQ(seen[0].header("apikey"), kAnonKey);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // The access token being replaced may already have expired, so the refresh request relies on the
  // refresh token in its body and sends no bearer.
  EXPECT_FALSE(seen[0].has_header("Authorization"));
  EXPECT_FALSE(seen[0].has_header("X-Ombrel-Device-Token"));
  expect_not_logged({"rt_secret", kAnonKey});
}

TEST_F(SessionTest, TheRefreshedExpiryComesFromTheReply) {
  struct Case {
    std::string extra;
    std::int64_t expected_offset;  // from now, unless absolute
    std::optional<std::int64_t> absolute;
  };
  // `expires_at` wins over `expires_in`: the first case gives 1900000000 and not now + 60. A null
  // counts as absent, and with neither given the session lasts 3600 seconds from now.
  const Case cases[] = {
      {R"(,"expires_at":1900000000,"expires_in":60)", 0, 1900000000},
      {R"(,"expires_in":60)", 60, std::nullopt},
      {R"(,"expires_in":null,"expires_at":null)", 3600, std::nullopt},
      {"", 3600, std::nullopt},
  };
  for (const auto& c : cases) {
    backend_.reply(std::string(kRefresh), {.body = refresh_reply("at", "rt", c.extra)});
    const auto api = client();
    ASSERT_TRUE(refresh_session(api, "rt_old")) << c.extra;
    EXPECT_EQ(api.session->load()->expires_at, c.absolute.value_or(now() + c.expected_offset)) << c.extra;
  }
}

TEST_F(SessionTest, RefreshFailuresAreTypedAndLoggedAsTheirKindSays) {
  struct Case {
    FakeReply reply;
    ApiError error;
    std::optional<std::string> info;
  };
  // Any HTTP refusal becomes E_REFRESH_FAILED with its status, and the server's own code E_X is
  // dropped. A successful reply that lacks `refresh_token`, or has a fractional `expires_in`, is
  // malformed; 1.5 is not rounded. Only the HTTP refusals are expected to leave an info line.
  const Case cases[] = {
      {{.status = 400, .body = R"({"error":{"code":"E_X"}})"},
       ApiError::coded("E_REFRESH_FAILED", 400),
       "auth refresh: 400"},
      {{.status = 401, .body = ""}, ApiError::coded("E_REFRESH_FAILED", 401), "auth refresh: 401"},
      {{.body = R"({"access_token":"at"})"}, ApiError::malformed(), std::nullopt},
      {{.body = R"({"access_token":"at","refresh_token":"rt","expires_in":1.5})"},
       ApiError::malformed(),
       std::nullopt},
      {{.drop = true}, ApiError::unreachable(), std::nullopt},
  };
  for (const auto& c : cases) {
    capture_.sink().clear();
    backend_.reply(std::string(kRefresh), c.reply);
    const auto api = client();
    auto refreshed = refresh_session(api, "rt_old");
    ASSERT_FALSE(refreshed.has_value());
    EXPECT_EQ(refreshed.error(), c.error) << c.error.debug();
    EXPECT_EQ(api.session->load(), std::nullopt) << "nothing is stored from a failed refresh";
    if (c.info) {
      EXPECT_EQ(lines(log::Level::Info), std::vector<std::string>{*c.info});
    }
    EXPECT_TRUE(lines(log::Level::Warn).empty());
  }
  // Checked once after all the cases: none of the failures wrote to the keychain.
  EXPECT_EQ(stored_refresh_token(), std::nullopt);
}

TEST_F(SessionTest, AFailedRefreshLeadsToAMintWithOneKeyForAllItsAttempts) {
  // The reply has no `refresh_token`, so the refresh fails as malformed even though its status is
  // a success. That is what sends ensure_session on to the mint.
  backend_.reply(std::string(kRefresh), {.body = R"({"access_token":"at_refreshed"})"});
  backend_.script(std::string(kMint),
                  {{.status = 503, .body = ""},
                   {.status = 200,
                    .body = R"({"access_token":"at_minted","refresh_token":"rt_minted","expires_at":7})"}});
  const auto api = client();
  hold(api, 10);
  EXPECT_EQ(ensure_session(api), "at_minted");
  // The minted session is stored and returned even though its expiry of 7 is long past. The mint's
  // result isn't tested for remaining time within the same call.
  EXPECT_EQ(api.session->load(), (WorkerSession{"at_minted", "rt_minted", 7}));
  EXPECT_EQ(stored_refresh_token(), "rt_minted");
  const auto mints = backend_.requests_to(kMint);
  ASSERT_EQ(mints.size(), 2u);
  // Equal bodies mean that the retry after the 503 repeats the idempotency key. With a new key for
  // each attempt the backend could not tell a repeat from a second request.
  EXPECT_EQ(mints[0].body, mints[1].body);
  EXPECT_EQ(mints[0].header("X-Ombrel-Device-Token"), kDeviceToken);
  // The key is 36 characters long, added here to the length of the JSON around it. Only the length
  // is checked.
  EXPECT_EQ(mints[0].body.size(), std::string(R"({"idempotency_key":""})").size() + 36);
}

TEST_F(SessionTest, MintFailuresComeBackUnchanged) {
  EXPECT_EQ(mint_session(client(std::nullopt)).error(), ApiError::coded("E_DEVICE_TOKEN_INVALID", 401));
  EXPECT_EQ(backend_.total_requests(), 0u);

  backend_.reply(std::string(kMint), {.body = R"({"access_token":"at","refresh_token":"rt"})"});
  // The mint reply must carry `expires_at`, whereas a refresh without it falls back to 3600
  // seconds. A malformed reply isn't asked for again, so the count stays at one.
  EXPECT_EQ(mint_session(client()).error(), ApiError::malformed());
  EXPECT_EQ(backend_.count(kMint), 1u);
  EXPECT_EQ(
      lines(log::Level::Warn),
      std::vector<std::string>{"worker-register/session: response did not match the contract: missing field "
                               "`expires_at` at line 1 column 41"});
}

TEST_F(SessionTest, APendingStartupReadBlocksMintingOnlyWhileNoSessionIsHeld) {
  const auto api = client();
  // With no session held and the flag set, ensure_session answers unreachable without any request,
  // because the stored token may still arrive. A held session with 1000 seconds left is used
  // regardless of the flag.
  api.stored_session_pending->store(true);
  EXPECT_EQ(ensure_session(api).error(), ApiError::unreachable());
  EXPECT_EQ(backend_.total_requests(), 0u);
  hold(api, 1000);
  EXPECT_EQ(ensure_session(api), "at_held");
}

TEST_F(SessionTest, AKeychainThatRefusesTheTokenStillInstallsTheSession) {
  store_->fail_with(keychain::KeychainError{keychain::KeychainError::Kind::Failed, "write denied"});
  const auto api = client();
  // The keychain write fails, but the session must be in memory all the same, or the worker would
  // lose tokens it has just been given. The failure shows only as a warning, worded differently
  // for a refused write and for a keychain that isn't available.
  store_session(api, "at", "rt", 99);
  EXPECT_EQ(api.session->load(), (WorkerSession{"at", "rt", 99}));
  EXPECT_EQ(
      lines(log::Level::Warn),
      std::vector<std::string>{"could not persist the worker's user-session refresh token: could not write "
                               "the worker's user-session refresh token: write denied"});
  store_->fail_with(keychain::KeychainError{keychain::KeychainError::Kind::Unavailable, "no service"});
  capture_.sink().clear();
  store_session(api, "at2", "rt2", 100);
  EXPECT_EQ(
      lines(log::Level::Warn),
      std::vector<std::string>{
          "could not persist the worker's user-session refresh token: keychain unavailable: no service"});
}

class StartupRefreshTest : public SessionTest {
 protected:
  core::BlockingPool pool_{2, "test-pool"};
};

TEST_F(StartupRefreshTest, RefreshesTheStoredTokenOnce) {
  store_->put("com.ombrel.worker", "user-session", "rt_stored");
  backend_.reply(std::string(kRefresh), {.body = refresh_reply("at_resumed", "rt_next")});
  const auto api = client();
  startup_refresh_task(api, pool_);
  EXPECT_EQ(api.session->load()->access_token, "at_resumed");
  // The refresh replaces the stored token as well, so the next start reads rt_next and not the
  // rt_stored used up here.
  EXPECT_EQ(stored_refresh_token(), "rt_next");
  EXPECT_EQ(backend_.requests_to(kRefresh).at(0).body, R"({"refresh_token":"rt_stored"})");
  EXPECT_TRUE(capture_.sink().records().empty());
}

TEST_F(StartupRefreshTest, DoesNothingWithoutAStoredToken) {
  store_->put("com.ombrel.worker", "user-session", "");
  startup_refresh_task(client(), pool_);
  // A keychain read that fails is treated like having no token: the task ends without a request.
  store_->fail_with(keychain::KeychainError{keychain::KeychainError::Kind::Failed, "denied"});
  startup_refresh_task(client(), pool_);
  EXPECT_EQ(backend_.total_requests(), 0u);
}

TEST_F(StartupRefreshTest, AFailedRefreshLogsItsCodeTextAndNeverMints) {
  store_->put("com.ombrel.worker", "user-session", "rt_stored");
  struct Case {
    FakeReply reply;
    std::string line;
  };
  // The log shows the error's code text, so a malformed reply appears as E_INTERNAL. The check
  // after the loop makes sure that none of these failures led to a mint, as they would have in
  // ensure_session.
  const Case cases[] = {
      {{.body = R"({"access_token":"at"})"},
       "could not refresh the stored worker session at start-up: E_INTERNAL"},
      {{.status = 400, .body = ""},
       "could not refresh the stored worker session at start-up: E_REFRESH_FAILED"},
      {{.drop = true}, "could not refresh the stored worker session at start-up: E_UNREACHABLE"},
  };
  for (const auto& c : cases) {
    capture_.sink().clear();
    backend_.reply(std::string(kRefresh), c.reply);
    startup_refresh_task(client(), pool_);
    EXPECT_TRUE(capture_.sink().contains(c.line)) << c.line;
  }
  EXPECT_EQ(backend_.count(kMint), 0u);
}

TEST_F(StartupRefreshTest, ALateKeychainAnswerKeepsTheFlagSetUntilItArrives) {
  store_->put("com.ombrel.worker", "user-session", "rt_late");
  backend_.reply(std::string(kRefresh), {.body = refresh_reply("at_late", "rt_after")});
  // The keychain read now blocks until release(), which lets the test stand between the deadline
  // and the answer.
  store_->hang();
  const auto api = client();
  auto task = std::async(std::launch::async, [&] { startup_refresh_task(api, pool_); });
  // Wait until the task is parked on the test clock before moving it. Advancing earlier could pass
  // the moment before the five-second deadline had been set.
  ASSERT_TRUE(clock_.wait_for_parked(1));
  EXPECT_FALSE(api.stored_session_pending->load());
  clock_.advance(5s);

  // Past the deadline the task waits for the late answer with the flag set.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The flag is set on the other thread, so the test polls for it. The ten seconds are real time
  // and only stop a broken run from hanging.
  while (!api.stored_session_pending->load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_TRUE(api.stored_session_pending->load());
  EXPECT_EQ(ensure_session(api).error(), ApiError::unreachable());
  // Waiting for zero seconds just asks for the state: the task must still be running, held up by
  // the keychain.
  EXPECT_EQ(task.wait_for(0s), std::future_status::timeout);

  store_->release();
  // Joins the task before the flag and the session are read, so both show its final state. The
  // late token is still refreshed and installed.
  task.get();
  EXPECT_FALSE(api.stored_session_pending->load());
  EXPECT_EQ(api.session->load()->access_token, "at_late");
  EXPECT_TRUE(capture_.sink().contains("the keychain did not answer a user-session read in 5s"));
}

}  // namespace
}  // namespace ombrel::api
