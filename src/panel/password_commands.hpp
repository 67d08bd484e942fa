// The job-site password commands: the saved Workday accounts the settings screen lists, saving or
// replacing one, asking for a fresh sign-in attempt, and removing one; and revealing a saved password or
// putting back its previous copy, both only after the device owner approved.
//
//   portal_list           the index, sorted by host; hosts an engine signs in to now read "signing_in"
//   portal_save           {code} for an expected refusal, else the row; forgets the site's account wall
//                         and the previous copy, requeues the site's parked picks, pushes
//   portal_retry          the row back to "never", its parked picks requeued, pushes
//   portal_remove         the password, its previous copy and the row gone, pushes; written down first, so a
//                         box from the phone sealed before then never brings it back
//   portal_reveal         {password} or {code}; never pushes
//   portal_restore_prev   the row or {code}; the previous copy becomes the password
//
// The keychain work and the wait for the owner run as one job on the blocking pool; a job that cannot
// complete gives "E_INTERNAL". Saving, removing and restoring take the save turn for their keychain step,
// so none of them runs beside another or beside a box being stored. Passwords travel in the arguments and
// replies: nothing here logs them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "panel/command_support.hpp"
#include "platform/owner_auth.hpp"
#include "portal/env.hpp"
#include "portal/records.hpp"

namespace ombrel::panel {

// The argument of portal_save; every key is required. The strings are zeroed when it goes.
struct PortalSaveArgs {
  std::string link_or_host;
  std::string username;
  std::string password;
  bool replace = false;

  PortalSaveArgs() = default;
  PortalSaveArgs(const PortalSaveArgs&) = default;
  PortalSaveArgs(PortalSaveArgs&&) = default;
  PortalSaveArgs& operator=(const PortalSaveArgs&) = default;
  PortalSaveArgs& operator=(PortalSaveArgs&&) = default;
  ~PortalSaveArgs();

  static constexpr auto json_record() {
    using R = PortalSaveArgs;
    return json::record("PortalSaveInput", json::required("link_or_host", &R::link_or_host),
                        json::required("username", &R::username), json::required("password", &R::password),
                        json::required("replace", &R::replace));
  }
};

// The prompt texts of the owner check.
inline constexpr std::string_view kRevealReason = "Show your saved job site password";
inline constexpr std::string_view kRestoreReason = "Put back your previous job site password";

// The rows as portal_list replies with them: a host in `signing_in` shows that status without a reason,
// and the rows are in byte order of their hosts (stable).
std::vector<portal::PortalRow> listed_rows(std::vector<portal::PortalRow> rows,
                                           const std::vector<std::string>& signing_in);

// Drops the host's previous copy: its "#prev" keychain item, then its entry of lockbox_prev.json. A
// failed file write is logged; the keychain delete is not undone.
void persist_lockbox_prev(const portal::PortalEnv& env, std::string_view host);

// The owner's answer; without an authenticator the check is unavailable. Blocks up to the owner wait.
platform::OwnerAuthOutcome ask_owner(platform::OwnerAuthenticator* owner, std::string_view reason);

Reply portal_list(const app::AppHandle& app);
Reply portal_save(const app::AppHandle& app, PortalSaveArgs input);
Reply portal_retry(const app::AppHandle& app, std::string_view host);
Reply portal_remove(const app::AppHandle& app, std::string host);
Reply portal_reveal(const app::AppHandle& app, std::string host);
Reply portal_restore_prev(const app::AppHandle& app, std::string host);

}  // namespace ombrel::panel
