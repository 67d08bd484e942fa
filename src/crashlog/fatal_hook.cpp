#include "crashlog/fatal_hook.hpp"

#include <date/tz.h>
#include <execinfo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "core/files/descriptor_io.hpp"
#include "core/identity.hpp"
#include "core/log/log.hpp"
#include "crashlog/crash_marker.hpp"
#include "crashlog/redact.hpp"
#include "crashlog/signal_safe.hpp"

namespace ombrel::crashlog {
namespace {

// SIGTRAP: GLib ends a fatal error (g_error, a failed g_assert) with a breakpoint instruction. A debugger
// sees its breakpoints before any handler does.
constexpr std::array kFatalSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr int kMaxFrames = 64;
constexpr std::size_t kPathCapacity = 4096;
constexpr std::string_view kLinePrefix = "] ERROR ombrel_worker_lib::crashlog: ";

// What the fatal-signal handler reads: fixed when the hook is installed, before any other thread runs,
// and never changed while one could be reading it. The process's one piece of state a signal handler
// may touch; nothing else writes it.
struct HookState {
  bool installed = false;
  char data_dir[kPathCapacity] = {};
  char marker_path[kPathCapacity] = {};
  char log_path[kPathCapacity] = {};
  bool log_off = false;
  std::array<ZoneStretch, 32> zone{};
  std::size_t zone_size = 0;
  std::array<struct sigaction, kFatalSignals.size()> previous{};
  std::terminate_handler previous_terminate = nullptr;
};

HookState g_hook;
// The thread (its kernel id) that is reporting a fatal error; 0 while none is.
std::atomic<pid_t> g_reporting{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

// The handler's own stack, so that a stack overflow of the main thread can still be reported.
alignas(16) char g_alt_stack[256 * 1024];

// The handler's text buffers: static, since the alternate stack is kept for the call chain.
char g_message[1024];
char g_lines[kMaxFrames * 320];
char g_line_out[4096];
char g_marker[96 * 1024];
char g_temp_path[kPathCapacity + 64];

pid_t current_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

enum class Claim { First, SameThread, OtherThread };

Claim claim_report() {
  const pid_t me = current_thread();
  pid_t expected = 0;
  if (g_reporting.compare_exchange_strong(expected, me)) return Claim::First;
  return expected == me ? Claim::SameThread : Claim::OtherThread;
}

// Another thread is reporting and will end the process: wait for that without doing anything else.
[[noreturn]] void wait_for_the_end() {
  for (;;) ::pause();
}

void copy_path(char (&out)[kPathCapacity], const std::filesystem::path& path) {
  const std::string text = path.string();
  const std::size_t size = text.size() < kPathCapacity - 1 ? text.size() : 0;
  std::memcpy(out, text.data(), size);
  out[size] = '\0';
}

void prepare_zone(const date::time_zone* zone) {
  g_hook.zone_size = 0;
  if (zone == nullptr) return;
  try {
    using namespace std::chrono;
    // The zone's stretches from a day ago to some years ahead: enough for any run of the worker.
    const auto now = floor<seconds>(system_clock::now());
    auto at = now - days(1);
    const auto until = now + years(5);
    while (g_hook.zone_size < g_hook.zone.size()) {
      const date::sys_info info = zone->get_info(at);
      g_hook.zone[g_hook.zone_size++] = {info.begin.time_since_epoch().count(),
                                         static_cast<std::int32_t>(info.offset.count())};
      if (info.end >= until || info.end <= at) break;
      at = info.end;
    }
  } catch (...) {
    g_hook.zone_size = 0;
  }
}

std::span<const ZoneStretch> zone_stretches() { return {g_hook.zone.data(), g_hook.zone_size}; }

// One log line as the file logger writes it, to standard error and to worker.log.
void write_log_line(int log_fd, std::string_view text) {
  FixedText line(g_line_out, sizeof g_line_out);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  line.append('[');
  append_local_time(line, now, zone_stretches());
  line.append(kLinePrefix);
  line.append(text);
  line.append('\n');
  core::write_all(STDERR_FILENO, line.view());
  if (log_fd >= 0) core::write_all(log_fd, line.view());
}

void write_marker_from_signal(std::string_view message, std::span<const std::string_view> backtrace) {
  FixedText marker(g_marker, sizeof g_marker);
  char when_buffer[64];
  FixedText when(when_buffer, sizeof when_buffer);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  append_utc_rfc3339(when, now);
  append_marker_json(marker,
                     {when.view(), identity::kVersion, kMarkerOs, kKindPanic, message, backtrace, {}});

  FixedText temp(g_temp_path, sizeof g_temp_path);
  temp.append(g_hook.marker_path);
  temp.append('.');
  temp.append_decimal(static_cast<std::uint64_t>(::getpid()));
  temp.append('.');
  temp.append_decimal(static_cast<std::uint64_t>(current_thread()));
  temp.append(".tmp");

  (void)make_private_dirs(g_hook.data_dir);
  if (const int error = replace_file(g_hook.marker_path, temp.c_str(), marker.view()); error != 0) {
    char text[128];
    FixedText report(text, sizeof text);
    report.append("crashlog: could not write last-crash.json: os error ");
    report.append_decimal(static_cast<std::uint64_t>(error));
    report.append('\n');
    core::write_all(STDERR_FILENO, report.view());
  }
}

void describe_signal(FixedText& out, int signal, const siginfo_t* info) {
  const auto address = reinterpret_cast<std::uintptr_t>(info != nullptr ? info->si_addr : nullptr);
  switch (signal) {
    case SIGSEGV:
      out.append("SIGSEGV: invalid memory access at address 0x");
      out.append_hex(address);
      break;
    case SIGBUS:
      out.append("SIGBUS: bus error at address 0x");
      out.append_hex(address);
      break;
    case SIGILL:
      out.append("SIGILL: illegal instruction");
      break;
    case SIGFPE:
      out.append("SIGFPE: arithmetic error");
      break;
    case SIGABRT:
      out.append("SIGABRT: the process aborted");
      break;
    case SIGTRAP:
      out.append("SIGTRAP: a breakpoint trap (a GLib fatal error)");
      break;
    default:
      out.append("signal ");
      out.append_decimal(static_cast<std::uint64_t>(signal));
  }
  // Sent by a process (kill, raise, abort) rather than raised by the processor.
  if (info != nullptr && info->si_code <= 0 && signal != SIGABRT && signal != SIGTRAP) {
    out.append(", sent by process ");
    out.append_decimal(static_cast<std::uint64_t>(info->si_pid));
  }
}

std::uintptr_t faulting_instruction(void* context) {
#if defined(__x86_64__)
  if (context != nullptr) {
    return static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
  }
#elif defined(__aarch64__)
  if (context != nullptr)
    return static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.pc);
#endif
  (void)context;
  return 0;
}

const struct sigaction* previous_action(int signal) {
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    if (kFatalSignals[i] == signal) return &g_hook.previous[i];
  }
  return nullptr;
}

// The system's own handling: the signal comes back once this handler returns and ends the process.
void default_and_raise(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  ::raise(signal);
}

void on_fatal_signal(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  switch (claim_report()) {
    case Claim::SameThread:  // the hook itself failed, or the terminate hook is aborting
      default_and_raise(signal);
      errno = saved_errno;
      return;
    case Claim::OtherThread:
      wait_for_the_end();
    case Claim::First:
      break;
  }

  FixedText message(g_message, sizeof g_message);
  describe_signal(message, signal, info);
  message.append(" (");
  append_code_location(message, faulting_instruction(context));
  message.append(')');

  std::array<void*, kMaxFrames> frames{};
  const int count = ::backtrace(frames.data(), kMaxFrames);
  std::array<std::string_view, kMaxFrames> lines{};
  std::size_t line_count = 0;
  FixedText text(g_lines, sizeof g_lines);
  for (int i = 1; i < count; ++i) {  // frame 0 is this handler
    const std::size_t start = text.size();
    text.append_decimal(static_cast<std::uint64_t>(i - 1));
    text.append(": ");
    append_frame(text, reinterpret_cast<std::uintptr_t>(frames[static_cast<std::size_t>(i)]));
    lines[line_count++] = std::string_view(g_lines + start, text.size() - start);
  }
  const std::span<const std::string_view> backtrace(lines.data(), line_count);

  if (!g_hook.log_off) {
    const int log_fd = g_hook.log_path[0] != '\0'
                           ? ::open(g_hook.log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)
                           : -1;
    char panic[sizeof g_message + 16];
    FixedText first(panic, sizeof panic);
    first.append("PANIC: ");
    first.append(message.view());
    write_log_line(log_fd, first.view());
    for (const auto line : backtrace) {
      char indented[400];
      FixedText entry(indented, sizeof indented);
      entry.append("  ");
      entry.append(line);
      write_log_line(log_fd, entry.view());
    }
    if (log_fd >= 0) ::close(log_fd);
  }
  write_marker_from_signal(message.view(), backtrace);

  // The handler that was there before (a sanitizer's report, say), then the system's default.
  if (const struct sigaction* previous = previous_action(signal)) {
    if ((previous->sa_flags & SA_SIGINFO) != 0) {
      if (previous->sa_sigaction != nullptr) previous->sa_sigaction(signal, info, context);
    } else if (previous->sa_handler != SIG_DFL && previous->sa_handler != SIG_IGN) {
      previous->sa_handler(signal);
    }
  }
  default_and_raise(signal);
  errno = saved_errno;
}

// The ordinary fatal path (terminate, fatal_error): the logger and the marker writer as every other
// caller uses them.
void report(std::string_view message, int skip_frames) {
  switch (claim_report()) {
    case Claim::SameThread:
      return;
    case Claim::OtherThread:
      wait_for_the_end();
    case Claim::First:
      break;
  }
  const std::vector<std::string> backtrace = capture_backtrace(skip_frames + 1);
  log::error(log::target::kCrashlog, "PANIC: {}", message);
  for (const auto& line : backtrace) log::error(log::target::kCrashlog, "  {}", line);
  log::flush();
  if (g_hook.installed)
    write_marker(std::filesystem::path(g_hook.data_dir), kKindPanic, message, backtrace, {});
}

std::string exception_payload() {
  const auto current = std::current_exception();
  if (!current) return "terminate called without an active exception";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& error) {
    return error.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text != nullptr ? text : "panic with a non-string payload";
  } catch (...) {
  }
  return "panic with a non-string payload";
}

