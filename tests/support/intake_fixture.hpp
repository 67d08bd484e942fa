// The worker-state fixture for intake: a live user session on the backend client, the keychain and a
// spawner of background calls (which the test joins) in the backend's services, and the state in a
// scratch data directory.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/backend_paths.hpp"
#include "api/needs_you.hpp"
#include "support/scratch.hpp"
#include "support/worker_fixture.hpp"
#include "worker/pairing/give_back.hpp"

namespace ombrel::worker::testing {

inline const std::string kHeartbeatPath = api::edge_path(api::kHeartbeatFunction);
inline const std::string kRevokePath = api::edge_path(api::kRevokeFunction);
inline const std::string kRequeuePath = api::edge_path(api::kRequeueResumeParksFunction);
inline const std::string kNeedsYouPath = api::rpc_path(api::kNeedsYouListProcedure);
inline const std::string kTokenRejected = R"({"error":{"code":"E_DEVICE_TOKEN_INVALID"}})";

class IntakeFixture : public WorkerFixture {
 protected:
  IntakeFixture() {
    services_->keychain = keychain_;
    make_state(scratch_.path(), client());
  }

  // A keychain a failed test left hung is let go first, so the give-back task does not wait on it forever.
  ~IntakeFixture() override {
    store_->release();
    give_backs_.reset();
  }

  // Runs the give-back task, which sends the revokes of the devices given back, until the test ends.
  void run_give_backs() {
    give_backs_.emplace([this](std::stop_token stop) { worker::run_give_backs(*state_, stop); });
  }

  // Before the state is made anew.
  void stop_give_backs() { give_backs_.reset(); }

  api::ApiClient client(core::SecretText token = kToken) const {
    auto api = api::make_api_client(backend_.base_url(), std::move(token), std::nullopt, http_, services_);
    // A live user session, so the remote procedures go straight out.
    api.session->replace(api::WorkerSession{"at_live", "rt_live", 4'102'444'800});
    return api;
  }

  void put_keychain_item(std::string_view account, std::string_view value) {
    store_->put(kAppId, account, value);
  }
  std::optional<std::string> keychain_item(std::string_view account) const {
    return store_->value(kAppId, account);
  }

  // Puts a résumé file in the data directory and makes it the kit's chosen rendition.
  void put_resume_on_disk() { state()->resumes.kit = {put_chosen_resume("r1", "cv.pdf", "%PDF-1.4 résumé")}; }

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

  // The data directory.
  ombrel::testing::ScratchDir scratch_;

 private:
  std::optional<std::jthread> give_backs_;
};

}  // namespace ombrel::worker::testing
