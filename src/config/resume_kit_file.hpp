// resumes.json: the résumé kit list, rows in their nine-key written form.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "records/pick.hpp"

namespace ombrel::config {

inline constexpr std::string_view kResumeKitFile = "resumes.json";

// The kit in resumes.json of `dir`; missing, unreadable or damaged (one bad row spoils all) gives the
// empty kit, silently.
std::vector<records::ResumeRendition> load_resume_kit(const std::filesystem::path& dir);

// Replaces resumes.json in `dir` with the rows. The folder is not created (start-up makes it). A failed
// write logs "could not persist the resume kit list: {}"; the kit in memory is the caller's and stays.
void save_resume_kit(const std::vector<records::ResumeRendition>& kit, const std::filesystem::path& dir);
void save_resume_kit(const std::vector<records::ResumeRendition>& kit);

}  // namespace ombrel::config
