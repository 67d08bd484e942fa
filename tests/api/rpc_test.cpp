/*
 * Tests the calls to the backend's rpc functions, from the request sent to the record or error
 * that comes back. Each call needs a session: a held access token is sent as the bearer, and where
 * none is held, or the backend answers 401, a session is minted first and its token used. A good
 * reply is read into a record, a refusal becomes a coded error, and a lost connection becomes
 * unreachable.
 */
#include "api/rpc.hpp"

#include <gtest/gtest.h>

#include "support/api_fixture.hpp"

namespace ombrel::api {
namespace {

using fakes::FakeReply;
using testing::kAnonKey;
using namespace std::chrono_literals;

constexpr std::string_view kMint = "/functions/v1/worker-register/session";
constexpr std::string_view kSkip = "/rest/v1/rpc/skip_pick";
constexpr std::string_view kRow = R"({"id":"p1","status":"skipped","park_reason":null})";
// The expiry lies in the year 2100, so a minted session isn't due for renewal during a test.
constexpr std::string_view kMinted =
    R"({"access_token":"at_minted","refresh_token":"rt_minted","expires_at":4102444800})";

class RpcTest : public testing::ApiFixture {
 protected:
  // Puts a session straight into the client, so a call goes out without minting. The tokens
  // at_held and at_minted differ so that a test can tell from the header which session was used.
  ApiClient held_client() const {
    auto api = client();
    api.session->replace(WorkerSession{"at_held", "rt_held", 4102444800});
    return api;
  }
};

TEST_F(RpcTest, RefusalCodesComeFromAnEPrefixedMessageOnly) {
  struct Case {
    std::string body;
    std::string code;
  };
  // A message becomes the code only if it starts with exactly "E_", and the bare prefix is already
  // enough. "E", "e_lower", ordinary database text and bodies that aren't JSON fall back to
  // E_INTERNAL. The HTTP status is kept beside the code either way.
  const Case cases[] = {
      {R"({"message":"E_PICK_NOT_PARKED"})", "E_PICK_NOT_PARKED"},
      {R"({"message":"E_","hint":null})", "E_"},
      {R"({"message":"E"})", "E_INTERNAL"},
      {R"({"message":null})", "E_INTERNAL"},
      {R"({"message":"permission denied for table picks"})", "E_INTERNAL"},
      {R"({"message":"e_lower"})", "E_INTERNAL"},
      {R"({})", "E_INTERNAL"},
      {"<html>", "E_INTERNAL"},
      {"", "E_INTERNAL"},
  };
  for (const auto& c : cases) {
    capture_.sink().clear();
    backend_.reply(std::string(kSkip), {.status = 400, .body = c.body});
    auto row = skip_pick(held_client(), "p1");
    ASSERT_FALSE(row.has_value()) << c.body;
    EXPECT_EQ(row.error(), ApiError::coded(c.code, 400)) << c.body;
    EXPECT_EQ(lines(log::Level::Info), std::vector<std::string>{"rpc skip_pick: 400 " + c.code}) << c.body;
  }
}

TEST_F(RpcTest, SendsTheAccessTokenAndKeyButNeverTheDeviceToken) {
  backend_.reply(std::string(kSkip), {.body = std::string(kRow)});
  auto row = skip_pick(held_client(), "p1");
  ASSERT_TRUE(row.has_value()) << row.error().debug();
  EXPECT_EQ(*row, (PicksRow{"p1", "skipped", std::nullopt}));
  const auto seen = backend_.requests_to(kSkip);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer at_held");
  EXPECT_EQ(seen[0].header("apikey"), kAnonKey);
  // The device token belongs to the mint request. These calls identify themselves by the session's
  // access token.
  EXPECT_FALSE(seen[0].has_header("X-Ombrel-Device-Token"));
  EXPECT_EQ(seen[0].body, R"({"p_pick_id":"p1"})");
  expect_not_logged({"at_held", kAnonKey});
}

TEST_F(RpcTest, A401MintsOnceAndCallsOnceMore) {
  backend_.reply(std::string(kMint), {.body = std::string(kMinted)});
  // The first call gets the 401 and the second the row, so success here depends on the repeat
  // after the mint.
  backend_.script(std::string(kSkip), {{.status = 401, .body = ""}, {.body = std::string(kRow)}});
  ASSERT_TRUE(skip_pick(held_client(), "p1"));
  const auto calls = backend_.requests_to(kSkip);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].header("Authorization"), "Bearer at_minted");

  backend_.clear_log();
  // Now each call gets a 401. The second one ends the matter: two calls, one mint, and the code is
  // taken from the refusal's own message. Without that limit a backend that kept refusing would be
  // asked forever.
  backend_.reply(std::string(kSkip), {.status = 401, .body = R"({"message":"E_JWT_EXPIRED"})"});
  auto again = skip_pick(held_client(), "p1");
  EXPECT_EQ(again.error(), ApiError::coded("E_JWT_EXPIRED", 401));
  EXPECT_EQ(backend_.count(kSkip), 2u);
  EXPECT_EQ(backend_.count(kMint), 1u);
}

TEST_F(RpcTest, AFailedMintAfterA401IsTheAnswer) {
  backend_.reply(std::string(kSkip), {.status = 401, .body = ""});
  const auto api = held_client().outside_pairing();
  // The error comes from the failed mint and not from the 401 that led to it. With no new token
  // there is nothing to repeat the call with, so only one was sent.
  EXPECT_EQ(skip_pick(api, "p1").error(), ApiError::coded("E_DEVICE_TOKEN_INVALID", 401));
  EXPECT_EQ(backend_.count(kSkip), 1u);
}

