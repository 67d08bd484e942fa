#include "core/identity.hpp"

#include <gtest/gtest.h>

TEST(Identity, ConstantsComeFromTheBuild) {
  EXPECT_EQ(ombrel::identity::kProductName, "Ombrel Worker");
  EXPECT_FALSE(ombrel::identity::kVersion.empty());
  EXPECT_TRUE(ombrel::identity::kUserAgent.ends_with(ombrel::identity::kVersion));
}
