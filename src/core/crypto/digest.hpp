// Message digests over OpenSSL: SHA-256 (file identities, key ids, script hashes) and SHA-1 (name-based
// UUIDs only).
//
//   auto digest = sha256("abc");                  // 32 bytes
//   Sha256 hasher; hasher.update(chunk); ... hasher.finish();
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/bytes.hpp"

namespace ombrel::core {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha1Digest = std::array<std::uint8_t, 20>;

Sha256Digest sha256(ByteView data);
Sha256Digest sha256(std::string_view text);
Sha1Digest sha1(ByteView data);
Sha1Digest sha1(std::string_view text);

// SHA-256 over data given in pieces (a file read in chunks).
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  Sha256& update(ByteView data);
  Sha256& update(std::string_view text) { return update(as_bytes(text)); }
  // The digest of everything given so far; the hasher starts over afterwards.
  Sha256Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace ombrel::core
