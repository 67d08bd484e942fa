// The job runner against real fake-engine processes and the fake backend: the worker-state fixture on
// the fake engines' data directory, with a runner environment over the engine pool, a blocking pool and
// the saved site passwords of the in-memory keychain.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/backend_paths.hpp"
#include "api/client.hpp"
#include "api/queue.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "fakes/engine/engine_pool.hpp"
#include "fakes/engine/fake_engine.hpp"
#include "sidecar/spawn.hpp"
#include "support/no_side_tasks.hpp"
#include "support/scratch.hpp"
#include "support/worker_fixture.hpp"
#include "worker/intake/puller.hpp"
#include "worker/runner/runner_env.hpp"
#include "worker/runner/shots.hpp"

namespace ombrel::worker::testing {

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

inline records::ParkQuestion question(std::string text, std::optional<std::string> kind = std::nullopt) {
  records::ParkQuestion question;
  question.question_text = std::move(text);
  question.kind = std::move(kind);
  return question;
}

inline records::ParkInfo park_info(std::string reason) {
  records::ParkInfo park;
  park.park_reason = std::move(reason);
  return park;
}

inline records::ResumeRendition rendition(std::string id, bool chosen = false) {
  records::ResumeRendition rendition;
  rendition.id = std::move(id);
  rendition.chosen = chosen;
  return rendition;
}

class RunnerFixture : public WorkerFixture {
 protected:
  RunnerFixture() : env_(made_state(), engines_.pool()) {
    state_->lock()->jobs.free_slot = engines_.pool()->free_flag();
    env_.blocking = &blocking_;
    env_.portal.emplace(portal::PortalEnv{data_dir(), *keychain_, clock_, portal_locks_});
    settings_arrived();
  }
  ~RunnerFixture() override { store_->release(); }

  // The worker state on the fake engines' data directory, talking to the fake backend; made before the
  // runner's environment, which takes its clock and data directory from it.
  std::shared_ptr<core::Guarded<WorkerState>> made_state() {
    make_state(data_dir(), api::make_api_client(backend_.base_url(), std::string(kToken),
                                                std::string(kAnonKey), http_, services_));
    return state_;
  }

  const std::filesystem::path& data_dir() const { return engines_.data_dir(); }

  // The account's settings of the pairing the state is in now have been applied, as the first answer to
  // their pull does; until then no fill starts.
  void settings_arrived() {
    auto s = state();
    s->intake.settings_pairing = s->api.pairing();
  }

  static records::PullPick pick(std::string id, std::string company = "Acme",
                                std::string ats = "greenhouse") {
    return sample_pick(std::move(id), std::move(company), std::move(ats));
  }

  // Puts a résumé file on this computer and makes it the pick's chosen rendition.
  void give_resume(records::PullPick& pick, const std::string& name = "cv.pdf") {
    pick.resume_renditions = {put_chosen_resume("r-" + name, name, "%PDF-1.4 " + name)};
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

  // One pull from the backend, applied as the queue puller applies it; side tasks do nothing.
  std::expected<void, api::ApiError> pull_and_apply() {
    const api::ApiClient client = state()->api;
    auto answer = api::pull_queue(client, 0, 5);
    if (!answer) return std::unexpected(answer.error());
    PullerMemory memory;
    auto s = state();
    apply_pull(*s, work(*s), std::move(*answer), SentPull{0, 5, clock_.now()}, memory, no_side_tasks(),
               WorkshopScripts{"python3", "extract.py", "apply.py"});
    return {};
  }

  void put_portal_secret(const std::string& host, const std::string& username, const std::string& password) {
    store_->put(keychain_->portal_service(), host,
                R"({"username":")" + username + R"(","password":")" + password +
                    R"(","iat":1700000000,"source":"panel"})");
  }

  fakes::FakeEnginePool engines_{2, clock_};
  portal::PortalLocks portal_locks_;
  core::BlockingPool blocking_{1, "test-block"};
  RunnerEnv env_;
};

}  // namespace ombrel::worker::testing
