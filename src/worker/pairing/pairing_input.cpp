#include "worker/pairing/pairing_input.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "core/process/utf8.hpp"

namespace ombrel::worker {
namespace {

constexpr std::size_t kCodeLength = 6;

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The code point of the well-formed UTF-8 sequence `bytes`; nothing for anything else.
std::optional<char32_t> decode(std::string_view bytes) {
  if (bytes.empty() || !core::is_valid_utf8(bytes)) return std::nullopt;
  const auto lead = static_cast<unsigned char>(bytes[0]);
  char32_t c = 0;
  std::size_t length = 1;
  if (lead < 0x80) {
    c = lead;
  } else if (lead < 0xE0) {
    c = lead & 0x1F;
    length = 2;
  } else if (lead < 0xF0) {
    c = lead & 0x0F;
    length = 3;
  } else {
    c = lead & 0x07;
    length = 4;
  }
  if (bytes.size() != length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3F);
  return c;
}

std::size_t first_sequence_length(std::string_view text) {
  std::size_t length = 1;
  while (length < text.size() && length < 4 && is_continuation(static_cast<unsigned char>(text[length])))
    ++length;
  return length;
}

std::size_t last_sequence_start(std::string_view text) {
  std::size_t start = text.size() - 1;
  while (start > 0 && text.size() - start < 4 && is_continuation(static_cast<unsigned char>(text[start])))
    --start;
  return start;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = first_sequence_length(text);
    const auto c = decode(text.substr(0, length));
    if (!c || !is_white_space(*c)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    const std::size_t start = last_sequence_start(text);
    const auto c = decode(text.substr(start));
    if (!c || !is_white_space(*c)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::optional<std::string> usable_env(const DeviceNameSources& sources, const char* name) {
  if (!sources.env) return std::nullopt;
  auto value = sources.env(name);
  if (!value || !core::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> checked_pairing_code(std::string_view typed) {
  const std::string_view code = trim_white_space(typed);
  if (code.size() != kCodeLength) return std::nullopt;
  if (!std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return std::string(code);
}

DeviceNameSources system_device_name_sources() {
  DeviceNameSources sources;
  sources.env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  sources.host_name = []() -> std::optional<std::string> {
    std::array<char, 256> buffer{};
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
      const std::string_view trimmed = trim_white_space(decoded);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return fmt::format("{} worker", kPairingPlatform);
}

}  // namespace ombrel::worker
