/*
 * Checks the pairing code a person typed and picks the name this computer registers under. Neither
 * result touches the worker state. The name's sources come in as functions, tried in order until
 * one gives a usable value.
 */
#include "worker/pairing/pairing_input.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "core/encoding/utf8.hpp"
#include "portal/text.hpp"

namespace ombrel::worker {
namespace {

constexpr std::size_t kCodeLength = 6;

std::optional<std::string> usable_env(const DeviceNameSources& sources, const char* name) {
  // Calling an empty std::function throws, so a source left unset counts as having no value.
  if (!sources.env) return std::nullopt;
  auto value = sources.env(name);
  if (!value || !core::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> checked_pairing_code(std::string_view typed) {
  const std::string_view code = portal::trim(typed);
  // Counts bytes: three Arabic-Indic digits take six in UTF-8, pass here and fail the ASCII check
  // below.
  if (code.size() != kCodeLength) return std::nullopt;
  if (!std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  // Built where the caller receives it: a returned temporary would leave a copy of the code behind.
  std::optional<std::string> checked(std::in_place, code);
  return checked;
}

DeviceNameSources system_device_name_sources() {
  DeviceNameSources sources;
  sources.env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    // Copied at once, since a later change to the environment may invalidate getenv's pointer.
    return std::string(value);
  };
  sources.host_name = []() -> std::optional<std::string> {
    std::array<char, 256> buffer{};
    // The last byte stays zero, so a name cut to fit without a terminator still ends inside the
    // buffer.
    if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return std::nullopt;
    return std::string(buffer.data());
  };
  return sources;
}

std::string device_name(const DeviceNameSources& sources) {
  if (auto name = usable_env(sources, "COMPUTERNAME")) return std::move(*name);
  if (auto name = usable_env(sources, "HOSTNAME")) return std::move(*name);
  if (sources.host_name) {
    if (const auto host = sources.host_name()) {
      const std::string decoded = core::to_utf8_lossy(*host);
      const std::string_view trimmed = portal::trim(decoded);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return fmt::format("{} worker", kPairingPlatform);
}

}  // namespace ombrel::worker
