/*
 * Feeds take_relays decisions made by small builders and checks what lands in the worker state's
 * relayed_codes and relayed_edits, and what is logged. Each test starts with two held picks, p1
 * under h1 and p2 under h2, then sets the field of a held pick that decides whether a relay is
 * taken: its code deadline, its applied edit ids or its applying flag. Nothing drains the two
 * queues here, so entries stay from call to call and later assertions in a test depend on the
 * calls before them.
 */
#include "worker/runner/relays.hpp"

#include <gtest/gtest.h>

#include "core/log/capture_sink.hpp"
#include "core/runtime/manual_clock.hpp"
#include "support/scratch.hpp"

namespace ombrel::worker {
namespace {

// The label also yields the second member: "City" gives "f-City". Braced initialisers run left to
// right, so label is read for that text before it is moved from.
api::EditRelay edit(std::string id, std::string label, std::string value) {
  return api::EditRelay{std::move(id), "f-" + label, std::nullopt, 1, std::move(label), std::move(value)};
}

// Carries neither a code nor edits; with_code and with_edits add those to the copy they are given.
api::Decision decision(std::string pick_id, std::string hold_id) {
  api::Decision made;
  made.pick_id = std::move(pick_id);
  made.hold_id = std::move(hold_id);
  made.status = "pending";
  return made;
}

// The default type is the one take_relays accepts; a test passes another to see the relay ignored.
api::Decision with_code(api::Decision made, std::string code, std::string type = "wall_code") {
  made.wall_code = api::WallCodeRelay{std::move(type), std::move(code)};
  return made;
}

api::Decision with_edits(api::Decision made, std::vector<api::EditRelay> edits, std::string type = "edits") {
  made.edits = api::EditsRelay{std::move(type), std::move(edits)};
  return made;
}

class Relays : public ::testing::Test {
 protected:
  // state_ is built from clock_ and scratch_, so both have to stay declared above it.
  Relays() : state_(new_state({}, {}, clock_, scratch_.path())) {
    hold("p1", "h1");
    hold("p2", "h2");
  }

  HeldPick& hold(const std::string& pick_id, const std::string& hold_id) {
    HeldPick& held = state_.jobs.held[pick_id];
    held.pick.pick_id = pick_id;
    held.hold_id = hold_id;
    return held;
  }

  bool warned_discarded() const {
    return capture_.sink().contains(
        "a relayed code arrived for a hold that is not waiting on one; discarded");
  }

  core::ManualClock clock_;
  testing::ScratchDir scratch_;
  WorkerState state_;
  mutable log::ScopedCapture capture_;
};

TEST_F(Relays, ACodeIsQueuedOnlyForAHoldWaitingAtACodeWallAndANewerOneReplacesIt) {
  // Having a deadline is what marks p1 as waiting at a wall. One equal to the current time still
  // counts, and p2, which has none, is refused.
  state_.jobs.held["p1"].code_deadline = clock_.wall_now();
  take_relays(state_, with_code(decision("p1", "h1"), "111111"));
  take_relays(state_, with_code(decision("p2", "h2"), "222222"));          // held, but not at a wall
  take_relays(state_, with_code(decision("gone", "h9"), "999999"));        // not held at all
  take_relays(state_, with_code(decision("p1", "h1"), "333333", "code"));  // not a code relay: ignored
  ASSERT_EQ(state_.jobs.relayed_codes.size(), 1u);
  EXPECT_EQ(state_.jobs.relayed_codes[0].code, "111111");
  // Of the four calls, those for p2 and the unheld pick warn; the relay of type "code" is passed
  // over silently.
  EXPECT_EQ(capture_.sink().messages(log::Level::Warn).size(), 2u);
  EXPECT_TRUE(warned_discarded());

  take_relays(state_, with_code(decision("p1", "h1"), "444444"));
  ASSERT_EQ(state_.jobs.relayed_codes.size(), 1u);
  EXPECT_EQ(state_.jobs.relayed_codes[0].code, "444444");
  EXPECT_EQ(state_.jobs.relayed_codes[0].pick_id, "p1");
  EXPECT_EQ(state_.jobs.relayed_codes[0].hold_id, "h1");
  EXPECT_FALSE(capture_.sink().contains("444444"));  // a code never reaches the log
  EXPECT_TRUE(capture_.sink().contains("a code arrived from the phone for a held wall"));
}

TEST_F(Relays, EditsQueueWhatWasNotAppliedYetOneEntryPerHoldNewestLast) {
  state_.jobs.held["p1"].applied_edit_ids = {"e2"};
  take_relays(state_, with_edits(decision("p1", "h1"), {edit("e1", "City", "Paris"), edit("e2", "Phone", "5"),
                                                        edit("e3", "Name", "Ada")}));
  take_relays(state_, with_edits(decision("p2", "h2"), {edit("e4", "City", "Rome")}));
  ASSERT_EQ(state_.jobs.relayed_edits.size(), 2u);
  EXPECT_EQ(state_.jobs.relayed_edits[0].hold_id, "h1");
  EXPECT_EQ(state_.jobs.relayed_edits[0].edits,
            (std::vector{edit("e1", "City", "Paris"), edit("e3", "Name", "Ada")}));

  // A newer relay of the first hold replaces its entry and moves it behind the second.
  take_relays(state_, with_edits(decision("p1", "h1"), {edit("e5", "City", "Lyon")}));
  ASSERT_EQ(state_.jobs.relayed_edits.size(), 2u);
  EXPECT_EQ(state_.jobs.relayed_edits[0].hold_id, "h2");
  // Replacing is not merging: e1 and e3 from the earlier relay are gone.
  EXPECT_EQ(state_.jobs.relayed_edits[1].edits, (std::vector{edit("e5", "City", "Lyon")}));

  // Everything it relays was applied: its waiting entry goes.
  state_.jobs.held["p1"].applied_edit_ids.insert("e5");
  // With e5 filtered out nothing is left to queue, and that empty result removes the h1 entry
  // instead of leaving the old one.
  take_relays(state_, with_edits(decision("p1", "h1"), {edit("e5", "City", "Lyon")}));
  ASSERT_EQ(state_.jobs.relayed_edits.size(), 1u);
  EXPECT_EQ(state_.jobs.relayed_edits[0].hold_id, "h2");
}

TEST_F(Relays, EditsAreLeftAloneWhileAppliedOrWhenTheRelayIsNotOneForThisHold) {
  state_.jobs.held["p1"].applying_edits = true;
  const std::vector edits{edit("e1", "City", "Paris")};
  take_relays(state_, with_edits(decision("p1", "h1"), edits));          // being applied now
  take_relays(state_, with_edits(decision("gone", "h9"), edits));        // not held
  take_relays(state_, with_edits(decision("p2", "h2"), edits, "edit"));  // another relay type
  take_relays(state_, with_edits(decision("p2", "h2"), {}));             // nothing in it
  EXPECT_TRUE(state_.jobs.relayed_edits.empty());
  // Unlike a refused code, refused edits leave no log record at any level.
  EXPECT_TRUE(capture_.sink().records().empty());
}

}  // namespace
}  // namespace ombrel::worker
