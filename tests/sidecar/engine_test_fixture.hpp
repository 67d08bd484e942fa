// Every test that starts engines ends with none of them left running.
#pragma once

#include <gtest/gtest.h>

#include "support/processes.hpp"

namespace ombrel::sidecar {

class EngineTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(ombrel::testing::no_children_left()) << "an engine outlived its pool";
  }
};

}  // namespace ombrel::sidecar
