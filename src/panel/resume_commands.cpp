/*
 * Hands each résumé command straight to its app routine and returns that routine's result
 * unchanged, error text included.
 */
#include "panel/resume_commands.hpp"

#include "app/resume_host.hpp"

namespace ombrel::panel {

std::expected<void, std::string> add_resume_via_dialog(const app::AppHandle& app) {
  return app->collaborators().add_resume_from_dialog(app);
}

std::expected<void, std::string> remove_resume(const app::AppHandle& app, std::string_view id) {
  return app::remove_resume(app, id);
}

}  // namespace ombrel::panel
