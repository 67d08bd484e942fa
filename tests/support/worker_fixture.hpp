// What the worker's test fixtures share: a worker state wired to the fake backend, a manual clock, an
// in-memory keychain, back-off waits recorded instead of slept, a capture of every log line and the UTC
// zone. A fixture built on it finishes the backend's services, then makes the state with make_state.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "core/identity.hpp"
#include "core/log/capture_sink.hpp"
#include "core/runtime/guarded.hpp"
#include "core/runtime/manual_clock.hpp"
#include "fakes/backend/fake_backend.hpp"
#include "fakes/keychain/fake_keychain_store.hpp"
#include "keychain/keychain.hpp"
#include "records/pick.hpp"
#include "support/scratch.hpp"
#include "worker/files/files.hpp"
#include "worker/state/paired_work.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker::testing {

inline constexpr std::string_view kToken = "dt_test_device_token";
inline constexpr std::string_view kAnonKey = "anon_test_key";
inline constexpr std::string_view kAppId = identity::kAppIdentifier;

class WorkerFixture : public ::testing::Test {
 protected:
  WorkerFixture() {
    services_->clock = &clock_;
    services_->jitter = [](std::uint64_t) { return std::uint64_t{0}; };
    services_->sleep = [this](std::chrono::milliseconds delay) {
      std::function<void()> hook;
      {
        std::scoped_lock lock(mutex_);
        waits_.push_back(delay);
        hook = std::exchange(during_next_wait_, nullptr);
      }
      if (hook) hook();
    };
    http_ = api::make_http_client(api::shared_http_settings()).value();
  }

  // The worker state on `data_dir`, with `client` as its backend client.
  void make_state(std::filesystem::path data_dir, api::ApiClient client) {
    data_dir_ = std::move(data_dir);
    state_ = std::make_shared<core::Guarded<WorkerState>>(
        new_state(config::Config{}, std::move(client), clock_, data_dir_));
  }

  core::Guarded<WorkerState>::Guard state() { return state_->lock(); }
  // Work of the pairing the state is in now (worker/state/paired_work.hpp).
  PairedWork work(std::stop_token stop = {}) { return PairedWork::begin(*state_, "test", std::move(stop)); }
  // The same in a section the caller holds.
  PairedWork work(const WorkerState& locked) { return PairedWork::begin(*state_, locked, "test"); }

  // Puts a résumé file in the data directory's "resumes"; its kit row, chosen.
  records::ResumeRendition put_chosen_resume(std::string id, const std::string& name,
                                             std::string_view content) const {
    const auto file = data_dir_ / "resumes" / name;
    ombrel::testing::write_text(file, content);
    records::ResumeRendition rendition;
    rendition.id = std::move(id);
    rendition.name = name;
    rendition.sha256 = file_sha256_hex(file).value();
    rendition.format = "pdf";
    rendition.chosen = true;
    return rendition;
  }

  // Runs `hook` (without the worker-state lock) inside the next back-off wait of a call.
  void during_next_wait(std::function<void()> hook) {
    std::scoped_lock lock(mutex_);
    during_next_wait_ = std::move(hook);
  }

  std::vector<std::chrono::milliseconds> waits() const {
    std::scoped_lock lock(mutex_);
    return waits_;
  }

  // Every captured line at this level.
  std::vector<std::string> lines(log::Level level) const { return capture_.sink().messages(level); }
  // Whether a line at this level is exactly `text`.
  bool logged(log::Level level, std::string_view text) const {
    for (const auto& line : lines(level)) {
      if (line == text) return true;
    }
    return false;
  }
  // Whether a line at this level holds `text`.
  bool logged_containing(log::Level level, std::string_view text) const {
    for (const auto& line : lines(level)) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  ombrel::testing::ScopedEnv utc_{"TZ", "UTC"};
  core::ManualClock clock_;
  fakes::FakeBackend backend_;
  // Release it before the test ends when a test hung it (FakeKeychainStore).
  std::shared_ptr<fakes::FakeKeychainStore> store_ = std::make_shared<fakes::FakeKeychainStore>();
  std::shared_ptr<keychain::Keychain> keychain_ =
      std::make_shared<keychain::Keychain>(store_, clock_, std::string(kAppId));
  std::shared_ptr<api::ApiServices> services_ = std::make_shared<api::ApiServices>();
  std::shared_ptr<api::HttpTransport> http_;
  std::shared_ptr<core::Guarded<WorkerState>> state_;
  mutable log::ScopedCapture capture_;

 private:
  std::filesystem::path data_dir_;
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> waits_;
  std::function<void()> during_next_wait_;
};

}  // namespace ombrel::worker::testing
