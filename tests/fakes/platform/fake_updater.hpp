// A scripted self-updater: set-up, check and install answer what the test says, and every call is counted.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/updater.hpp"

namespace ombrel::platform::fakes {

class FakeUpdaterFeed {
 public:
  // The running version the updaters report.
  explicit FakeUpdaterFeed(std::string running_version = "0.1.43") : running_(std::move(running_version)) {}

  // Set-up fails with this text (empty: it succeeds).
  void fail_setup_with(std::string error);
  // What the next checks answer.
  void offer(std::optional<AvailableUpdate> update);
  void fail_check_with(std::string error);
  // What the next installs answer (empty: success).
  void fail_install_with(std::string error);
  // The next installs wait for their stop request and then fail, as a download does; or until released.
  void hold_installs();
  void release_installs();

  int checks() const;
  std::vector<AvailableUpdate> installs() const;

  SelfUpdaterFactory factory();

 private:
  class Updater;
  mutable std::mutex mutex_;
  std::string running_;
  std::string setup_error_;
  Result<std::optional<AvailableUpdate>> check_answer_ = std::optional<AvailableUpdate>();
  std::string install_error_;
  bool hold_installs_ = false;
  std::condition_variable_any released_;
  int checks_ = 0;
  std::vector<AvailableUpdate> installs_;
};

}  // namespace ombrel::platform::fakes
