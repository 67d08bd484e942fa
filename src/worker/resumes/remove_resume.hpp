// Removing a résumé: the account retires the rendition, then the kit drops its row. The file stays in
// DATA/resumes; its staging folder goes at the next application of the account's kit.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "worker/resumes/host.hpp"

namespace ombrel::worker {

inline constexpr std::string_view kRemoveFailedText = "Couldn't remove the resume. Try again.";

// The panel command `remove_resume`. Removed when the account retired the rendition or no longer knows it
// ("E_NOT_FOUND"): the row is dropped and resumes.json rewritten. Otherwise the kit stays and the error is
// "the server refused to remove this résumé: {code}". The state is pushed either way.
std::expected<void, std::string> remove_resume(ResumeHost& host, std::string_view id);

}  // namespace ombrel::worker
