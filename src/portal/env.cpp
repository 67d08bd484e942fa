/*
 * Makes saves take turns through a flag; the monitor's lock guards only the flag and is free while
 * a turn lasts.
 */
#include "portal/env.hpp"

namespace ombrel::portal {

SaveTurn::SaveTurn(PortalLocks& locks, const core::Clock& clock) : locks_(locks) {
  auto lock = locks_.saves_.lock();
  locks_.saves_.wait_until(lock, clock, core::kNoDeadline, {}, [&] { return !locks_.saving_; });
  locks_.saving_ = true;
}

SaveTurn::~SaveTurn() {
  auto lock = locks_.saves_.lock();
  locks_.saving_ = false;
  locks_.saves_.notify_all();
}

}  // namespace ombrel::portal
