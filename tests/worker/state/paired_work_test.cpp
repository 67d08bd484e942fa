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
#include "worker/state/pairing_memory.hpp"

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
// The answer of a temporary is the answer itself: `const auto& rows = *work.call(f);` holds no reference
// into a Gated that is gone at the end of the line.
static_assert(std::is_same_v<decltype(*std::declval<Gated<std::string>>()), std::string>);
static_assert(std::is_same_v<decltype(*std::declval<Gated<std::string>&>()), std::string&>);
static_assert(std::is_same_v<decltype(std::declval<Gated<std::string>>().value_or("")), std::string>);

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

// Its calls are served, without a device token, until its task stops; none of its effects passes the gate.
TEST_F(PairedWorkTest, WorkBegunUnpairedBelongsToNoPairing) {
  state_.with([](WorkerState& s) { end_pairing(s); });
  std::stop_source task;
  const PairedWork work = PairedWork::begin(state_, "test", task.get_token());
  state_.with([](WorkerState& s) { begin_pairing(s, "dt_1"); });
  EXPECT_FALSE(work.paired());
  EXPECT_FALSE(work.holds());
  EXPECT_FALSE(work.apply([](WorkerState&) {}));
  EXPECT_FALSE(work.client().stop.stop_requested());
  const Gated<bool> asked = work.call([](const api::ApiClient& c) { return c.device_token().has_value(); });
  ASSERT_TRUE(asked.ran());
  EXPECT_FALSE(*asked);
  state_.with([](WorkerState& s) { end_pairing(s); });
  EXPECT_FALSE(work.client().stop.stop_requested());
  task.request_stop();
  EXPECT_TRUE(work.client().stop.stop_requested());
  EXPECT_FALSE(work.call([](const api::ApiClient&) { return true; }).ran());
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

// The work's stop, the one its first request and every later one end on, is raised by whichever comes
// first: the task's stop, or the step that ends the pairing it was begun in; a write that leaves the
// pairing alone raises nothing. A work handed to another task keeps the pairing and takes the new task's
// stop; handed on after the pairing ended, it is stopped from the start.
TEST_F(PairedWorkTest, TheWorksStopIsItsTasksOrItsPairingsEnd) {
  const Step steps[] = {
      {"a write that leaves the pairing", [](WorkerState& s) { s.run.offline = false; }, false},
      {"unpaired", [](WorkerState& s) { end_pairing(s); }, true},
      {"paired again with the same token", [](WorkerState& s) { begin_pairing(s, "dt_1"); }, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    state_.with([](WorkerState& s) { begin_pairing(s, "dt_1"); });
    std::stop_source task;
    std::stop_source handed_task;
    const PairedWork work = PairedWork::begin(state_, "test", task.get_token());
    const PairedWork handed = work.with_stop(handed_task.get_token());
    EXPECT_FALSE(work.client().stop.stop_requested());
    EXPECT_FALSE(handed.client().stop.stop_requested());
    state_.with(step.step);
    EXPECT_EQ(work.client().stop.stop_requested(), step.ends);
    EXPECT_EQ(handed.client().stop.stop_requested(), step.ends);
    EXPECT_EQ(work.with_stop({}).client().stop.stop_requested(), step.ends);
    // Each task's own stop ends its own copy only.
    handed_task.request_stop();
    EXPECT_TRUE(handed.client().stop.stop_requested());
    EXPECT_EQ(work.client().stop.stop_requested(), step.ends);
    task.request_stop();
    EXPECT_TRUE(work.client().stop.stop_requested());
  }
}

// What the gate gives for a call that ran while the work ended: dropped, whichever ended it; a call asked
// after it ended never runs.
TEST_F(PairedWorkTest, ACallDuringWhichTheWorkEndedIsDropped) {
  const Step steps[] = {
      {"unpaired", [](WorkerState& s) { end_pairing(s); }, true},
      {"paired again with the same token", [](WorkerState& s) { begin_pairing(s, "dt_1"); }, true},
      {"the task stopped", nullptr, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    state_.with([](WorkerState& s) { begin_pairing(s, "dt_1"); });
    std::stop_source task;
    const PairedWork work = PairedWork::begin(state_, "test", task.get_token());
    const Gated<std::string> asked = work.call([&](const api::ApiClient& c) {
      if (step.step) {
        state_.with(step.step);
      } else {
        task.request_stop();
      }
      // The request under way sees its stop at once.
      EXPECT_TRUE(c.stop.stop_requested());
      return std::string("late answer");
    });
    EXPECT_FALSE(asked.ran());
    bool ran = false;
    EXPECT_FALSE(work.call([&](const api::ApiClient&) { ran = true; }));
    EXPECT_FALSE(ran);
  }
}

// Reading the answer of a call the gate dropped ends the program there, rather than reading what is not
// there.
TEST_F(PairedWorkTest, ReadingADroppedAnswerIsCaughtAtOnce) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  const PairedWork work = PairedWork::begin(state_, "test");
  state_.with([](WorkerState& s) { end_pairing(s); });
  const auto ask = [&] { return work.call([](const api::ApiClient&) { return std::string("answer"); }); };
  EXPECT_DEATH((void)*ask(), "dropped at its gate was read");
  EXPECT_DEATH(
      {
        const auto asked = ask();
        (void)asked->size();
      },
      "dropped at its gate was read");
  EXPECT_EQ(ask().value_or("none"), "none");
}

struct Kept {
  int pulls = 0;
};

// A task's memory of a pairing begins anew with each pairing, also one handed the same token, and stays
// for further work of the same pairing.
TEST_F(PairedWorkTest, ATasksMemoryOfAPairingBeginsAnewWithTheNext) {
  PairingMemory<Kept> memory;
  const auto pull = [&] { return ++memory.of(PairedWork::begin(state_, "test")).pulls; };
  EXPECT_EQ(pull(), 1);
  EXPECT_EQ(pull(), 2);
  state_.with([](WorkerState& s) { begin_pairing(s, "dt_1"); });
  EXPECT_EQ(pull(), 1);
  state_.with([](WorkerState& s) {
    end_pairing(s);
    begin_pairing(s, "dt_2");
  });
  EXPECT_EQ(pull(), 1);
  EXPECT_EQ(pull(), 2);
}

}  // namespace
}  // namespace ombrel::worker
