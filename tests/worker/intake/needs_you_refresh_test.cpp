#include "worker/intake/needs_you_refresh.hpp"

#include <gtest/gtest.h>

#include "support/intake_fixture.hpp"

namespace ombrel::worker {
namespace {

using namespace std::chrono_literals;

class NeedsYouRefreshTest : public testing::IntakeFixture {};

TEST_F(NeedsYouRefreshTest, RowsReplaceTheListAndOnlyTheFirstRowsOpenTheTab) {
  struct Case {
    const char* name;
    std::vector<api::NeedsYouRow> before;
    std::string reply;
    PanelTab tab;
  };
  const std::vector<Case> cases = {
      {"first rows into an empty list", {}, rows_json({"p1"}), PanelTab::NeedsYou},
      {"more rows into a list with rows",
       {row("p0", std::nullopt)},
       rows_json({"p0", "p1"}),
       PanelTab::Today},
      {"still no rows", {}, "[]", PanelTab::Today},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto guard = state();
      guard->needs_you = c.before;
      guard->active_tab = PanelTab::Today;
      guard->needs_you_stale = true;
      guard->needs_you_loading = true;
      guard->outage_since = OutageStart{clock_.now(), clock_.wall_now()};
    }
    capture_.sink().clear();
    backend_.reply(testing::kNeedsYouPath, {.body = c.reply});

    refresh_needs_you_list(*state_, client());

    auto guard = state();
    EXPECT_EQ(guard->needs_you, *api::read_needs_you_list(c.reply));
    EXPECT_EQ(guard->active_tab, c.tab);
    EXPECT_FALSE(guard->needs_you_stale);
    EXPECT_FALSE(guard->needs_you_loading);
    EXPECT_FALSE(guard->outage_since) << "an answer closes the outage";
    EXPECT_TRUE(logged(log::Level::Info, "network: reached Ombrel again after 0 s"));
  }
}

TEST_F(NeedsYouRefreshTest, AFailureKeepsTheRowsAndMarksThemStale) {
  struct Case {
    const char* name;
    fakes::FakeReply reply;
    bool outage;
  };
  const Case cases[] = {
      {"unreachable", {.drop = true}, true},
      {"refused", {.status = 400, .body = R"({"message":"E_PICK_GONE"})"}, false},
      {"malformed", {.body = R"([{"pick_id":"p1"}])"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto guard = state();
      guard->needs_you = {row("p0", std::nullopt)};
      guard->needs_you_stale = false;
      guard->needs_you_loading = true;
      guard->outage_since.reset();
    }
    backend_.reply(testing::kNeedsYouPath, c.reply);

    auto api = client();
    api.http = api::make_http_client(api::shared_http_settings()).value();
    refresh_needs_you_list(*state_, api);

    auto guard = state();
    ASSERT_EQ(guard->needs_you.size(), 1u);
    EXPECT_EQ(guard->needs_you[0].pick_id, "p0");
    EXPECT_TRUE(guard->needs_you_stale);
    EXPECT_FALSE(guard->needs_you_loading);
    EXPECT_EQ(guard->outage_since.has_value(), c.outage);
  }
  EXPECT_EQ(backend_.count(testing::kHeartbeatPath), 0u) << "only a rejected token is re-verified";
}

TEST_F(NeedsYouRefreshTest, ARejectedTokenIsReverifiedToItsEndBeforeTheListIsMarkedStale) {
  backend_.reply(testing::kNeedsYouPath, {.status = 403, .body = R"({"message":"E_DEVICE_TOKEN_INVALID"})"});
  std::optional<bool> stale_during_heartbeat;
  backend_.handle(testing::kHeartbeatPath, [&](const fakes::FakeRequest&) {
    stale_during_heartbeat = state()->needs_you_stale;
    return fakes::FakeReply{.body = R"({"commands":[]})"};
  });

  refresh_needs_you_list(*state_, client());

  EXPECT_EQ(stale_during_heartbeat, false);
  EXPECT_TRUE(logged(log::Level::Info, "device token rejected once by needs_you_list, re-verified OK"));
  auto guard = state();
  EXPECT_TRUE(guard->needs_you_stale);
  EXPECT_FALSE(guard->token_recheck_since);
  EXPECT_EQ(guard->api.device_token, testing::kToken);
}

}  // namespace
}  // namespace ombrel::worker
