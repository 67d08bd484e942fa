/*
 * Tests what a device learns from asking the backend to revoke it. revoke_device sends one request
 * and turns the reply, a refusal or a lost connection into a RevokeOutcome. Its done() tells
 * whether anything is left to give back, and confirmed() whether the backend itself said the
 * device was revoked.
 */
#include "api/revoke.hpp"

#include <gtest/gtest.h>

#include "support/api_fixture.hpp"

namespace ombrel::api {
namespace {

constexpr std::string_view kPath = "/functions/v1/worker-register/revoke";
// Both members are needed: the same reply without `server_now` is one of the failing cases below.
constexpr std::string_view kRevoked = R"({"revoked":true,"server_now":"2025-01-01T00:00:00Z"})";

class RevokeTest : public testing::ApiFixture {};

// One attempt whatever the answer: the give-back that sends it decides when to try again. Only a revoke
// record, or a refusal of the token itself, leaves nothing to give back.
TEST_F(RevokeTest, OneAttemptTellsWhetherTheDeviceIsGivenBack) {
  struct Case {
    const char* name;
    fakes::FakeReply reply;
    bool done;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"revoked", {.body = std::string(kRevoked)}, true, ""},
      {"the token is no longer valid",
       {.status = 401, .body = R"({"error":{"code":"E_DEVICE_TOKEN_INVALID"}})"},
       true,
       "E_DEVICE_TOKEN_INVALID"},
      {"busy", {.status = 429, .body = ""}, false, "E_INTERNAL"},
      {"a server error", {.status = 503, .body = "<html>"}, false, "E_INTERNAL"},
      {"refused otherwise",
       {.status = 409, .body = R"({"error":{"code":"E_CONFLICT"}})"},
       false,
       "E_CONFLICT"},
      {"not a revoke answer", {.body = R"({"revoked":true})"}, false, "E_INTERNAL"},
      {"unreachable", {.drop = true}, false, "E_UNREACHABLE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.reply(std::string(kPath), c.reply);
    backend_.clear_log();
    capture_.sink().clear();

    const RevokeOutcome outcome = revoke_device(fresh_client());

    // The two answers part on the 401 for an invalid token: that outcome is done, yet not
    // confirmed, since it still carries an error.
    EXPECT_EQ(outcome.done(), c.done);
    EXPECT_EQ(outcome.confirmed(), c.code.empty());
    if (!c.code.empty()) {
      ASSERT_TRUE(outcome.error.has_value());
      EXPECT_EQ(outcome.error->code_text(), c.code);
      EXPECT_TRUE(capture_.sink().contains("revoke: " + c.code));
    }
    const auto sent = backend_.requests_to(kPath);
    // With a dropped connection the number of logged requests is left open, but any that were
    // logged must still pass the checks below.
    if (!c.reply.drop) {
      ASSERT_EQ(sent.size(), 1u);
    }
    for (const auto& request : sent) {
      EXPECT_EQ(request.body, "{}");
      EXPECT_EQ(request.header("X-Ombrel-Device-Token"), testing::kDeviceToken);
    }
  }
}

}  // namespace
}  // namespace ombrel::api
