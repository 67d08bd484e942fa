// An account on the fake backend that takes one worker: a registration is refused with "E_DEVICE_LIMIT"
// while a device registered before is not revoked. The tokens it hands out are `token_prefix` followed by
// 1, 2, ...; `answer` makes a registration's answer body from the token and its number.
//
//   fakes::OneDeviceAccount account(backend, "dt-device-", [](std::string_view token, int n) { ... });
//   ... pair, unpair ...
//   EXPECT_EQ(account.live(), (std::vector<std::string>{"dt-device-2"}));
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/backend_paths.hpp"
#include "fakes/backend/fake_backend.hpp"

namespace ombrel::fakes {

class OneDeviceAccount {
 public:
  using Answer = std::function<std::string(std::string_view token, int number)>;

  OneDeviceAccount(FakeBackend& backend, std::string token_prefix, Answer answer) {
    backend.handle(api::edge_path(api::kRegisterFunction), [self = self_, prefix = std::move(token_prefix),
                                                            answer = std::move(answer)](const FakeRequest&) {
      const std::scoped_lock lock(self->mutex);
      ++self->registers;
      self->changed.notify_all();
      if (!self->live.empty()) {
        return FakeReply{.status = 409,
                         .body = R"({"error":{"code":"E_DEVICE_LIMIT","message":"This account )"
                                 R"(already has a worker. Unpair the other one first."}})"};
      }
      const int number = ++self->issued;
      const std::string token = prefix + std::to_string(number);
      self->live.push_back(token);
      return FakeReply{.body = answer(token, number)};
    });
    backend.handle(api::edge_path(api::kRevokeFunction), [self = self_](const FakeRequest& request) {
      const std::scoped_lock lock(self->mutex);
      ++self->revokes;
      self->changed.notify_all();
      if (self->revokes_fail) return FakeReply{.status = 503, .body = ""};
      if (self->revokes_to_refuse > 0) {
        --self->revokes_to_refuse;
        return FakeReply{.status = 503, .body = ""};
      }
      std::erase(self->live, request.header("X-Ombrel-Device-Token").value_or(""));
      return FakeReply{.body = R"({"revoked":true,"server_now":"2025-01-01T00:00:00Z"})"};
    });
  }

  // A device registered before the test, by another run.
  void adopt(std::string token) {
    const std::scoped_lock lock(self_->mutex);
    self_->live.push_back(std::move(token));
  }

  // While true, every revoke is answered 503, as by a backend that is down.
  void fail_revokes(bool fail) {
    const std::scoped_lock lock(self_->mutex);
    self_->revokes_fail = fail;
  }

  // The next `count` revokes are answered 503, as by a backend that fails for a moment.
  void refuse_revokes(std::size_t count) {
    const std::scoped_lock lock(self_->mutex);
    self_->revokes_to_refuse = count;
  }

  // Whether `count` revokes were asked for within `deadline`.
  bool wait_for_revokes(std::size_t count, std::chrono::milliseconds deadline) const {
    std::unique_lock lock(self_->mutex);
    return self_->changed.wait_for(lock, deadline, [&] { return self_->revokes >= count; });
  }

  // Whether `count` registrations were asked for within `deadline`.
  bool wait_for_registers(std::size_t count, std::chrono::milliseconds deadline) const {
    std::unique_lock lock(self_->mutex);
    return self_->changed.wait_for(lock, deadline, [&] { return self_->registers >= count; });
  }

  std::size_t registers() const {
    const std::scoped_lock lock(self_->mutex);
    return self_->registers;
  }
  std::size_t revokes() const {
    const std::scoped_lock lock(self_->mutex);
    return self_->revokes;
  }

  // The tokens of the devices registered and not revoked.
  std::vector<std::string> live() const {
    const std::scoped_lock lock(self_->mutex);
    return self_->live;
  }

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::size_t registers = 0;
    std::size_t revokes = 0;
    bool revokes_fail = false;
    std::size_t revokes_to_refuse = 0;
    int issued = 0;
    std::vector<std::string> live;
  };
  // Shared with the handlers, which the backend may call after this is gone.
  std::shared_ptr<Shared> self_ = std::make_shared<Shared>();
};

}  // namespace ombrel::fakes
