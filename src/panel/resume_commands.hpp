// The résumé kit's commands: adding a résumé through the file dialog, and removing one. Each replies null
// or the routine's error text; the routines push the state themselves.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/app.hpp"

namespace ombrel::panel {

std::expected<void, std::string> add_resume_via_dialog(const app::AppHandle& app);
std::expected<void, std::string> remove_resume(const app::AppHandle& app, std::string_view id);

}  // namespace ombrel::panel
