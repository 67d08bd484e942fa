// A value that only one thread at a time may touch: the worker's "asynchronous lock".
//
//   Guarded<WorkerState> state{...};
//   auto guard = state.lock();                                 // blocks until free
//   if (auto g = state.try_lock_for(clock, 2s)) (*g)->flag = true;  // gives up after 2 s on `clock`
//   bool done = state.read()->shutting_down;                   // the same lock, read-only
//   state.with([](WorkerState& s) { s.flag = true; });        // one short write section
//   state.update([](WorkerState& s) { return std::exchange(s.flag, true) != true; });  // wakes only on a change
//
// It is also the process's plain lock for small values touched from several threads: one wrapper, so
// every shared value is reached the same way.
//
// The lock is a timed mutex whose waits follow the injected Clock, so a test can hold it and move a manual
// clock past a caller's deadline. Never hold a guard across a network or engine wait.
//
// The end of every write section (lock(), try_lock...) raises `changes()`; a read section (read(),
// try_read...) does not. A task that waits for the value to change watches only what it acts on:
//
//   auto watch = state.watch([](const WorkerState& s) { return s.run.paused; });
//   ... watch.changes() is raised at the end of a write section only when `paused` differs from what it
//       was at the end of the one before (core/runtime/change_signal.hpp)
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/runtime/change_signal.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/monitor.hpp"

namespace ombrel::core {

// A timed mutex (Lockable and, against a Clock, timed-lockable).
class TimedMutex {
 public:
  TimedMutex() = default;
  TimedMutex(const TimedMutex&) = delete;
  TimedMutex& operator=(const TimedMutex&) = delete;

  void lock();
  bool try_lock();
  // False when `deadline` passes on `clock`, or a stop is requested, before the mutex is free.
  bool try_lock_until(const Clock& clock, MonoTime deadline, const std::stop_token& stop = {});
  bool try_lock_for(const Clock& clock, Duration timeout, const std::stop_token& stop = {});
  void unlock();

 private:
  Monitor monitor_;
  bool held_ = false;
};

namespace detail {

// One task's watch on a guarded value: what it projects the value to, and the signal it waits on.
template <typename T>
class WatchEntry {
 public:
  WatchEntry() = default;
  WatchEntry(const WatchEntry&) = delete;
  WatchEntry& operator=(const WatchEntry&) = delete;
  virtual ~WatchEntry() = default;

  // With the value's lock held: takes the projection anew; true when it differs from the last one taken.
  virtual bool moved(const T& value) = 0;

  ChangeSignal signal;
  // Called after the signal when the projection moved; may be empty.
  std::function<void()> on_move;
};

template <typename T, typename Projection>
class ProjectionEntry final : public WatchEntry<T> {
 public:
  using Seen = std::decay_t<std::invoke_result_t<Projection&, const T&>>;

  ProjectionEntry(Projection projection, const T& value)
      : projection_(std::move(projection)), last_(projection_(value)) {}

  bool moved(const T& value) override {
    Seen now = projection_(value);
    if (now == last_) return false;
    last_ = std::move(now);
    return true;
  }

 private:
  Projection projection_;
  Seen last_;
};

}  // namespace detail

template <typename T>
class Guarded {
  // Access to the value while the lock is held; releases it when destroyed.
  template <bool kWrites>
  class Section {
   public:
    using Value = std::conditional_t<kWrites, T, const T>;

