// The fatal-error hook: a fatal error of the worker leaves a "PANIC: …" line with its backtrace in the
// log and the crash marker last-crash.json, then ends the process the way it would have ended anyway.
//
// It covers std::terminate (an uncaught exception, a broken noexcept), fatal_error() below, and the fatal
// signals SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT (abort(), failed assertions) and SIGTRAP (GLib's
// g_error). The signal handler runs on an alternate stack (so a stack overflow of the main thread is
// caught too; other threads have none) and uses only async-signal-safe steps: texts are built in fixed
// buffers and go out through write(2). It hands over to the handler installed before it and then to the
// system's default, which ends the process. The first thread to fail reports; another that fails
// meanwhile waits for the end.
//
//   install_fatal_hook({.data_dir = dir, .log_file = dir / "logs/worker.log", .log_off = false});
#pragma once

#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace date {
class time_zone;
}

namespace ombrel::crashlog {

struct FatalHookSettings {
  // Where last-crash.json is written.
  std::filesystem::path data_dir;
  // Where the PANIC lines are appended besides standard error; empty for standard error only.
  std::filesystem::path log_file;
  // The log level is off: no PANIC line anywhere.
  bool log_off = false;
  // The zone of the PANIC lines' time; nothing for UTC.
  const date::time_zone* zone = nullptr;
};

// Installs the hook once for the process (a second call only updates the settings). Call it before any
// other thread starts.
void install_fatal_hook(const FatalHookSettings& settings);

// The hook itself for a fatal error with a message and a source location: logs, writes the marker, then
// aborts. Never returns.
[[noreturn]] void fatal_error(std::string_view message,
                              std::source_location where = std::source_location::current());

// "<payload> (<file>:<line>:<column>)".
std::string panic_message(std::string_view payload, const std::source_location& where);

// The current thread's backtrace, one "<index>: <module>(+0x<offset>) [0x<address>]" line per frame,
// redacted; the frames of the hook itself are left out.
std::vector<std::string> capture_backtrace(int skip_frames = 1);

}  // namespace ombrel::crashlog
