#include "lockbox/removed_sites.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "config/map_file.hpp"
#include "core/runtime/manual_clock.hpp"
#include "core/time/rfc3339.hpp"
#include "fakes/keychain/fake_keychain_store.hpp"
#include "support/scratch.hpp"

namespace ombrel::lockbox {
namespace {

using namespace std::chrono_literals;

const std::string kHostA = "a.wd1.myworkdayjobs.com";
const std::string kHostB = "b.wd1.myworkdayjobs.com";

// The removed-sites files of one data folder, with the clocks and the save turn a pull and the removal
// command share.
class RemovedSites : public ::testing::Test {
 protected:
  static constexpr std::int64_t kT = 1'800'000'000;

  core::WallTime at_unix(std::int64_t seconds) const { return core::WallTime(std::chrono::seconds(seconds)); }
  static std::int64_t unix_seconds(core::WallTime time) {
    return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  }
  // The offset an answer sent at `server` (Unix seconds) measures against the clock now.
  worker::ClockOffset measured(std::int64_t server) const {
    worker::ClockOffset offset;
    worker::set_clock_offset(offset, clock_, core::format_rfc3339(at_unix(server)));
    EXPECT_TRUE(offset.measured);
    return offset;
  }
  void write_local_file(std::string_view text) const {
    ombrel::testing::write_text(dir_ / std::string(config::kLockboxRemovedLocalFile), text);
  }
  config::NumberMap placed() const {
    return config::read_number_map(dir_.path(), config::kLockboxRemovedFile);
  }

