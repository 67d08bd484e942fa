// The job runner against real fake-engine processes and the fake backend: a worker state on the fake
// engines' data directory, a manual clock for every wait, back-off waits recorded instead of slept, an
// in-memory keychain and a capture of every log line.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/backend_paths.hpp"
#include "api/client.hpp"
#include "api/queue.hpp"
#include "core/identity.hpp"
#include "core/log/capture_sink.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/guarded.hpp"
#include "core/runtime/manual_clock.hpp"
#include "fakes/backend/fake_backend.hpp"
#include "fakes/engine/engine_pool.hpp"
#include "fakes/engine/fake_engine.hpp"
#include "fakes/keychain/fake_keychain_store.hpp"
#include "keychain/keychain.hpp"
#include "sidecar/spawn.hpp"
#include "support/scratch.hpp"
#include "worker/files/files.hpp"
#include "worker/intake/puller.hpp"
#include "worker/runner/runner_env.hpp"
#include "worker/runner/shots.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker::testing {

inline constexpr std::string_view kToken = "dt_runner_device_token";
inline constexpr std::string_view kAnonKey = "anon_runner_key";
inline const std::string kOpenPath = api::edge_path(api::kHoldOpenFunction);
inline const std::string kRefillPath = api::edge_path(api::kHoldRefillFunction);
inline const std::string kSnapshotUrlPath = api::edge_path(api::kHoldSnapshotUrlFunction);
inline const std::string kParkPath = api::edge_path(api::kHoldParkFunction);
inline const std::string kReceiptPath = api::edge_path(api::kReceiptFunction);
inline const std::string kDecisionPath = api::edge_path(api::kHoldDecisionFunction);
inline const std::string kQueuePath = api::edge_path(api::kQueueFunction);
// The storage path of the signed links below, as the fake backend sees it.
inline const std::string kStoragePath = "/storage/v1/object/upload/sign/shots/p.jpg";
inline const std::string kSignedLink =
    "https://elsewhere.example/storage/v1/object/upload/sign/shots/p.jpg?token=t";

inline std::string refusal(std::string_view code) {
  return R"({"error":{"code":")" + std::string(code) + R"(","message":"no"}})";
}

inline records::PullPick sample_pick(std::string id, std::string company = "Acme",
                                     std::string ats = "greenhouse") {
  records::PullPick pick;
  pick.pick_id = std::move(id);
  pick.job = {std::move(company), "Engineer", "https://jobs.example/1", std::move(ats)};
  pick.approved_texts = {"I build things"};
  pick.link_bank = {"https://me.example"};
  pick.identity = {{"last_name", "Lovelace"}, {"first_name", "Ada"}};
  pick.bank_by_key = {{"years", "5"}};
  return pick;
}

inline sidecar::ParkQuestion question(std::string text, std::optional<std::string> kind = std::nullopt) {
  sidecar::ParkQuestion question;
  question.question_text = std::move(text);
  question.kind = std::move(kind);
  return question;
}

inline sidecar::ParkInfo park_info(std::string reason) {
  sidecar::ParkInfo park;
  park.park_reason = std::move(reason);
  return park;
}

inline records::ResumeRendition rendition(std::string id, bool chosen = false) {
  records::ResumeRendition rendition;
  rendition.id = std::move(id);
  rendition.chosen = chosen;
  return rendition;
}

class RunnerFixture : public ::testing::Test {
 protected:
  RunnerFixture() : state_(make_state()), env_(state_, engines_.pool()) {
    state_->lock()->jobs.free_slot = engines_.pool()->free_flag();
    env_.blocking = &blocking_;
    env_.portal.emplace(portal::PortalEnv{data_dir(), keychain_, clock_, portal_locks_});
  }
  ~RunnerFixture() override { store_->release(); }

  // A worker state on the fake engines' data directory and the manual clock, whose backend client talks
  // to the fake backend.
  std::shared_ptr<core::Guarded<WorkerState>> make_state() {
    auto services = std::make_shared<api::ApiServices>();
    services->clock = &clock_;
    services->jitter = [](std::uint64_t) { return std::uint64_t{0}; };
    services->sleep = [this](std::chrono::milliseconds delay) {
      std::scoped_lock lock(mutex_);
      waits_.push_back(delay);
    };
    http_ = api::make_http_client(api::shared_http_settings()).value();
    auto client = api::make_api_client(backend_.base_url(), std::string(kToken), std::string(kAnonKey), http_,
                                       services);
    return std::make_shared<core::Guarded<WorkerState>>(
        new_state(config::Config{}, std::move(client), clock_, data_dir()));
  }

  const std::filesystem::path& data_dir() const { return engines_.data_dir(); }

