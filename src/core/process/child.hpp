// A child process of our own: started in its own process group with close-on-exec pipes and a pidfd,
// so that a signal never reaches a process that merely reuses its id. Dropping it kills the whole group
// and reaps the child. A child never outlives this process, however it ends: every child is forked by one
// thread that lives as long as the process, and gets the kill signal when that thread ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/process/command.hpp"
#include "core/process/unique_fd.hpp"

namespace ombrel::core {

struct ProcessError {
  std::string message;
  int os_error = 0;  // errno, 0 when the failure is not the system's
};

// How a child ended: an exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  bool success() const { return code == 0; }
  std::string describe() const;
};

// The system's text for an errno value, as "Broken pipe (os error 32)".
std::string os_error_text(int error);

// The writing end of a child's standard input. Every write has a deadline: a child that stops reading
// can never block the writer for longer.
class PipeWriter {
 public:
  PipeWriter() = default;
  explicit PipeWriter(UniqueFd fd);

  // Writes every byte, or fails with the system's error, or fails when the deadline passes first.
  std::expected<void, ProcessError> write_all(std::string_view bytes, std::chrono::milliseconds timeout);
  bool valid() const { return fd_.valid(); }
  void close() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

class Child {
 public:
  // Starts the command. Pipes exist only for the streams asked as Stdio::Pipe.
  static std::expected<Child, ProcessError> spawn(const Command& command);

  Child() = default;
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool valid() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The pipe ends, each taken once; an empty end when the stream was not piped or is already taken.
  PipeWriter take_stdin();
  UniqueFd take_stdout();
  UniqueFd take_stderr();

  // Whether the child has exited, without waiting. The child stays unreaped until this handle drops,
  // which keeps its id (and its process group) from being reused.
  std::expected<std::optional<ExitStatus>, ProcessError> try_wait();
  // Waits at most the timeout for the child to exit; nothing when it still runs.
  std::expected<std::optional<ExitStatus>, ProcessError> wait_for(std::chrono::milliseconds timeout);
  // Waits for the child to exit.
  std::expected<ExitStatus, ProcessError> wait();

  // SIGKILL to the child's process group and to the child itself.
  void kill();

 private:
  Child(pid_t pid, UniqueFd pidfd);
  std::expected<std::optional<ExitStatus>, ProcessError> poll_exit(int timeout_ms);
  void kill_and_reap();

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  std::optional<ExitStatus> exited_;
  PipeWriter stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

}  // namespace ombrel::core
