/*
 * Checks how record_sign_in carries the outcome of a sign-in run into the site's index row and
 * into the number map kept in the lockbox walls file. Each outcome runs against two sites, so that
 * the second shows nothing spills over. The other test feeds runs that must change nothing at all.
 */
#include "portal/sign_in.hpp"

#include <gtest/gtest.h>

#include "config/map_file.hpp"
#include "portal/index.hpp"
#include "support/credential_env.hpp"

namespace ombrel::portal {
namespace {

using testing::CredentialEnv;

constexpr std::string_view kHost = "acme.wd5.myworkdayjobs.com";

TEST(RecordSignIn, SetsTheRowFromTheEngineOutcome) {
  using sidecar::SidecarPortalOutcome;
  struct Case {
    SidecarPortalOutcome outcome;
    PortalStatus status;
    std::optional<PortalReason> reason;
  };
  const Case cases[] = {
      {SidecarPortalOutcome::SignedIn, PortalStatus::Ok, std::nullopt},
      {SidecarPortalOutcome::AlreadySignedIn, PortalStatus::Ok, std::nullopt},
      {SidecarPortalOutcome::WrongPassword, PortalStatus::Failed, PortalReason::WrongPassword},
      {SidecarPortalOutcome::NoAccount, PortalStatus::Failed, PortalReason::NoAccount},
      {SidecarPortalOutcome::Locked, PortalStatus::Failed, PortalReason::Locked},
      {SidecarPortalOutcome::Captcha, PortalStatus::Failed, PortalReason::Captcha},
      {SidecarPortalOutcome::Unknown, PortalStatus::Failed, PortalReason::Unknown},
  };
  for (const auto& c : cases) {
    CredentialEnv env;
    const std::string other = "other.wd1.myworkdayjobs.com";
    // The row starts as failed with a captcha reason, so a successful sign-in has to clear the
    // reason as well as set the status. The time \"x\" marks a row that was not touched.
    ASSERT_TRUE(write_index(
        env.dir.path(),
        {{std::string(kHost), "u", PortalStatus::Failed, PortalReason::Captcha, PortalSource::Panel, "x"},
         {other, "u", PortalStatus::Never, std::nullopt, PortalSource::Panel, "x"}}));
    // Both sites begin with an entry in the map. Only a sign-in that ends in Ok removes one, and
    // only that of its own site; a failed one leaves both.
    ASSERT_TRUE(
        config::update_number_map(env.dir.path(), config::kLockboxWallsFile, [&](config::NumberMap& m) {
          m[std::string(kHost)] = 5;
          m[other] = 6;
        }));
    // Sixty-one seconds after the start gives the 00:01:01 expected below.
    env.clock.advance(std::chrono::seconds(61));
    record_sign_in(env.env, "https://acme.wd5.myworkdayjobs.com/job/1",
                   sidecar::SidecarPortalStatus{std::string(kHost), c.outcome});
    const auto rows = load_index(env.dir.path());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].status, c.status);
    EXPECT_EQ(rows[0].reason, c.reason);
    EXPECT_EQ(rows[0].updated_at, "2025-01-01T00:01:01Z");
    EXPECT_EQ(rows[1].updated_at, "x");
    const auto walls = config::read_number_map(env.dir.path(), config::kLockboxWallsFile);
    EXPECT_EQ(walls.contains(std::string(kHost)), c.status != PortalStatus::Ok);
    EXPECT_TRUE(walls.contains(other));
  }
}

TEST(RecordSignIn, IgnoresRunsForOtherSitesOrWithoutAStatus) {
  CredentialEnv env;
  const std::vector<PortalRow> rows = {
      {std::string(kHost), "u", PortalStatus::Never, std::nullopt, PortalSource::Panel, "x"}};
  ASSERT_TRUE(write_index(env.dir.path(), rows));
  using sidecar::SidecarPortalOutcome;
  // Three runs to ignore: one without a status, one whose status names a different site than its
  // link, and one whose link is no career site although the status names a host that has a row.
  record_sign_in(env.env, "https://acme.wd5.myworkdayjobs.com/", std::nullopt);
  record_sign_in(env.env, "https://acme.wd5.myworkdayjobs.com/",
                 sidecar::SidecarPortalStatus{"other.wd1.myworkdayjobs.com", SidecarPortalOutcome::SignedIn});
  record_sign_in(env.env, "https://example.com/",
                 sidecar::SidecarPortalStatus{std::string(kHost), SidecarPortalOutcome::SignedIn});
  // Comparing whole rows also catches a changed time, which must still be \"x\".
  EXPECT_EQ(load_index(env.dir.path()), rows);
}

}  // namespace
}  // namespace ombrel::portal
