// The last lines of the current log, redacted, for a crash report.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::crashlog {

inline constexpr std::size_t kLogTailLines = 200;

// Splits at line feeds, dropping a carriage return before one; a final line feed makes no empty last line,
// and the empty text gives no line.
std::vector<std::string> split_lines(std::string_view text);

// The last 200 lines of worker.log in `logs_dir`, oldest first, each redacted. A missing or unreadable
// file, or one that is not UTF-8, gives nothing. The rotated logs are not read.
std::vector<std::string> log_tail(const std::filesystem::path& logs_dir);

}  // namespace ombrel::crashlog
