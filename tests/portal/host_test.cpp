/*
 * Pins down which text normalize_host turns into a host and which it refuses. One table pairs
 * accepted input with the exact host expected back, the other lists input that must give no value.
 * The input is printed with a failed check, so the entry at fault can be found.
 */
#include "portal/host.hpp"

#include <gtest/gtest.h>

namespace ombrel::portal {
namespace {

TEST(NormalizeHost, AcceptsCareerSiteLinksAndBareHosts) {
  struct Case {
    std::string_view input;
    std::string_view host;
  };
  // The scheme is optional and matches in any letter case, and the host comes back in lower case
  // without path, query or fragment. Blanks around the text are dropped too, U+00A0 and U+3000
  // among them.
  const Case cases[] = {
      {"https://ACME.wd5.myworkdayjobs.com/en-US/careers/job/123?source=x#apply",
       "acme.wd5.myworkdayjobs.com"},
      {"acme.wd5.myworkdayjobs.com", "acme.wd5.myworkdayjobs.com"},
      {"  \tacme.wd5.myworkdayjobs.com \n", "acme.wd5.myworkdayjobs.com"},
      {"HTTPS://acme.WD5.MyWorkdayJobs.com", "acme.wd5.myworkdayjobs.com"},
      {"hTtPs://big-co-2.wd103.myworkdayjobs.com/", "big-co-2.wd103.myworkdayjobs.com"},
      {"acme.wd1.myworkdayjobs.com?q=1", "acme.wd1.myworkdayjobs.com"},
      {"acme.wd1.myworkdayjobs.com#top", "acme.wd1.myworkdayjobs.com"},
      {"\u00a0acme.wd1.myworkdayjobs.com\u3000", "acme.wd1.myworkdayjobs.com"},
  };
  for (const auto& c : cases) {
    const auto host = normalize_host(c.input);
    ASSERT_TRUE(host.has_value()) << c.input;
    EXPECT_EQ(*host, c.host) << c.input;
  }
}

TEST(NormalizeHost, RefusesEverythingElse) {
  // Many entries are one detail away from a good host: wd1234 has four digits where wd103 passes
  // above, and a port, a user name or a trailing dot is refused rather than stripped.
  const std::string_view refused[] = {
      "",
      "   ",
      "http://acme.wd5.myworkdayjobs.com",
      "ftp://acme.wd5.myworkdayjobs.com",
      "https:/acme.wd5.myworkdayjobs.com",
      "xhttps://acme.wd5.myworkdayjobs.com",
      "acme.wd5.myworkdayjobs.com?next=https://evil.example",
      "acme.wd5.myworkdayjobs.com:443",
      "https://user@acme.wd5.myworkdayjobs.com",
      "acme.wd1234.myworkdayjobs.com",
      "acme.wd.myworkdayjobs.com",
      "acme.wdx.myworkdayjobs.com",
      "acme.wd5.myworkdayjobs.com.",
      "eu.acme.wd5.myworkdayjobs.com",
      "acme.myworkdayjobs.com",
      "ac_me.wd5.myworkdayjobs.com",
      "acmé.wd5.myworkdayjobs.com",
      ".wd5.myworkdayjobs.com",
      "acme.wd5.workday.com",
      "acme.wd5.myworkdayjobs.co",
      "acme .wd5.myworkdayjobs.com",
      "acme.wd5.myworkdayjobs.com\\x",
      "acme\x01.wd5.myworkdayjobs.com",
      "acme.wd5.myworkdayjobs.com\u0085x",
      "https://",
      "https:///path",
  };
  for (const auto input : refused) EXPECT_FALSE(normalize_host(input).has_value()) << input;
}

}  // namespace
}  // namespace ombrel::portal
