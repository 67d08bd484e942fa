#include "worker/state/paired_work.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>

#include "core/runtime/manual_clock.hpp"
#include "support/paired_client.hpp"
#include "support/scratch.hpp"
#include "worker/state/pairing_call.hpp"

namespace ombrel::worker {
namespace {

// What the type lets a caller do with a client's pairing: read it, nothing more.
template <typename Client>
concept TokenAssignable = requires(Client client) {
  client.device_token = core::SecretText("t");
};
template <typename Client>
concept TokenResettable = requires(Client client) {
  client.device_token().reset();
};
template <typename Client>
concept PairingAssignable = requires(Client client, const Client other) {
  client.pairing() = other.pairing();
};

static_assert(!TokenAssignable<api::ApiClient>);
static_assert(!TokenResettable<api::ApiClient>);
static_assert(!PairingAssignable<api::ApiClient>);

// An answer read at the gate has no truth of its own: `if (!work.apply(f))` can't test f's yes or no.
static_assert(!std::is_constructible_v<bool, Gated<bool>>);
static_assert(!std::is_constructible_v<bool, Gated<std::optional<int>>>);

class PairedWorkTest : public ::testing::Test {
 protected:
  PairedWorkTest()
      : state_(new_state(config::Config{}, ombrel::testing::paired_client("dt_1"), clock_, scratch_.path())) {
  }

  core::ManualClock clock_;
  ombrel::testing::ScratchDir scratch_;
  core::Guarded<WorkerState> state_;
};

struct Step {
  const char* what;
  std::function<void(WorkerState&)> step;
  // Whether it ends the pairing the work was begun in.
  bool ends;
};

TEST_F(PairedWorkTest, OnlyTheWorksOwnPairingPassesItsGate) {
  const Step steps[] = {
      {"nothing that ends it", [](WorkerState& s) { s.run.paused = true; }, false},
      {"unpaired", [](WorkerState& s) { end_pairing(s); }, true},
      {"paired again with the same token", [](WorkerState& s) { begin_pairing(s, "dt_1"); }, true},
      {"unpaired then paired with the same token",
       [](WorkerState& s) {
         end_pairing(s);
         begin_pairing(s, "dt_1");
       },
       true},
      {"paired with another token", [](WorkerState& s) { begin_pairing(s, "dt_2"); }, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const PairedWork work = PairedWork::begin(state_, "test");
    ASSERT_TRUE(work.paired());
    state_.with(step.step);

    EXPECT_EQ(work.holds(), !step.ends);
    bool applied = false;
    EXPECT_EQ(work.apply([&](WorkerState&) { applied = true; }), !step.ends);
    EXPECT_EQ(applied, !step.ends);
    const Gated<std::string> asked =
        work.call([](const api::ApiClient& c) { return std::string(*c.device_token()); });
    EXPECT_EQ(asked.value_or("not asked"), step.ends ? "not asked" : "dt_1");
    state_.with([](WorkerState& s) {
      if (!s.api.device_token()) begin_pairing(s, "dt_1");
    });
  }
}

TEST_F(PairedWorkTest, WorkBegunUnpairedBelongsToNoPairing) {
  state_.with([](WorkerState& s) { end_pairing(s); });
  const PairedWork work = PairedWork::begin(state_, "test");
  state_.with([](WorkerState& s) { begin_pairing(s, "dt_1"); });
  EXPECT_FALSE(work.paired());
  EXPECT_FALSE(work.holds());
  EXPECT_FALSE(work.apply([](WorkerState&) {}));
  EXPECT_FALSE(work.call([](const api::ApiClient&) {}));
  const PairingCall call(work, {});
  EXPECT_TRUE(call.client().stop.stop_requested());
}

// A false answer is told from a dropped one, each read as what it is.
TEST_F(PairedWorkTest, AnAnswerAndWhetherItRanAreReadApart) {
  const PairedWork work = PairedWork::begin(state_, "test");
  const Gated<bool> answered = work.apply([](WorkerState& s) { return s.run.paused; });
  ASSERT_TRUE(answered.ran());
  EXPECT_FALSE(*answered);
  EXPECT_FALSE(answered.value_or(true));

  state_.with([](WorkerState& s) { end_pairing(s); });
  const Gated<bool> dropped = work.apply([](WorkerState&) { return false; });
  EXPECT_FALSE(dropped.ran());
  EXPECT_TRUE(dropped.value_or(true));
}

// A call's stop is raised by whichever comes first: the task's stop, or the step that ends the pairing it
// was begun in; a write that leaves the pairing alone raises nothing.
TEST_F(PairedWorkTest, ACallEndsWithItsTaskOrItsPairing) {
  const Step steps[] = {
      {"a write that leaves the pairing", [](WorkerState& s) { s.run.offline = false; }, false},
      {"unpaired", [](WorkerState& s) { end_pairing(s); }, true},
      {"paired again with the same token", [](WorkerState& s) { begin_pairing(s, "dt_1"); }, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    state_.with([](WorkerState& s) { begin_pairing(s, "dt_1"); });
    std::stop_source task;
    const PairedWork work = PairedWork::begin(state_, "test", task.get_token());
    const PairingCall call(work, task.get_token());
    EXPECT_FALSE(call.client().stop.stop_requested());
    state_.with(step.step);
    EXPECT_EQ(call.client().stop.stop_requested(), step.ends);
    // Begun after the pairing ended: stopped from the start.
    const PairingCall late(work, task.get_token());
    EXPECT_EQ(late.client().stop.stop_requested(), step.ends);
    task.request_stop();
    EXPECT_TRUE(call.client().stop.stop_requested());
  }
}

}  // namespace
}  // namespace ombrel::worker
