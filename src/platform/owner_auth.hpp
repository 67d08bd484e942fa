// Asks the device owner to prove who they are before a secret is shown.
#pragma once

#include <chrono>
#include <string_view>

namespace ombrel::platform {

enum class OwnerAuthOutcome {
  Approved,
  Failed,       // the owner could not authenticate
  Refused,      // dismissed, or refused in any other way
  TimedOut,     // no answer before the deadline
  Unavailable,  // no way to ask on this computer
};

std::string_view outcome_name(OwnerAuthOutcome outcome);

class OwnerAuthenticator {
 public:
  virtual ~OwnerAuthenticator() = default;
  // Blocks the calling thread (never the main thread) until the owner answers or the wait runs out.
  virtual OwnerAuthOutcome authenticate(std::string_view reason, std::chrono::milliseconds wait) = 0;
};

inline constexpr std::chrono::seconds kOwnerAuthWait{120};

}  // namespace ombrel::platform
