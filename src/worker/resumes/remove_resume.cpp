#include "worker/resumes/remove_resume.hpp"

#include <fmt/format.h>

#include "api/resumes.hpp"
#include "config/resume_kit_file.hpp"

namespace ombrel::worker {

std::expected<void, std::string> remove_resume(ResumeHost& host, std::string_view id) {
  api::ApiClient client;
  {
    auto state = host.state().lock();
    state->resumes.kit_busy = true;
    client = state->api;
  }
  const auto retired = api::retire_resume(client, id, api::new_idempotency_key());
  const bool removed = retired || (retired.error().is_coded() && retired.error().code() == "E_NOT_FOUND");
  {
    auto state = host.state().lock();
    state->resumes.kit_busy = false;
    if (removed) {
      std::erase_if(state->resumes.kit, [&](const records::ResumeRendition& row) { return row.id == id; });
      config::save_resume_kit(state->resumes.kit, state->data_dir);
      state->resumes.kit_error.reset();
    } else {
      state->resumes.kit_error = std::string(kRemoveFailedText);
    }
  }
  host.push_state();
  if (removed) return {};
  return std::unexpected(
      fmt::format("the server refused to remove this résumé: {}", retired.error().code_text()));
}

}  // namespace ombrel::worker
