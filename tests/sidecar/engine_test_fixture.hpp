// Every test that starts engines ends with none of them left running.
#pragma once

#include <gtest/gtest.h>

#include "fakes/engine/test_support.hpp"

namespace ombrel::sidecar {

class EngineTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(fakes::no_children_left()) << "an engine outlived its pool"; }
};

}  // namespace ombrel::sidecar
