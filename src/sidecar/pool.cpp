/*
 * Keeps a set of slots, each with at most one engine process, behind one state lock. acquire moves
 * a slot's process into a SidecarLoan. It comes back through give_back, which waits for the lock,
 * or from a dropped loan through the returns_ list, which a Lock empties when it is released. A
 * loan carries the epoch it was lent in, so one that outlives a rebuild cannot land in the new
 * slots. refresh_free_flag passes the number of free slots on to the shared flag and the listener.
 */
#include "sidecar/pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/log/log.hpp"
#include "sidecar/stale_engines.hpp"

namespace ombrel::sidecar {
namespace {

constexpr std::chrono::milliseconds kDyingEngineGrace{500};

}  // namespace

SharedPool SidecarPool::create(EngineFiles files, std::size_t slot_count, SharedEnvironment environment,
                               FreeFlag free) {
  return SharedPool(new SidecarPool(std::move(files), slot_count, std::move(environment), std::move(free)));
}

SidecarPool::SidecarPool(EngineFiles files, std::size_t slot_count, SharedEnvironment environment,
                         FreeFlag free)
    : state_(State{std::move(files), std::vector<SidecarSlot>(slot_count), false, 0, slot_count}),
      environment_(std::move(environment)),
      free_(std::move(free)) {
  free_->store(slot_count > 0);
}

SidecarPool::Lock SidecarPool::lock() { return Lock(state_.lock(), this); }

std::optional<SidecarPool::Lock> SidecarPool::try_lock() {
  auto guard = state_.try_lock();
  if (!guard) return std::nullopt;
  return Lock(std::move(*guard), this);
}

std::optional<SidecarPool::Lock> SidecarPool::try_lock_for(const core::Clock& clock, core::Duration timeout) {
  auto guard = state_.try_lock_for(clock, timeout);
  if (!guard) return std::nullopt;
  return Lock(std::move(*guard), this);
}

// Wakes the callers waiting in acquire, which then return nothing. Slots and engines are left as
// they are.
void SidecarPool::close() { closing_.request_stop(); }

void SidecarPool::stop_stale_engines_once() {
  // Callers that arrive during the first run wait for it to finish; later ones return at once.
  std::call_once(stale_stopped_, [this] { (void)stop_stale_engines(environment_->data_dir); });
}

void SidecarPool::set_freed_listener(std::function<void()> listener) {
  const Lock locked = lock();
  freed_listener_ = std::move(listener);
}

void SidecarPool::return_later(Return engine) {
  {
    const std::scoped_lock lock(returns_mutex_);
    // The engine must be listed before try_lock is tried: if that fails, the current holder finds
    // it through returns_waiting on release.
    returns_.push_back(std::move(engine));
  }
  // Taking the lock here puts it back at once; when someone else holds it, its release does.
  if (auto guard = state_.try_lock()) Lock(std::move(*guard), this).release();
}

bool SidecarPool::returns_waiting() {
  const std::scoped_lock lock(returns_mutex_);
  return !returns_.empty();
}

void SidecarPool::take_back_returns(Lock& locked) {
  std::vector<Return> engines;
  {
    const std::scoped_lock lock(returns_mutex_);
    // Swapped out first, so that returns_mutex_ is not held while take_back ends processes or runs
    // the freed listener.
    engines.swap(returns_);
  }
  for (auto& engine : engines) locked.take_back(engine.slot, engine.epoch, std::move(engine.process));
}

SidecarPool::Lock::Lock(Lock&& other) noexcept
    : guard_(std::move(other.guard_)), pool_(std::exchange(other.pool_, nullptr)) {}

SidecarPool::Lock& SidecarPool::Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is let go first, which also puts its waiting returns back.
    release();
    guard_ = std::move(other.guard_);
    pool_ = std::exchange(other.pool_, nullptr);
  }
  return *this;
}

void SidecarPool::Lock::release() {
  // A lock that was moved from or already released has no pool, so releasing it again does
  // nothing.
  if (pool_ == nullptr) return;
  while (true) {
    // take_back changes the slots, so this must come before the guard is released.
    pool_->take_back_returns(*this);
    guard_.release();
    // An engine handed back between the last look and the release would otherwise wait for the next
    // holder.
    if (!pool_->returns_waiting()) break;
    auto again = pool_->state_.try_lock();
    if (!again) break;  // its holder puts it back
    guard_ = std::move(*again);
  }
  pool_ = nullptr;
}

