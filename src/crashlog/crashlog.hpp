// Diagnostics: the file logger with its rotation, the redactor every written or sent text passes
// through, the fatal-error hook and the crash marker.
#pragma once

#include "crashlog/crash_marker.hpp"  // CrashMarker, write_marker, read_marker, remove_marker
#include "crashlog/fatal_hook.hpp"    // install_fatal_hook, fatal_error
#include "crashlog/file_logger.hpp"   // FileLogger, log_enabled, format_log_line
#include "crashlog/local_time.hpp"    // local_zone, local_time_text
#include "crashlog/log_file.hpp"      // open_log_file, LogFile, shift_older_logs
#include "crashlog/redact.hpp"        // redact
