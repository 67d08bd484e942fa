// What wakes the idle tasks of the worker: the writes an idle, paired worker makes all the time (a
// heartbeat's answer, a long poll that brought nothing) move none of their inputs, so none of them wakes;
// the writes that give a task work move that task's inputs, so it is never left asleep.
#include <gtest/gtest.h>

#include <functional>
#include <string_view>

#include "core/runtime/manual_clock.hpp"
#include "support/no_side_tasks.hpp"
#include "support/paired_client.hpp"
#include "support/scratch.hpp"
#include "worker/intake/account_settings.hpp"
#include "worker/intake/ack.hpp"
#include "worker/intake/heartbeat.hpp"
#include "worker/intake/outage.hpp"
#include "worker/intake/puller.hpp"
#include "worker/runner/fill.hpp"
#include "worker/runner/handoff_runner.hpp"
#include "worker/runner/hold_runner.hpp"

namespace ombrel::worker {
namespace {

using namespace std::chrono_literals;

// The tasks whose inputs a write moved. All are false by default, so a case that gives {} expects
// nobody to wake.
struct Woken {
  bool hold_runner = false;
  bool handoff_runner = false;
  bool ack = false;
  bool operator==(const Woken&) const = default;
};

records::PullPick pick(std::string id, std::string_view mode) {
  records::PullPick p;
  p.pick_id = std::move(id);
  p.job = {"Acme", "Engineer", "https://jobs.example/1", "workday"};
  p.mode = std::string(mode);
  return p;
}

using testing::no_side_tasks;

// No task runs here. Each case builds a fresh state, takes the three tasks' inputs, applies one
// write and takes them again; a difference stands for a wake. A field added to a task's inputs
// that everyday writes touch fails the first cases, and one left out that brings work fails the
// later ones.
TEST(WakeInputs, EverydayWritesOfAnIdleWorkerWakeNoTaskAndWorkWakesTheTasksThatDoIt) {
  core::ManualClock clock;
  struct Case {
    const char* name;
    std::function<void(WorkerState&)> write;
    Woken woken;
    // Else one fill pick already waits in the queue: not due yet, acknowledged long ago.
    bool empty_queue = false;
    // Else the pairing's settings were applied already.
    bool settings_known = true;
    // The state before, beside the queue and the settings.
    std::function<void(WorkerState&)> before = {};
  };
  // Makes a write out of a settings answer in JSON. The lambda keeps only a view of the text,
  // which is fine for the string literals passed here, as they live as long as the program.
  const auto settings = [](std::string_view answer) {
    return [answer](WorkerState& s) { (void)apply_settings(s, api::read_state_answer(answer).value()); };
  };
  // Serves both as a write and as the state before one: applied the first time it moves the hold
  // runner's inputs, applied again with the same hours it moves nothing.
  const auto quiet_hours = settings(R"({"quiet_hours":{"start":"22:00","end":"07:00","timezone":"UTC"}})");
  const auto breaker_tripped = [](WorkerState& s) { s.jobs.resume_breaker = kResumeBreakerTrip; };
  const auto download_ended = [](WorkerState& s) { s.resumes.transfers.clear(); };
  // The last three fields are given by position, so a case that needs `before` has to spell out
  // the queue and settings flags ahead of it.
  const std::vector<Case> cases = {
      {"a heartbeat's answer",
       [](WorkerState& s) {
         // The state is online already, so this writes the value that is there and ends an outage
         // that never began.
         s.run.offline = false;
         network_outage_end(s);
         (void)apply_heartbeat_commands(s, {});
       },
       {}},
      {"a settings pull that brought nothing new",
       [](WorkerState& s) { (void)apply_settings(s, api::StateAnswer{}); },
       {}},
      {"a long poll that brought nothing",
       [&](WorkerState& s) {
         // An answer with a server time but no picks: the time alone must not wake anyone.
         api::PullResponse answer;
         answer.server_now = "2025-01-01T00:00:07Z";
         PullerMemory memory;
         // Only there because PairedWork::begin asks for a guarded state; the one under test is
         // the plain `s`.
         core::Guarded<WorkerState> starter_state;
         apply_pull(s, PairedWork::begin(starter_state, s, "test"), answer,
                    SentPull{kLongPollSeconds, 1, clock.now()}, memory, no_side_tasks(),
                    WorkshopScripts{"python3", "extract.py", "apply.py"});
       },
       {}},
      {"a fill pick queued behind one that waits for its time",
       [&](WorkerState& s) {
         // The new pick is not acknowledged yet (false), so the ack task has work. The hold runner
         // is already waiting for the time of the pick ahead and gains nothing by waking now.
         s.jobs.queue.push_back({pick("new", records::kModeFill), clock.now(), false});
       },
       {.hold_runner = false, .handoff_runner = false, .ack = true}},
      {"a fill pick queued",
       [&](WorkerState& s) {
         // The same write as above, but on an empty queue: the hold runner had no pick to wait
         // for, so it would sleep on if this did not wake it.
         s.jobs.queue.push_back({pick("new", records::kModeFill), clock.now(), false});
       },
       {.hold_runner = true, .handoff_runner = false, .ack = true},
       true},
      {"a hand-off pick queued",
       [&](WorkerState& s) {
         // Also queued as not acknowledged, yet the ack task stays asleep: a hand-off pick is not
         // among its inputs.
         s.jobs.queue.push_back({pick("hand", records::kModeHandoff), clock.now(), false});
       },
       {.hold_runner = false, .handoff_runner = true, .ack = false}},
      {"paused", [](WorkerState& s) { s.run.paused = true; }, {.hold_runner = true, .handoff_runner = true}},
      {"offline",
       [](WorkerState& s) { s.run.offline = true; },
       {.hold_runner = true, .handoff_runner = true}},
      {"unpaired", [](WorkerState& s) { end_pairing(s); }, {.hold_runner = true, .handoff_runner = true}},
      {"a hold opened", [](WorkerState& s) { s.jobs.held.emplace("p", HeldPick{}); }, {.hold_runner = true}},
      {"a code relayed", [](WorkerState& s) { s.jobs.relayed_codes.push_back({}); }, {.hold_runner = true}},
      {"a refill due", [](WorkerState& s) { s.jobs.refills.push_back({}); }, {.hold_runner = true}},
      {"a new pairing, whose settings are not known yet",
       [](WorkerState& s) { begin_pairing(s, std::string("dt_next")); },
       {.hold_runner = true, .handoff_runner = true}},
      {"the first settings of a pairing applied",
       [](WorkerState& s) { (void)apply_settings(s, api::StateAnswer{}); },
       {.hold_runner = true, .handoff_runner = true},
       false,
       false},
      {"the account's quiet hours changed", quiet_hours, {.hold_runner = true}},
      {"the account's quiet hours again", quiet_hours, {}, false, true, quiet_hours},
      {"a résumé downloaded while the résumé breaker holds fills back",
       download_ended,
       {.hold_runner = true},
       false,
       true,
       [&](WorkerState& s) {
         // With the breaker tripped, the end of a download can let fills go on, so it counts. The
         // next case makes the same write without the breaker and wakes nobody.
         breaker_tripped(s);
         s.resumes.transfers.insert("r1");
       }},
      {"a résumé downloaded",
       download_ended,
       {},
       false,
       true,
       [](WorkerState& s) { s.resumes.transfers.insert("r1"); }},
      {"shutting down",
       [](WorkerState& s) { s.run.shutting_down = true; },
       {.hold_runner = true, .handoff_runner = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ombrel::testing::ScratchDir data;
    const api::ApiClient client = ombrel::testing::paired_client("dt_token");
    WorkerState state = new_state(config::Config{}, client, clock, data.path());
    // Set outright so that the heartbeat case changes nothing and the offline case really is a
    // change.
    state.run.offline = false;
    // Settings count as known when they were applied for the current pairing. Left unset, the
    // state is that of a worker whose first settings are still to come.
    if (c.settings_known) state.intake.settings_pairing = state.api.pairing();
    // Acknowledged already (true), so this pick gives the ack task nothing to do and any change in
    // its inputs comes from the write.
    if (!c.empty_queue) state.jobs.queue.push_back({pick("waiting", records::kModeFill), clock.now(), true});
    // Five minutes ahead on a clock that stands still, so the waiting pick does not fall due
    // during a case.
    state.jobs.next_fill_at = clock.now() + 5min;
    // Runs after the common setup, so a case can build on it or override it, and before the first
    // reading, so its own changes do not count as a wake.
    if (c.before) c.before(state);

    // `const auto` keeps copies of the inputs, which the write below cannot change along with the
    // state.
    const auto hold_before = hold_runner_inputs(state);
    const auto handoff_before = handoff_runner_inputs(state);
    const auto ack_before = ack_inputs(state);
    c.write(state);
    const Woken woken{hold_runner_inputs(state) != hold_before,
                      handoff_runner_inputs(state) != handoff_before, ack_inputs(state) != ack_before};
    // Compared one by one rather than with ==, so a failure names the task as well as the case.
    EXPECT_EQ(woken.hold_runner, c.woken.hold_runner);
    EXPECT_EQ(woken.handoff_runner, c.woken.handoff_runner);
    EXPECT_EQ(woken.ack, c.woken.ack);
  }
}

}  // namespace
}  // namespace ombrel::worker
