/*
 * Builds, stores, reads and deletes the record of the latest crash. make_marker cleans the texts,
 * write_marker lays them out through append_marker_json in a buffer sized beforehand, and the
 * result replaces the file in one step. Reading gives nothing on any failure, and deleting ignores
 * errors, so callers need no error handling of their own.
 */
#include "crashlog/crash_marker.hpp"

#include <cstdio>
#include <cstring>
#include <system_error>

#include "core/encoding/utf8.hpp"
#include "core/files/files.hpp"
#include "core/identity.hpp"
#include "core/json/json.hpp"
#include "crashlog/redact.hpp"

namespace ombrel::crashlog {
namespace {

void append_lines(FixedText& out, std::string_view key, std::span<const std::string_view> lines, bool last) {
  out.append("  ");
  out.append_json_string(key);
  out.append(": ");
  if (lines.empty()) {
    out.append("[]");
  } else {
    out.append('[');
    for (std::size_t i = 0; i < lines.size(); ++i) {
      out.append("\n    ");
      out.append_json_string(lines[i]);
      // JSON allows no comma after the last element.
      if (i + 1 < lines.size()) out.append(',');
    }
    out.append("\n  ]");
  }
  out.append(last ? "\n" : ",\n");
}

// Ends in a comma every time, so it cannot write the last field of the object; append_lines with
// `last` set does that.
void append_text(FixedText& out, std::string_view key, std::string_view value) {
  out.append("  ");
  out.append_json_string(key);
  out.append(": ");
  out.append_json_string(value);
  out.append(",\n");
}

// Room for the text of the fields whatever their escaping needs (a control byte grows to six).
std::size_t worst_case_size(const MarkerFields& fields) {
  // The 256 covers braces, keys and punctuation of the fixed fields, and the 16 for each line
  // covers its line feed, indentation, quotes and comma. Adding a field or deepening the
  // indentation means checking these numbers again.
  std::size_t size = 256 + 6 * (fields.when.size() + fields.app_version.size() + fields.os.size() +
                                fields.kind.size() + fields.message.size());
  for (auto line : fields.backtrace) size += 16 + 6 * line.size();
  for (auto line : fields.sidecar_stderr_tail) size += 16 + 6 * line.size();
  return size;
}

// The views borrow the strings, so `lines` must outlive the result and stay unchanged.
std::vector<std::string_view> views(const std::vector<std::string>& lines) {
  return {lines.begin(), lines.end()};
}

}  // namespace

std::filesystem::path marker_path(const std::filesystem::path& data_dir) {
  return data_dir / kMarkerFileName;
}

void append_marker_json(FixedText& out, const MarkerFields& fields) {
  out.append("{\n");
  append_text(out, "when", fields.when);
  append_text(out, "app_version", fields.app_version);
  append_text(out, "os", fields.os);
  append_text(out, "kind", fields.kind);
  append_text(out, "message", fields.message);
  append_lines(out, "backtrace", fields.backtrace, false);
  // Must stay the last field, since `true` leaves out the comma after it.
  append_lines(out, "sidecar_stderr_tail", fields.sidecar_stderr_tail, true);
  out.append('}');
}

CrashMarker make_marker(std::string_view kind, std::string_view message, std::vector<std::string> backtrace,
                        std::vector<std::string> stderr_tail, core::UtcTime now) {
  CrashMarker marker;
  marker.when = core::format_rfc3339(now, core::UtcMark::NumericOffset);
  marker.app_version = std::string(identity::kVersion);
  marker.os = std::string(kMarkerOs);
  marker.kind = std::string(kind);
  // The reader refuses text that is not UTF-8; a marker must stay readable whatever the crash said.
  marker.message = redact(core::to_utf8_lossy(message));
  // The backtrace gets the UTF-8 repair but no redaction, so a caller has to redact it beforehand.
  for (auto& line : backtrace) line = core::to_utf8_lossy(line);
  marker.backtrace = std::move(backtrace);
  for (auto& line : stderr_tail) line = redact(core::to_utf8_lossy(line));
  marker.sidecar_stderr_tail = std::move(stderr_tail);
  return marker;
}

void write_marker(const std::filesystem::path& data_dir, const CrashMarker& marker) {
  // Both vectors need names: MarkerFields holds only spans over them, which would dangle if they
  // were temporaries.
  const auto backtrace = views(marker.backtrace);
  const auto tail = views(marker.sidecar_stderr_tail);
  const MarkerFields fields{marker.when,    marker.app_version, marker.os, marker.kind,
                            marker.message, backtrace,          tail};
  std::string buffer(worst_case_size(fields), '\0');
  FixedText text(buffer.data(), buffer.size());
  append_marker_json(text, fields);

  (void)core::create_private_dirs(data_dir);
  // The view is written and not `buffer`, which is sized for the worst case and so is longer than
  // the text.
  if (auto written = core::write_file_atomic(marker_path(data_dir), text.view()); !written) {
    std::fprintf(stderr, "crashlog: could not write last-crash.json: %s\n",
                 written.error().message().c_str());
  }
}

void write_marker(const std::filesystem::path& data_dir, std::string_view kind, std::string_view message,
                  std::vector<std::string> backtrace, std::vector<std::string> stderr_tail) {
  // The tick of system_clock differs between platforms, so the time is brought to the nanoseconds
  // of UtcTime explicitly.
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  write_marker(data_dir, make_marker(kind, message, std::move(backtrace), std::move(stderr_tail), now));
}

std::optional<std::string> read_marker_text(const std::filesystem::path& data_dir) {
  auto text = core::read_file(marker_path(data_dir));
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<CrashMarker> read_marker(const std::filesystem::path& data_dir) {
  const auto text = read_marker_text(data_dir);
  if (!text) return std::nullopt;
  auto marker = json::read<CrashMarker>(*text);
  // A damaged marker looks the same to the caller as a missing one; read_marker_text still gives
  // its raw text.
  if (!marker) return std::nullopt;
  return std::move(*marker);
}

void remove_marker(const std::filesystem::path& data_dir) {
  std::error_code ignored;
  // The overload with an error code reports a failed deletion there instead of throwing.
  std::filesystem::remove(marker_path(data_dir), ignored);
}

void remove_marker_if_unchanged(const std::filesystem::path& data_dir, std::string_view text) {
  // Compares raw text, so `text` should come from read_marker_text and not from a marker
  // serialised again. An unreadable file gives an empty optional, which equals no text, and
  // nothing is deleted.
  if (read_marker_text(data_dir) == text) remove_marker(data_dir);
}

}  // namespace ombrel::crashlog
