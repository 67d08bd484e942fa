// The one-shot channel: one value, once, from one sender to one receiver.
//
//   auto [tx, rx] = make_oneshot<Answer>();
//   std::move(tx).send(answer);                  // false when the receiver is gone
//   auto got = rx.receive_for(clock, 5s, stop);  // the value, or TimedOut / Stopped / Closed
//
// Closed means the sender was dropped without sending (or the value was already taken). A receive that
// timed out can be made again later: the value still arrives when the sender finishes.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/runtime/clock.hpp"
#include "core/runtime/monitor.hpp"
#include "core/runtime/receive_error.hpp"

namespace ombrel::core {

template <typename T>
class OneShotSender;
template <typename T>
class OneShotReceiver;
template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot();

namespace detail {

template <typename T>
struct OneShotState {
  Monitor monitor;
  std::optional<T> value;
  bool sender_done = false;  // sent, or dropped without sending
  bool receiver_alive = true;
};

}  // namespace detail

template <typename T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      finish();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { finish(); }

  // Delivers the value; false (and the value is dropped) when the receiver is gone.
  bool send(T value) && {
    auto state = std::move(state_);
    {
      auto lock = state->monitor.lock();
      state->sender_done = true;
      if (!state->receiver_alive) return false;
      state->value.emplace(std::move(value));
      state->monitor.notify_all();
    }
    return true;
  }

  // Whether the receiver is gone (nobody waits for the value any more).
  bool is_closed() const {
    auto lock = state_->monitor.lock();
    return !state_->receiver_alive;
  }

 private:
  template <typename U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  void finish() {
    if (!state_) return;
    {
      auto lock = state_->monitor.lock();
      state_->sender_done = true;
      state_->monitor.notify_all();
    }
    state_.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() { drop(); }

  std::expected<T, ReceiveError> try_receive() {
    auto lock = state_->monitor.lock();
    if (!state_->sender_done) return std::unexpected(ReceiveError::Empty);
    return take();
  }

  std::expected<T, ReceiveError> receive(const std::stop_token& stop = {}) {
    auto lock = state_->monitor.lock();
    if (!state_->monitor.wait(lock, stop, [this] { return state_->sender_done; })) {
      return std::unexpected(ReceiveError::Stopped);
    }
    return take();
  }

  std::expected<T, ReceiveError> receive_until(const Clock& clock, MonoTime deadline,
                                               const std::stop_token& stop = {}) {
    auto lock = state_->monitor.lock();
    if (!state_->monitor.wait_until(lock, clock, deadline, stop, [this] { return state_->sender_done; })) {
      return std::unexpected(stop.stop_requested() ? ReceiveError::Stopped : ReceiveError::TimedOut);
    }
    return take();
  }

  std::expected<T, ReceiveError> receive_for(const Clock& clock, Duration timeout,
                                             const std::stop_token& stop = {}) {
    return receive_until(clock, clock.deadline_after(timeout), stop);
  }

 private:
  template <typename U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  // Under the lock, once the sender is done.
  std::expected<T, ReceiveError> take() {
    if (!state_->value) return std::unexpected(ReceiveError::Closed);
    T value = std::move(*state_->value);
    state_->value.reset();
    return value;
  }

  void drop() {
    if (!state_) return;
    std::optional<T> leftover;
    {
      auto lock = state_->monitor.lock();
      state_->receiver_alive = false;
      leftover.swap(state_->value);
    }
    state_.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace ombrel::core
