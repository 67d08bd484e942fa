/*
 * Loads the whole log, refuses it unless all of it is UTF-8, and only then splits, trims and
 * redacts, so redaction runs on no more than the lines that are kept.
 */
#include "crashlog/log_tail.hpp"

#include <fstream>
#include <sstream>

#include "core/encoding/utf8.hpp"
#include "crashlog/log_file.hpp"
#include "crashlog/redact.hpp"

namespace ombrel::crashlog {

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string> log_tail(const std::filesystem::path& logs_dir) {
  std::ifstream in(logs_dir / kLogFileName, std::ios::binary);
  if (!in) return {};
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return {};
  const std::string text = std::move(content).str();
  if (!core::is_valid_utf8(text)) return {};
  std::vector<std::string> lines = split_lines(text);
  // The size check keeps end() - kLogTailLines from pointing before begin(); with 250 lines, the
  // first 50 are erased.
  if (lines.size() > kLogTailLines) lines.erase(lines.begin(), lines.end() - kLogTailLines);
  for (auto& line : lines) line = redact(line);
  return lines;
}

}  // namespace ombrel::crashlog
