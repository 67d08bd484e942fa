// Forgetting every saved job-site password, which the person may ask for when unpairing this computer.
#pragma once

#include "portal/env.hpp"

namespace ombrel::worker {

// Empties lockbox_prev.json and deletes the previous copy ("{host}#prev") of every host it or the job-site
// index names, in ascending byte order; then deletes each indexed host's password item and every other
// job-site item the keychain's search finds, and writes the index as an empty list. A file that cannot be
// written is logged and keeps its content; nothing fails.
// Runs in a save turn of its own; each keychain delete waits at most the keychain's limit: run it on the
// blocking pool, holding neither the worker-state lock nor the index lock.
void forget_job_site_passwords(const portal::PortalEnv& env);

}  // namespace ombrel::worker
