/*
 * Turns OpenSSL's queued errors into text and ends the process on failures the wrappers don't
 * report to their callers.
 */
#include "core/crypto/openssl_error.hpp"

#include <openssl/err.h>

#include <array>
#include <cstdlib>

#include "core/log/log.hpp"

namespace ombrel::core {

std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  // Drops the newer entries too, so a later failure isn't explained by a stale one.
  ERR_clear_error();
  if (code == 0) return "unknown error";
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return std::string(text.data());
}

void openssl_fatal(const char* what) {
  log::error(log::target::kLib, "{} failed: {}", what, openssl_error_text());
  // Must come before abort, which runs no destructors or exit handlers.
  log::flush();
  std::abort();
}

}  // namespace ombrel::core
