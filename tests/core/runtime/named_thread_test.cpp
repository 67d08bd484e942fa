/*
 * Checks that a spawned thread carries its given name, can take a stop token, and that names are
 * held to 15 bytes. The thread bodies report back through a oneshot, whose receive() waits for the
 * answer.
 */
#include "core/runtime/named_thread.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/runtime/monitor.hpp"
#include "core/runtime/oneshot.hpp"

namespace ombrel::core {
namespace {

// The rule behind the compile-time check of literal names.
static_assert(ThreadName::fits("keychain-rd-ses"));    // 15 bytes
static_assert(!ThreadName::fits("keychain-rd-sess"));  // 16 bytes
static_assert(!ThreadName::fits("keychain-read-session"));

TEST(NamedThread, TheThreadCarriesItsName) {
  const ThreadName names[] = {"keychain-read", "keychain-rd-ses", "keychain-clear",
                              ThreadName::runtime("engine-3")};
  for (const ThreadName& name : names) {
    auto [tx, rx] = make_oneshot<std::string>();
    auto thread =
        spawn_thread(name, [tx = std::move(tx)]() mutable { std::move(tx).send(current_thread_name()); });
    EXPECT_EQ(rx.receive().value(), std::string(name.view()));
  }
}

TEST(NamedThread, BodyMayTakeTheStopToken) {
  auto [tx, rx] = make_oneshot<bool>();
  {
    auto thread = spawn_thread("stoppable", [tx = std::move(tx)](std::stop_token stop) mutable {
      // Parks until the request that the jthread's destructor makes.
      const Monitor monitor;
      auto lock = monitor.lock();
      // The condition never holds, so only the stop request can end this wait.
      monitor.wait(lock, stop, [] { return false; });
      std::move(tx).send(stop.stop_requested());
    });
  }
  EXPECT_TRUE(rx.receive().value());
}

TEST(NamedThread, OverlongRuntimeNameIsRefusedInDebugAndCutInRelease) {
  // In a debug build the call must die with this message; in a release build the macro just runs
  // it.
  EXPECT_DEBUG_DEATH((void)ThreadName::runtime("keychain-read-session"), "15 bytes");
#ifdef NDEBUG
  // Keeps 15 of 21 bytes. In the next case 14 letters and a two-byte character make 16, so the cut
  // falls back to 14.
  EXPECT_EQ(ThreadName::runtime("keychain-read-session").view(), "keychain-read-s");
  // "é" takes two bytes; the cut never splits it.
  EXPECT_EQ(ThreadName::runtime("aaaaaaaaaaaaaa\xC3\xA9").view(), "aaaaaaaaaaaaaa");
#endif
}

}  // namespace
}  // namespace ombrel::core
