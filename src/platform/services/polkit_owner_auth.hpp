// The owner check through polkit: an action of ours that asks the person for their own password every
// time (auth_self, nothing retained). No polkit, no authentication agent or no installed action gives
// Unavailable, never Approved.
#pragma once

#include "platform/owner_auth.hpp"

namespace ombrel::platform {

// The action id; its definition is data/polkit/com.ombrel.worker.policy, installed by scripts/setup.sh.
inline constexpr const char* kOwnerCheckAction = "com.ombrel.worker.owner-check";

class PolkitOwnerAuthenticator final : public OwnerAuthenticator {
 public:
  OwnerAuthOutcome authenticate(std::string_view reason, std::chrono::milliseconds wait) override;
};

}  // namespace ombrel::platform
