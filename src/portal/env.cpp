#include "portal/env.hpp"

namespace ombrel::portal {

std::uint64_t PortalLocks::removals() const {
  auto lock = saves_.lock();
  return removals_;
}

bool PortalLocks::removed_since(std::string_view host, std::uint64_t seen) const {
  auto lock = saves_.lock();
  const auto removed = removed_.find(host);
  return removed != removed_.end() && removed->second > seen;
}

SaveTurn::SaveTurn(PortalLocks& locks, const core::Clock& clock) : locks_(locks) {
  auto lock = locks_.saves_.lock();
  locks_.saves_.wait_until(lock, clock, core::kNoDeadline, {}, [&] { return !locks_.saving_; });
  locks_.saving_ = true;
}

void SaveTurn::record_removal(std::string_view host) const {
  auto lock = locks_.saves_.lock();
  locks_.removed_.insert_or_assign(std::string(host), ++locks_.removals_);
}

SaveTurn::~SaveTurn() {
  auto lock = locks_.saves_.lock();
  locks_.saving_ = false;
  locks_.saves_.notify_all();
}

}  // namespace ombrel::portal
