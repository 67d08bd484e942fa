// The engine slots and the loans that lend one slot's engine to one caller, so that the pool's lock is
// never held while an engine works on a command.
//
//   SharedPool pool = SidecarPool::create(files, 3, environment, free_flag);
//   {
//     SidecarPool::Lock locked = pool->lock();     // every change to the slots goes through a held lock
//     auto slot = locked.choose_slot(/*handoff=*/false);
//     if (slot && spawn_slot(locked, *slot)) locked.tag_slot(*slot, pick_id);
//   }
//   auto loan = acquire_slot(pool, *slot);          // waits while the slot is lent elsewhere
//   call(loan->process(), ...);                      // no pool lock held
//   give_back(*loan);                                // or let the loan drop
//
// The pool keeps its own invariants: a lent slot holds no engine (its engine is in exactly one loan), a
// loan from before a rebuild never lands in the new slots, and every change refreshes the shared free
// flag. close() ends every wait on the pool at once, so shutdown never waits behind an engine's start.
// Whoever waits for a slot to come free hears it through the freed listener (the worker state's change
// signal, so the runners waiting on worker-state changes see it).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/runtime/guarded.hpp"
#include "core/runtime/monitor.hpp"
#include "sidecar/environment.hpp"
#include "sidecar/process.hpp"

namespace ombrel::sidecar {

// The three paths every engine is started from; the start-up resolves them.
struct EngineFiles {
  std::string interpreter;
  std::string adapter;
  std::string engine_dir;
};

// True exactly when some slot has no holder tag and is not lent; the worker state reads it without the
// pool lock.
using FreeFlag = std::shared_ptr<std::atomic<bool>>;

// One slot as the pool's users see it; only the pool changes it.
class SidecarSlot {
 public:
  // The idle engine; none while it is lent, or when it never started or was killed.
  const SidecarProcess* process() const { return process_.get(); }
  // The pick (or other key) whose browser lives here; a tagged slot is not offered to new fills.
  const std::optional<std::string>& holder() const { return holder_; }
  // The engine is out on a loan.
  bool busy() const { return busy_; }
  // Killed while lent: the engine is killed when it comes back.
  bool killed() const { return killed_; }
  bool free() const { return !holder_ && !busy_; }

 private:
  friend class SidecarPool;
  std::unique_ptr<SidecarProcess> process_;
  std::optional<std::string> holder_;
  bool busy_ = false;
  bool killed_ = false;
};

class SidecarPool;
class SidecarLoan;
using SharedPool = std::shared_ptr<SidecarPool>;

class SidecarPool {
  struct State {
    EngineFiles files;
    std::vector<SidecarSlot> slots;
    // The last slot is kept for hand-offs.
    bool reserve = false;
    // Counts rebuilds: a loan of an earlier pool is not returned into the new slots.
    std::uint64_t epoch = 0;
    // Free slots at the last refresh of the free flag.
    std::size_t free_count = 0;
  };

 public:
  // A pool of `slot_count` empty slots, reserve off. It keeps `free` current: pass the worker state's
  // flag so that both share it.
  static SharedPool create(EngineFiles files, std::size_t slot_count, SharedEnvironment environment,
                           FreeFlag free = std::make_shared<std::atomic<bool>>(false));

  SidecarPool(const SidecarPool&) = delete;
  SidecarPool& operator=(const SidecarPool&) = delete;

  // The pool's lock, held. Engines given back while it was held go back into their slots before it is
  // released.
  class Lock {
   public:
    Lock(Lock&& other) noexcept;
    Lock& operator=(Lock&& other) noexcept;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() { release(); }

    std::size_t slot_count() const { return state().slots.size(); }
    // The slot at `index` (below slot_count()).
    const SidecarSlot& slot(std::size_t index) const { return state().slots.at(index); }
    const EngineFiles& files() const { return state().files; }
    bool reserve() const { return state().reserve; }
    SidecarPool& pool() const { return *pool_; }

    // Replaces every slot by `slot_count` empty ones and the files (the start-up); engines of the old
    // slots are killed, and loans of them are not returned into the new ones. The reserve flag goes
    // off.
    void rebuild(EngineFiles files, std::size_t slot_count);
    void set_reserve(bool on);

    // The slot a new fill takes: a hand-off takes the reserved last slot when it is free, else the first
    // free slot; any other pick never takes the reserved slot. Nothing when none is free.
    std::optional<std::size_t> choose_slot(bool handoff) const;
    // Sets the holder tag; an index beyond the slots changes nothing.
    void tag_slot(std::size_t slot, const std::string& tag);
    void clear_tag(std::size_t slot);
    // Kills the slot's engine and clears its tag; a lent slot's engine is killed when it comes back.
    // True when the engine had already died, in which case the crash marker was written with its last
    // standard-error lines; the caller then posts the crash notice.
    bool kill_slot(std::size_t slot);
    // The slot's idle engine, to talk to while holding the lock (only the start-up's ping does).
    SidecarProcess* idle_engine(std::size_t slot);
    // Shutdown: takes every idle engine out, marks lent slots killed and clears every tag.
    std::vector<std::unique_ptr<SidecarProcess>> take_all();
    // Puts a freshly started engine into an empty slot that is not lent (spawn_slot does this).
    void place_engine(std::size_t slot, std::unique_ptr<SidecarProcess> process);