  ombrel::testing::ScratchDir dir_;
  core::ManualClock clock_{core::WallTime(std::chrono::seconds(kT))};
  std::shared_ptr<fakes::FakeKeychainStore> store_ = std::make_shared<fakes::FakeKeychainStore>();
  keychain::Keychain keychain_{store_, clock_, "com.ombrel.worker"};
  portal::PortalLocks locks_;
  portal::PortalEnv env_{dir_.path(), keychain_, clock_, locks_};
};

// The record of removals: a box sealed in the removal's second or before is held back; older removals are
// dropped when one is written, once no box sealed before them can still be valid; the file is private.
TEST_F(RemovedSites, HoldBackOnlyWhatWasSealedBeforeAndForgetWhatCanNoLongerCome) {
  const std::int64_t t = kT;
  record_removal(dir_.path(), kHostA, t);
  struct Case {
    std::string host;
    std::int64_t sealed_at;
    bool held_back;
  };
  const Case cases[] = {
      {kHostA, t - 1, true}, {kHostA, t, true}, {kHostA, t + 1, false}, {kHostB, t - 1, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(sealed_before_removal(dir_.path(), c.host, c.sealed_at), c.held_back)
        << c.host << " " << c.sealed_at;
  }
  EXPECT_EQ(std::filesystem::status(dir_ / "lockbox_removed.json").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Removed again later: the later time holds.
  record_removal(dir_.path(), kHostA, t + 100);
  EXPECT_TRUE(sealed_before_removal(dir_.path(), kHostA, t + 50));

  record_removal(dir_.path(), kHostB, t + 100 + kRemovalKeptSeconds - 1);
  EXPECT_EQ(placed().size(), 2u);
  record_removal(dir_.path(), kHostB, t + 100 + kRemovalKeptSeconds);
  EXPECT_EQ(placed(), (config::NumberMap{{kHostB, t + 100 + kRemovalKeptSeconds}}));
}

// A removal on this computer's clock decides nothing until it is placed, to the second below on the
// server's clock. A removal stamped on the server's clock drops the site's waiting one.
TEST_F(RemovedSites, ARemovalOnThisComputersClockWaitsUntilTheOffsetPlacesIt) {
  record_local_removal(dir_.path(), kHostA, clock_.wall_now(), clock_.boot_now());
  record_local_removal(dir_.path(), kHostB, clock_.wall_now(), clock_.boot_now());
  EXPECT_TRUE(removal_unplaced(dir_.path(), kHostA));
  EXPECT_FALSE(sealed_before_removal(dir_.path(), kHostA, kT - 1000)) << "decided on this computer's clock";

  record_removal(dir_.path(), kHostB, kT + 10);
  EXPECT_FALSE(removal_unplaced(dir_.path(), kHostB));
  clock_.advance(30s);
  worker::ClockOffset offset;
  worker::set_clock_offset(offset, clock_, core::format_rfc3339(at_unix(kT + 30) - 300s - 500ms));
  place_removals(env_, offset);
  EXPECT_FALSE(removal_unplaced(dir_.path(), kHostA));
  EXPECT_EQ(placed(), (config::NumberMap{{kHostA, kT - 301}, {kHostB, kT + 10}}));
  EXPECT_TRUE(config::read_number_map(dir_.path(), config::kLockboxRemovedLocalFile).empty());
}

// The person removes a password while the computer's clock is an hour off and no answer has measured it;
// a time sync then sets the clock right before the first answer. Or the computer sleeps through the night
// between the removal and the first answer. The removal lands where it happened on the server's clock: a
// box sealed ten minutes before it stays out, a password typed again on the phone ten minutes after it is
// stored.
TEST_F(RemovedSites, AClockStepOrASuspendBetweenTheRemovalAndTheMeasurementDoesNotMoveIt) {
  struct Case {
    const char* what;
    std::chrono::seconds wall_off_by;
    std::chrono::seconds suspended;
  };
  const Case cases[] = {{"an hour behind, then synced", -1h, 0s},
                        {"an hour ahead, then synced", 1h, 0s},
                        {"asleep for eight hours", 0s, 8h}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ombrel::testing::ScratchDir dir;
    const portal::PortalEnv env{dir.path(), keychain_, clock_, locks_};
    const std::int64_t removed_on_server = unix_seconds(clock_.wall_now());
    clock_.set_wall(at_unix(removed_on_server) + c.wall_off_by);
    record_local_removal(dir.path(), kHostA, clock_.wall_now(), clock_.boot_now());

    clock_.advance(2min);
    clock_.suspend(c.suspended);
    clock_.set_wall(at_unix(removed_on_server + 120) + c.suspended);  // the time sync
    clock_.advance(3min);
    const std::int64_t measured_at = removed_on_server + 300 + c.suspended.count();
    worker::ClockOffset offset;
    worker::set_clock_offset(offset, clock_, core::format_rfc3339(at_unix(measured_at)));
    place_removals(env, offset);

    EXPECT_TRUE(sealed_before_removal(dir.path(), kHostA, removed_on_server - 600));
    EXPECT_FALSE(sealed_before_removal(dir.path(), kHostA, removed_on_server + 600));
    EXPECT_EQ(config::read_number_map(dir.path(), config::kLockboxRemovedFile).at(kHostA), removed_on_server);
  }
}

// What the file may hold: a removal as an earlier version wrote it (Unix seconds alone), or one whose
// reading belongs to another boot, is placed from its wall reading; one of this boot from its boot-time
// reading, sleep included; one of this boot with the monotonic reading of an earlier version from that,
// as it was then.
TEST_F(RemovedSites, AReadingFromAnEarlierVersionOrAnotherBootIsPlacedByTheWallClock) {
  const auto boot_ns = clock_.boot_now().time_since_epoch();
  const auto mono_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch());
  record_local_removal(dir_.path(), "this-boot.example", clock_.wall_now() - 100s, clock_.boot_now() - 100s);
  const auto this_boot = ombrel::testing::read_text(dir_ / std::string(config::kLockboxRemovedLocalFile));
  const auto boot_at = this_boot.find(R"("boot":")");
  ASSERT_NE(boot_at, std::string::npos) << this_boot;
  EXPECT_NE(this_boot.find(R"("boottime_ns":)"), std::string::npos) << this_boot;
  const std::string boot = this_boot.substr(boot_at + 8, this_boot.find('"', boot_at + 8) - boot_at - 8);
  write_local_file(fmt::format(
      R"({{"earlier.example":{},"other-boot.example":{{"at":{},"boot":"another","boottime_ns":{}}},)"
      R"("monotonic.example":{{"at":{},"boot":"{}","monotonic_ns":{}}},)"
      R"("this-boot.example":{{"at":{},"boot":"{}","boottime_ns":{}}}}})",
      kT - 500, kT - 500, boot_ns.count() - 200'000'000'000, kT - 500, boot,
      mono_ns.count() - 100'000'000'000, kT - 500, boot, boot_ns.count() - 100'000'000'000));
  for (const auto* host : {"earlier.example", "other-boot.example", "monotonic.example", "this-boot.example"})
    EXPECT_TRUE(removal_unplaced(dir_.path(), host)) << host;

  // An hour asleep; the server's clock is then a minute ahead of the wall clock.
  clock_.suspend(1h);
  place_removals(env_, measured(kT + 3600 + 60));
  EXPECT_EQ(placed(), (config::NumberMap{{"earlier.example", kT - 440},
                                         {"other-boot.example", kT - 440},
                                         {"monotonic.example", kT + 3600 - 40},
                                         {"this-boot.example", kT - 40}}));
}

// The pull places removals in the removals' turn: a removal of the same site made meanwhile is not
// overwritten by the earlier one waiting, and the later of the two holds.
TEST_F(RemovedSites, PlacingTakesTheSaveTurnAndKeepsTheLaterRemoval) {
  record_local_removal(dir_.path(), kHostA, clock_.wall_now(), clock_.boot_now());
  const auto offset = measured(kT);
  std::future<void> placing;
  {
    const portal::SaveTurn removing = env_.take_save_turn();
    placing = std::async(std::launch::async, [&] { place_removals(env_, offset); });
    ASSERT_TRUE(clock_.wait_for_parked(1)) << "placing did not wait for the turn";
    EXPECT_TRUE(placed().empty());
    // The removal command, in its turn, removes the site again on the server's clock.
    record_removal(dir_.path(), kHostA, kT + 100);
  }
  placing.get();
  EXPECT_EQ(placed(), (config::NumberMap{{kHostA, kT + 100}}));

  // A waiting removal older than the one on record leaves the later one too, however it got there.
  write_local_file(fmt::format(R"({{"{}":{},"{}":{}}})", kHostA, kT, kHostB, kT));
  place_removals(env_, offset);
  EXPECT_EQ(placed(), (config::NumberMap{{kHostA, kT + 100}, {kHostB, kT}}));
}

}  // namespace
}  // namespace ombrel::lockbox
