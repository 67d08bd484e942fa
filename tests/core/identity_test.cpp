/*
 * Compares the identity constants with fixed names, then walks the version text one character at a
 * time to confirm its three-number shape.
 */
#include "core/identity.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Identity, ConstantsComeFromTheBuild) {
  EXPECT_EQ(ombrel::identity::kProductName, "Ombrel Worker");
  EXPECT_FALSE(ombrel::identity::kVersion.empty());
  EXPECT_TRUE(ombrel::identity::kUserAgent.ends_with(ombrel::identity::kVersion));
}

TEST(Identity, IdentifierUserAgentAndVersionShape) {
  using namespace ombrel::identity;
  EXPECT_EQ(kAppIdentifier, "com.ombrel.worker");
  EXPECT_EQ(kUserAgent, "OmbrelWorker/" + std::string(kVersion));
  // Three dot-separated decimal numbers, as the update check compares them.
  int parts = 1;
  // False at the start and after each dot, so ".1.2" and "1..2" fail at a dot and "1.2." fails at
  // the final check.
  bool digit_before = false;
  for (const char c : kVersion) {
    if (c == '.') {
      EXPECT_TRUE(digit_before) << kVersion;
      ++parts;
      digit_before = false;
    } else {
      EXPECT_TRUE(c >= '0' && c <= '9') << kVersion;
      digit_before = true;
    }
  }
  EXPECT_TRUE(digit_before) << kVersion;
  EXPECT_EQ(parts, 3) << kVersion;
}

}  // namespace