[[noreturn]] void on_terminate() {
  report(exception_payload() + " (location unknown)", 1);
  // The previous handler (the library's, which prints the exception) aborts; the abort is then only
  // passed on by the signal hook.
  if (g_hook.previous_terminate != nullptr) g_hook.previous_terminate();
  std::abort();
}

}  // namespace

std::string panic_message(std::string_view payload, const std::source_location& where) {
  return fmt::format("{} ({}:{}:{})", payload, where.file_name(), where.line(), where.column());
}

std::vector<std::string> capture_backtrace(int skip_frames) {
  std::array<void*, kMaxFrames> frames{};
  const int count = ::backtrace(frames.data(), kMaxFrames);
  std::vector<std::string> lines;
  const int first = skip_frames + 1;  // and this function
  for (int i = first; i < count; ++i) {
    char buffer[320];
    FixedText line(buffer, sizeof buffer);
    line.append_decimal(static_cast<std::uint64_t>(i - first));
    line.append(": ");
    append_frame(line, reinterpret_cast<std::uintptr_t>(frames[static_cast<std::size_t>(i)]));
    lines.push_back(redact(line.view()));
  }
  return lines;
}

void install_fatal_hook(const FatalHookSettings& settings) {
  static std::once_flag once;
  copy_path(g_hook.data_dir, settings.data_dir);
  copy_path(g_hook.marker_path, marker_path(settings.data_dir));
  copy_path(g_hook.log_path, settings.log_file);
  g_hook.log_off = settings.log_off;
  prepare_zone(settings.zone);
  g_hook.installed = true;

  std::call_once(once, [] {
    // backtrace() loads the unwinder on its first call; do that now, not inside a signal handler.
    std::array<void*, 4> warm_up{};
    (void)::backtrace(warm_up.data(), static_cast<int>(warm_up.size()));

    stack_t stack{};
    stack.ss_sp = g_alt_stack;
    stack.ss_size = sizeof g_alt_stack;
    (void)::sigaltstack(&stack, nullptr);

    for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
      struct sigaction action {};
      action.sa_sigaction = on_fatal_signal;
      action.sa_flags = SA_SIGINFO | SA_ONSTACK;
      ::sigemptyset(&action.sa_mask);
      ::sigaction(kFatalSignals[i], &action, &g_hook.previous[i]);
    }
    g_hook.previous_terminate = std::set_terminate(on_terminate);
  });
}

void fatal_error(std::string_view message, std::source_location where) {
  report(panic_message(message, where), 1);
  std::abort();
}

}  // namespace ombrel::crashlog
