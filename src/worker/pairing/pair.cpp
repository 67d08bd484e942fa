#include "worker/pairing/pair.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "api/api_error.hpp"
#include "api/backend_paths.hpp"
#include "api/edge_call.hpp"
#include "api/revoke.hpp"
#include "api/session.hpp"
#include "config/config.hpp"
#include "config/resume_kit_file.hpp"
#include "core/crypto/secure_buffer.hpp"
#include "core/crypto/zeroing_string.hpp"
#include "core/identity.hpp"
#include "core/json/free_value.hpp"
#include "core/log/log.hpp"
#include "worker/notices/notice.hpp"
#include "worker/pairing/pairing_input.hpp"
#include "worker/pairing/pairing_turn.hpp"
#include "worker/pairing/unpair_record.hpp"
#include "worker/resumes/kit.hpp"

namespace ombrel::worker {
namespace {

constexpr std::uint64_t kDefaultPollInterval = 20;
constexpr std::string_view kInternal = "E_INTERNAL";
constexpr std::string_view kPairingOvertakenDetail = "this computer was unpaired while it paired";
constexpr std::string_view kForgetOwedDetail =
    "the saved job site passwords of the last pairing could not all be forgotten";
constexpr std::string_view kUnpairOwedDetail = "the last pairing's keychain items could not all be removed";
constexpr std::string_view kStoppedDetail = "the pairing was stopped before its device token was kept";

// An edge-function body: its keys in the order the function documents, not sorted like a
// remote-procedure body.
struct PairRequest {
  std::string code;
  std::string device_name;
  std::string platform;
  std::string app_version;

  ~PairRequest() { core::cleanse(code); }

  static constexpr auto json_record() {
    return json::record("PairRequest", json::required("code", &PairRequest::code),
                        json::required("device_name", &PairRequest::device_name),
                        json::required("platform", &PairRequest::platform),
                        json::required("app_version", &PairRequest::app_version));
  }
};

struct PairResponse {
  std::string device_token;
  std::string device_id;
  std::string account_id;
  // Read and not used here.
  nlohmann::json ats_hold_windows;
  std::optional<api::WorkerSession> worker_session;
  std::uint64_t poll_interval_seconds = kDefaultPollInterval;

  static constexpr auto json_record() {
    return json::record("PairResponse", json::required("device_token", &PairResponse::device_token),
                        json::required("device_id", &PairResponse::device_id),
                        json::required("account_id", &PairResponse::account_id),
                        json::defaulted("ats_hold_windows", &PairResponse::ats_hold_windows),
                        json::optional("worker_session", &PairResponse::worker_session),
                        json::defaulted("poll_interval_seconds", &PairResponse::poll_interval_seconds));
  }
};

// The keychain that the unpair's deletes go through, so a write made here waits for them.
const keychain::Keychain& pairing_keychain(const PairingContext& context, const api::ApiClient& client) {
  if (client.services && client.services->keychain) return *client.services->keychain;
  return context.keychain;
}

std::unexpected<std::string> fail_pairing(const PairingContext& context, std::string view_code,
                                          std::string reply) {
  {
    auto state = context.state.lock();
    state->panel.pairing_error = std::move(view_code);
    state->panel.pairing_submitting = false;
  }
  context.push_state();
  return std::unexpected(std::move(reply));
}

// The account changed (or this is the first pairing): the résumé state of the old one goes. The files in
// "resumes" stay.
void forget_account_resumes(WorkerState& state) {
  state.resumes.kit.clear();
  config::save_resume_kit(state.resumes.kit, state.data_dir);
  prune_upload_dir(state.data_dir, {});
  state.resumes.failed_uploads.clear();
  state.resumes.failed_downloads.clear();
  state.resumes.kit_error.reset();
}

// Gives the work of the pairing kept, begun in the same section.
PairedWork keep_pairing(const PairingContext& context, WorkerState& state, const PairResponse& answer,
                        config::Config config, const core::SecretText& device_token) {
  begin_pairing(state, device_token);
  if (state.config.account_id != answer.account_id) forget_account_resumes(state);
  state.config = std::move(config);
  state.run.stage = WorkStage::Idle;
  state.panel.pairing_error.reset();
  state.panel.pairing_submitting = false;
  state.run.offline = false;
  settle_pairing_lost_notices(state);
  // The pairing's lines carry the application's target, not the worker's.
  log::info(log::target::kLib, "paired successfully: device={}, account={}", answer.device_id,
            answer.account_id);
  return PairedWork::begin(context.state, state, "pull_config");
}

// What became of the last step of a pairing.
struct Kept {
  enum class Kind { Paired, Overtaken, NotSaved };
  Kind kind = Kind::Paired;
  std::optional<PairedWork> work;
  // NotSaved: why config.json was not written, and the deletes of what the pairing wrote to the keychain.
  std::error_code error;
  std::optional<keychain::PendingClear> undo;
};

// The pairing kept, in one section, once its ids are on disk: a start that found the new token beside the
// last pairing's ids would run it under them.
Kept keep_if_saved(const PairingContext& context, const keychain::Keychain& keychain,
                   const PairResponse& answer, const core::SecretText& device_token,
                   const api::Pairing& begun) {
  auto state = context.state.lock();
  // An unpair came meanwhile (the token re-check's, which takes no turn): its deletes follow the token's
  // write.
  if (state->api.pairing() != begun) return {Kept::Kind::Overtaken, {}, {}, {}};
  config::Config config = state->config;
  config.device_id = answer.device_id;
  config.account_id = answer.account_id;
  if (auto saved = config::save(config, state->data_dir); !saved) {
    // The session stored for it goes with it, in memory and in the keychain, and so does the token.
    if (state->api.session) state->api.session->retire();
    state->api.session = std::make_shared<api::SessionCell>();
    const std::string_view written[] = {keychain::kDeviceTokenAccount, keychain::kUserSessionAccount};
    return {Kept::Kind::NotSaved, {}, saved.error(), keychain.begin_clear(written)};
  }
  // The devices this pairing replaces: nothing here will know their tokens once it is kept.
  std::vector<core::SecretText> replaced;
  for (const core::SecretText& old : {state->replaced_token, state->api.device_token()}) {
    if (old && old != device_token && std::ranges::find(replaced, old) == replaced.end())
      replaced.push_back(old);
  }
  state->replaced_token.reset();
  const api::ApiClient client = state->api;
  Kept kept{
      Kept::Kind::Paired, keep_pairing(context, *state, answer, std::move(config), device_token), {}, {}};
  for (const core::SecretText& old : replaced) {
    log::info(log::target::kLib, "giving back the device this pairing replaces");
    give_back_device(client, old);
  }
  return kept;
}

// Counts a pairing that may have registered a device as unkept while it lives (WorkerState::unkept_pairings).
class UnkeptPairing {
 public:
  explicit UnkeptPairing(core::Guarded<WorkerState>& state) : state_(state) {
    ++state_.lock()->unkept_pairings;
  }
  UnkeptPairing(const UnkeptPairing&) = delete;
  UnkeptPairing& operator=(const UnkeptPairing&) = delete;
  ~UnkeptPairing() { --state_.lock()->unkept_pairings; }

