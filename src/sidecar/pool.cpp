#include "sidecar/pool.hpp"

#include <fmt/format.h>

#include <thread>

#include "core/log/log.hpp"
#include "core/runtime/named_thread.hpp"

namespace ombrel::sidecar {
namespace {

constexpr std::chrono::milliseconds kDyingEngineGrace{500};

bool slot_free(const SidecarSlot& slot) { return !slot.holder && !slot.busy; }

}  // namespace

std::uint64_t SlotWaiters::generation() const {
  auto lock = monitor_.lock();
  return generation_;
}

void SlotWaiters::wait_past(std::uint64_t seen) const {
  auto lock = monitor_.lock();
  monitor_.wait(lock, {}, [&] { return generation_ != seen; });
}

void SlotWaiters::wake_all() {
  {
    auto lock = monitor_.lock();
    ++generation_;
  }
  monitor_.notify_all();
}

SidecarPool new_pool(std::string interpreter, std::string adapter, std::string engine_dir,
                     std::size_t slot_count, SharedEnvironment environment) {
  SidecarPool pool;
  pool.interpreter = std::move(interpreter);
  pool.adapter = std::move(adapter);
  pool.engine_dir = std::move(engine_dir);
  pool.slots.resize(slot_count);
  pool.free->store(slot_count > 0);
  pool.environment = std::move(environment);
  return pool;
}

SharedPool make_shared_pool(SidecarPool pool) {
  return std::make_shared<core::Guarded<SidecarPool>>(std::move(pool));
}

SidecarLoan::SidecarLoan(std::unique_ptr<SidecarProcess> process, SharedPool pool, std::size_t slot)
    : process_(std::move(process)), pool_(std::move(pool)), slot_(slot) {}

SidecarLoan::~SidecarLoan() { drop(); }

SidecarLoan& SidecarLoan::operator=(SidecarLoan&& other) noexcept {
  if (this != &other) {
    drop();
    process_ = std::move(other.process_);
    pool_ = std::move(other.pool_);
    slot_ = other.slot_;
  }
  return *this;
}

void SidecarLoan::drop() {
  if (!process_ || !pool_) return;
  if (auto guard = pool_->try_lock()) {
    return_slot(**guard, slot_, std::move(process_));
    return;
  }
  // The pool is locked elsewhere (maybe by this very thread): return the engine in the background.
  core::spawn_thread("sc-give-back", [process = std::move(process_), pool = std::move(pool_),
                                      slot = slot_]() mutable {
    auto guard = pool->lock();
    return_slot(*guard, slot, std::move(process));
  }).detach();
}

void give_back(SidecarLoan& loan) {
  if (!loan.process_) return;
  auto guard = loan.pool_->lock();
  return_slot(*guard, loan.slot_, std::move(loan.process_));
}

std::optional<SidecarLoan> acquire_slot(const SharedPool& pool, std::size_t slot) {
  while (true) {
    auto guard = pool->lock();
    if (slot < guard->slots.size() && guard->slots[slot].busy) {
      const auto waiters = guard->waiters;
      const std::uint64_t seen = waiters->generation();
      guard.release();
      waiters->wait_past(seen);
      continue;
    }
    if (slot >= guard->slots.size() || !guard->slots[slot].process) return std::nullopt;
    SidecarSlot& entry = guard->slots[slot];
    entry.busy = true;
    auto process = std::move(entry.process);
    refresh_free_flag(*guard);
    return SidecarLoan(std::move(process), pool, slot);
  }
}

void return_slot(SidecarPool& pool, std::size_t slot, std::unique_ptr<SidecarProcess> process) {
  if (slot < pool.slots.size()) {
    SidecarSlot& entry = pool.slots[slot];
    const bool killed = entry.killed;
    entry.busy = false;
    entry.killed = false;
    if (killed) {
      log::warn(log::target::kSidecar, "sidecar slot {} was killed while in use; it will be respawned", slot);
      process.reset();
    } else {
      entry.process = std::move(process);
    }
  }
  pool.waiters->wake_all();
  refresh_free_flag(pool);
}

void tag_slot(SidecarPool& pool, std::size_t slot, const std::string& tag) {
  if (slot < pool.slots.size()) pool.slots[slot].holder = tag;
  refresh_free_flag(pool);
}

void clear_tag(SidecarPool& pool, std::size_t slot) {
  if (slot < pool.slots.size()) pool.slots[slot].holder.reset();
  refresh_free_flag(pool);
}

bool kill_slot(SidecarPool& pool, std::size_t slot) {
  bool died = false;
  if (slot < pool.slots.size()) {
    SidecarSlot& entry = pool.slots[slot];
    if (entry.busy) entry.killed = true;
    if (auto process = std::move(entry.process)) {
      log::warn(log::target::kSidecar, "sidecar slot {} was killed and will be respawned", slot);
      auto exited = process->child().try_wait();
      // An engine whose output has ended is dying: the system may need a moment to make it waitable.
      if (exited && !exited->has_value() && process->output_ended()) {
        exited = process->child().wait_for(kDyingEngineGrace);
      }
      if (!exited || exited->has_value()) {
        std::vector<std::string> tail = stderr_tail(*process);
        if (tail.size() > StderrTail::kLines) tail.erase(tail.begin(), tail.end() - StderrTail::kLines);
        if (pool.environment->write_crash_marker) {
          pool.environment->write_crash_marker(
              "sidecar", fmt::format("sidecar slot {} died or stopped responding", slot), tail);
        }
        died = true;
      }
      process.reset();
    }
    entry.holder.reset();
  }
  refresh_free_flag(pool);
  return died;
}

void refresh_free_flag(SidecarPool& pool) {
  const bool reserved_free = pool.reserve && !pool.slots.empty() && slot_free(pool.slots.back());
  bool any = reserved_free;
  for (const auto& slot : pool.slots) any = any || slot_free(slot);
  pool.free->store(any);
}

std::optional<std::size_t> choose_slot(const SidecarPool& pool, bool handoff) {
  const std::size_t count = pool.slots.size();
  if (count == 0) return std::nullopt;
  if (handoff) {
    if (pool.reserve && slot_free(pool.slots.back())) return count - 1;
    for (std::size_t i = 0; i < count; ++i) {
      if (slot_free(pool.slots[i])) return i;
    }
    return std::nullopt;
  }
  const std::size_t end = pool.reserve ? count - 1 : count;
  for (std::size_t i = 0; i < end; ++i) {
    if (slot_free(pool.slots[i])) return i;
  }
  return std::nullopt;
}

}  // namespace ombrel::sidecar
