// The job-site index after a fill: the row of the job's site takes the engine's sign-in outcome.
#pragma once

#include <optional>
#include <string_view>

#include "portal/env.hpp"
#include "sidecar/outcome.hpp"

namespace ombrel::portal {

// Sets the status of the job's host from the engine's sign-in outcome, and forgets the site's account
// wall after a successful sign-in. A status for another host than the link's changes nothing.
void record_sign_in(const PortalEnv& env, std::string_view link,
                    const std::optional<sidecar::SidecarPortalStatus>& status);

}  // namespace ombrel::portal
