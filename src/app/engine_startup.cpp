/*
 * Takes the engine from nothing to a first process that has answered. Order matters: stale engines
 * stop first, Chromium is looked for before an engine is spawned, and the pool is rebuilt before
 * slot 0 is used. The probe and the ping return their failures as text, which run_engine_startup
 * logs. A failed probe skips the install and start-up goes on; a failed spawn or ping also sets
 * the last error code. The pool's lock is held from the rebuild until the ping ends.
 */
#include "app/engine_startup.hpp"

#include "browser/browsers_dir.hpp"
#include "browser/install.hpp"
#include "core/encoding/utf8.hpp"
#include "core/log/log.hpp"
#include "core/process/output.hpp"
#include "sidecar/commands.hpp"
#include "sidecar/paths.hpp"
#include "sidecar/request.hpp"
#include "sidecar/spawn.hpp"

namespace ombrel::app {

using sidecar::EngineHost;
using sidecar::SharedEnvironment;
using sidecar::SharedPool;
using sidecar::SidecarPool;
using sidecar::SidecarProcess;
using sidecar::SidecarRequest;

// Covers two cases: slot 0 has no idle engine, or the wait ended for a reason other than the
// pool's closing.
constexpr std::string_view kNoPingAnswer = "the engine sidecar did not answer a ping";
namespace {

// Reads browsers.json inside the installed playwright package and prints the revision of its
// "chromium" entry. Without such an entry next() raises, the interpreter exits with a failure, and
// the caller's status check reports it.
constexpr const char* kRevisionProbe =
    "import "
    "json,os,playwright;p=os.path.join(os.path.dirname(playwright.__file__),'driver','package','browsers."
    "json');"
    "print(next(b['revision'] for b in json.load(open(p))['browsers'] if b['name']=='chromium'))";

// Returns a view into the argument, which must outlive it. For " 1140\n" first is 1 and last is 4,
// so four characters remain; text of nothing but white space gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::expected<std::string, std::string> pinned_chromium_revision(const std::string& interpreter,
                                                                 const std::filesystem::path& data_dir) {
  auto command = sidecar::python_command(interpreter, data_dir);
  command.arg("-c").arg(kRevisionProbe);
  command.set_stdout(core::Stdio::Pipe).set_stderr(core::Stdio::Null);
  const auto output = core::run_to_end(std::move(command), kRevisionProbeTimeout);
  if (!output)
    return std::unexpected(std::string("could not ask the bundled interpreter for the Chromium revision"));
  if (!output->status.success()) {
    return std::unexpected(std::string("the bundled playwright did not report a Chromium revision"));
  }
  // Kept in a named local because the trimmed revision is a view into it; the return makes a copy.
  const std::string text = core::to_utf8_lossy(output->stdout_bytes);
  const std::string_view revision = trim(text);
  if (revision.empty()) return std::unexpected(std::string("empty Chromium revision"));
  return std::string(revision);
}

std::expected<void, std::string> ping_slot_zero(SidecarPool::Lock& pool) {
  SidecarProcess* engine = pool.idle_engine(0);
  if (engine == nullptr) return std::unexpected(std::string(kNoPingAnswer));
  SidecarRequest ping;
  ping.id = sidecar::new_request_id();
  ping.cmd = std::string(sidecar::command::kPing);
  if (auto written = sidecar::write_request(engine->stdin_writer(), ping, sidecar::kRequestWriteTimeout);
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  const core::Clock& clock = engine->clock();
  // Set once, before the loop, so a stream of unrelated events can't stretch the wait.
  const core::MonoTime deadline = clock.deadline_after(sidecar::budget::kPing);
  while (true) {
    auto event = engine->events().receive_until(clock, deadline, pool.pool().closing());
    if (!event) {
      if (event.error() == core::ReceiveError::Stopped)
        return std::unexpected(std::string(sidecar::kClosingText));
      return std::unexpected(std::string(kNoPingAnswer));
    }
    // Events with another id or type are taken off the queue and dropped, so a late answer to an
    // earlier request is not mistaken for this one's.
    if (event->id == ping.id &&
        (event->type == sidecar::event_type::kPong || event->type == sidecar::event_type::kResult))
      return {};
  }
}

void run_engine_startup(EngineHost& host) {
  // Before anything of the engine's runs: an earlier worker's leftovers hold the profiles and ports.
  host.pool()->stop_stale_engines_once();
  const auto resources = host.resource_dir();
  const std::string interpreter = sidecar::interpreter_path(resources);
  const std::string adapter = sidecar::adapter_path(resources);
  const std::string engine = core::to_utf8_lossy(sidecar::engine_dir(resources).native());
  log::info(log::target::kLib, "sidecar interpreter: {}", interpreter);
  log::info(log::target::kLib, "sidecar adapter: {}", adapter);
  log::info(log::target::kLib, "engine directory: {}", engine);

  const SharedEnvironment environment = host.pool()->environment();
  if (auto revision = pinned_chromium_revision(interpreter, environment->data_dir); !revision) {
    log::warn(log::target::kLib, "could not read the pinned Chromium revision: {}", revision.error());
  } else if (browser::revision_installed(environment->data_dir, *revision)) {
    log::info(log::target::kLib, "chromium {} is present", *revision);
  } else {
    log::info(log::target::kLib, "chromium {} is missing; first-run setup", *revision);
    // The card is set and pushed before the install begins, so the panel has it to show from the
    // start.
    host.set_setup_card(sidecar::first_run_card());
    host.push_state();
    browser::install_chromium(host);
  }

  // One slot more than the holds: 4 holds give 5 slots, and 0 holds still give slot 0, but then no
  // reserve.
  const std::size_t slots = static_cast<std::size_t>(host.max_holds()) + 1;
  std::expected<void, std::string> started;
  {
    // Declared before the lock, so the pool's handle is destroyed after the lock is released.
    const SharedPool shared = host.pool();
    SidecarPool::Lock pool = shared->lock();
    pool.rebuild({interpreter, adapter, engine}, slots);
    // With two or more slots the last one is kept for hand-offs.
    pool.set_reserve(slots >= 2);
    started = sidecar::spawn_slot(pool, 0);
    if (started) started = ping_slot_zero(pool);
  }

  // The block above has ended, so the pool's lock is no longer held while the host is told of the
  // result.
  if (started) {
    log::info(log::target::kLib, "engine sidecar ready");
  } else {
    log::error(log::target::kLib, "engine sidecar failed to start: {}", started.error());
    host.set_last_error(std::string(kEngineUnavailable));
  }
  host.push_state();
}

}  // namespace ombrel::app
