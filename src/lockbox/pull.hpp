// The lockbox pull: fetch the sealed boxes waiting on the backend, open them, tell the person what
// happened, acknowledge every decided box and seen notice, and requeue the picks parked on the login of
// each site that just received its password.
//
//   lockbox_pull_task(host)              the one-shot task the queue puller starts; clears its flag at the end
//   pull_lockbox(host)                   the pull itself
//   requeue_portal_parks(client, host)   the requeue call for one site (the panel's password commands too)
//   pull_notices(notices, rows)          the notices one pull writes, in order
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/backend_paths.hpp"
#include "api/client.hpp"
#include "lockbox/sealed_box.hpp"
#include "portal/env.hpp"
#include "worker/notices/notice.hpp"
#include "worker/state/clock_offset.hpp"

namespace ombrel::lockbox {

inline constexpr std::string_view kPullFunction = api::kLockboxPullFunction;
inline constexpr std::string_view kAckFunction = api::kLockboxAckFunction;
inline constexpr std::string_view kRequeuePortalParksFunction = api::kRequeuePortalParksFunction;
inline constexpr std::uint32_t kPullLimit = 10;

// A box the backend took back before this computer picked it up.
struct LockboxNotice {
  std::string box_id;
  std::string host;
  std::string reason;

  static constexpr auto json_record() {
    return json::record("LockboxNotice", json::required("box_id", &LockboxNotice::box_id),
                        json::required("host", &LockboxNotice::host),
                        json::required("reason", &LockboxNotice::reason));
  }
};

struct LockboxPullResponse {
  std::vector<BoxRow> boxes;
  std::vector<LockboxNotice> notices;

  static constexpr auto json_record() {
    return json::record("LockboxPullResponse", json::defaulted("boxes", &LockboxPullResponse::boxes),
                        json::defaulted("notices", &LockboxPullResponse::notices));
  }
};

// What the pull reads of the worker state, copied under its lock.
struct PullState {
  std::optional<std::string> device_id;
  std::optional<std::string> account_id;
  api::ApiClient client;
  // How far the server's clock is from this computer's; none until an answer has measured it.
  std::optional<worker::ClockOffset> clock_offset = std::nullopt;
};

// The application's side of the pull. Each call takes and releases the worker-state lock itself; none
// is made while a keychain, network or opening step runs.
//
// The pull is work of the pairing it began in (worker/state/paired_work.hpp): each of its requests goes
// only through call, so neither it nor its retries reach the backend once that pairing has ended, even for
// a next pairing that got the same device token back.
class LockboxPullHost {
 public:
  virtual ~LockboxPullHost() = default;
  virtual PullState copy_state() = 0;
  // Makes `request` only while the pull's pairing holds, with a client whose stop is raised when that
  // pairing ends; whether it was made.
  virtual bool call(const std::function<void(const api::ApiClient&)>& request) = 0;
  // Adds the notices in this order, in one section under the worker-state lock, while the pairing the
  // pull began under holds; false (nothing added) once it has ended.
  virtual bool add_notices(std::vector<worker::NoticeDraft> drafts) = 0;
  // Hands a rejected device token of the pull's pairing over to the token re-check, naming the call.
  virtual void reverify_device_token(std::string_view call) = 0;
  // Clears the lockbox pull flag.
  virtual void pull_ended() = 0;
  virtual const portal::PortalEnv& env() = 0;
};

void lockbox_pull_task(LockboxPullHost& host);
void pull_lockbox(LockboxPullHost& host);
// Nothing is sent without a device token; a failure is only logged.
void requeue_portal_parks(const api::ApiClient& client, const std::string& host);
std::vector<worker::NoticeDraft> pull_notices(const std::vector<LockboxNotice>& notices,
                                              const std::vector<OpenedBox>& rows);

}  // namespace ombrel::lockbox