   private:
    friend class SidecarPool;
    friend void give_back(SidecarLoan& loan);
    Lock(core::Guarded<State>::Guard guard, SidecarPool* pool) : guard_(std::move(guard)), pool_(pool) {}
    State& state() const { return *guard_; }
    void release();
    // Lends the slot's engine (the slot holds one and is not lent).
    std::unique_ptr<SidecarProcess> lend(std::size_t slot);
    // A lent engine comes back from a loan of the given rebuild epoch.
    void take_back(std::size_t slot, std::uint64_t epoch, std::unique_ptr<SidecarProcess> process);
    void refresh_free_flag();

    core::Guarded<State>::Guard guard_;
    SidecarPool* pool_;
  };

  [[nodiscard]] Lock lock();
  [[nodiscard]] std::optional<Lock> try_lock();
  [[nodiscard]] std::optional<Lock> try_lock_for(const core::Clock& clock, core::Duration timeout);

  // Shutdown: every wait on the pool (an engine's start, the start-up's ping, a wait for a lent slot)
  // ends at once, and no engine starts from now on. Needs no lock.
  void close();
  bool closed() const { return closing_.stop_requested(); }
  std::stop_token closing() const { return closing_.get_token(); }

  const SharedEnvironment& environment() const { return environment_; }
  const FreeFlag& free_flag() const { return free_; }

  // Before the first engine of this pool starts: stops the engines an earlier worker of the data
  // directory left running (they hold the profiles and ports). Later calls do nothing.
  void stop_stale_engines_once();

  // Called, with the pool's lock held, whenever a slot comes free (untagged, given back, killed, or new
  // slots made). It must take no lock but a leaf one: raising a change signal is what it is for.
  void set_freed_listener(std::function<void()> listener);

 private:
  friend class SidecarLoan;
  friend std::optional<SidecarLoan> acquire_slot(const SharedPool& pool, std::size_t slot);
  friend void give_back(SidecarLoan& loan);

  struct Return {
    std::size_t slot;
    std::uint64_t epoch;
    std::unique_ptr<SidecarProcess> process;
  };

  SidecarPool(EngineFiles files, std::size_t slot_count, SharedEnvironment environment, FreeFlag free);
  // Hands an engine back without waiting for the lock: whoever holds the lock, or takes it next, puts it
  // into its slot.
  void return_later(Return engine);
  bool returns_waiting();
  // Puts every engine handed back meanwhile into its slot (lock held).
  void take_back_returns(Lock& locked);
  void notify_returned();
  static std::optional<SidecarLoan> acquire(const SharedPool& pool, std::size_t slot);

  core::Guarded<State> state_;
  std::function<void()> freed_listener_;  // guarded by state_
  const SharedEnvironment environment_;
  const FreeFlag free_;
  std::stop_source closing_;
  // Bumped by every return, so that a task waiting for a lent slot re-checks it.
  core::Monitor returned_;
  std::uint64_t returns_seen_ = 0;  // guarded by returned_
  std::mutex returns_mutex_;
  std::vector<Return> returns_;
  std::once_flag stale_stopped_;
};

// One slot's engine, lent to one caller. Dropping a loan that still holds its engine gives it back
// without waiting for the pool's lock.
class SidecarLoan {
 public:
  SidecarLoan(SidecarLoan&&) noexcept = default;
  SidecarLoan& operator=(SidecarLoan&& other) noexcept;
  SidecarLoan(const SidecarLoan&) = delete;
  SidecarLoan& operator=(const SidecarLoan&) = delete;
  ~SidecarLoan() { drop(); }

  SidecarProcess& process() { return *process_; }
  bool holds_process() const { return process_ != nullptr; }
  std::size_t slot() const { return slot_; }

 private:
  friend class SidecarPool;
  friend void give_back(SidecarLoan& loan);
  SidecarLoan(std::unique_ptr<SidecarProcess> process, SharedPool pool, std::size_t slot, std::uint64_t epoch)
      : process_(std::move(process)), pool_(std::move(pool)), slot_(slot), epoch_(epoch) {}
  void drop();

  std::unique_ptr<SidecarProcess> process_;
  SharedPool pool_;
  std::size_t slot_ = 0;
  std::uint64_t epoch_ = 0;
};

// The slot's engine as a loan; nothing when the index is beyond the slots, the slot holds no engine, or
// the pool closes. Waits while the slot is lent to someone else.
std::optional<SidecarLoan> acquire_slot(const SharedPool& pool, std::size_t slot);

// Returns the loan's engine to its slot, waiting for the pool lock.
void give_back(SidecarLoan& loan);

}  // namespace ombrel::sidecar
