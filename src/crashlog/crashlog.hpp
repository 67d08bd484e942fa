// Diagnostics: the file logger with its rotation, and the redactor every written or sent text
// passes through.
#pragma once

#include "crashlog/file_logger.hpp"  // FileLogger, log_enabled, format_log_line
#include "crashlog/local_time.hpp"   // local_zone, local_time_text
#include "crashlog/log_file.hpp"     // open_log_file, LogFile, shift_older_logs
#include "crashlog/redact.hpp"       // redact
