// Recording fakes of the opener, the file dialog, the power manager and the owner check.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_dialog.hpp"
#include "platform/opener.hpp"
#include "platform/owner_auth.hpp"
#include "platform/power.hpp"
#include "platform/window_shell.hpp"

namespace ombrel::platform::fakes {

class FakeOpener final : public Opener {
 public:
  // Every address asked for, also the refused ones.
  std::vector<std::string> opened() const;
  // Makes every later open fail with this text (empty: succeed).
  void fail_with(std::string error);

  Status open_url(std::string_view url) override;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::string error_;
};

class FakeFileDialog final : public FileDialog {
 public:
  // With a shell, a call on its main thread is a test failure (the real dialog would dead-lock there).
  explicit FakeFileDialog(const WindowShell* shell = nullptr) : shell_(shell) {}

  // The answers of the next calls, in order; without one queued a call answers "cancelled".
  void answer(Result<std::optional<std::filesystem::path>> next);
  std::vector<OpenFileRequest> requests() const;

  Result<std::optional<std::filesystem::path>> pick_file(OpenFileRequest request) override;

 private:
  const WindowShell* shell_;
  mutable std::mutex mutex_;
  std::deque<Result<std::optional<std::filesystem::path>>> answers_;
  std::vector<OpenFileRequest> requests_;
};

class FakePowerManager final : public PowerManager {
 public:
  struct Counts {
    int taken = 0;
    int released = 0;
    int held = 0;  // taken and not yet released
  };
  Counts counts() const;
  std::vector<std::string> reasons() const;
  void fail_take_with(std::string error);
  void fail_release_with(std::string error);

  Result<std::unique_ptr<PowerAssertion>> prevent_idle_sleep(std::string_view reason) override;

 private:
  class Assertion;
  struct Shared {
    std::mutex mutex;
    Counts counts;
    std::string release_error;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::vector<std::string> reasons_;
  std::string take_error_;
};

class FakeOwnerAuthenticator final : public OwnerAuthenticator {
 public:
  explicit FakeOwnerAuthenticator(const WindowShell* shell = nullptr) : shell_(shell) {}

  void answer(OwnerAuthOutcome outcome);
  struct Call {
    std::string reason;
    std::chrono::milliseconds wait;
  };
  std::vector<Call> calls() const;

  OwnerAuthOutcome authenticate(std::string_view reason, std::chrono::milliseconds wait) override;

 private:
  const WindowShell* shell_;
  mutable std::mutex mutex_;
  // Nothing says yes until a test asks it to.
  OwnerAuthOutcome outcome_ = OwnerAuthOutcome::Refused;
  std::vector<Call> calls_;
};

}  // namespace ombrel::platform::fakes
