/*
 * Turns the outcome of one engine sign-in into a status and a reason, and writes them to the index
 * row of the link's host. The row change runs as a callback inside update_index and reports back
 * whether a row was touched. A successful sign-in then also clears the host's account wall.
 */
#include "portal/sign_in.hpp"

#include "config/map_file.hpp"
#include "portal/host.hpp"
#include "portal/index.hpp"

namespace ombrel::portal {
namespace {

struct SignInEffect {
  PortalStatus status;
  std::optional<PortalReason> reason;
};

SignInEffect effect_of(sidecar::SidecarPortalOutcome outcome) {
  using sidecar::SidecarPortalOutcome;
  switch (outcome) {
    case SidecarPortalOutcome::SignedIn:
    case SidecarPortalOutcome::AlreadySignedIn:
      return {PortalStatus::Ok, std::nullopt};
    case SidecarPortalOutcome::WrongPassword:
      return {PortalStatus::Failed, PortalReason::WrongPassword};
    case SidecarPortalOutcome::NoAccount:
      return {PortalStatus::Failed, PortalReason::NoAccount};
    case SidecarPortalOutcome::Locked:
      return {PortalStatus::Failed, PortalReason::Locked};
    case SidecarPortalOutcome::Captcha:
      return {PortalStatus::Failed, PortalReason::Captcha};
    case SidecarPortalOutcome::Unknown:
      break;
  }
  // Unknown leaves the switch by its break, and a value outside the enum lands here too, so
  // neither can count as signed in.
  return {PortalStatus::Failed, PortalReason::Unknown};
}

}  // namespace

void record_sign_in(const PortalEnv& env, std::string_view link,
                    const std::optional<sidecar::SidecarPortalStatus>& status) {
  if (!status) return;
  const auto host = normalize_host(link);
  if (!host || *host != status->host) return;
  const SignInEffect effect = effect_of(status->outcome);
  update_index(env, [&](std::vector<PortalRow>& rows) {
    bool changed = false;
    for (auto& row : rows) {
      if (row.host != *host) continue;
      row.status = effect.status;
      // Success carries no reason, so one left by an earlier failure is cleared here.
      row.reason = effect.reason;
      row.updated_at = rfc3339_utc(env.clock.wall_now());
      changed = true;
    }
    return changed;
  });
  // Does not depend on a row having matched above.
  if (effect.status == PortalStatus::Ok) config::forget_lockbox_wall(env.data_dir, *host);
}

}  // namespace ombrel::portal
