/*
 * Runs the lock-key routine on the calling task, for the current pairing.
 */
#include "startup/lock_key_host.hpp"

namespace ombrel::startup {

void lock_key_check(const app::AppHandle& app, std::stop_token stop) {
  AppLockKeyHost host(app, std::move(stop));
  lockbox::ensure_lock_key(host);
}

}  // namespace ombrel::startup
