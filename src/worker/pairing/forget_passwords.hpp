// Forgetting every saved job-site password, which the person may ask for when unpairing this computer.
//
//   forget_job_site_passwords(env)   the forget; true when the keychain confirmed every item gone
//   finish_owed_forget(env)          a forget left unfinished (a locked or silent keyring), run again
//   forget_owed(data_dir)            whether one is left
//
// A forget stays owed, across restarts, until the keychain has confirmed it: kForgetOwedFile in the data
// directory says so. It is run again at start and before a new pairing, which waits for it: the next account
// must never find, read or overwrite the last one's passwords.
#pragma once

#include <filesystem>
#include <string_view>

#include "portal/env.hpp"

namespace ombrel::worker {

inline constexpr std::string_view kForgetOwedFile = "forget_passwords_owed.json";

// Records the forget as owed; empties lockbox_prev.json and deletes the previous copy ("{host}#prev") of
// every host it or the job-site index names, in ascending byte order; then deletes each indexed host's
// password item and every other job-site item the keychain's search finds, and writes the index as an empty
// list. A file that cannot be written is logged and keeps its content. The record goes once every item is
// known gone. Runs in a save turn of its own; the keychain deletes wait at most the keychain's limit in all:
// run it on the blocking pool, holding neither the worker-state lock nor the index lock.
bool forget_job_site_passwords(const portal::PortalEnv& env);

// Runs the forget again when one is owed. True when none is owed any more.
bool finish_owed_forget(const portal::PortalEnv& env);

bool forget_owed(const std::filesystem::path& data_dir);

}  // namespace ombrel::worker
