#include "worker/pairing/unpair.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "api/api_error.hpp"
#include "config/map_file.hpp"
#include "core/log/log.hpp"
#include "hold_cache/hold_cache.hpp"
#include "worker/intake/account_settings.hpp"
#include "worker/notices/notice.hpp"
#include "worker/pairing/give_back.hpp"
#include "worker/pairing/unpair_record.hpp"
#include "worker/runner/kept_receipts.hpp"

namespace ombrel::worker {
namespace {

UnpairRecord ended_pairing(const WorkerState& state, bool forget_passwords) {
  UnpairRecord record;
  record.device_id = state.config.device_id;
  record.account_id = state.config.account_id;
  if (state.api.device_token()) record.token = token_fingerprint(*state.api.device_token());
  record.items = pairing_items();
  record.job_site_passwords = forget_passwords;
  return record;
}

// The warning and the notice of an unpair that could not be written down, by what the keyring kept.
struct UnrecordedTelling {
  std::string_view consequence;
  std::string_view title;
  std::string_view detail;
};

UnrecordedTelling unrecorded_telling(const UnpairLeft& left) {
  const bool pairing = !left.items.empty() || left.record;
  if (!pairing) {
    return {"nothing forgets them later", kPasswordsKeptTitle, kPasswordsKeptDetail};
  }
  if (left.job_site_passwords) {
    return {
        "the next start may find this computer paired again, and nothing forgets the job site passwords "
        "later",
        kUnpairUnfinishedTitle, kUnpairUnfinishedBothDetail};
  }
  return {"the next start may find this computer paired again", kUnpairUnfinishedTitle,
          kUnpairUnfinishedDetail};
}

}  // namespace

UnpairLeft UnpairEnding::finish(const UnpairEnv& env) && {
  std::optional<TakenUnpair> taken = std::move(taken_);
  taken_.reset();
  std::optional<PairingTurn> turn = std::move(turn_);
  turn_.reset();
  if (!turn) turn = PairingTurn::take(env.state);
  if (!turn) return {};
  UnpairLeft left = finish_unpair(env, *turn, std::move(taken));
  if (left.none()) {
    log::info(log::target::kWorker, "device unpaired: keychain cleared, {} held browser(s) abandoned",
              abandoned_);
    return left;
  }
  if (!left.unrecorded) {
    log::warn(
        log::target::kWorker,
        "device unpaired, {} held browser(s) abandoned; the keychain has not confirmed removing {}: that "
        "stays owed and is finished at the next start or pairing",
        abandoned_, left.text());
    return left;
  }
  const UnrecordedTelling telling = unrecorded_telling(left);
  log::warn(log::target::kWorker,
            "device unpaired, {} held browser(s) abandoned; the keychain has not confirmed removing {}, and "
            "the unpair could not be written down: {}",
            abandoned_, left.text(), telling.consequence);
  auto state = env.state.lock();
  add_notice(*state, {.kind = NoticeKind::UnpairUnfinished,
                      .severity = NoticeSeverity::NeedsYou,
                      .title = std::string(telling.title),
                      .detail = std::string(telling.detail)});
  return left;
}

UnpairEnding unpair(WorkerState& state, bool by_person, bool forget_passwords,
                    std::optional<PairingTurn> turn) {
  // Taken here, or tried: a pairing under way then finds the pairing number moved on and keeps nothing.
  if (!turn) turn = PairingTurn::try_take(state);
  // Before any keychain or backend call: from here on this computer is unpaired, also for a program started
  // after a stop halfway, whatever the keychain still holds. A write that fails is tried again by the finish.
  TakenUnpair taken;
  taken.record = ended_pairing(state, forget_passwords);
  taken.written = write_owed_unpair(state.data_dir, taken.record);
  if (by_person) {
    log::info(log::target::kWorker, "the person unpaired this computer from the panel");
  } else {
    log::warn(log::target::kWorker, "the device token was rejected; falling back to pairing");
    add_notice(state, {.kind = NoticeKind::PairingLost,
                       .severity = NoticeSeverity::NeedsYou,
                       .title = std::string(kPairingLostTitle),
                       .detail = std::string(kPairingLostDetail)});
  }

  // Owed back before the token is forgotten here.
  owe_give_back(state, state.api.device_token(), {state.config.device_id, state.config.account_id},
                "this computer was unpaired");

  if (state.api.services && state.api.services->keychain)
    taken.clear.emplace(state.api.services->keychain->begin_clear_all());
  config::clear_lockbox_walls(state.data_dir);
  std::error_code ignored;
  std::filesystem::remove_all(state.data_dir / "shots" / "last-parked", ignored);

  // Session calls still running on copies of the old client keep the retired cell.
  if (state.api.session) state.api.session->retire();
  state.api.session = std::make_shared<api::SessionCell>();
  end_pairing(state);
  taken.unpaired = state.api.pairing();
  state.run.stage = WorkStage::Unpaired;
  state.jobs.queue.clear();
  state.jobs.refills.clear();
  state.intake.token_recheck_since.reset();
  // The ended account's needs-you rows are neither shown to nor requeued under the next pairing.
  state.needs = NeedsYouState{};
  state.resumes.parks_requeued.clear();
  // The next pairing's settings come with it; until then none of the ended account's rule.
  forget_account_settings(state);

  std::size_t abandoned = 0;
  for (auto& entry : state.jobs.held) {
    hold_cache::remove(state.data_dir, entry.second.hold_id);
    state.jobs.finishing.push_back(ClosedHold{std::move(entry.second), ClosedKind::Unpaired});
    ++abandoned;
  }
  state.jobs.held.clear();

  // Filed again later they would go to whichever account pairs next.
  log::info(log::target::kWorker, "{} kept receipt(s) dropped with the pairing", drop_kept_receipts(state));

  state.panel.pairing_error =
      by_person ? std::nullopt : std::optional<std::string>(std::string(api::kDeviceTokenInvalid));
  return UnpairEnding(std::move(taken), abandoned, std::move(turn));
}

}  // namespace ombrel::worker
