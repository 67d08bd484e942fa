// The addresses the worker opens in the person's browser, and the guard that lets only those through:
// the web app, the browser download page, and the job sites whose passwords this computer keeps.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "onboarding/onboarding.hpp"
#include "platform/opener.hpp"

namespace ombrel::app {

// The web app of the person's account.
inline constexpr std::string_view kWebAppHost = "app.ombrel.com";
inline constexpr std::string_view kWebAppUrl = "https://app.ombrel.com/";
// The page that offers Google Chrome (linked from the onboarding checklist).
inline constexpr std::string_view kChromeDownloadUrl = onboarding::kChromeDownloadUrl;

inline constexpr std::string_view kRefusedUrlError = "refused: not a Ombrel URL";

// Whether the address may be opened: an https address on the web app's host (or "www." and that host),
// any path; or exactly the browser download page.
bool is_allowed_external_url(std::string_view url);

// Whether the address is a job site of the index: https, no user name or port, its host one of
// `job_site_hosts` (the index keeps them in lower case), any path.
bool is_job_site_url(std::string_view url, std::span<const std::string> job_site_hosts);

// Opens an allowed address with the default handler. The refusal text, or the opener's error text.
std::expected<void, std::string> open_external_url(std::string_view url, platform::Opener& opener,
                                                   std::span<const std::string> job_site_hosts = {});

}  // namespace ombrel::app
