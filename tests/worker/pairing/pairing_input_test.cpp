// What pairing sends besides the account's answer: the typed code, checked, and this computer's name.
#include "worker/pairing/pairing_input.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace ombrel::worker {
namespace {

// Both tests run a table of inputs against exact results. The code check takes its string
// directly, while the device name is read through two callbacks filled from each row, so this
// machine's own environment and host name don't decide the outcome.
TEST(PairingInput, CodeIsSixAsciiDigitsAfterTrimmingWhiteSpace) {
  // Trimming reaches Unicode spaces such as U+00A0, but only at the ends: the space inside "123
  // 456" refuses the code.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"123456", "123456"},
      {" 123456\n", "123456"},
      {"\t\u00a0123456\u3000\r\n", "123456"},
      {"12345", std::nullopt},
      {"1234567", std::nullopt},
      {"12a456", std::nullopt},
      {"123 456", std::nullopt},
      {"\uff11\uff12\uff13\uff14\uff15\uff16", std::nullopt},  // full-width digits
      {"", std::nullopt},
      {"123456\xff", std::nullopt},
  };
  for (const auto& [typed, want] : cases) EXPECT_EQ(checked_pairing_code(typed), want) << typed;
}

TEST(PairingInput, DeviceNameComesFromTheEnvironmentThenTheHostName) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::optional<std::string> host;
    std::string want;
  };
  // A variable set to nothing still wins, so the second row gives "" and not "box". Invalid UTF-8
  // is passed over for the next source. HOSTNAME keeps its spaces, but the host name is trimmed,
  // and a blank one falls to the default.
  const Case cases[] = {
      {{{"COMPUTERNAME", "Desk"}, {"HOSTNAME", "other"}}, "box", "Desk"},
      {{{"COMPUTERNAME", ""}}, "box", ""},
      {{{"COMPUTERNAME", "bad\xff"}, {"HOSTNAME", " spaced "}}, "box", " spaced "},
      {{}, "studio.local\n", "studio.local"},
      {{}, "  \n", "macos worker"},
      {{}, std::nullopt, "macos worker"},
  };
  for (const auto& c : cases) {
    DeviceNameSources sources;
    // Nullopt means unset, which must stay distinct from set but empty.
    sources.env = [&](const char* name) -> std::optional<std::string> {
      const auto found = c.env.find(name);
      return found == c.env.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    sources.host_name = [&] { return c.host; };
    EXPECT_EQ(device_name(sources), c.want);
  }
}

}  // namespace
}  // namespace ombrel::worker
