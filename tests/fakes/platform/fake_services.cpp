/*
 * Answers four platform services from memory: a test scripts the outcome first, the code under
 * test calls the service, and the test then reads copies of what was recorded. Locks guard the
 * script and the records, so the calls may come from worker threads. The power manager shares its
 * counters with the assertions it hands out through a shared_ptr, so an assertion can still be
 * released after its manager is gone.
 */
#include "fakes/platform/fake_services.hpp"

#include <gtest/gtest.h>

namespace ombrel::platform::fakes {

std::vector<std::string> FakeOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void FakeOpener::fail_with(std::string error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

Status FakeOpener::open_url(std::string_view url) {
  std::lock_guard lock(mutex_);
  opened_.emplace_back(url);
  if (!error_.empty()) return failure(error_);
  return {};
}

void FakeFileDialog::answer(Result<std::optional<std::filesystem::path>> next) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(next));
}

std::vector<OpenFileRequest> FakeFileDialog::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

Result<std::optional<std::filesystem::path>> FakeFileDialog::pick_file(OpenFileRequest request) {
  // Reports the failure but does not return, so the call is still recorded and still uses up a
  // queued answer.
  if (shell_ && shell_->is_main_thread())
    ADD_FAILURE() << "the file dialog was waited for on the main thread";
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
  if (answers_.empty()) return std::optional<std::filesystem::path>{};
  auto next = std::move(answers_.front());
  answers_.pop_front();
  return next;
}

// Counts its release once, whether that comes from an explicit call or from the destructor; a
// repeated release changes nothing and succeeds.
class FakePowerManager::Assertion final : public PowerAssertion {
 public:
  explicit Assertion(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~Assertion() override { (void)release(); }
  Status release() override {
    std::lock_guard lock(shared_->mutex);
    if (released_) return {};
    // Set before the scripted error is looked at, so a failing release still moves the counts:
    // held 1, released 0 becomes held 0, released 1.
    released_ = true;
    ++shared_->counts.released;
    --shared_->counts.held;
    if (!shared_->release_error.empty()) return failure(shared_->release_error);
    return {};
  }

 private:
  std::shared_ptr<Shared> shared_;
  bool released_ = false;
};

FakePowerManager::Counts FakePowerManager::counts() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->counts;
}

std::vector<std::string> FakePowerManager::reasons() const {
  std::lock_guard lock(shared_->mutex);
  return reasons_;
}

void FakePowerManager::fail_take_with(std::string error) {
  std::lock_guard lock(shared_->mutex);
  take_error_ = std::move(error);
}

void FakePowerManager::fail_release_with(std::string error) {
  std::lock_guard lock(shared_->mutex);
  shared_->release_error = std::move(error);
}

Result<std::unique_ptr<PowerAssertion>> FakePowerManager::prevent_idle_sleep(std::string_view reason) {
  std::lock_guard lock(shared_->mutex);
  // Kept even when the take fails, whereas the counts below change only on success.
  reasons_.emplace_back(reason);
  if (!take_error_.empty()) return failure(take_error_);
  ++shared_->counts.taken;
  ++shared_->counts.held;
  return std::make_unique<Assertion>(shared_);
}

void FakeOwnerAuthenticator::answer(OwnerAuthOutcome outcome) {
  std::lock_guard lock(mutex_);
  outcome_ = outcome;
}

std::vector<FakeOwnerAuthenticator::Call> FakeOwnerAuthenticator::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

OwnerAuthOutcome FakeOwnerAuthenticator::authenticate(std::string_view reason,
                                                      std::chrono::milliseconds wait) {
  if (shell_ && shell_->is_main_thread())
    ADD_FAILURE() << "the owner check was waited for on the main thread";
  std::lock_guard lock(mutex_);
  calls_.push_back({std::string(reason), wait});
  // The outcome stays in force for later calls until answer() replaces it, unlike the file
  // dialog's queue.
  return outcome_;
}

}  // namespace ombrel::platform::fakes
