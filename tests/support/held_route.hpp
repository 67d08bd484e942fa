// A route of the fake backend whose first request waits until the test lets it go, then gets `reply`;
// later requests get the same reply at once. The answer is let go when the HeldRoute goes, however the
// test ends, so no connection thread is left waiting.
//
//   HeldRoute held(backend, path, {.body = "{}"});
//   auto task = std::async(...);             // makes the call
//   ASSERT_TRUE(held.arrived());             // the request is in, its answer waits
//   ... change the worker meanwhile ...
//   held.let_go();
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "fakes/backend/fake_backend.hpp"

namespace ombrel::testing {

class HeldRoute {
 public:
  HeldRoute(fakes::FakeBackend& backend, const std::string& path, fakes::FakeReply reply)
      : shared_(std::make_shared<Shared>()) {
    backend.handle(path, [shared = shared_, reply = std::move(reply)](const fakes::FakeRequest&) {
      if (shared->take_first()) {
        shared->arrived.set_value();
        shared->released.wait();
      }
      return reply;
    });
  }
  HeldRoute(const HeldRoute&) = delete;
  HeldRoute& operator=(const HeldRoute&) = delete;
  ~HeldRoute() { let_go(); }

  // Whether the first request came within the deadline.
  bool arrived(std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    return shared_->arrival.wait_for(deadline) == std::future_status::ready;
  }

  void let_go() {
    const std::scoped_lock lock(shared_->mutex);
    if (!shared_->let_go) shared_->release.set_value();
    shared_->let_go = true;
  }

 private:
  struct Shared {
    bool take_first() {
      const std::scoped_lock lock(mutex);
      return !std::exchange(taken, true);
    }
    std::promise<void> arrived;
    std::shared_future<void> arrival = arrived.get_future().share();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex mutex;
    bool taken = false;
    bool let_go = false;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace ombrel::testing
