// A worker state wired to the fake backend, a manual clock, an in-memory keychain, recorded waits (no
// real waiting), background calls that the test joins, a capture of every log line and the UTC zone.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/backend_paths.hpp"
#include "api/client.hpp"
#include "api/needs_you.hpp"
#include "core/log/capture_sink.hpp"
#include "core/runtime/guarded.hpp"
#include "core/runtime/manual_clock.hpp"
#include "fakes/backend/fake_backend.hpp"
#include "fakes/keychain/fake_keychain_store.hpp"
#include "keychain/keychain.hpp"
#include "support/scratch.hpp"
#include "worker/files/files.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker::testing {

inline constexpr std::string_view kToken = "dt_old_device_token";
inline constexpr std::string_view kAppId = "com.ombrel.worker";
inline const std::string kHeartbeatPath = api::edge_path(api::kHeartbeatFunction);
inline const std::string kRevokePath = api::edge_path(api::kRevokeFunction);
inline const std::string kRequeuePath = api::edge_path(api::kRequeueResumeParksFunction);
inline const std::string kNeedsYouPath = api::rpc_path(api::kNeedsYouListProcedure);
inline const std::string kTokenRejected = R"({"error":{"code":"E_DEVICE_TOKEN_INVALID"}})";

class IntakeFixture : public ::testing::Test {
 protected:
  IntakeFixture() {
    auto services = std::make_shared<api::ApiServices>();
    services->clock = &clock_;
    services->jitter = [](std::uint64_t) { return std::uint64_t{0}; };
    services->sleep = [this](std::chrono::milliseconds delay) {
      std::function<void()> hook;
      {
        std::scoped_lock lock(mutex_);
        waits_.push_back(delay);
        hook = std::exchange(during_next_wait_, nullptr);
      }
      if (hook) hook();
    };
    services->keychain = keychain_;
    services->spawn = [this](std::function<void()> task) {
      std::scoped_lock lock(mutex_);
      background_.emplace_back(std::move(task));
    };
    services_ = services;
    http_ = api::make_http_client(api::shared_http_settings()).value();
    state_ = std::make_shared<core::Guarded<WorkerState>>(
        new_state(config::Config{}, client(), clock_, scratch_.path()));
  }

  ~IntakeFixture() override {
    join_background();
    store_->release();
  }

  api::ApiClient client(core::SecretText token = kToken) const {
    auto api = api::make_api_client(backend_.base_url(), std::move(token), std::nullopt, http_, services_);
    // A live user session, so the remote procedures go straight out.
    api.session->replace(api::WorkerSession{"at_live", "rt_live", 4'102'444'800});
    return api;
  }

  // Runs `hook` (without the worker-state lock) inside the next wait of a call or the re-check.
  void during_next_wait(std::function<void()> hook) {
    std::scoped_lock lock(mutex_);
    during_next_wait_ = std::move(hook);
  }

  std::vector<std::chrono::milliseconds> waits() const {
    std::scoped_lock lock(mutex_);
    return waits_;
  }

  // Waits for every background call started so far (the revoke) to end.
  void join_background() {
    std::vector<std::jthread> started;
    {
      std::scoped_lock lock(mutex_);
      started.swap(background_);
    }
    started.clear();
  }

  core::Guarded<WorkerState>::Guard state() { return state_->lock(); }

  // Every captured line at this level.
  std::vector<std::string> lines(log::Level level) const { return capture_.sink().messages(level); }
  bool logged(log::Level level, std::string_view text) const {
    for (const auto& line : lines(level)) {
      if (line == text) return true;
    }
    return false;
  }

  void put_keychain_item(std::string_view account, std::string_view value) {
    store_->put(kAppId, account, value);
  }
  std::optional<std::string> keychain_item(std::string_view account) const {
    return store_->value(kAppId, account);
  }

  // Puts a résumé file in the data directory and makes it the kit's chosen rendition.
  void put_resume_on_disk() {
    const auto file = scratch_.path() / "resumes" / "cv.pdf";
    ombrel::testing::write_text(file, "%PDF-1.4 résumé");
    records::ResumeRendition rendition;
    rendition.id = "r1";
    rendition.name = "cv.pdf";
    rendition.sha256 = file_sha256_hex(file).value();
    rendition.format = "pdf";
    rendition.chosen = true;
    state()->resumes.resume_kit = {rendition};
  }

  static api::NeedsYouRow row(std::string pick_id, std::optional<std::string> park_reason) {
    api::NeedsYouRow row;
    row.pick_id = std::move(pick_id);
    row.company = "Acme";
    row.title = "Engineer";
    row.url = "https://jobs.example/1";
    row.ats = "greenhouse";
    row.park_reason = std::move(park_reason);
    return row;
  }

  // A needs_you_list answer naming these pick ids.
  static std::string rows_json(std::initializer_list<std::string_view> pick_ids) {
    std::string out = "[";
    for (auto id : pick_ids) {
      if (out.size() > 1) out += ",";
      out += R"({"pick_id":")" + std::string(id) +
             R"(","company":"Acme","title":"Engineer","url":"https://jobs.example/1","ats":"greenhouse",)"
             R"("park_reason":"needs_answer"})";
    }
    return out + "]";
  }

  ombrel::testing::ScratchDir scratch_;
  ombrel::testing::ScopedEnv utc_{"TZ", "UTC"};
  core::ManualClock clock_;
  fakes::FakeBackend backend_;
  std::shared_ptr<fakes::FakeKeychainStore> store_ = std::make_shared<fakes::FakeKeychainStore>();
  std::shared_ptr<keychain::Keychain> keychain_ =
      std::make_shared<keychain::Keychain>(store_, clock_, std::string(kAppId));
  std::shared_ptr<const api::ApiServices> services_;
  std::shared_ptr<api::HttpTransport> http_;
  std::shared_ptr<core::Guarded<WorkerState>> state_;
  mutable log::ScopedCapture capture_;

 private:
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> waits_;
  std::function<void()> during_next_wait_;
  std::vector<std::jthread> background_;
};

}  // namespace ombrel::worker::testing
