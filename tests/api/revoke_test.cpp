#include "api/revoke.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "support/api_fixture.hpp"

namespace ombrel::api {
namespace {

constexpr std::string_view kPath = "/functions/v1/worker-register/revoke";
constexpr std::string_view kRevoked = R"({"revoked":true,"server_now":"2025-01-01T00:00:00Z"})";

class RevokeTest : public testing::ApiFixture {};

TEST_F(RevokeTest, RetriesOnlyWhatIsWorthRetryingAndLogsAFailureOnce) {
  struct Case {
    const char* name;
    std::vector<fakes::FakeReply> replies;
    std::size_t attempts;
    std::optional<std::string> line;
  };
  const std::vector<Case> cases = {
      {"revoked", {{.body = std::string(kRevoked)}}, 1, std::nullopt},
      {"busy, then revoked", {{.status = 429, .body = ""}, {.body = std::string(kRevoked)}}, 2, std::nullopt},
      {"server errors throughout", {{.status = 503, .body = "<html>"}}, 6, "E_INTERNAL"},
      {"refused",
       {{.status = 409, .body = R"({"error":{"code":"E_ALREADY_REVOKED"}})"}},
       1,
       "E_ALREADY_REVOKED"},
      {"not a revoke answer", {{.body = R"({"revoked":true})"}}, 1, "E_INTERNAL"},
      {"unreachable throughout", {{.drop = true}}, 6, "E_UNREACHABLE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.script(std::string(kPath), c.replies);
    backend_.clear_log();
    capture_.sink().clear();

    revoke_device(fresh_client());

    const auto sent = backend_.requests_to(kPath);
    EXPECT_GE(sent.size(), c.attempts);
    if (!c.replies.front().drop) {
      EXPECT_EQ(sent.size(), c.attempts);
    }
    for (const auto& request : sent) {
      EXPECT_EQ(request.body, "{}");
      EXPECT_EQ(request.header("X-Ombrel-Device-Token"), testing::kDeviceToken);
    }
    const auto debug = lines(log::Level::Debug);
    const auto failure = std::count_if(debug.begin(), debug.end(), [](const std::string& line) {
      return line.starts_with("best-effort revoke on unpair: ");
    });
    EXPECT_EQ(failure, c.line ? 1 : 0);
    if (c.line) {
      EXPECT_TRUE(capture_.sink().contains("best-effort revoke on unpair: " + *c.line));
    }
  }
}

TEST_F(RevokeTest, TheSpawnedRevokeKeepsTheTokenOfItsCopy) {
  backend_.reply(std::string(kPath), {.body = std::string(kRevoked)});
  std::vector<std::jthread> started;
  auto services = std::make_shared<ApiServices>(*services_);
  services->spawn = [&started](std::function<void()> task) { started.emplace_back(std::move(task)); };
  auto api = client();
  api.services = services;

  auto copy = api;
  spawn_revoke_device(copy);
  api = api.outside_pairing();
  started.clear();  // joins

  const auto sent = backend_.requests_to(kPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("X-Ombrel-Device-Token"), testing::kDeviceToken);
}

}  // namespace
}  // namespace ombrel::api
