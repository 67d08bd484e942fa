/*
 * Creates updaters that hold no script of their own: they refer back to one feed, read their
 * answers from it and record their calls in it under its mutex. A test can therefore change the
 * answers while an updater is in use on another thread. The feed must outlive its factories and
 * updaters.
 */
#include "fakes/platform/fake_updater.hpp"

namespace ombrel::platform::fakes {

class FakeUpdaterFeed::Updater final : public SelfUpdater {
 public:
  explicit Updater(FakeUpdaterFeed& feed) : feed_(feed) {}

  Result<std::optional<AvailableUpdate>> check(std::stop_token /*stop*/) override {
    const std::scoped_lock lock(feed_.mutex_);
    ++feed_.checks_;
    return feed_.check_answer_;
  }
  Status download_and_install(const AvailableUpdate& update, std::stop_token stop) override {
    std::unique_lock lock(feed_.mutex_);
    // Recorded before any waiting, so a test can see that a held install has begun.
    feed_.installs_.push_back(update);
    if (feed_.hold_installs_) {
      // The wait gives up the mutex, which lets release_installs() get in. It ends on release or
      // on a stop request, and a stop wins if both have happened.
      feed_.released_.wait(lock, stop, [this] { return !feed_.hold_installs_; });
      if (stop.stop_requested()) return failure("the download was stopped");
    }
    if (!feed_.install_error_.empty()) return failure(feed_.install_error_);
    return {};
  }
  std::string running_version() const override {
    const std::scoped_lock lock(feed_.mutex_);
    return feed_.running_;
  }

 private:
  FakeUpdaterFeed& feed_;
};

void FakeUpdaterFeed::fail_setup_with(std::string error) {
  const std::scoped_lock lock(mutex_);
  setup_error_ = std::move(error);
}

void FakeUpdaterFeed::offer(std::optional<AvailableUpdate> update) {
  const std::scoped_lock lock(mutex_);
  check_answer_ = std::move(update);
}

void FakeUpdaterFeed::fail_check_with(std::string error) {
  const std::scoped_lock lock(mutex_);
  // Shares its slot with offer(), so the later of the two calls decides what checks answer.
  check_answer_ = failure(std::move(error));
}

void FakeUpdaterFeed::fail_install_with(std::string error) {
  const std::scoped_lock lock(mutex_);
  install_error_ = std::move(error);
}

void FakeUpdaterFeed::hold_installs() {
  const std::scoped_lock lock(mutex_);
  hold_installs_ = true;
}

void FakeUpdaterFeed::release_installs() {
  {
    const std::scoped_lock lock(mutex_);
    hold_installs_ = false;
  }
  released_.notify_all();
}

int FakeUpdaterFeed::checks() const {
  const std::scoped_lock lock(mutex_);
  return checks_;
}

std::vector<AvailableUpdate> FakeUpdaterFeed::installs() const {
  const std::scoped_lock lock(mutex_);
  return installs_;
}

SelfUpdaterFactory FakeUpdaterFeed::factory() {
  return [this]() -> Result<std::unique_ptr<SelfUpdater>> {
    {
      // Read when the factory runs, so an error set after factory() was called still counts.
      const std::scoped_lock lock(mutex_);
      if (!setup_error_.empty()) return failure(setup_error_);
    }
    return std::make_unique<Updater>(*this);
  };
}

}  // namespace ombrel::platform::fakes
