// logind's part on a private system bus (tests/platform/system/wrapper.sh puts one in the system bus's
// place): answers Inhibit with the writing end of a pipe as the inhibitor lock and keeps the reading end,
// which sees the end of the file once every copy of that lock is closed. It records every call.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/platform/bus_peer.hpp"

namespace ombrel::platform::testing {

class FakeLogind {
 public:
  FakeLogind();
  ~FakeLogind();
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  // Later calls are refused with this D-Bus error message (empty: granted again).
  void refuse_with(std::string message);

  // The printed arguments of each Inhibit call, in order.
  std::vector<std::string> calls() const;
  // The printed arguments of the last call.
  std::string arguments() const;
  // How many locks handed out are still held (some copy still open).
  int held() const;
  // Whether every copy of the last lock handed out is closed, waiting at most `wait` for it.
  bool lock_released(std::chrono::milliseconds wait) const;

 private:
  BusPeer bus_{BusPeer::Bus::System};
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<int> lock_ends_;
  std::string refusal_;
};

}  // namespace ombrel::platform::testing
