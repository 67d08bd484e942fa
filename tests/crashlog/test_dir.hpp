// The crash-log tests' folder and file helpers: the shared scratch folder and whole-file reads and writes.
#pragma once

#include <filesystem>
#include <string>

#include "config/support/scratch.hpp"

namespace ombrel::crashlog::testing {

using TestDir = ombrel::testing::ScratchDir;

inline std::string read_file(const std::filesystem::path& path) { return ombrel::testing::read_text(path); }

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  ombrel::testing::write_text(path, content);
}

}  // namespace ombrel::crashlog::testing
