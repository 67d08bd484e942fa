#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
  // A test that writes to a child whose pipe closed must see EPIPE, not die.
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
