// The call's arguments as the commands read them: a secret string argument, and the call's text zeroed
// when the arguments go, whether the read was accepted or refused.
#include "panel/command_args.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/object_bytes.hpp"

namespace ombrel::panel {
namespace {

using testing::object_bytes_hold;

TEST(CommandArgs, SecretReadsAStringAndTheCallTextIsZeroedWhenTheArgumentsGo) {
  struct Case {
    // Short texts, so they sit inside the arguments object where they can be looked for afterwards.
    std::string text;
    std::string secret_or_refusal;
    bool read = true;
  };
  const Case cases[] = {
      {R"({"code":"K7PQ"})", "K7PQ"},
      {R"({"code":"a\"b"})", R"(a"b)"},
      {R"({"code":7})",
       "invalid args `code` for command `pair`: invalid type: integer `7`, expected a string", false},
      {R"({"cod":"K7"})", "command pair missing required key code", false},
      {R"({"code":"K7)", "command pair missing required key code", false},
  };
  for (const auto& c : cases) {
    std::optional<CommandArgs> args(std::in_place, "pair", c.text);
    const auto secret = args->secret("code");
    if (c.read) {
      ASSERT_TRUE(secret.has_value()) << c.text << ": " << secret.error();
      EXPECT_EQ(secret->view(), c.secret_or_refusal);
    } else {
      ASSERT_FALSE(secret.has_value()) << c.text;
      EXPECT_EQ(secret.error(), c.secret_or_refusal);
    }
    args.reset();
    EXPECT_FALSE(object_bytes_hold(args, std::string_view(c.text).substr(1))) << c.text;
  }
}

}  // namespace
}  // namespace ombrel::panel
