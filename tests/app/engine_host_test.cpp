/*
 * Feeds download percentages through a channel into the host's relay and checks the setup card
 * left in the worker state and the number of pushes.
 */
#include "app/engine_host.hpp"

#include <gtest/gtest.h>

#include "support/app_harness.hpp"

namespace ombrel::app {
namespace {

using testing::Harness;

TEST(EngineHost, TheProgressRelayShowsTheDownloadCardForEachPercentage) {
  Harness harness;
  harness.state()->panel.setup_card = sidecar::first_run_card();
  AppEngineHost host(harness.app);
  auto [sender, receiver] = core::make_channel<std::uint32_t>();
  sender.send(7);
  sender.send(50);
  { const auto closing = std::move(sender); }

  // The sender is already gone, so the relay can drain both values and return on this thread.
  host.relay_browser_progress(std::move(receiver));

  EXPECT_EQ(harness.state()->panel.setup_card,
            (sidecar::SetupCard{"Setting up Ombrel", "Downloading the browser Ombrel uses to apply · 50%",
                                std::nullopt, 50, true}));
  EXPECT_EQ(harness.recorder->count("push_state"), 2U);
}

}  // namespace
}  // namespace ombrel::app
