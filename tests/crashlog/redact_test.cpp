#include "crashlog/redact.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ombrel::crashlog {
namespace {

// A realistic signed token: header {"alg":"HS256","typ":"JWT"}, a payload and a signature.
constexpr std::string_view kJwt =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ1c2VyLTQyIiwiZXhwIjoxNzAwMDAwMDAwfQ."
    "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";

struct Case {
  std::string name;
  std::string input;
  std::string expected;
};

std::string jwt() { return std::string(kJwt); }

TEST(Redact, MasksDeviceTokens) {
  const Case cases[] = {
      {"whole word", "token odt_AbC123-x_Y9 ok", "token odt_[redacted] ok"},
      {"followed by a point", "odt_abc.def", "odt_[redacted].def"},
      {"prefix alone at the end", "key:odt_", "key:odt_[redacted]"},
      {"prefix then a point", "odt_.", "odt_[redacted]."},
      {"inside quotes with a comma", "\"device_token\":\"odt_abc123\",",
       "\"device_token\":\"odt_[redacted]\","},
      {"after other text", "header=odt_secret;", "header=odt_[redacted];"},
      {"every occurrence in one word", "odt_first,odt_second", "odt_[redacted],odt_[redacted]"},
      {"after a line feed inside a word", "sent\nodt_zzz", "sent\nodt_[redacted]"},
      {"beside a jwt in one word", "odt_abc," + jwt(), "odt_[redacted],[redacted-jwt]"},
      {"between non-ascii text", "clé:odt_ab12é", "clé:odt_[redacted]é"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.input), c.expected) << c.name;
}

TEST(Redact, MasksJwtLikeTokens) {
  const Case cases[] = {
      {"bare", "bearer " + jwt(), "bearer [redacted-jwt]"},
      {"quoted with a comma", "\"" + jwt() + "\",", "\"[redacted-jwt]\","},
      {"slashes at both ends", "/" + jwt() + "/", "/[redacted-jwt]/"},
      {"short parts", "eyJ.a.b", "[redacted-jwt]"},
      {"key and equals sign", "access_token=" + jwt(), "access_token=[redacted-jwt]"},
      {"json member", "{\"token\":\"" + jwt() + "\"}", "{\"token\":\"[redacted-jwt]\"}"},
      {"two in a json array", "[\"" + jwt() + "\",\"" + jwt() + "\"]",
       "[\"[redacted-jwt]\",\"[redacted-jwt]\"]"},
      {"word starting with a line feed", "\n" + jwt(), "\n[redacted-jwt]"},
      {"line feed inside the word", "reply\n" + jwt(), "reply\n[redacted-jwt]"},
      {"after a tab", "a\t" + jwt(), "a\t[redacted-jwt]"},
      {"padding after it", jwt() + "==", "[redacted-jwt]=="},
      {"in a query string", "?t=" + jwt() + "&x=1", "?t=[redacted-jwt]&x=1"},
      {"ending a sentence", "rejected " + jwt() + ".", "rejected [redacted-jwt]."},
      {"before an ellipsis", "token " + jwt() + "...", "token [redacted-jwt]..."},
      {"quoted, ending a sentence", "got \"" + jwt() + "\".", "got \"[redacted-jwt]\"."},
      {"after a point", "." + jwt(), ".[redacted-jwt]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.input), c.expected) << c.name;
}

TEST(Redact, LeavesLookAlikesAsTheyAre) {
  const std::string look_alikes[] = {
      "abc.def.ghi",                     // first part without the lead
      "eyJabc..ghi",                     // empty middle part
      "eyJabc.def.",                     // empty last part
      "eyJabc.def.ghi.jkl.",             // four parts before a point
      "eyJabc.def.ghi.jkl",              // four parts
      "eyJabc.def",                      // two parts
      "eyJab+c.def.ghi",                 // standard base64 inside the first part
      "eyJabc.de/f.ghi",                 // ... inside the middle part
      "eyJabc.def.gh+i",                 // ... inside the last part
      "EYJabc.def.ghi",                  // the lead is case-sensitive
      "ODT_abc ODt_abc odtabc",          // so is the device-token prefix
      "worker.log.1",                    // a dotted file name
      "v0.1.43",                         // a version
      "ombrel_worker_lib::api: pulled",  // a log target
  };
  for (const auto& text : look_alikes) EXPECT_EQ(redact(text), text);
}

TEST(Redact, KeepsSpacingAndAnyBytes) {
  const std::string texts[] = {
      "",
      " ",
      "    ",
      "a  b",
      " leading",
      "trailing ",
      "tabs\tand\nline feeds stay",
      "unicode: naïve café 日本語 🙂",
      std::string("invalid \xff\xfe utf-8 \xc3"),
      std::string("nul\0byte", 8),
  };
  for (const auto& text : texts) EXPECT_EQ(redact(text), text);
  EXPECT_EQ(redact("  odt_x  " + jwt() + "  "), "  odt_[redacted]  [redacted-jwt]  ");
}

}  // namespace
}  // namespace ombrel::crashlog
