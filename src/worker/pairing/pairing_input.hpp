// What pairing sends besides the account's answer: the pairing code as the person typed it, checked, and
// the name this computer registers under.
//
//   checked_pairing_code(" 123456\n")   "123456"; nothing unless six ASCII digits remain after trimming
//   device_name(system_device_name_sources())
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::worker {

// The platform word pairing sends (the backend knows no other); the fallback device name uses it too.
inline constexpr std::string_view kPairingPlatform = "macos";

// The code with Unicode white space trimmed from both ends, when exactly six ASCII digits remain.
std::optional<std::string> checked_pairing_code(std::string_view typed);

// Where the device name comes from; tests replace both.
struct DeviceNameSources {
  // An environment variable's value; nothing when it is unset.
  std::function<std::optional<std::string>(const char* name)> env;
  // This computer's host name; nothing when it cannot be had.
  std::function<std::optional<std::string>()> host_name;
};

DeviceNameSources system_device_name_sources();

// COMPUTERNAME, else HOSTNAME (each when set and valid UTF-8, used as it is, empty too); else the host
// name, trimmed, when not empty; else "linux worker".
std::string device_name(const DeviceNameSources& sources);

}  // namespace ombrel::worker
