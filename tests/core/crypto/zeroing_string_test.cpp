#include "core/crypto/zeroing_string.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "support/object_bytes.hpp"

namespace ombrel::core {
namespace {

using testing::object_bytes_hold;

// Short enough to live inside the string object, where a plain std::string leaves it behind.
constexpr std::string_view kCode = "K7-PQ2X";
// A moved-from std::string clears only its first byte.
constexpr std::string_view kRemains = kCode.substr(1);

TEST(ZeroingString, LeavesNoCopyBehindWhenMovedOrDestroyed) {
  // The same steps with plain strings leave the text behind; without that, the check below proves nothing.
  {
    std::string plain(kCode);
    const std::string taken = std::move(plain);
    std::optional<std::string> held(std::in_place, kCode);
    held.reset();
    // NOLINTNEXTLINE(bugprone-use-after-move): what the move left behind is the point
    const bool plain_leaves_copies = object_bytes_hold(plain, kRemains) && object_bytes_hold(held, kCode);
    if (!plain_leaves_copies) {
      GTEST_SKIP() << "this standard library's strings leave nothing behind to find";
    }
  }

  struct Case {
    const char* what;
    // Runs the step and says whether a copy of the code was left behind.
    std::function<bool()> leaves_copy;
  };
  const Case cases[] = {
      {"moved from a holder",
       [] {
         ZeroingString source(kCode);
         const ZeroingString target(std::move(source));
         EXPECT_EQ(target.view(), kCode);
         return object_bytes_hold(source, kRemains);  // NOLINT(bugprone-use-after-move)
       }},
      {"move-assigned over a holder",
       [] {
         ZeroingString source(kCode);
         ZeroingString target(std::string_view("older"));
         target = std::move(source);
         EXPECT_EQ(target.view(), kCode);
         return object_bytes_hold(source, kRemains);  // NOLINT(bugprone-use-after-move)
       }},
      {"taken over from a string",
       [] {
         std::string source(kCode);
         const ZeroingString target(std::move(source));
         EXPECT_STREQ(target.c_str(), std::string(kCode).c_str());
         return object_bytes_hold(source, kRemains);  // NOLINT(bugprone-use-after-move)
       }},
      {"destroyed",
       [] {
         std::optional<ZeroingString> held(std::in_place, kCode);
         held.reset();
         return object_bytes_hold(held, kCode);
       }},
      {"cleared",
       [] {
         ZeroingString held(kCode);
         held.clear();
         EXPECT_TRUE(held.empty());
         return object_bytes_hold(held, kCode);
       }},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.leaves_copy()) << c.what;
}

}  // namespace
}  // namespace ombrel::core
