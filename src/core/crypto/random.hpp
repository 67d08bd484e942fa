// The system's secure random source (OpenSSL's generator, seeded by the kernel).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "core/bytes.hpp"
#include "core/crypto/secure_buffer.hpp"

namespace ombrel::core {

// Fills `out` with secure random bytes; the error text when the source fails.
std::expected<void, std::string> fill_secure_random(std::span<std::uint8_t> out);

std::expected<Bytes, std::string> secure_random_bytes(std::size_t count);
std::expected<SecureBuffer, std::string> secure_random_secret(std::size_t count);

}  // namespace ombrel::core
