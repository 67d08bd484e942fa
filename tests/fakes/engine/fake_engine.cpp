/*
 * Writes the JSON and files that direct the fake engine and fake interpreter scripts, and reads
 * back their records. Steps collects step objects in call order; EngineScenario groups them into
 * an optional startup list and replies per command, and write_to puts the result in a profile
 * directory. Separately, lay_out_resources builds a resources tree from the two scripts,
 * write_interpreter_plan sets how its interpreter behaves and interpreter_calls reads the calls it
 * recorded.
 */
#include "fakes/engine/fake_engine.hpp"

#include <sstream>

#include "support/scratch.hpp"

namespace ombrel::fakes {
namespace {

// Two lowercase digits per byte, so the bytes 0x0A 0xFF give "0aff". Raw bytes need this because
// nlohmann's dump() throws by default on strings that aren't valid UTF-8. The loop variable is
// unsigned so that a byte from 0x80 up can't become a negative index.
std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0xF]);
  }
  return out;
}

std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& path) {
  std::vector<nlohmann::json> out;
  std::istringstream lines(testing::read_text(path));
  for (std::string line; std::getline(lines, line);) {
    // A line that isn't valid JSON stays in the list as a discarded value, so the positions of
    // later entries still match the file.
    out.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return out;
}

// Not __FILE__: the shared compiler cache may record it relative to a folder the tests don't run in.
std::filesystem::path here() { return std::filesystem::path(OMBREL_TEST_SOURCE_DIR) / "fakes" / "engine"; }

// The interpreter copy, its plan and its call record are all located through this path, which
// keeps the three in one folder.
std::filesystem::path interpreter_in(const std::filesystem::path& resources) {
  return resources / "sidecar" / "python" / "bin" / "python3";
}

}  // namespace

std::filesystem::path fake_engine_script() { return here() / "fake_engine.py"; }
std::filesystem::path fake_python_script() { return here() / "fake_python3.py"; }
std::filesystem::path system_python() { return "/usr/bin/python3"; }

// Every step method ends here; steps keep their call order, and returning *this lets calls chain.
Steps& Steps::add(nlohmann::json step) {
  steps_.push_back(std::move(step));
  return *this;
}
Steps& Steps::ready() { return add({{"ready", true}}); }
Steps& Steps::event(nlohmann::json event) { return add({{"event", std::move(event)}}); }
Steps& Steps::progress(unsigned step, unsigned of, const std::string& label) {
  return add({{"progress", nlohmann::json::array({step, of, label})}});
}
Steps& Steps::progress_until(unsigned step, unsigned of, const std::string& label, const std::string& file) {
  // Both keys go in one step: progress_until(2, 5, "fill", "go") gives
  // {"progress":[2,5,"fill"],"until_file":"go"}.
  return add({{"progress", nlohmann::json::array({step, of, label})}, {"until_file", file}});
}
Steps& Steps::result(nlohmann::json value) { return add({{"result", std::move(value)}}); }
Steps& Steps::result_with_pid(nlohmann::json value, const std::string& key) {
  return add({{"result", std::move(value)}, {"pid_suffix", key}});
}
Steps& Steps::error(std::optional<std::string> code) {
  // A missing code becomes an explicit null, since leaving the key out would leave a step that
  // doesn't say what it is.
  return add({{"error", code ? nlohmann::json(*code) : nlohmann::json(nullptr)}});
}
Steps& Steps::pong(std::optional<std::string> label) {
  return add({{"pong", label ? nlohmann::json(*label) : nlohmann::json(nullptr)}});
}
Steps& Steps::stdout_line(const std::string& text, unsigned count) {
  return add({{"stdout", text}, {"count", count}});
}
Steps& Steps::stdout_bytes(const std::string& bytes) { return add({{"stdout_hex", hex(bytes)}}); }
Steps& Steps::stderr_line(const std::string& text, unsigned count) {
  return add({{"stderr", text}, {"count", count}});
}
Steps& Steps::stderr_bytes(const std::string& bytes) { return add({{"stderr_hex", hex(bytes)}}); }
Steps& Steps::stdout_repeat(const std::string& text, std::uint64_t count) {
  return add({{"stdout_repeat", text}, {"count", count}});
}
Steps& Steps::stderr_repeat(const std::string& text, std::uint64_t count) {
  return add({{"stderr_repeat", text}, {"count", count}});
}
Steps& Steps::touch(const std::string& name) { return add({{"touch", name}}); }
Steps& Steps::wait_for_file(const std::string& name) { return add({{"wait_for_file", name}}); }
Steps& Steps::browser(const std::string& pid_file) { return add({{"browser", pid_file}}); }
Steps& Steps::hang() { return add({{"hang", true}}); }
Steps& Steps::close_stdout() { return add({{"close_stdout", true}}); }
Steps& Steps::exit(int code) { return add({{"exit", code}}); }
Steps& Steps::crash() { return add({{"crash", true}}); }

