// Ending the life of a held browser, and the e-mail code wall. All of these run on the hold runner's
// task, one per pass; each copies the hold out of the worker state, works on the engine through a loan of
// the hold's slot (no lock held meanwhile), and re-finds the hold by its pick id afterwards, tolerating
// its absence. Each handles and logs its own failures: a browser that cannot be closed politely has its
// engine killed, so no browser outlives its hold. A slot that no longer carries the pick's tag serves
// someone else now: nothing is sent to it and it is never killed on this hold's account.
#pragma once

#include "worker/runner/runner_env.hpp"
#include "worker/state/runner_records.hpp"

namespace ombrel::worker {

// Gives up the browser of an ended hold (the first entry of the finishing queue): "wall_abandon" at a
// code wall, nothing when its page was closed already, else "abandon" with the reason of its kind; frees
// the slot (or kills it when the engine would not answer), removes the pick's snapshots, and takes every
// finishing entry of the pick off the queue. A slot that meanwhile holds another pick's browser is left
// alone.
void finish_closed_hold(const RunnerEnv& env, const ClosedHold& entry);

// Closes the browser of a hold whose review window ran out and marks it `engine_closed`; the hold itself
// waits in `held` for the server's decision.
void close_expired_hold(const RunnerEnv& env, const std::string& pick_id);

// Enters a code relayed from the phone into the page of the hold waiting at its code wall. A refused
// code keeps the hold waiting; an accepted one ends the hold and files its receipt; a failed entry ends
// the hold too, filing the receipt from the submit's kept result when there is one.
void enter_relayed_code(const RunnerEnv& env, const RelayedCode& relayed);

}  // namespace ombrel::worker