    Section(Section&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Section& operator=(Section&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;
    ~Section() { release(); }

    Value& operator*() const { return owner_->value_; }
    Value* operator->() const { return &owner_->value_; }

    // Releases the lock early; the guard is empty afterwards.
    void release() {
      if (owner_ == nullptr) return;
      Guarded* owner = std::exchange(owner_, nullptr);
      // Raised while the lock is held: the value is surely alive, and a woken task reads it after us.
      if constexpr (kWrites) owner->end_write();
      owner->mutex_.unlock();
    }

   private:
    friend class Guarded;
    explicit Section(Guarded* owner) : owner_(owner) {}
    Guarded* owner_;
  };

 public:
  using Guard = Section<true>;
  using ReadGuard = Section<false>;

  // What one waiting task acts on (see watch()). Unregisters itself when it goes; it must not outlive the
  // Guarded it watches.
  class Watch {
   public:
    Watch(Watch&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), entry_(std::move(other.entry_)) {}
    Watch& operator=(Watch&&) = delete;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() {
      if (owner_ != nullptr) owner_->forget(entry_.get());
    }

    // Raised when the projection moved at the end of a write section, and by mark_changed().
    const ChangeSignal& changes() const { return entry_->signal; }

   private:
    friend class Guarded;
    Watch(Guarded* owner, std::unique_ptr<detail::WatchEntry<T>> entry)
        : owner_(owner), entry_(std::move(entry)) {}
    Guarded* owner_;
    std::unique_ptr<detail::WatchEntry<T>> entry_;
  };

  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  [[nodiscard]] Guard lock() {
    mutex_.lock();
    return Guard(this);
  }

  // Runs `f` with the value in one write section and returns what it returns.
  template <typename F>
  decltype(auto) with(F&& f) {
    const Guard guard = lock();
    return std::forward<F>(f)(value_);
  }

  // One write section that may find it has nothing to write: `write` returns whether it changed the value.
  // A section that changed nothing ends as a read section does and wakes no task: a heartbeat or a poll
  // that only confirms what the state says costs the tasks waiting on it nothing.
  template <typename F>
  bool update(F&& write) {
    mutex_.lock();
    const bool changed = std::forward<F>(write)(value_);
    if (changed) end_write();
    mutex_.unlock();
    return changed;
  }

  [[nodiscard]] std::optional<Guard> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    return Guard(this);
  }

  [[nodiscard]] std::optional<Guard> try_lock_until(const Clock& clock, MonoTime deadline,
                                                    const std::stop_token& stop = {}) {
    if (!mutex_.try_lock_until(clock, deadline, stop)) return std::nullopt;
    return Guard(this);
  }

  [[nodiscard]] std::optional<Guard> try_lock_for(const Clock& clock, Duration timeout,
                                                  const std::stop_token& stop = {}) {
    return try_lock_until(clock, clock.deadline_after(timeout), stop);
  }

  // Read sections: the same lock, with const access, and no change is marked when they end.
  [[nodiscard]] ReadGuard read() {
    mutex_.lock();
    return ReadGuard(this);
  }

  [[nodiscard]] std::optional<ReadGuard> try_read_until(const Clock& clock, MonoTime deadline,
                                                        const std::stop_token& stop = {}) {
    if (!mutex_.try_lock_until(clock, deadline, stop)) return std::nullopt;
    return ReadGuard(this);
  }

  // Raised at the end of every write section, whatever it wrote.
  const ChangeSignal& changes() const { return changes_; }

  // A watch on what a task acts on: `projection` maps the value to something small that compares with ==
  // (a flag, a count, a time, a small struct of them). It is taken now and again at the end of every
  // write section, under the lock, so it must be cheap and must not lock this Guarded; the watch's
  // signal is raised only when it differs from the last one taken. Not with a section of this Guarded
  // held.
  //
  // `on_move`, when given, is called right after the signal is raised for a moved projection, on the
  // writer's thread with the lock held: it must be as quick (a stop requested, a flag set).
  template <typename Projection>
  [[nodiscard]] Watch watch(Projection projection, std::function<void()> on_move = {}) {
    mutex_.lock();
    auto entry = std::make_unique<detail::ProjectionEntry<T, Projection>>(std::move(projection), value_);
    entry->on_move = std::move(on_move);
    {
      const std::lock_guard watches(watches_mutex_);
      watches_.push_back(entry.get());
    }
    mutex_.unlock();
    return Watch(this, std::move(entry));
  }

  // Marks a change that is not a write of the value (the panel shown, an engine slot freed outside the
  // lock): raises `changes()` and every watch, whatever it projects.
  void mark_changed() {
    changes_.raise();
    const std::lock_guard watches(watches_mutex_);
    for (detail::WatchEntry<T>* entry : watches_) entry->signal.raise();
  }

 private:
  // With the lock held, at the end of a write section.
  void end_write() {
    changes_.raise();
    const std::lock_guard watches(watches_mutex_);
    for (detail::WatchEntry<T>* entry : watches_) {
      if (!entry->moved(value_)) continue;
      entry->signal.raise();
      if (entry->on_move) entry->on_move();
    }
  }

  void forget(const detail::WatchEntry<T>* entry) {
    const std::lock_guard watches(watches_mutex_);
    std::erase(watches_, entry);
  }

  TimedMutex mutex_;
  ChangeSignal changes_;
  // Taken after mutex_ when both are held; alone by a watch that goes.
  std::mutex watches_mutex_;
  std::vector<detail::WatchEntry<T>*> watches_;
  T value_;
};

}  // namespace ombrel::core
