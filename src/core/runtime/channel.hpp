// The unbounded channel: many senders, one receiver, values in order.
//
//   auto [tx, rx] = make_channel<Line>();
//   tx.send(line);                               // never blocks; false once the receiver is gone or closed
//   auto next = rx.receive_for(clock, 5s, stop); // a value, or TimedOut / Stopped / Closed
//
// The channel closes for receiving when every Sender copy is gone (or close() was called) and the values
// already sent have been received. Dropping the Receiver makes further sends fail.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <stop_token>
#include <utility>

#include "core/runtime/clock.hpp"
#include "core/runtime/monitor.hpp"
#include "core/runtime/receive_error.hpp"

namespace ombrel::core {

template <typename T>
class Sender;
template <typename T>
class Receiver;
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel();

namespace detail {

template <typename T>
struct ChannelState {
  Monitor monitor;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
  bool closed = false;

  // Under the lock: whether a receive can end now (a value, or nothing more will come).
  bool settled() const { return !queue.empty() || closed || senders == 0; }
};

}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      auto lock = state_->monitor.lock();
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { drop(); }

  // Queues the value; false (and the value is dropped) when the receiver is gone or the channel closed.
  bool send(T value) const {
    {
      auto lock = state_->monitor.lock();
      if (!state_->receiver_alive || state_->closed) return false;
      state_->queue.push_back(std::move(value));
      state_->monitor.notify_all();
    }
    return true;
  }

  // Whether sends fail from now on.
  bool is_closed() const {
    auto lock = state_->monitor.lock();
    return !state_->receiver_alive || state_->closed;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void drop() {
    if (!state_) return;
    {
      auto lock = state_->monitor.lock();
      if (--state_->senders == 0) state_->monitor.notify_all();
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { drop(); }

  // The next value without waiting: Empty when none is there, Closed when none will come.
  std::expected<T, ReceiveError> try_receive() {
    auto lock = state_->monitor.lock();
    if (!state_->settled()) return std::unexpected(ReceiveError::Empty);
    return take(lock);
  }

  // Waits without a deadline (Stopped or Closed are the only errors).
  std::expected<T, ReceiveError> receive(const std::stop_token& stop = {}) {
    auto lock = state_->monitor.lock();
    if (!state_->monitor.wait(lock, stop, [this] { return state_->settled(); })) {
      return std::unexpected(ReceiveError::Stopped);
    }
    return take(lock);
  }

  std::expected<T, ReceiveError> receive_until(const Clock& clock, MonoTime deadline,
                                               const std::stop_token& stop = {}) {
    auto lock = state_->monitor.lock();
    if (!state_->monitor.wait_until(lock, clock, deadline, stop, [this] { return state_->settled(); })) {
      return std::unexpected(stop.stop_requested() ? ReceiveError::Stopped : ReceiveError::TimedOut);
    }
    return take(lock);
  }

  std::expected<T, ReceiveError> receive_for(const Clock& clock, Duration timeout,
                                             const std::stop_token& stop = {}) {
    return receive_until(clock, clock.deadline_after(timeout), stop);
  }

  // Refuses further sends; values already queued can still be received.
  void close() {
    auto lock = state_->monitor.lock();
    state_->closed = true;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::expected<T, ReceiveError> take(std::unique_lock<std::mutex>&) {
    if (state_->queue.empty()) return std::unexpected(ReceiveError::Closed);
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    return value;
  }

  void drop() {
    if (!state_) return;
    std::deque<T> leftover;
    {
      auto lock = state_->monitor.lock();
      state_->receiver_alive = false;
      leftover.swap(state_->queue);
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace ombrel::core
