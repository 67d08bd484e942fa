/*
 * Checks the gate in front of the system's URL opener: the web app is allowed with any of the
 * tested paths, the browser page only as one exact address. A refused URL never reaches the
 * opener, while an allowed one does and brings back the opener's own error if that fails.
 */
#include "app/external_url.hpp"

#include <gtest/gtest.h>

#include "fakes/platform/fake_services.hpp"

namespace ombrel::app {
namespace {

TEST(ExternalUrl, OnlyTheWebAppAndTheBrowserPageAreOpened) {
  const std::pair<std::string_view, bool> cases[] = {
      {"https://app.ombrel.com", true},
      {"https://app.ombrel.com/", true},
      {"https://www.app.ombrel.com/settings?tab=kit#top", true},
      {"https://APP.Ombrel.com/queue", true},
      {"HTTPS://app.ombrel.com/queue", true},
      {"https://www.google.com/chrome/", true},
      {"http://app.ombrel.com/", false},
      {"https://app.ombrel.com.evil.example/", false},
      {"https://evil.example/app.ombrel.com", false},
      {"https://ombrel.com/", false},
      {"https://x.app.ombrel.com/", false},
      {"https://www.google.com/chrome/?x=1", false},
      {"https://www.google.com/chrome", false},
      {"app.ombrel.com/queue", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"https://app.ombrel.com/ x", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(is_allowed_external_url(url), allowed) << url;
}

TEST(ExternalUrl, RefusesWithTheTextAndReportsTheOpenersError) {
  platform::fakes::FakeOpener opener;
  const auto refused = open_external_url("https://evil.example/", opener);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refused: not a Ombrel URL");
  EXPECT_TRUE(opener.opened().empty());

  EXPECT_TRUE(open_external_url("https://app.ombrel.com/", opener));
  opener.fail_with("no handler for https");
  const auto failed = open_external_url("https://app.ombrel.com/x", opener);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no handler for https");
  // The failed URL is listed too, since it was handed over; the refused one is absent.
  EXPECT_EQ(opener.opened(),
            (std::vector<std::string>{"https://app.ombrel.com/", "https://app.ombrel.com/x"}));
}

}  // namespace
}  // namespace ombrel::app
