/*
 * Makes UUIDs from random bytes, from hashed names and from text, and writes them as text. Both
 * generated kinds end in with_version, which overwrites the bits that mark version and variant.
 * Parsed values and the name space constants keep their bits as given, so a parsed UUID may carry
 * any version.
 */
#include "core/uuid/uuid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "core/crypto/digest.hpp"
#include "core/crypto/random.hpp"

namespace ombrel::core {

namespace {

// Checks nothing: the input must be 32 lower-case hexadecimal digits.
constexpr Uuid::Octets octets_of(std::string_view hex32) {
  Uuid::Octets octets{};
  auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i < 16; ++i) {
    octets[i] = static_cast<std::uint8_t>(value(hex32[2 * i]) << 4 | value(hex32[2 * i + 1]));
  }
  return octets;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Folds ASCII letters of `text` only, so `prefix` must already be lower case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char p, char t) {
           return p == (t >= 'A' && t <= 'Z' ? static_cast<char>(t - 'A' + 'a') : t);
         });
}

constexpr std::size_t kHyphenPositions[] = {8, 13, 18, 23};

Uuid with_version(Uuid::Octets octets, std::uint8_t version) {
  // The version replaces the high half of octet 6: 0xA7 with version 4 becomes 0x47. In octet 8
  // only the top two bits change, so 0xFF becomes 0xBF.
  octets[6] = static_cast<std::uint8_t>((octets[6] & 0x0F) | (version << 4));
  octets[8] = static_cast<std::uint8_t>((octets[8] & 0x3F) | 0x80);
  return Uuid(octets);
}

}  // namespace

// constinit has these built at compile time, so static initialisers elsewhere can use them
// whatever their order.
constinit const Uuid Uuid::kNamespaceDns(octets_of("6ba7b8109dad11d180b400c04fd430c8"));
constinit const Uuid Uuid::kNamespaceUrl(octets_of("6ba7b8119dad11d180b400c04fd430c8"));
constinit const Uuid Uuid::kNamespaceOid(octets_of("6ba7b8129dad11d180b400c04fd430c8"));
constinit const Uuid Uuid::kNamespaceX500(octets_of("6ba7b8149dad11d180b400c04fd430c8"));

Uuid Uuid::random_v4() {
  Octets random{};
  if (!fill_secure_random(random)) {
    std::random_device device;
    // Replaces all 16 bytes, keeping the low eight bits of each draw.
    for (auto& byte : random) byte = static_cast<std::uint8_t>(device());
  }
  return v4_from_bytes(random);
}

Uuid Uuid::v4_from_bytes(Octets random) { return with_version(random, 4); }

Uuid Uuid::v5(const Uuid& name_space, std::string_view name) {
  Bytes input(name_space.octets_.begin(), name_space.octets_.end());
  input.insert(input.end(), name.begin(), name.end());
  const Sha1Digest digest = sha1(input);
  Octets octets{};
  // SHA-1 gives 20 bytes; the last four are dropped.
  std::copy_n(digest.begin(), octets.size(), octets.begin());
  return with_version(octets, 5);
}

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  std::string_view body = text;
  if (starts_with_ignoring_case(body, "urn:uuid:")) {
    body.remove_prefix(9);
  } else if (body.starts_with('{')) {
    // 38 is the hyphenated form plus two braces, so 32 bare digits in braces are refused.
    if (body.size() != 38 || !body.ends_with('}')) {
      return std::unexpected(
          fmt::format("invalid UUID: a braced UUID has 38 characters, not {}", body.size()));
    }
    body = body.substr(1, 36);
  }

  std::string digits;
  if (body.size() == 36) {
    for (std::size_t i = 0; i < body.size(); ++i) {
      const bool hyphen_here = std::ranges::find(kHyphenPositions, i) != std::end(kHyphenPositions);
      // Fails both for a missing hyphen and for one in the wrong place. Other characters that are
      // not digits are caught by hex_value below.
      if (hyphen_here != (body[i] == '-')) {
        return std::unexpected(fmt::format("invalid UUID: unexpected character at offset {}", i));
      }
      if (!hyphen_here) digits += body[i];
    }
  } else if (body.size() == 32 && body.size() == text.size()) {
    // The equal sizes mean no prefix was removed, so "urn:uuid:" followed by 32 bare digits is
    // refused.
    digits = body;
  } else {
    return std::unexpected(fmt::format("invalid UUID length {}", text.size()));
  }

  Octets octets{};
  // Both accepted forms leave exactly 32 characters in `digits`, so these indexes stay in range.
  for (std::size_t i = 0; i < 16; ++i) {
    const int high = hex_value(digits[2 * i]);
    const int low = hex_value(digits[2 * i + 1]);
    if (high < 0 || low < 0) return std::unexpected("invalid UUID: not a hexadecimal digit");
    octets[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return Uuid(octets);
}

std::string Uuid::to_string() const {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Counts octets, not characters: octet 4 follows the 8th digit.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[octets_[i] >> 4];
    text += kDigits[octets_[i] & 0x0F];
  }
  return text;
}

bool is_canonical_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphen_here = std::ranges::find(kHyphenPositions, i) != std::end(kHyphenPositions);
    if (hyphen_here ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace ombrel::core