EngineScenario& EngineScenario::startup(Steps steps) {
  startup_ = std::move(steps);
  return *this;
}

EngineScenario& EngineScenario::on(const std::string& command, Steps reply) {
  // Appends, so calling on("hold", ...) twice gives "hold" two replies in call order rather than
  // replacing the first.
  commands_[command].push_back(reply.json());
  return *this;
}

nlohmann::json EngineScenario::json() const {
  nlohmann::json out{{"commands", commands_}};
  // Left out when startup() was never called, which differs from a startup with no steps.
  if (startup_) out["startup"] = startup_->json();
  return out;
}

void EngineScenario::write_to(const std::filesystem::path& profile_dir) const {
  std::filesystem::create_directories(profile_dir);
  testing::write_text(profile_dir / kScenarioFile, json().dump());
}

std::vector<nlohmann::json> received_requests(const std::filesystem::path& profile_dir) {
  return read_json_lines(profile_dir / kRequestsFile);
}

nlohmann::json engine_start_record(const std::filesystem::path& profile_dir) {
  // Malformed JSON gives a discarded value instead of a parse exception.
  return nlohmann::json::parse(testing::read_text(profile_dir / kEngineEnvFile), nullptr, false);
}

nlohmann::json minimal_outcome() {
  // object() writes {}; a bare {} in this initializer would become null.
  return {{"engine", {{"outcome", "held"}}}, {"resume", nlohmann::json::object()}};
}

void lay_out_resources(const std::filesystem::path& resources) {
  const auto interpreter = interpreter_in(resources);
  std::filesystem::create_directories(interpreter.parent_path());
  std::filesystem::create_directories(resources / "sidecar" / "engine");
  // copy_file doesn't create folders, so they come first. Overwriting lets a test lay out the same
  // tree again.
  std::filesystem::copy_file(fake_python_script(), interpreter,
                             std::filesystem::copy_options::overwrite_existing);
  // Sets the mode to 0700, so the owner can run the copy whatever permissions the source script
  // has.
  std::filesystem::permissions(interpreter, std::filesystem::perms::owner_all);
  std::filesystem::copy_file(fake_engine_script(), resources / "sidecar" / "adapter.py",
                             std::filesystem::copy_options::overwrite_existing);
  testing::write_text(resources / "sidecar" / "engine" / "gate.py", "");
}

void write_interpreter_plan(const std::filesystem::path& resources, const FakeInterpreterInstall& plan) {
  const nlohmann::json config{{"revision", plan.revision},
                              {"revision_exit", plan.revision_exit},
                              {"install",
                               {{"stdout", plan.install_stdout},
                                {"stderr", plan.install_stderr},
                                {"complete", plan.install_completes},
                                {"exit", plan.install_exit},
                                {"flood", plan.install_flood}}}};
  // Goes beside the interpreter copy, in the folder that lay_out_resources creates.
  testing::write_text(interpreter_in(resources).parent_path() / "fake_python3.json", config.dump());
}

std::vector<nlohmann::json> interpreter_calls(const std::filesystem::path& resources) {
  return read_json_lines(interpreter_in(resources).parent_path() / "fake_python3_calls.jsonl");
}

}  // namespace ombrel::fakes
