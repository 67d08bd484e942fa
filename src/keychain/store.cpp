/*
 * Words a keychain error, marking only the unavailable kind with a prefix.
 */
#include "keychain/store.hpp"

namespace ombrel::keychain {

std::string KeychainError::text() const {
  return kind == Kind::Unavailable ? "keychain unavailable: " + detail : detail;
}

}  // namespace ombrel::keychain
