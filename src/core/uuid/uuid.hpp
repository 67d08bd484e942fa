// UUIDs (RFC 4122): random ones (version 4) for request ids and idempotency keys, name-based ones
// (version 5, SHA-1) for keys that must come out the same for the same name.
//
//   Uuid::random_v4().to_string()              "1b4e28ba-2fa1-41d2-883f-0016d3cca427"
//   Uuid::v5(Uuid::kNamespaceOid, name)
//   Uuid::parse(text)                          hyphenated, simple (32 digits), braced or "urn:uuid:" form,
//                                              digits in either case
//   is_canonical_uuid_text(text)               exactly the written form: 36 characters, lower case
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/bytes.hpp"

namespace ombrel::core {

class Uuid {
 public:
  using Octets = std::array<std::uint8_t, 16>;

  // The name spaces of RFC 4122, appendix C.
  static const Uuid kNamespaceDns;
  static const Uuid kNamespaceUrl;
  static const Uuid kNamespaceOid;
  static const Uuid kNamespaceX500;

  constexpr Uuid() = default;  // the nil UUID
  constexpr explicit Uuid(const Octets& octets) : octets_(octets) {}

  // 16 bytes from the secure random source with the version (4) and variant (10) bits set. Should that
  // source fail, the kernel's random device is used instead, so making an id never fails.
  static Uuid random_v4();
  // From 16 random bytes given by the caller.
  static Uuid v4_from_bytes(Octets random);
  // SHA-1 of the name space's 16 bytes followed by the name; version 5, variant 10.
  static Uuid v5(const Uuid& name_space, std::string_view name);

  static std::expected<Uuid, std::string> parse(std::string_view text);

  // 36 characters, lower case, hyphens after the 8th, 12th, 16th and 20th digit.
  std::string to_string() const;

  const Octets& octets() const { return octets_; }
  int version() const { return octets_[6] >> 4; }
  bool is_nil() const { return *this == Uuid(); }

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Octets octets_{};
};

// Whether the text is a UUID in exactly its written form (upper-case digits are refused).
bool is_canonical_uuid_text(std::string_view text);

}  // namespace ombrel::core