void SidecarPool::Lock::rebuild(EngineFiles files, std::size_t slot_count) {
  State& current = state();
  // The old slots are set aside so that the new state is complete before their engines are ended.
  std::vector<SidecarSlot> old = std::exchange(current.slots, std::vector<SidecarSlot>(slot_count));
  current.files = std::move(files);
  current.reserve = false;
  // Outdates every loan still out: an engine lent in epoch 3 is dropped by take_back in epoch 4,
  // even if its slot number still exists.
  ++current.epoch;
  refresh_free_flag();
  // Callers waiting in acquire must look again, as their slot may now be empty or out of range.
  pool_->notify_returned();
  old.clear();  // kills the engines of the old slots
}

void SidecarPool::Lock::set_reserve(bool on) {
  state().reserve = on;
  refresh_free_flag();
}

// With the reserve on, the last slot is kept for handoffs. Of three free slots an ordinary request
// gets 0, then 1, then nothing; a handoff gets 2 first and then the lowest free one.
std::optional<std::size_t> SidecarPool::Lock::choose_slot(bool handoff) const {
  const auto& slots = state().slots;
  const std::size_t count = slots.size();
  if (count == 0) return std::nullopt;
  if (handoff) {
    if (state().reserve && slots.back().free()) return count - 1;
    for (std::size_t i = 0; i < count; ++i) {
      if (slots[i].free()) return i;
    }
    return std::nullopt;
  }
  // count is at least 1 here, so the subtraction cannot wrap. A single reserved slot gives an end
  // of 0 and leaves ordinary requests nothing.
  const std::size_t end = state().reserve ? count - 1 : count;
  for (std::size_t i = 0; i < end; ++i) {
    if (slots[i].free()) return i;
  }
  return std::nullopt;
}

void SidecarPool::Lock::tag_slot(std::size_t slot, const std::string& tag) {
  if (slot < slot_count()) state().slots[slot].holder_ = tag;
  refresh_free_flag();
}

void SidecarPool::Lock::clear_tag(std::size_t slot) {
  if (slot < slot_count()) state().slots[slot].holder_.reset();
  refresh_free_flag();
}

// Returns true only when the slot's own engine had already exited or its state could not be read.
// Ending a running engine, or marking a lent one, returns false and writes no crash marker.
bool SidecarPool::Lock::kill_slot(std::size_t slot) {
  bool died = false;
  if (slot < slot_count()) {
    SidecarSlot& entry = state().slots[slot];
    // A lent engine is in its loan and out of reach, so it is only marked; take_back drops it on
    // return.
    if (entry.busy_) entry.killed_ = true;
    if (auto process = std::move(entry.process_)) {
      log::warn(log::target::kSidecar, "sidecar slot {} was killed and will be respawned", slot);
      auto exited = process->child().try_wait();
      // An engine whose output has ended is dying: the system may need a moment to make it waitable.
      if (exited && !exited->has_value() && process->output_ended()) {
        // This wait of up to 500 ms runs with the state lock held.
        exited = process->child().wait_for(kDyingEngineGrace);
      }
      // A failed status query counts as a death; only an engine known to be still running skips
      // the marker.
      if (!exited || exited->has_value()) {
        std::vector<std::string> tail = stderr_tail(*process);
        // Keeps the newest lines: three more than the limit means the first three go.
        if (tail.size() > StderrTail::kLines) tail.erase(tail.begin(), tail.end() - StderrTail::kLines);
        const auto& environment = *pool_->environment();
        if (environment.write_crash_marker) {
          environment.write_crash_marker(
              "sidecar", fmt::format("sidecar slot {} died or stopped responding", slot), tail);
        }
        died = true;
      }
      process.reset();
    }
    entry.holder_.reset();
  }
  refresh_free_flag();
  return died;
}

// Null for a slot that is out of range, empty or lent. The slot keeps ownership, so the pointer
// must not be used once the lock is released.
SidecarProcess* SidecarPool::Lock::idle_engine(std::size_t slot) {
  return slot < slot_count() ? state().slots[slot].process_.get() : nullptr;
}

// Hands the idle engines to the caller, who then owns them. The slots themselves stay, without
// engines or tags.
std::vector<std::unique_ptr<SidecarProcess>> SidecarPool::Lock::take_all() {
  std::vector<std::unique_ptr<SidecarProcess>> engines;
  for (auto& slot : state().slots) {
    // A lent engine is killed when its loan comes back.
    if (slot.busy_) slot.killed_ = true;
    if (slot.process_) engines.push_back(std::move(slot.process_));
    slot.holder_.reset();
  }
  refresh_free_flag();
  return engines;
}

void SidecarPool::Lock::place_engine(std::size_t slot, std::unique_ptr<SidecarProcess> process) {
  if (slot >= slot_count()) return;
  SidecarSlot& entry = state().slots[slot];
  // A lent slot's engine is in its loan, and a running engine is never replaced: the newcomer is dropped.
  if (entry.busy_ || entry.process_) return;
  entry.process_ = std::move(process);
}

