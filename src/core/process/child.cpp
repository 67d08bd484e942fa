#include "core/process/child.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

extern char** environ;

namespace ombrel::core {
namespace {

// Linux's idtype for waiting on a pidfd; older C library headers lack the name.
constexpr idtype_t kWaitPidfd = static_cast<idtype_t>(3);

// The C library's declarations of these calls lack C linkage in some versions; call the kernel directly.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int signal_pidfd(int pidfd, int signal_number) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0));
}

// A child that closes its end of a pipe must give the writer EPIPE, not end this process.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

ProcessError os_failure(std::string what, int error) {
  return ProcessError{fmt::format("{}: {}", what, os_error_text(error)), error};
}

std::vector<std::string> build_environment(const Command& command) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    merged.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  for (const auto& [name, value] : command.env_changes) {
    if (value) {
      merged[name] = *value;
    } else {
      merged.erase(name);
    }
  }
  std::vector<std::string> out;
  out.reserve(merged.size());
  for (const auto& [name, value] : merged) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

ExitStatus status_from(const siginfo_t& info) {
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  return status;
}

// Owns the attribute and file-action records of one posix_spawn call.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::string os_error_text(int error) {
  char buffer[256] = {};
  const char* text = ::strerror_r(error, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, error);
}

std::string ExitStatus::describe() const {
  if (code) return fmt::format("exit status {}", *code);
  if (signal) return fmt::format("signal {}", *signal);
  return "unknown status";
}

PipeWriter::PipeWriter(UniqueFd fd) : fd_(std::move(fd)) {
  if (fd_) {
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
  }
}

std::expected<void, ProcessError> PipeWriter::write_all(std::string_view bytes,
                                                        std::chrono::milliseconds timeout) {
  if (!fd_) return std::unexpected(ProcessError{"the pipe is closed", EBADF});
  using SteadyClock = std::chrono::steady_clock;
  const auto deadline = SteadyClock::now() + timeout;
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno != EAGAIN) {
      const int error = errno;
      return std::unexpected(ProcessError{os_error_text(error), error});
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) {
      return std::unexpected(
          ProcessError{fmt::format("the write did not finish inside {} ms", timeout.count()), ETIMEDOUT});
    }
    pollfd entry{fd_.get(), POLLOUT, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) {
      const int error = errno;
      return std::unexpected(ProcessError{os_error_text(error), error});
    }
  }
  return {};
}

std::expected<Child, ProcessError> Child::spawn(const Command& command) {
  ignore_sigpipe_once();
  SpawnSetup setup;
  UniqueFd parent_ends[3];
  UniqueFd child_ends[3];
  const Stdio modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
  for (int stream = 0; stream < 3; ++stream) {
    if (modes[stream] == Stdio::Pipe) {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(os_failure("could not make a pipe", errno));
      // ends[0] reads, ends[1] writes; the child gets the reading end of its standard input only.
      const bool child_reads = stream == 0;
      child_ends[stream].reset(child_reads ? ends[0] : ends[1]);
      parent_ends[stream].reset(child_reads ? ends[1] : ends[0]);
      posix_spawn_file_actions_adddup2(&setup.actions, child_ends[stream].get(), stream);
    } else if (modes[stream] == Stdio::Null) {
      posix_spawn_file_actions_addopen(&setup.actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY,
                                       0);
    }
  }
  // Descriptors this process inherited without close-on-exec stay out of the child too.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (command.working_dir) posix_spawn_file_actions_addchdir_np(&setup.actions, command.working_dir->c_str());

  // Its own process group, so the whole tree can be signalled; default signal handling and no blocked
  // signals.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal_number : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
    sigaddset(&defaults, signal_number);
  }
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setsigmask(&setup.attributes, &no_mask);
  posix_spawnattr_setflags(&setup.attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_texts;
  argv_texts.push_back(command.program);
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  auto argv = pointers(argv_texts);
  auto env_texts = build_environment(command);
  auto envp = pointers(env_texts);

  pid_t pid = -1;
  const bool search_path = command.program.find('/') == std::string::npos;
  const int result = search_path ? ::posix_spawnp(&pid, command.program.c_str(), &setup.actions,
                                                  &setup.attributes, argv.data(), envp.data())
                                 : ::posix_spawn(&pid, command.program.c_str(), &setup.actions,
                                                 &setup.attributes, argv.data(), envp.data());
  if (result != 0)
    return std::unexpected(os_failure(fmt::format("could not start {}", command.program), result));

  // The child is unreaped, so its id cannot have been reused yet.
  UniqueFd pidfd(open_pidfd(pid));
  if (!pidfd) {
    const int error = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(os_failure("could not open a pidfd", error));
  }
  Child child(pid, std::move(pidfd));
  if (parent_ends[0]) child.stdin_ = PipeWriter(std::move(parent_ends[0]));
  child.stdout_ = std::move(parent_ends[1]);
  child.stderr_ = std::move(parent_ends[2]);
  return child;
}

Child::Child(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

Child::~Child() { kill_and_reap(); }

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      exited_(std::exchange(other.exited_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    exited_ = std::exchange(other.exited_, std::nullopt);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

PipeWriter Child::take_stdin() { return std::move(stdin_); }
UniqueFd Child::take_stdout() { return std::move(stdout_); }
UniqueFd Child::take_stderr() { return std::move(stderr_); }

std::expected<std::optional<ExitStatus>, ProcessError> Child::poll_exit(int timeout_ms) {
  if (exited_) return exited_;
  if (!valid()) return std::unexpected(ProcessError{"no child process", ECHILD});
  if (timeout_ms != 0) {
    pollfd entry{pidfd_.get(), POLLIN, 0};
    if (::poll(&entry, 1, timeout_ms) < 0 && errno != EINTR) {
      return std::unexpected(os_failure("could not wait for the child", errno));
    }
  }
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  // WNOWAIT: look without reaping; the drop reaps, after signalling the group.
  if (::waitid(kWaitPidfd, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return std::unexpected(os_failure("could not ask whether the child exited", errno));
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  exited_ = status_from(info);
  return exited_;
}

std::expected<std::optional<ExitStatus>, ProcessError> Child::try_wait() { return poll_exit(0); }

std::expected<std::optional<ExitStatus>, ProcessError> Child::wait_for(std::chrono::milliseconds timeout) {
  using SteadyClock = std::chrono::steady_clock;
  const auto deadline = SteadyClock::now() + timeout;
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    auto status = poll_exit(static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (!status || *status || left.count() <= 0) return status;
  }
}

std::expected<ExitStatus, ProcessError> Child::wait() {
  while (true) {
    auto status = poll_exit(-1);
    if (!status) return std::unexpected(status.error());
    if (*status) return **status;
  }
}

void Child::kill() {
  if (!valid()) return;
  // Safe while unreaped: the id and the group id still belong to this child.
  ::killpg(pid_, SIGKILL);
  signal_pidfd(pidfd_.get(), SIGKILL);
}

void Child::kill_and_reap() {
  if (!valid()) return;
  kill();
  siginfo_t info;
  while (::waitid(kWaitPidfd, static_cast<id_t>(pidfd_.get()), &info, WEXITED) != 0 && errno == EINTR) {
  }
  pid_ = -1;
  pidfd_.reset();
  stdin_.close();
  stdout_.reset();
  stderr_.reset();
}

}  // namespace ombrel::core
