/*
 * Loads and saves the kit list as one JSON file. Loading falls back to an empty kit on any
 * failure, and saving replaces the whole file and only logs an error.
 */
#include "config/resume_kit_file.hpp"

#include "config/data_dir.hpp"
#include "core/encoding/utf8.hpp"
#include "core/files/files.hpp"
#include "core/log/log.hpp"
#include "records/pick_json.hpp"

namespace ombrel::config {

std::vector<records::ResumeRendition> load_resume_kit(const std::filesystem::path& dir) {
  const auto bytes = core::read_file(dir / kResumeKitFile);
  if (!bytes || !core::is_valid_utf8(*bytes)) return {};
  return records::read_resume_kit(*bytes).value_or(std::vector<records::ResumeRendition>{});
}

void save_resume_kit(const std::vector<records::ResumeRendition>& kit, const std::filesystem::path& dir) {
  // Makes the same two tests as load_resume_kit, so both agree on which bytes count as a damaged
  // file. Change them together.
  const auto sound = [](std::string_view bytes) {
    return core::is_valid_utf8(bytes) && records::read_resume_kit(bytes).has_value();
  };
  // The rows replace the old list; nothing is merged with what the file held.
  if (auto written = core::replace_state_file(dir / kResumeKitFile, records::write_resume_kit(kit), sound,
                                              log::target::kConfig);
      !written) {
    log::warn(log::target::kConfig, "could not persist the resume kit list: {}", written.error().message());
  }
}

void save_resume_kit(const std::vector<records::ResumeRendition>& kit) { save_resume_kit(kit, data_dir()); }

}  // namespace ombrel::config
