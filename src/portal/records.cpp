/*
 * Wipes both strings of a saved login before their memory is released.
 */
#include "portal/records.hpp"

#include "core/crypto/secure_buffer.hpp"

namespace ombrel::portal {

PortalSecret::~PortalSecret() {
  core::cleanse(username);
  core::cleanse(password);
}

}  // namespace ombrel::portal
