// The job-site host normaliser: which links count as a Workday career site, and the one key
// (the lower-case host) used for them in the index, the keychain and the lockbox.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ombrel::portal {

// The public domain under which Workday serves its customers' career sites.
inline constexpr std::string_view kCareerSiteDomain = "myworkdayjobs.com";

// A link (https only) or a bare host -> "tenant.wdN.myworkdayjobs.com", or nothing.
std::optional<std::string> normalize_host(std::string_view link_or_host);

}  // namespace ombrel::portal