// The slot must be in range, not busy and holding an engine; acquire checks all three under the
// same lock.
std::unique_ptr<SidecarProcess> SidecarPool::Lock::lend(std::size_t slot) {
  SidecarSlot& entry = state().slots[slot];
  entry.busy_ = true;
  auto process = std::move(entry.process_);
  refresh_free_flag();
  return process;
}

void SidecarPool::Lock::take_back(std::size_t slot, std::uint64_t epoch,
                                  std::unique_ptr<SidecarProcess> process) {
  State& current = state();
  // A loan of the pool before a rebuild has no slot left to return to: its engine is dropped.
  if (epoch == current.epoch && slot < current.slots.size()) {
    SidecarSlot& entry = current.slots[slot];
    // Read before it is cleared; a mark left standing would also drop the engine of the next loan.
    const bool killed = entry.killed_;
    entry.busy_ = false;
    entry.killed_ = false;
    if (killed) {
      log::warn(log::target::kSidecar, "sidecar slot {} was killed while in use; it will be respawned", slot);
    } else {
      entry.process_ = std::move(process);
    }
  }
  // Ends an engine that was not put back; after a move into the slot the pointer is null and
  // nothing happens.
  process.reset();
  // Needed even when the engine was dropped, so that waiting callers find the slot empty and stop
  // waiting.
  pool_->notify_returned();
  refresh_free_flag();
}

void SidecarPool::Lock::refresh_free_flag() {
  const auto& slots = state().slots;
  const std::size_t free_count = static_cast<std::size_t>(
      std::count_if(slots.begin(), slots.end(), [](const auto& slot) { return slot.free(); }));
  pool_->free_->store(free_count > 0);
  const std::size_t before = std::exchange(state().free_count, free_count);
  // Runs only on a rise, so from 1 to 2 free slots but not from 2 to 1. The state lock is held
  // here, so the listener must not wait for it.
  if (free_count > before && pool_->freed_listener_) pool_->freed_listener_();
}

void SidecarPool::notify_returned() {
  auto lock = returned_.lock();
  ++returns_seen_;
  returned_.notify_all();
}

// Waits only while the slot is lent. A closed pool, a slot out of range or a slot without an
// engine gives nothing; no engine is started here.
std::optional<SidecarLoan> SidecarPool::acquire(const SharedPool& pool, std::size_t slot) {
  while (!pool->closed()) {
    std::uint64_t seen = 0;
    {
      Lock locked = pool->lock();
      if (slot >= locked.slot_count()) return std::nullopt;
      const SidecarSlot& entry = locked.slot(slot);
      if (!entry.busy()) {
        if (!entry.process()) return std::nullopt;
        const std::uint64_t epoch = locked.state().epoch;
        return SidecarLoan(locked.lend(slot), pool, slot, epoch);
      }
      // Read before the lock is released: a return after it is never missed.
      auto returned = pool->returned_.lock();
      seen = pool->returns_seen_;
    }
    // The state lock is free by now, as it must be: take_back needs it to return the engine.
    auto returned = pool->returned_.lock();
    // The count covers the whole pool, so a return to slot 0 also wakes a caller waiting for slot
    // 1, which finds it still busy and waits again.
    pool->returned_.wait(returned, pool->closing(), [&] { return pool->returns_seen_ != seen; });
  }
  return std::nullopt;
}

SidecarLoan& SidecarLoan::operator=(SidecarLoan&& other) noexcept {
  if (this != &other) {
    // The engine held so far goes back to its own pool before the other loan's takes its place.
    drop();
    process_ = std::move(other.process_);
    pool_ = std::move(other.pool_);
    slot_ = other.slot_;
    epoch_ = other.epoch_;
  }
  return *this;
}

void SidecarLoan::drop() {
  if (!process_ || !pool_) return;
  // Never waits: the lock may be held elsewhere, even by this very thread.
  std::exchange(pool_, nullptr)->return_later({slot_, epoch_, std::move(process_)});
}

std::optional<SidecarLoan> acquire_slot(const SharedPool& pool, std::size_t slot) {
  return SidecarPool::acquire(pool, slot);
}

// Waits for the state lock, so the caller must not be holding it. Afterwards the engine has been
// dealt with and the loan is empty, which makes a later drop do nothing.
void give_back(SidecarLoan& loan) {
  if (!loan.process_ || !loan.pool_) return;
  SidecarPool::Lock locked = std::exchange(loan.pool_, nullptr)->lock();
  locked.take_back(loan.slot_, loan.epoch_, std::move(loan.process_));
}

}  // namespace ombrel::sidecar