TEST_F(RpcTest, OtherRefusalsReturnAtOnce) {
  // Only a 401 leads to a mint and a second call. These statuses are returned after one request
  // and, as the check after the loop shows, without any wait, whereas requeue_resume_parks repeats
  // a 503.
  for (int status : {403, 500, 503}) {
    backend_.clear_log();
    backend_.reply(std::string(kSkip), {.status = status, .body = ""});
    EXPECT_EQ(skip_pick(held_client(), "p1").error(),
              ApiError::coded("E_INTERNAL", static_cast<std::uint16_t>(status)));
    EXPECT_EQ(backend_.count(kSkip), 1u);
    EXPECT_EQ(backend_.count(kMint), 0u);
  }
  EXPECT_TRUE(waits().empty());
}

TEST_F(RpcTest, WithoutASessionTheFirstCallMintsOne) {
  backend_.reply(std::string(kMint), {.body = std::string(kMinted)});
  backend_.reply("/rest/v1/rpc/hand_off_pick", {.body = R"({"id":"p2","status":"handed_off"})"});
  const auto api = client();
  ASSERT_TRUE(hand_off_pick(api, "p2"));
  EXPECT_EQ(backend_.count(kMint), 1u);
  ASSERT_TRUE(hand_off_pick(api, "p2"));
  EXPECT_EQ(backend_.count(kMint), 1u) << "the minted session is reused";
}

TEST_F(RpcTest, RepliesMustMatchTheirRecords) {
  struct Case {
    std::string path;
    std::string body;
    bool ok;
  };
  // skip_pick expects a single object and refuses the same row wrapped in an array, while
  // needs_you_list expects an array and takes an empty one. In an answer reply `ok` is required,
  // and `remaining` can be left out but not be negative.
  const Case cases[] = {
      {"/rest/v1/rpc/skip_pick", "null", false},
      {"/rest/v1/rpc/skip_pick", "[" + std::string(kRow) + "]", false},
      {"/rest/v1/rpc/needs_you_list", "{}", false},
      {"/rest/v1/rpc/needs_you_list", "[]", true},
      {"/rest/v1/rpc/needs_you_list", " [ ] \n", true},
      {"/rest/v1/rpc/answer_parked_question", R"({"ok":true,"pick_id":"p","status":"queued"})", true},
      {"/rest/v1/rpc/answer_parked_question", R"({"pick_id":"p","status":"queued"})", false},
      {"/rest/v1/rpc/answer_parked_question", R"({"ok":true,"pick_id":"p","status":"q","remaining":-1})",
       false},
  };
  for (const auto& c : cases) {
    capture_.sink().clear();
    backend_.reply(c.path, {.body = c.body});
    const auto api = held_client();
    bool ok = false;
    if (c.path.ends_with("skip_pick")) ok = skip_pick(api, "p").has_value();
    if (c.path.ends_with("needs_you_list")) ok = needs_you_list(api).has_value();
    if (c.path.ends_with("answer_parked_question"))
      ok = answer_parked_question(api, "p", "yes", std::nullopt).has_value();
    EXPECT_EQ(ok, c.ok) << c.path << " " << c.body;
    // A reply that doesn't fit its record leaves exactly one warning, and a fitting one leaves
    // none.
    EXPECT_EQ(lines(log::Level::Warn).size(), c.ok ? 0u : 1u) << c.body;
  }
  backend_.reply("/rest/v1/rpc/answer_parked_question",
                 {.body = R"({"ok":true,"pick_id":"p","status":"queued"})"});
  auto answered = answer_parked_question(held_client(), "p", "yes", std::nullopt);
  // Neither member was in the reply: `replayed` defaults to false and `remaining` stays absent.
  EXPECT_FALSE(answered->replayed);
  EXPECT_EQ(answered->remaining, std::nullopt);
}

TEST_F(RpcTest, TheAnswerBodyCarriesAQuestionIdOnlyWhenGiven) {
  backend_.reply("/rest/v1/rpc/answer_parked_question",
                 {.body = R"({"ok":true,"pick_id":"p","status":"queued"})"});
  ASSERT_TRUE(answer_parked_question(held_client(), "p1", "Yes \"really\"", std::nullopt));
  ASSERT_TRUE(answer_parked_question(held_client(), "p1", "No", "q7"));
  const auto seen = backend_.requests_to("/rest/v1/rpc/answer_parked_question");
  ASSERT_EQ(seen.size(), 2u);
  // Bodies are compared as text, so the alphabetical order of the keys matters as well as the
  // escaped quotes. Without a question id the key `p_question_id` is left out altogether and not
  // sent as null.
  EXPECT_EQ(seen[0].body,
            R"({"p_answer_value":"Yes \"really\"","p_free_text":false,"p_pick_id":"p1","p_remember":true})");
  EXPECT_EQ(
      seen[1].body,
      R"({"p_answer_value":"No","p_free_text":false,"p_pick_id":"p1","p_question_id":"q7","p_remember":true})");
  EXPECT_EQ(backend_.requests_to("/rest/v1/rpc/needs_you_list").size(), 0u);
}

TEST_F(RpcTest, TransportFailuresAreUnreachable) {
  backend_.reply("/rest/v1/rpc/needs_you_list", {.drop = true});
  EXPECT_EQ(needs_you_list(held_client()).error(), ApiError::unreachable());
  // A lost connection is logged at debug level only, and the call isn't repeated.
  EXPECT_EQ(lines(log::Level::Debug),
            std::vector<std::string>{"rpc needs_you_list: transport error (other)"});
  EXPECT_EQ(backend_.count("/rest/v1/rpc/needs_you_list"), 1u);
}

}  // namespace
}  // namespace ombrel::api
