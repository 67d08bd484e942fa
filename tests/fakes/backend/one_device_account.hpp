// An account on the fake backend that takes one worker: a registration is refused with "E_DEVICE_LIMIT"
// while a device registered before is not revoked. The tokens it hands out are `token_prefix` followed by
// 1, 2, ...; `answer` makes a registration's answer body from the token and its number. What it saw of
// registrations and revokes is kept in order, with each answer's status and arrival time.
//
//   fakes::OneDeviceAccount account(backend, "dt-device-", [](std::string_view token, int n) { ... });
//   ... pair, unpair ...
//   EXPECT_EQ(account.live(), (std::vector<std::string>{"dt-device-2"}));
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "api/backend_paths.hpp"
#include "fakes/backend/fake_backend.hpp"

namespace ombrel::fakes {

class OneDeviceAccount {
 public:
  using Answer = std::function<std::string(std::string_view token, int number)>;

  // A registration or a revoke as the account saw it.
  struct Seen {
    enum class Kind { Register, Revoke };
    Kind kind = Kind::Revoke;
    // The token a revoke carried, or the one a registration handed out (empty when refused).
    std::string token;
    int status = 200;
    std::chrono::steady_clock::time_point at;
  };

  OneDeviceAccount(FakeBackend& backend, std::string token_prefix, Answer answer) {
    backend.handle(api::edge_path(api::kRegisterFunction), [self = self_, prefix = std::move(token_prefix),
                                                            answer = std::move(answer)](const FakeRequest&) {
      const std::scoped_lock lock(self->mutex);
      ++self->registers;
      self->revokes_until_register = false;
      std::string token;
      int number = 0;
      if (self->hand_back) {
        std::tie(token, number) = std::move(*self->hand_back);
        self->hand_back.reset();
        if (std::ranges::find(self->live, token) == self->live.end()) self->live.push_back(token);
      } else if (self->live.empty()) {
        number = ++self->issued;
        token = prefix + std::to_string(number);
        self->live.push_back(token);
      }
      self->seen.push_back(
          {Seen::Kind::Register, token, token.empty() ? 409 : 200, std::chrono::steady_clock::now()});
      self->changed.notify_all();
      if (token.empty()) {
        return FakeReply{.status = 409,
                         .body = R"({"error":{"code":"E_DEVICE_LIMIT","message":"This account )"
                                 R"(already has a worker. Unpair the other one first."}})"};
      }
      return FakeReply{.body = answer(token, number)};
    });
    backend.handle(api::edge_path(api::kRevokeFunction), [self = self_](const FakeRequest& request) {
      const std::scoped_lock lock(self->mutex);
      ++self->revokes;
      const std::string token = request.header("X-Ombrel-Device-Token").value_or("");
      int status = 200;
      if (self->revokes_fail) {
        status = self->fail_status;
      } else if (self->revokes_until_register) {
        status = 503;
      } else if (self->revokes_to_refuse > 0) {
        --self->revokes_to_refuse;
        status = 503;
      }
      self->seen.push_back({Seen::Kind::Revoke, token, status, std::chrono::steady_clock::now()});
      self->changed.notify_all();
      if (status != 200) return refusal(status);
      std::erase(self->live, token);
      return FakeReply{.body = R"({"revoked":true,"server_now":"2025-01-01T00:00:00Z"})"};
    });
  }

  // A device registered before the test, by another run.
  void adopt(std::string token) {
    const std::scoped_lock lock(self_->mutex);
    self_->live.push_back(std::move(token));
  }

  // While true, every revoke is refused with `status` and nothing is revoked: 503 as by a backend that is
  // down, 429 as by one that limits the rate, 403 as by one that refuses the device itself.
  void fail_revokes(bool fail, int status = 503) {
    const std::scoped_lock lock(self_->mutex);
    self_->revokes_fail = fail;
    self_->fail_status = status;
  }

  // The next `count` revokes are answered 503, as by a backend that fails for a moment.
  void refuse_revokes(std::size_t count) {
    const std::scoped_lock lock(self_->mutex);
    self_->revokes_to_refuse = count;
  }

  // Every revoke is answered 503 until the next registration comes: a pairing's revokes before its
  // register fail, and the backend answers those after it.
  void refuse_revokes_until_a_register() {
    const std::scoped_lock lock(self_->mutex);
    self_->revokes_until_register = true;
  }

  // The next registration hands back the device of `token` (`number` in its answer) rather than a new one,
  // as a backend that registers the same computer again may: live again, whatever the limit.
  void hand_back_at_next_register(std::string token, int number) {
    const std::scoped_lock lock(self_->mutex);
    self_->hand_back.emplace(std::move(token), number);
  }

  // `path` answers `reply` to a device token live on the account and refuses any other with 401
  // "E_DEVICE_TOKEN_INVALID", as the backend refuses a device once it is revoked.
  void answer_live_devices(FakeBackend& backend, const std::string& path, FakeReply reply) {
    backend.handle(path, [self = self_, reply = std::move(reply)](const FakeRequest& request) {
      const std::scoped_lock lock(self->mutex);
      const std::string token = request.header("X-Ombrel-Device-Token").value_or("");
      if (!token.empty() && std::ranges::find(self->live, token) != self->live.end()) return reply;
      return FakeReply{.status = 401, .body = R"({"error":{"code":"E_DEVICE_TOKEN_INVALID"}})"};
    });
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

  // Every registration and revoke so far, in arrival order.
  std::vector<Seen> seen() const {
    const std::scoped_lock lock(self_->mutex);
    return self_->seen;
  }

 private:
  static FakeReply refusal(int status) {
    if (status == 503) return FakeReply{.status = 503, .body = ""};
    const std::string code = status == 429 ? "E_RATE_LIMITED" : status == 403 ? "E_FORBIDDEN" : "E_REFUSED";
    return FakeReply{.status = status, .body = R"({"error":{"code":")" + code + R"("}})"};
  }

  struct Shared {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::size_t registers = 0;
    std::size_t revokes = 0;
    bool revokes_fail = false;
    int fail_status = 503;
    bool revokes_until_register = false;
    std::size_t revokes_to_refuse = 0;
    std::optional<std::pair<std::string, int>> hand_back;
    int issued = 0;
    std::vector<std::string> live;
    std::vector<Seen> seen;
  };
  // Shared with the handlers, which the backend may call after this is gone.
  std::shared_ptr<Shared> self_ = std::make_shared<Shared>();
};

}  // namespace ombrel::fakes
