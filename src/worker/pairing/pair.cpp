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
constexpr std::string_view kQuittingDetail = "the worker is quitting";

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

// The new pairing's token and what its write replaced in the keychain.
struct Written {
  core::SecretText own;
  DeviceIds ids;
  core::SecretText replaced;
};

// Gives back the token the write replaced, unless it is the pairing's own: nothing here holds it any more.
void give_back_replaced(WorkerState& state, const Written& written) {
  if (!written.replaced || written.replaced == written.own) return;
  const bool live = written.replaced == state.api.device_token();
  owe_give_back(state, written.replaced,
                live ? DeviceIds{state.config.device_id, state.config.account_id} : DeviceIds{},
                "a new pairing replaced it in the keychain");
}

// What became of the last step of a pairing.
struct Kept {
  enum class Kind { Paired, Overtaken, NotSaved };
  Kind kind = Kind::Paired;
  std::optional<PairedWork> work;
  // NotSaved: why config.json was not written, and what undoes the pairing's keychain writes.
  std::error_code error;
  std::optional<keychain::PendingClear> undo;
  std::optional<keychain::PendingWrite> put_back;
};

// The pairing kept, in one section, once its ids are on disk: a start that found the new token beside the
// last pairing's ids would run it under them.
Kept keep_if_saved(const PairingContext& context, const keychain::Keychain& keychain,
                   const PairResponse& answer, const Written& written, const api::Pairing& begun) {
  auto state = context.state.lock();
  // An unpair came meanwhile (the token re-check's, which takes no turn): its deletes follow the token's
  // write, so what the write replaced is gone as well.
  if (state->api.pairing() != begun) {
    give_back_replaced(*state, written);
    return {Kept::Kind::Overtaken, {}, {}, {}, {}};
  }
  config::Config config = state->config;
  config.device_id = answer.device_id;
  config.account_id = answer.account_id;
  if (auto saved = config::save(config, state->data_dir); !saved) {
    log::warn(log::target::kLib, "the pairing could not be saved to disk");
    owe_give_back(*state, written.own, written.ids, "its pairing could not be saved to disk");
    // The session stored for it goes with it, in memory and in the keychain, and the keychain's device token
    // is what it was before.
    if (state->api.session) state->api.session->retire();
    state->api.session = std::make_shared<api::SessionCell>();
    Kept kept{Kept::Kind::NotSaved, {}, saved.error(), {}, {}};
    if (written.replaced) {
      const std::string_view session[] = {keychain::kUserSessionAccount};
      kept.undo.emplace(keychain.begin_clear(session));
      kept.put_back.emplace(
          keychain.begin_set(keychain.service(), keychain::kDeviceTokenAccount, *written.replaced));
    } else {
      const std::string_view items[] = {keychain::kDeviceTokenAccount, keychain::kUserSessionAccount};
      kept.undo.emplace(keychain.begin_clear(items));
    }
    return kept;
  }
  // The backend handed out a token owed back: it is live again.
  take_back(*state, written.own);
  // The devices this pairing replaces: nothing here will know their tokens once it is kept.
  give_back_replaced(*state, written);
  if (const core::SecretText live = state->api.device_token(); live && live != written.own) {
    owe_give_back(*state, live, {state->config.device_id, state->config.account_id},
                  "a new pairing replaced it");
  }
  return {
      Kept::Kind::Paired, keep_pairing(context, *state, answer, std::move(config), written.own), {}, {}, {}};
}

}  // namespace

