// Writing scenarios for the fake engine (fake_engine.py) and the fake interpreter (fake_python3.py).
//
//   fakes::EngineScenario scenario;
//   scenario.on("hold", fakes::Steps().progress(1, 3, "Opening").result(outcome));
//   scenario.on("hold", fakes::Steps().hang());   // the second "hold" never answers
//   scenario.write_to(profile_dir);
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::fakes {

// The fake engine's files in a profile folder.
inline constexpr const char* kScenarioFile = "fake_engine_scenario.json";
inline constexpr const char* kRequestsFile = "fake_engine_requests.jsonl";
inline constexpr const char* kEngineEnvFile = "fake_engine_env.json";

std::filesystem::path fake_engine_script();
std::filesystem::path fake_python_script();
// The real interpreter that runs the fakes.
std::filesystem::path system_python();

// One list of steps: what the engine does at start or in answer to one call.
class Steps {
 public:
  Steps& ready();
  Steps& event(nlohmann::json event);
  Steps& progress(unsigned step, unsigned of, const std::string& label);
  // The progress event again and again until the file exists in the profile: one of them reaches a
  // worker that shows progress only when nothing else holds its state.
  Steps& progress_until(unsigned step, unsigned of, const std::string& label, const std::string& file);
  Steps& result(nlohmann::json value);
  // A result whose string at `key` gets "-<engine pid>" added: unique across restarts of the engine.
  Steps& result_with_pid(nlohmann::json value, const std::string& key);
  Steps& error(std::optional<std::string> code);
  Steps& pong(std::optional<std::string> label);
  Steps& stdout_line(const std::string& text, unsigned count = 1);
  Steps& stdout_bytes(const std::string& bytes);
  Steps& stderr_line(const std::string& text, unsigned count = 1);
  Steps& stderr_bytes(const std::string& bytes);
  // Writes the text `count` times, adding no line feed; a count of 0 writes it without end.
  Steps& stdout_repeat(const std::string& text, std::uint64_t count);
  Steps& stderr_repeat(const std::string& text, std::uint64_t count);
  Steps& touch(const std::string& name);
  Steps& wait_for_file(const std::string& name);
  Steps& hang();
  // Starts a process of the engine's own (its "browser") that writes its pid to the file in the profile.
  Steps& browser(const std::string& pid_file);
  Steps& close_stdout();
  Steps& exit(int code);
  Steps& crash();

  const nlohmann::json& json() const { return steps_; }

 private:
  Steps& add(nlohmann::json step);
  nlohmann::json steps_ = nlohmann::json::array();
};

class EngineScenario {
 public:
  // Replaces the start-up steps (by default the engine only says "ready").
  EngineScenario& startup(Steps steps);
  // Adds the reply to the next call of the command; the last reply repeats for later calls.
  EngineScenario& on(const std::string& command, Steps reply);
  nlohmann::json json() const;
  // Writes the scenario into the profile folder, creating the folder.
  void write_to(const std::filesystem::path& profile_dir) const;

 private:
  std::optional<Steps> startup_;
  nlohmann::json commands_ = nlohmann::json::object();
};

// The request lines the fake engine received, oldest first.
std::vector<nlohmann::json> received_requests(const std::filesystem::path& profile_dir);
// The environment, arguments and process id the fake engine was started with ({"env", "argv", "orig_argv",
// "pid"}).
nlohmann::json engine_start_record(const std::filesystem::path& profile_dir);

// The smallest run outcome an engine may answer with.
nlohmann::json minimal_outcome();

// A resource folder laid out like the application's: sidecar/python/bin/python3 (the fake interpreter),
// sidecar/adapter.py (the fake engine) and sidecar/engine/gate.py.
struct FakeInterpreterInstall {
  std::string revision = "1187";
  int revision_exit = 0;
  std::string install_stdout;
  std::string install_stderr;
  bool install_completes = true;
  int install_exit = 0;
  // Bytes of "x" without a line end that the installer writes on both streams before the rest.
  std::size_t install_flood = 0;
};

void lay_out_resources(const std::filesystem::path& resources);
// Writes the fake interpreter's plan beside it.
void write_interpreter_plan(const std::filesystem::path& resources, const FakeInterpreterInstall& plan);
// The argument lists the fake interpreter was started with, oldest first.
std::vector<nlohmann::json> interpreter_calls(const std::filesystem::path& resources);

}  // namespace ombrel::fakes
