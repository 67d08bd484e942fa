#include "worker/resumes/remove_resume.hpp"

#include <fmt/format.h>

#include "api/resumes.hpp"
#include "config/resume_kit_file.hpp"

namespace ombrel::worker {

std::expected<void, std::string> remove_resume(ResumeHost& host, std::string_view id) {
  const PairedWork work = host.begin_work("retire_resume");
  work.settle([](WorkerState& s) { s.resumes.kit_busy = true; });
  // It and its retries go only while the work's pairing holds.
  const auto retired = work.call([&](const api::ApiClient& client) {
    return api::retire_resume(client, id, api::new_idempotency_key());
  });
  const bool removed =
      retired && (*retired || (retired->error().is_coded() && retired->error().code() == "E_NOT_FOUND"));
  const bool kept = work.apply([&](WorkerState& s) {
    if (removed) {
      std::erase_if(s.resumes.kit, [&](const records::ResumeRendition& row) { return row.id == id; });
      config::save_resume_kit(s.resumes.kit, s.data_dir);
      s.resumes.kit_error.reset();
    } else {
      s.resumes.kit_error = std::string(kRemoveFailedText);
    }
  });
  work.settle([](WorkerState& s) { s.resumes.kit_busy = false; });
  host.push_state();
  if (removed && kept) return {};
  // A removal not sent, or answered, after its pairing ended is no removal from this computer's kit.
  const std::string code =
      removed || !retired ? std::string(api::kDeviceTokenInvalid) : retired->error().code_text();
  return std::unexpected(fmt::format("the server refused to remove this résumé: {}", code));
}

}  // namespace ombrel::worker
