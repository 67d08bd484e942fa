// The engine slots and the loans that lend one slot's engine to one caller, so that the pool's lock is
// never held while an engine works on a command.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/guarded.hpp"
#include "core/runtime/monitor.hpp"
#include "sidecar/environment.hpp"
#include "sidecar/process.hpp"

namespace ombrel::sidecar {

// Wakes every task waiting for a busy slot when any slot comes back.
class SlotWaiters {
 public:
  // Read while holding the pool lock, before releasing it: a return after that is never missed.
  std::uint64_t generation() const;
  // Waits until a return happened after `seen`.
  void wait_past(std::uint64_t seen) const;
  void wake_all();

 private:
  core::Monitor monitor_;
  std::uint64_t generation_ = 0;
};

struct SidecarSlot {
  std::unique_ptr<SidecarProcess> process;
  // The pick (or other key) whose browser lives here; a tagged slot is not offered to new fills.
  std::optional<std::string> holder;
  bool busy = false;    // the process is out on a loan
  bool killed = false;  // killed while lent: the process is killed when it comes back
};

using FreeFlag = std::shared_ptr<std::atomic<bool>>;

struct SidecarPool {
  std::string interpreter;
  std::string adapter;
  std::string engine_dir;
  std::vector<SidecarSlot> slots;
  // True exactly when some slot has no holder tag and is not busy; shared with the worker state.
  FreeFlag free = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SlotWaiters> waiters = std::make_shared<SlotWaiters>();
  // The last slot is kept for hand-offs.
  bool reserve = false;
  SharedEnvironment environment = std::make_shared<SidecarEnvironment>();
};

// The pool behind its own lock, shared by the application and every loan.
using SharedPool = std::shared_ptr<core::Guarded<SidecarPool>>;

// A pool of `slot_count` empty slots, reserve flag off.
SidecarPool new_pool(std::string interpreter, std::string adapter, std::string engine_dir,
                     std::size_t slot_count, SharedEnvironment environment);
SharedPool make_shared_pool(SidecarPool pool);

// One slot's engine, lent to one caller. Dropping a loan that still holds its engine gives it back.
class SidecarLoan {
 public:
  SidecarLoan(std::unique_ptr<SidecarProcess> process, SharedPool pool, std::size_t slot);
  ~SidecarLoan();
  SidecarLoan(SidecarLoan&&) noexcept = default;
  SidecarLoan& operator=(SidecarLoan&& other) noexcept;
  SidecarLoan(const SidecarLoan&) = delete;
  SidecarLoan& operator=(const SidecarLoan&) = delete;

  SidecarProcess& process() { return *process_; }
  bool holds_process() const { return process_ != nullptr; }
  std::size_t slot() const { return slot_; }

 private:
  friend void give_back(SidecarLoan& loan);
  void drop();

  std::unique_ptr<SidecarProcess> process_;
  SharedPool pool_;
  std::size_t slot_ = 0;
};

// The slot's engine as a loan; nothing when the index is beyond the slots or the slot holds no engine.
// Waits while the slot is lent to someone else.
std::optional<SidecarLoan> acquire_slot(const SharedPool& pool, std::size_t slot);

// Returns the loan's engine to its slot, waiting for the pool lock.
void give_back(SidecarLoan& loan);

// The return itself, with the pool lock held: the engine goes back into its slot, or is killed when the
// slot was killed meanwhile; waiters wake; the free flag is refreshed.
void return_slot(SidecarPool& pool, std::size_t slot, std::unique_ptr<SidecarProcess> process);

// Sets the slot's holder tag (pool lock held). An index beyond the slots only refreshes the free flag.
void tag_slot(SidecarPool& pool, std::size_t slot, const std::string& tag);
// Clears the slot's holder tag (pool lock held) and refreshes the free flag.
void clear_tag(SidecarPool& pool, std::size_t slot);

// Kills the slot's engine (pool lock held). True when the engine had already died, in which case the
// crash marker was written with its last standard-error lines; the caller then posts the crash notice.
bool kill_slot(SidecarPool& pool, std::size_t slot);

// Stores whether some slot has no holder tag and is not busy.
void refresh_free_flag(SidecarPool& pool);

// The slot a new fill takes (pool lock held): a hand-off takes the reserved last slot when it is free,
// else the first free slot; any other pick never takes the reserved slot. Nothing when none is free.
std::optional<std::size_t> choose_slot(const SidecarPool& pool, bool handoff);

}  // namespace ombrel::sidecar
