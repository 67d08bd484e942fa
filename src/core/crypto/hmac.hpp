// HMAC-SHA-256 (RFC 2104) over OpenSSL.
#pragma once

#include "core/bytes.hpp"
#include "core/crypto/digest.hpp"

namespace ombrel::core {

Sha256Digest hmac_sha256(ByteView key, ByteView data);

}  // namespace ombrel::core