std::expected<void, std::string> pair(const PairingContext& context, std::string_view typed_code) {
  // Counted before anything else: a shutdown that comes later waits for it, and one that came before is seen
  // by the stop checks below, before anything is registered.
  const PairingUnderWay under_way(context.state);
  auto checked = checked_pairing_code(typed_code);
  if (!checked) return std::unexpected(std::string(kPairingInvalid));
  const core::ZeroingString code(std::move(*checked));

  {
    auto state = context.state.lock();
    state->panel.pairing_error.reset();
    state->panel.pairing_submitting = true;
  }
  context.push_state();

  const auto quitting = [&] {
    log::info(log::target::kLib, "the worker is quitting; not pairing");
    return fail_pairing(context, std::string(kInternal), fmt::format("{}: {}", kInternal, kQuittingDetail));
  };
  // Held to the end: an unpair asked for meanwhile waits, and one unfinished is waited for.
  const std::optional<PairingTurn> turn = PairingTurn::take(context.state, context.stop);
  if (!turn) return quitting();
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
  if (context.stop.stop_requested()) return quitting();
  // This computer's own devices owed back go first: an account that takes one worker would refuse the
  // register for them.
  give_back_before_register(context.state, *turn, context.stop);
  if (context.stop.stop_requested()) return quitting();

  const PairRequest request{std::string(code.view()), device_name(system_device_name_sources()),
                            std::string(kPairingPlatform), std::string(identity::kVersion)};
  auto answer =
      api::edge_call<PairResponse>(client, api::kRegisterFunction, request, api::kWithoutDeviceToken);
  if (!answer) {
    if (answer.error().kind() == api::ApiError::Kind::Unreachable) {
      log::warn(log::target::kLib,
                "the register request got no answer; if the backend registered this computer all the same, "
                "that device stays on the account");
    }
    const std::string failure = answer.error().code_text();
    return fail_pairing(context, failure, failure);
  }

  // One zeroing copy of the new token serves the keychain write, the worker state and its give-back.
  Written written{core::SecretText(answer->device_token), {answer->device_id, answer->account_id}, {}};
  core::cleanse(answer->device_token);
  const keychain::Keychain& keychain = pairing_keychain(context, client);
  const auto give_back = [&](std::string_view why) {
    auto state = context.state.lock();
    owe_give_back(*state, written.own, written.ids, why);
  };
  // An unpair that could not wait came meanwhile (the token re-check's, which takes no turn).
  const auto overtaken = [&] {
    log::warn(log::target::kLib, "{}", kPairingOvertakenDetail);
    give_back(kPairingOvertakenDetail);
    return fail_pairing(context, std::string(kPairingOvertakenCode),
                        fmt::format("{}: {}", kPairingOvertakenCode, kPairingOvertakenDetail));
  };
  // Begun in a section, so an unpair either came before (and nothing is written) or deletes it after. It
  // reads what it replaces first, and a write that answers too late puts that back.
  std::optional<keychain::PendingWrite> write;
  {
    const auto state = context.state.read();
    if (state->api.pairing() == begun) {
      write.emplace(keychain.begin_set(keychain.service(), keychain::kDeviceTokenAccount, *written.own,
                                       keychain::LateWrite::Withdrawn));
    }
  }
  if (!write) return overtaken();
  auto stored = std::move(*write).wait_replacing(context.stop);
  if (!stored && context.stop.stop_requested()) {
    log::warn(log::target::kLib, "the pairing was stopped before it was kept; giving its device back");
    give_back("the pairing was stopped before it was kept");
    return fail_pairing(context, std::string(kPairingKeychainCode),
                        fmt::format("{}: {}", kPairingKeychainCode, kStoppedDetail));
  }
  if (!stored) {
    const std::string detail =
        stored.error().kind == keychain::KeychainError::Kind::Unavailable
            ? stored.error().text()
            : fmt::format("could not write the device token: {}", stored.error().text());
    log::warn(log::target::kLib, "the device token could not be kept; giving the new device back");
    give_back("its device token could not be kept");
    return fail_pairing(context, std::string(kPairingKeychainCode),
                        fmt::format("{}: {}", kPairingKeychainCode, detail));
  }
  written.replaced = std::move(*stored);

  // The refresh token goes to the keychain here, outside the worker-state lock; the session cell is the
  // worker state's own.
  if (answer->worker_session) {
    api::store_session(client, answer->worker_session->access_token, answer->worker_session->refresh_token,
                       answer->worker_session->expires_at);
  }
  Kept kept = keep_if_saved(context, keychain, *answer, written, begun);
  if (kept.kind == Kept::Kind::Overtaken) return overtaken();
  if (kept.kind == Kept::Kind::NotSaved) {
    const core::MonoTime deadline = keychain.wait_deadline();
    auto left = std::move(*kept.undo).run_until(deadline);
    if (kept.put_back && !std::move(*kept.put_back).wait()) left.emplace_back(keychain::kDeviceTokenAccount);
    if (!left.empty()) log::warn(log::target::kLib, "the keychain kept the pairing that was not saved");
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

}  // namespace ombrel::worker
