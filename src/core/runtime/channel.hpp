// Channels: many senders, one receiver, values in order.
//
//   auto [tx, rx] = make_channel<Line>();
//   tx.send(line);                               // never blocks; false once the receiver is gone or closed
//   auto next = rx.receive_for(clock, 5s, stop); // a value, or TimedOut / Stopped / Closed
//
//   auto [tx, rx] = make_bounded_channel<Event>(1 << 20);  // fed from outside input: bounded
//   tx.send(event, weight, stop);                // waits while the queue is full (back-pressure)
//
// The channel closes for receiving when every sender copy is gone (or close() was called) and the values
// already sent have been received. Dropping the Receiver makes further sends fail. A bounded send waits only
// while the receiver is there to drain the queue: close(), dropping the Receiver or the send's stop token
// end the wait, so a sender can never be left blocked on a channel nobody will read.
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
class BoundedSender;
template <typename T>
class Receiver;
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel();
template <typename T>
std::pair<BoundedSender<T>, Receiver<T>> make_bounded_channel(std::size_t capacity);

namespace detail {

template <typename T>
struct ChannelState {
  Monitor monitor;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
  bool closed = false;
  // Bounded channels: the most weight queued at once (0: unbounded), and the weight of each queued value.
  std::size_t capacity = 0;
  std::size_t queued_weight = 0;
  std::deque<std::size_t> weights;
  std::size_t waiting_senders = 0;

  // Under the lock: whether a receive can end now (a value, or nothing more will come).
  bool settled() const { return !queue.empty() || closed || senders == 0; }
  // Under the lock: whether sends fail from now on.
  bool refusing() const { return !receiver_alive || closed; }
};

// One sender's share of the channel: copies count as further senders, the channel closes with the last.
template <typename T>
class SenderHandle {
 public:
  SenderHandle(const SenderHandle& other) : state_(other.state_) {
    if (state_) {
      auto lock = state_->monitor.lock();
      ++state_->senders;
    }
  }
  SenderHandle(SenderHandle&& other) noexcept = default;
  SenderHandle& operator=(SenderHandle other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~SenderHandle() { drop(); }

  // Whether sends fail from now on.
  bool is_closed() const {
    auto lock = state_->monitor.lock();
    return state_->refusing();
  }

 protected:
  explicit SenderHandle(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<ChannelState<T>> state_;

 private:
  void drop() {
    if (!state_) return;
    {
      auto lock = state_->monitor.lock();
      if (--state_->senders == 0) state_->monitor.notify_all();
    }
    state_.reset();
  }
};

}  // namespace detail

template <typename T>
class Sender : public detail::SenderHandle<T> {
 public:
  // Queues the value; false (and the value is dropped) when the receiver is gone or the channel closed.
  bool send(T value) const {
    auto& state = *this->state_;
    auto lock = state.monitor.lock();
    if (state.refusing()) return false;
    state.queue.push_back(std::move(value));
    state.monitor.notify_all();
    return true;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  using detail::SenderHandle<T>::SenderHandle;
};

// The sending end of a channel fed from outside input: the queue never holds more than its capacity of
// weight (the caller weighs each value, for example by its size in bytes), except that an empty queue
// always takes one value, so the bound is the capacity plus the heaviest single value.
template <typename T>
class BoundedSender : public detail::SenderHandle<T> {
 public:
  // Queues the value, waiting while it does not fit. False (and the value is dropped) when the receiver is
  // gone or the channel closes, also while waiting, or when `stop` is requested first.
  bool send(T value, std::size_t weight, const std::stop_token& stop = {}) const {
    auto& state = *this->state_;
    auto lock = state.monitor.lock();
    ++state.waiting_senders;
    const bool fits = state.monitor.wait(lock, stop, [&] {
      return state.refusing() || state.queue.empty() || state.queued_weight + weight <= state.capacity;
    });
    --state.waiting_senders;
    if (!fits || state.refusing()) return false;
    state.queue.push_back(std::move(value));
    state.weights.push_back(weight);
    state.queued_weight += weight;
    state.monitor.notify_all();
    return true;
  }

 private:
  template <typename U>
  friend std::pair<BoundedSender<U>, Receiver<U>> make_bounded_channel(std::size_t capacity);
  using detail::SenderHandle<T>::SenderHandle;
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

  // Refuses further sends (a waiting bounded send gives up); values already queued can still be received.
  void close() {
    auto lock = state_->monitor.lock();
    state_->closed = true;
    state_->monitor.notify_all();
  }

  // What the queue holds now, and how many bounded sends wait for room: the observable bound.
  struct Load {
    std::size_t values = 0;
    std::size_t weight = 0;  // always 0 on an unbounded channel
    std::size_t waiting_senders = 0;
  };
  Load load() const {
    auto lock = state_->monitor.lock();
    return {state_->queue.size(), state_->queued_weight, state_->waiting_senders};
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  template <typename U>
  friend std::pair<BoundedSender<U>, Receiver<U>> make_bounded_channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::expected<T, ReceiveError> take(std::unique_lock<std::mutex>&) {
    if (state_->queue.empty()) return std::unexpected(ReceiveError::Closed);
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    if (state_->capacity > 0) {
      state_->queued_weight -= state_->weights.front();
      state_->weights.pop_front();
      state_->monitor.notify_all();  // room for a waiting sender
    }
    return value;
  }

  void drop() {
    if (!state_) return;
    std::deque<T> leftover;
    {
      auto lock = state_->monitor.lock();
      state_->receiver_alive = false;
      leftover.swap(state_->queue);
      state_->weights.clear();
      state_->queued_weight = 0;
      state_->monitor.notify_all();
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

// A channel whose queue holds at most `capacity` of weight (at least 1).
template <typename T>
std::pair<BoundedSender<T>, Receiver<T>> make_bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>();
  state->capacity = capacity > 0 ? capacity : 1;
  return {BoundedSender<T>(state), Receiver<T>(state)};
}

}  // namespace ombrel::core