  static records::PullPick pick(std::string id, std::string company = "Acme",
                                std::string ats = "greenhouse") {
    return sample_pick(std::move(id), std::move(company), std::move(ats));
  }

  // Puts a résumé file on this computer and makes it the pick's chosen rendition.
  void give_resume(records::PullPick& pick, std::string name = "cv.pdf") {
    const auto file = data_dir() / "resumes" / name;
    ombrel::testing::write_text(file, "%PDF-1.4 " + name);
    records::ResumeRendition rendition;
    rendition.id = "r-" + name;
    rendition.name = name;
    rendition.sha256 = file_sha256_hex(file).value();
    rendition.format = "pdf";
    rendition.chosen = true;
    pick.resume_renditions = {rendition};
  }

  // Starts the slot's engine, which plays the scenario.
  void start_engine(std::size_t slot, const fakes::EngineScenario& scenario) {
    engines_.script(slot, scenario);
    auto locked = engines_.pool()->lock();
    ASSERT_TRUE(sidecar::spawn_slot(locked, slot).has_value());
  }

  void tag(std::size_t slot, const std::string& pick_id) { engines_.pool()->lock().tag_slot(slot, pick_id); }
  std::optional<std::string> holder(std::size_t slot) { return engines_.pool()->lock().slot(slot).holder(); }
  bool has_engine(std::size_t slot) { return engines_.pool()->lock().slot(slot).process() != nullptr; }

  // The request lines the slot's engine received, by command.
  std::vector<nlohmann::json> engine_requests(std::size_t slot, std::string_view cmd = {}) const {
    std::vector<nlohmann::json> found;
    for (auto& line : fakes::received_requests(engines_.profile(slot))) {
      if (cmd.empty() || line.value("cmd", "") == cmd) found.push_back(std::move(line));
    }
    return found;
  }

  // The JSON bodies the backend received on a route, oldest first.
  std::vector<nlohmann::json> bodies(std::string_view path) const {
    std::vector<nlohmann::json> found;
    for (const auto& request : backend_.requests_to(path))
      found.push_back(nlohmann::json::parse(request.body));
    return found;
  }

  std::filesystem::path shots(const std::string& pick_id) const {
    return *run_shots_dir(data_dir(), pick_id);
  }

  // A snapshot file in the pick's shots folder, as the engine would leave it.
  std::filesystem::path put_snapshot(const std::string& pick_id, std::string bytes = "JPEGDATA") const {
    const auto file = shots(pick_id) / "page.jpg";
    ombrel::testing::write_text(file, bytes);
    return file;
  }

  core::Guarded<WorkerState>::Guard state() { return state_->lock(); }

  // One pull from the backend, applied as the queue puller applies it; side tasks do nothing.
  std::expected<void, api::ApiError> pull_and_apply() {
    const api::ApiClient client = state()->api;
    auto answer = api::pull_queue(client, 0, 5);
    if (!answer) return std::unexpected(answer.error());
    PullerMemory memory;
    SideTaskStarter none{[](ResumeUploadJob) {},
                         [](records::ResumeRendition) {},
                         [](WorkshopScripts, api::WorkshopTask) {},
                         [] {},
                         [] {},
                         [](std::int64_t) {}};
    apply_pull(*state(), std::move(*answer), SentPull{0, 5, clock_.now()}, memory, none,
               WorkshopScripts{"python3", "extract.py", "apply.py"});
    return {};
  }

  std::vector<std::string> lines(log::Level level) const { return capture_.sink().messages(level); }
  bool logged(log::Level level, std::string_view text) const {
    for (const auto& line : lines(level)) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::vector<std::chrono::milliseconds> waits() const {
    std::scoped_lock lock(mutex_);
    return waits_;
  }

  void put_portal_secret(const std::string& host, const std::string& username, const std::string& password) {
    store_->put(keychain_.portal_service(), host,
                R"({"username":")" + username + R"(","password":")" + password +
                    R"(","iat":1700000000,"source":"panel"})");
  }

  ombrel::testing::ScopedEnv utc_{"TZ", "UTC"};
  core::ManualClock clock_;
  fakes::FakeEnginePool engines_{2, clock_};
  fakes::FakeBackend backend_;
  std::shared_ptr<fakes::FakeKeychainStore> store_ = std::make_shared<fakes::FakeKeychainStore>();
  keychain::Keychain keychain_{store_, clock_, std::string(identity::kAppIdentifier)};
  portal::PortalLocks portal_locks_;
  core::BlockingPool blocking_{1, "test-block"};
  std::shared_ptr<api::HttpTransport> http_;
  std::shared_ptr<core::Guarded<WorkerState>> state_;
  RunnerEnv env_;
  mutable log::ScopedCapture capture_;

 private:
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> waits_;
};

}  // namespace ombrel::worker::testing