 private:
  core::Guarded<WorkerState>& state_;
};

// Stopped before the pairing was kept: the device goes back before the stop ends. The unpair written down
// first makes the next start unpaired whatever the keychain takes after this, and has it revoke and delete a
// token it finds there. When the backend does not confirm the revoke in time, the token is written for that
// next start: the keychain is the only place it may be kept.
void give_back_at_stop(const PairingContext& context, const api::ApiClient& client,
                       const keychain::Keychain& keychain, const PairResponse& answer,
                       const core::SecretText& device_token) {
  const core::Clock& clock = keychain.clock();
  const core::MonoTime revoke_by = clock.deadline_after(kGiveBackRevokeLimit);
  const core::MonoTime kept_by = clock.deadline_after(kGiveBackLimit);
  log::warn(log::target::kLib, "the pairing was stopped before it was kept; giving its device back");
  {
    auto state = context.state.lock();
    UnpairRecord record;
    record.device_id = answer.device_id;
    record.account_id = answer.account_id;
    record.token = token_fingerprint(*device_token);
    record.items = {std::string(keychain::kDeviceTokenAccount)};
    // Its own warning says why; the revoke below still goes.
    (void)write_owed_unpair(state->data_dir, record);
  }
  auto revoked = api::spawn_revoke_device(client.outside_pairing(device_token));
  const auto confirmed = revoked.receive_until(clock, revoke_by);
  if (confirmed && *confirmed) {
    log::info(log::target::kLib, "the backend confirmed giving back the device of the stopped pairing");
    return;
  }
  log::warn(log::target::kLib,
            "the backend did not confirm giving back the device of the stopped pairing in time; its token "
            "goes to the keychain for the next start to give it back");
  const auto kept = keychain
                        .begin_set(keychain.service(), keychain::kDeviceTokenAccount, *device_token,
                                   keychain::LateWrite::Lands)
                        .wait_until(kept_by);
  if (!kept) {
    log::warn(
        log::target::kLib,
        "the keychain did not take the token of the stopped pairing in time ({}); its device stays on the "
        "account unless the write still lands",
        kept.error().text());
  }
}

}  // namespace

std::expected<void, std::string> pair(const PairingContext& context, std::string_view typed_code) {
  auto checked = checked_pairing_code(typed_code);
  if (!checked) return std::unexpected(std::string(kPairingInvalid));
  const core::ZeroingString code(std::move(*checked));

  {
    auto state = context.state.lock();
    state->panel.pairing_error.reset();
    state->panel.pairing_submitting = true;
  }
  context.push_state();

  // Held to the end: an unpair asked for meanwhile waits, and one unfinished is waited for.
  const std::optional<PairingTurn> turn = PairingTurn::take(context.state);
  if (!turn) return fail_pairing(context, std::string(kInternal), std::string(kInternal));
  api::ApiClient client;
  api::Pairing begun;
  {
    const auto state = context.state.read();
    client = state->api;
    begun = state->api.pairing();
  }

  if (context.finish_unpair) {
    const UnpairLeft left = context.finish_unpair(*turn);
    if (!left.none()) {
      log::warn(log::target::kLib, "the last unpair is not finished; not pairing");
      return fail_pairing(context, std::string(kPairingKeychainCode),
                          fmt::format("{}: {}", kPairingKeychainCode,
                                      left.job_site_passwords ? kForgetOwedDetail : kUnpairOwedDetail));
    }
  }

  // Counted from the request on, so a stop waits (bounded) for a device registered meanwhile to be given
  // back.
  const UnkeptPairing unkept(context.state);
  const PairRequest request{std::string(code.view()), device_name(system_device_name_sources()),
                            std::string(kPairingPlatform), std::string(identity::kVersion)};
  auto answer =
      api::edge_call<PairResponse>(client, api::kRegisterFunction, request, api::kWithoutDeviceToken);
  if (!answer) {
    const std::string failure = answer.error().code_text();
    return fail_pairing(context, failure, failure);
  }

  // One zeroing copy of the new token serves the keychain write, the worker state and a revoke.
  const core::SecretText device_token(answer->device_token);
  core::cleanse(answer->device_token);
  const keychain::Keychain& keychain = pairing_keychain(context, client);
  const auto overtaken = [&] {
    log::warn(log::target::kLib, "this computer was unpaired while it paired; revoking the new device");
    give_back_device(client, device_token);
    return fail_pairing(context, std::string(kPairingOvertakenCode),
                        fmt::format("{}: {}", kPairingOvertakenCode, kPairingOvertakenDetail));
  };
  // Begun in a section, so an unpair either came before (and nothing is written) or deletes it after.
  std::optional<keychain::PendingWrite> write;
  {
    const auto state = context.state.read();
    // The token is revoked below when it can't be kept, so a write that answers too late must not keep it.
    if (state->api.pairing() == begun) {
      write.emplace(keychain.begin_set(keychain.service(), keychain::kDeviceTokenAccount, *device_token,
                                       keychain::LateWrite::Withdrawn));
    }
  }
  if (!write) return overtaken();
  const auto stored = std::move(*write).wait(context.stop);
  if (!stored && context.stop.stop_requested()) {
    give_back_at_stop(context, client, keychain, *answer, device_token);
    return fail_pairing(context, std::string(kPairingKeychainCode),
                        fmt::format("{}: {}", kPairingKeychainCode, kStoppedDetail));
  }
  if (!stored) {
    const std::string detail =
        stored.error().kind == keychain::KeychainError::Kind::Unavailable
            ? stored.error().text()
            : fmt::format("could not write the device token: {}", stored.error().text());
    log::warn(log::target::kLib, "the device token could not be kept; revoking the new device");
    give_back_device(client, device_token);
    return fail_pairing(context, std::string(kPairingKeychainCode),
                        fmt::format("{}: {}", kPairingKeychainCode, detail));
  }

  // The refresh token goes to the keychain here, outside the worker-state lock; the session cell is the
  // worker state's own.
  if (answer->worker_session) {
    api::store_session(client, answer->worker_session->access_token, answer->worker_session->refresh_token,
                       answer->worker_session->expires_at);
  }
  Kept kept = keep_if_saved(context, keychain, *answer, device_token, begun);
  if (kept.kind == Kept::Kind::Overtaken) return overtaken();
  if (kept.kind == Kept::Kind::NotSaved) {
    log::warn(log::target::kLib, "the pairing could not be saved to disk; revoking the new device");
    const auto left = std::move(*kept.undo).run_until(keychain.wait_deadline());
    if (!left.empty()) log::warn(log::target::kLib, "the keychain kept the pairing that was not saved");
    give_back_device(client, device_token);
    return fail_pairing(
        context, std::string(kPairingNotSavedCode),
        fmt::format("{}: could not write config: {}", kPairingNotSavedCode, kept.error.message()));
  }

  if (context.pull_settings) context.pull_settings(*kept.work);
  if (context.paired) context.paired();
  context.push_state();
  return {};
}

void settle_pairing_lost_notices(WorkerState& state) {
  if (!state.api.device_token()) return;
  bool newly_dismissed = false;
  for (Notice& notice : state.notices) {
    if (notice.kind != NoticeKind::PairingLost) continue;
    notice.read = true;
    if (!notice.dismissed) {
      notice.dismissed = true;
      newly_dismissed = true;
    }
  }
  if (newly_dismissed) persist_notices(state);
}

void give_back_device(const api::ApiClient& client, const core::SecretText& device_token) {
  (void)api::spawn_revoke_device(client.outside_pairing(device_token));
}

bool wait_for_unkept_pairings(core::Guarded<WorkerState>& state, const core::Clock& clock,
                              core::MonoTime deadline) {
  while (true) {
    const auto seen = state.changes().generation();
    // A lock held by a stuck task costs the wait, never more; a pairing could not go on under it either.
    auto view = state.try_read_until(clock, deadline);
    if (!view) return true;
    if ((*view)->unkept_pairings == 0) return true;
    if (clock.now() >= deadline) return false;
    view.reset();
    (void)state.changes().wait_until(clock, deadline, seen);
  }
}

}  // namespace ombrel::worker
