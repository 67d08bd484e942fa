// The pairing commands: pair (join the account with the six-digit code the phone or the web app shows;
// worker/pairing/pair.hpp does it), unpair_this_computer (leave it, optionally forgetting every saved
// job-site password) and lock_code (the fingerprint of this computer's lock key that the phone and the
// web show beside a password).
//
//   pair                  null; "E_PAIRING_INVALID" for a bad code without any request; the backend's
//                         code, "E_UNREACHABLE" or "E_INTERNAL"; "E_KEYCHAIN: {}" when the device token
//                         can't be kept and "E_PAIRING_NOT_SAVED: {}" when config.json can't take the new
//                         ids, after which the new device is revoked on the backend (best effort)
//   unpair_this_computer  null, once a pairing under way has ended; "E_INTERNAL" when the passwords could
//                         not be forgotten and the unpair could not be written down to forget them later
//   lock_code             {"code": "XXXX-XXXX-XXXX"}, or null while there is no usable lock key or no
//                         pairing (one that ended while the key was read included)
#pragma once

#include <expected>
#include <string>

#include "app/app.hpp"
#include "core/crypto/zeroing_string.hpp"
#include "core/json/json.hpp"
#include "panel/command_support.hpp"

namespace ombrel::panel {

// The argument of unpair_this_computer.
struct UnpairInput {
  bool forget_passwords = false;

  static constexpr auto json_record() {
    return json::record("UnpairThisComputerInput",
                        json::defaulted("forget_passwords", &UnpairInput::forget_passwords));
  }
};

std::expected<void, std::string> pair(const app::AppHandle& app, const core::ZeroingString& typed_code);
Reply unpair_this_computer(const app::AppHandle& app, const UnpairInput& input);
Reply lock_code(const app::AppHandle& app);

}  // namespace ombrel::panel
