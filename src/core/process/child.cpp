#include "core/process/child.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/runtime/named_thread.hpp"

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

// The program as exec finds it: a path with a slash as given, a bare name looked up on PATH.
std::expected<std::string, int> resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  if (program.empty()) return std::unexpected(ENOENT);
  const char* path = std::getenv("PATH");
  const std::string_view folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  int error = ENOENT;
  std::size_t start = 0;
  while (start <= folders.size()) {
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    const std::string_view folder = folders.substr(start, end - start);
    const std::string candidate = (folder.empty() ? std::string(".") : std::string(folder)) + "/" + program;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      error = EACCES;
    }
    start = end + 1;
  }
  return std::unexpected(error);
}

// A descriptor numbered 3 or above, so that putting the standard streams in place never overwrites one
// of the others.
std::expected<UniqueFd, int> above_standard_streams(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!moved) return std::unexpected(errno);
  return moved;
}

// Everything the new process needs, made before it is forked: the child may only make system calls.
struct ExecPlan {
  std::string program;
  std::vector<std::string> argv_texts;
  std::vector<std::string> env_texts;
  std::vector<char*> argv;
  std::vector<char*> envp;
  // What becomes the child's standard input, output and error; none inherits ours.
  UniqueFd streams[3];
  std::optional<std::string> working_dir;
};

struct Forked {
  pid_t pid = -1;
  UniqueFd pidfd;
  int error = 0;  // errno of the step that failed, in this process or in the child before exec
};

// The signals whose handling the child gets back to the default (ignored ones stay ignored across exec).
constexpr int kDefaultSignals[] = {SIGPIPE, SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,
                                   SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM};

// In the forked child: tells the failed step's errno through `report` and ends.
[[noreturn]] void fail_in_child(int report) {
  const int error = errno;
  [[maybe_unused]] const auto written = ::write(report, &error, sizeof error);
  ::_exit(127);
}

// In the forked child: async-signal-safe calls only, then exec. A failure is told through `report`.
[[noreturn]] void become_child(const ExecPlan& plan, int report, pid_t parent) {
  // Killed with the thread that forked it, which lives as long as this process: no engine or helper
  // outlives the worker, however the worker ends.
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) fail_in_child(report);
  if (::getppid() != parent) ::_exit(127);  // the worker died before the link was made
  // Its own process group, so the whole tree can be signalled.
  if (::setpgid(0, 0) != 0) fail_in_child(report);
  for (const int signal_number : kDefaultSignals) ::signal(signal_number, SIG_DFL);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  if (::sigprocmask(SIG_SETMASK, &no_mask, nullptr) != 0) fail_in_child(report);
  for (int stream = 0; stream < 3; ++stream) {
    if (plan.streams[stream] && ::dup2(plan.streams[stream].get(), stream) < 0) fail_in_child(report);
  }
  // Descriptors this process inherited without close-on-exec stay out of the child too.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) {
      if (fd != report) ::close(fd);
    }
  }
  if (plan.working_dir && ::chdir(plan.working_dir->c_str()) != 0) fail_in_child(report);
  ::execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
  fail_in_child(report);
}

Forked fork_and_exec(const ExecPlan& plan) {
  Forked forked;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    forked.error = errno;
    return forked;
  }
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    forked.error = errno;
    return forked;
  }
  if (pid == 0) become_child(plan, report_write.get(), parent);
  report_write.reset();
  ::setpgid(pid,
            pid);  // also here, so the group exists before anyone signals it; a race with exec is harmless
  int child_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report_read.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    ::waitpid(pid, nullptr, 0);
    forked.error = child_error != 0 ? child_error : ECHILD;
    return forked;
  }
  // The child is unreaped, so its id cannot have been reused yet.
  forked.pidfd = UniqueFd(open_pidfd(pid));
  if (!forked.pidfd) {
    forked.error = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return forked;
  }
  forked.pid = pid;
  return forked;
}

// The one thread that forks every child. A child's parent-death signal fires when the thread that forked
// it ends, not the process: this thread ends only with the process, so the signal means "the worker is
// gone". It is never joined; a process forked from this one gets a thread of its own.
class Spawner {
 public:
  // Runs `job` on the spawning thread and waits for it.
  static void run(const std::function<void()>& job) { instance().submit(job); }

 private:
  static Spawner& instance() {
    static std::mutex mutex;
    static Spawner* spawner = nullptr;
    const std::scoped_lock lock(mutex);
    if (spawner == nullptr || spawner->owner_ != ::getpid()) spawner = new Spawner();  // lives on purpose
    return *spawner;
  }

  Spawner() : owner_(::getpid()) {
    // The thread starts with every signal blocked: signals meant for the process go to other threads.
    sigset_t all;
    sigfillset(&all);
    sigset_t previous;
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread([this] {
      set_current_thread_name("child-spawner");
      serve();
    }).detach();
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  void submit(const std::function<void()>& job) {
    bool done = false;
    std::unique_lock lock(mutex_);
    jobs_.push_back([&] {
      job();
      const std::scoped_lock finished(mutex_);
      done = true;
      finished_.notify_all();
    });
    wanted_.notify_one();
    finished_.wait(lock, [&] { return done; });
  }

  [[noreturn]] void serve() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wanted_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  const pid_t owner_;
  std::mutex mutex_;
  std::condition_variable wanted_;
  std::condition_variable finished_;
  std::deque<std::function<void()>> jobs_;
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
  auto program = resolve_program(command.program);
  if (!program)
    return std::unexpected(os_failure(fmt::format("could not start {}", command.program), program.error()));
  ExecPlan plan;
  plan.program = std::move(*program);
  plan.working_dir = command.working_dir;
  UniqueFd parent_ends[3];
  const Stdio stream_modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
  for (int stream = 0; stream < 3; ++stream) {
    UniqueFd child_end;
    if (stream_modes[stream] == Stdio::Pipe) {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(os_failure("could not make a pipe", errno));
      // ends[0] reads, ends[1] writes; the child gets the reading end of its standard input only.
      const bool child_reads = stream == 0;
      child_end.reset(child_reads ? ends[0] : ends[1]);
      parent_ends[stream].reset(child_reads ? ends[1] : ends[0]);
    } else if (stream_modes[stream] == Stdio::Null) {
      child_end.reset(::open("/dev/null", (stream == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
      if (!child_end) return std::unexpected(os_failure("could not open the null device", errno));
    } else {
      continue;
    }
    auto moved = above_standard_streams(std::move(child_end));
    if (!moved) return std::unexpected(os_failure("could not make a pipe", moved.error()));
    plan.streams[stream] = std::move(*moved);
  }
  plan.argv_texts.push_back(command.program);
  plan.argv_texts.insert(plan.argv_texts.end(), command.args.begin(), command.args.end());
  plan.argv = pointers(plan.argv_texts);
  plan.env_texts = build_environment(command);
  plan.envp = pointers(plan.env_texts);

  Forked forked;
  Spawner::run([&] { forked = fork_and_exec(plan); });
  if (forked.pid < 0) {
    return std::unexpected(os_failure(fmt::format("could not start {}", command.program), forked.error));
  }
  Child child(forked.pid, std::move(forked.pidfd));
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
