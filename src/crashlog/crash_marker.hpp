// The crash marker last-crash.json: the one record of the latest crash (a fatal error of the worker or
// an engine that died), kept in the data directory until the person sends or dismisses it. Each write
// replaces the file whole, so only the latest crash remains.
//
//   write_marker(data_dir, "sidecar", "sidecar slot 1 died or stopped responding", {}, tail);
//   if (auto marker = read_marker(data_dir)) ...;    // nothing for a missing or damaged file
//
// The writer reports its own failures on standard error, never through the logger, so it works inside
// the fatal-error hook and after the logger itself broke.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.hpp"
#include "core/time/rfc3339.hpp"
#include "crashlog/signal_safe.hpp"

namespace ombrel::crashlog {

inline constexpr std::string_view kMarkerFileName = "last-crash.json";
// The platform word of markers and reports: the backend knows only this one.
inline constexpr std::string_view kMarkerOs = "macos";
inline constexpr std::string_view kKindPanic = "panic";
inline constexpr std::string_view kKindSidecar = "sidecar";

struct CrashMarker {
  // UTC, RFC 3339 with "+00:00" and the shortest exact fraction.
  std::string when;
  std::string app_version;
  std::string os;
  // "panic" or "sidecar".
  std::string kind;
  // Redacted.
  std::string message;
  // One line each; empty for an engine.
  std::vector<std::string> backtrace;
  // The engine's last error-output lines, redacted; empty for a fatal error of the worker.
  std::vector<std::string> sidecar_stderr_tail;

  bool operator==(const CrashMarker&) const = default;

  static constexpr auto json_record() {
    using json::required;
    return json::record("CrashMarker", required("when", &CrashMarker::when),
                        required("app_version", &CrashMarker::app_version), required("os", &CrashMarker::os),
                        required("kind", &CrashMarker::kind), required("message", &CrashMarker::message),
                        required("backtrace", &CrashMarker::backtrace),
                        required("sidecar_stderr_tail", &CrashMarker::sidecar_stderr_tail));
  }
};

std::filesystem::path marker_path(const std::filesystem::path& data_dir);

// The marker's fields as views, for the one serialiser both the ordinary writer and the fatal-signal
// handler use.
struct MarkerFields {
  std::string_view when;
  std::string_view app_version;
  std::string_view os;
  std::string_view kind;
  std::string_view message;
  std::span<const std::string_view> backtrace;
  std::span<const std::string_view> sidecar_stderr_tail;
};

// The file's text: pretty JSON, two-space indentation, keys in declared order, one array element per
// line, "[]" for an empty array, no final line feed. Async-signal-safe.
void append_marker_json(FixedText& out, const MarkerFields& fields);

// The record the writer makes: this build's version and platform word, the message and every tail line
// redacted (the backtrace is taken as given, already redacted), `when` from `now`.
CrashMarker make_marker(std::string_view kind, std::string_view message, std::vector<std::string> backtrace,
                        std::vector<std::string> stderr_tail, core::UtcTime now);

// Writes last-crash.json in the data directory (created 0700 with its parents when missing) through a
// temporary file renamed over it (the fatal-signal handler does the same with its own system calls). Failures
// go to standard error: "crashlog: could not write last-crash.json: {}".
void write_marker(const std::filesystem::path& data_dir, const CrashMarker& marker);
void write_marker(const std::filesystem::path& data_dir, std::string_view kind, std::string_view message,
                  std::vector<std::string> backtrace, std::vector<std::string> stderr_tail);

// The marker in last-crash.json, or nothing: a missing or unreadable file, text that is not one JSON
// object, a missing, repeated or ill-typed key among the seven all give nothing, silently.
std::optional<CrashMarker> read_marker(const std::filesystem::path& data_dir);

// Deletes last-crash.json; every error, a missing file included, is ignored.
void remove_marker(const std::filesystem::path& data_dir);

// Deletes last-crash.json only while it still holds exactly `text` (a newer crash written meanwhile stays).
void remove_marker_if_unchanged(const std::filesystem::path& data_dir, std::string_view text);

// The file's whole text, or nothing when it cannot be read.
std::optional<std::string> read_marker_text(const std::filesystem::path& data_dir);

}  // namespace ombrel::crashlog
