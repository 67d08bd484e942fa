#include "config/resume_kit_file.hpp"

#include "config/data_dir.hpp"
#include "config/state_file.hpp"
#include "core/log/log.hpp"
#include "worker/records/pick_json.hpp"

namespace ombrel::config {

std::vector<worker::ResumeRendition> load_resume_kit(const std::filesystem::path& dir) {
  const auto bytes = read_file(dir / kResumeKitFile);
  if (!bytes || !is_valid_utf8(*bytes)) return {};
  return worker::read_resume_kit(*bytes).value_or(std::vector<worker::ResumeRendition>{});
}

void save_resume_kit(const std::vector<worker::ResumeRendition>& kit, const std::filesystem::path& dir) {
  if (auto written = write_file_atomic(dir / kResumeKitFile, worker::write_resume_kit(kit)); !written) {
    log::warn(log::target::kConfig, "could not persist the resume kit list: {}", written.error().message());
  }
}

void save_resume_kit(const std::vector<worker::ResumeRendition>& kit) { save_resume_kit(kit, data_dir()); }

}  // namespace ombrel::config
