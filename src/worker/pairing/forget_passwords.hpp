// Forgetting every saved job-site password, which the person may ask for when unpairing this computer.
//
//   forget_job_site_passwords(env, turn, deadline)   a step of finishing an unpair (owed_unpair.hpp), which
//                                                    keeps it owed until this has confirmed every item gone
//   forget_job_site_passwords(env)                   the same in a save turn and a keychain wait of its own
#pragma once

#include "core/runtime/clock.hpp"
#include "portal/env.hpp"

namespace ombrel::worker {

// Empties lockbox_prev.json and deletes the previous copy ("{host}#prev") of every host it or the job-site
// index names, in ascending byte order; then deletes each indexed host's password item and every other
// job-site item the keychain's search finds, and writes the index as an empty list. A file that cannot be
// written is logged and keeps its content. The keychain deletes wait until `deadline` at most. `turn` is a
// save turn of `env`'s (a save in flight ends first, so it can't bring back a password or row forgotten
// here): hold neither the worker-state lock nor the index lock. True when the keychain confirmed every item
// gone.
bool forget_job_site_passwords(const portal::PortalEnv& env, const portal::SaveTurn& turn,
                               core::MonoTime deadline);
bool forget_job_site_passwords(const portal::PortalEnv& env);

}  // namespace ombrel::worker
