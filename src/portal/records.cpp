#include "portal/records.hpp"

#include "lockbox/secure_bytes.hpp"

namespace ombrel::portal {

PortalSecret::~PortalSecret() {
  lockbox::wipe(username);
  lockbox::wipe(password);
}

}  // namespace ombrel::portal
