// What to start as a child process: program, arguments, environment changes, standard streams.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::core {

enum class Stdio { Pipe, Null, Inherit };

struct Command {
  explicit Command(std::string program_path) : program(std::move(program_path)) {}

  Command& arg(std::string value) {
    args.push_back(std::move(value));
    return *this;
  }
  Command& env(std::string name, std::string value) {
    env_changes[std::move(name)] = std::move(value);
    return *this;
  }
  Command& env_remove(std::string name) {
    env_changes[std::move(name)] = std::nullopt;
    return *this;
  }
  Command& set_stdin(Stdio mode) {
    stdin_mode = mode;
    return *this;
  }
  Command& set_stdout(Stdio mode) {
    stdout_mode = mode;
    return *this;
  }
  Command& set_stderr(Stdio mode) {
    stderr_mode = mode;
    return *this;
  }

  // A path with a slash is used as given; a bare name is looked up on PATH.
  std::string program;
  // Arguments after the program name (argv[0] is the program).
  std::vector<std::string> args;
  // Applied over this process's environment at start: a value sets the variable, nothing removes it.
  std::map<std::string, std::optional<std::string>> env_changes;
  std::optional<std::string> working_dir;
  Stdio stdin_mode = Stdio::Pipe;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Pipe;
};

}  // namespace ombrel::core
