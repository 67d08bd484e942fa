/*
 * Runs the Playwright installer as a child process and turns its result into the set-up card.
 * install_chromium() claims the running flag, starts a relay thread and calls run_installer(),
 * which reads standard output on the calling thread while a second thread drains standard error.
 * Percentages travel from the output lines through InstallProgress and a channel to the relay. On
 * a failing exit the kept ends of both streams are joined and sorted into a kind, from which the
 * log code and the card are made. The relay must finish before the card is set.
 */
#include "browser/install.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "browser/install_progress.hpp"
#include "core/encoding/utf8.hpp"
#include "core/files/descriptor_io.hpp"
#include "core/log/log.hpp"
#include "core/process/child.hpp"
#include "core/runtime/named_thread.hpp"
#include "sidecar/paths.hpp"
#include "sidecar/spawn.hpp"

namespace ombrel::browser {
namespace {

constexpr std::size_t kReadSize = 4096;
// The installer's lines are short: a longer one is cut to this much and the rest of it dropped.
constexpr std::size_t kMaxLine = 64 * 1024;

// Appends, keeping the text near its last kInstallerOutputKept bytes: it is trimmed only once it holds
// twice that, so appending stays cheap.
void append_keeping_end(std::string& text, std::string_view more) {
  text.append(more);
  if (text.size() > 2 * kInstallerOutputKept) text.erase(0, text.size() - kInstallerOutputKept);
}

std::string last_part(std::string text) {
  if (text.size() > kInstallerOutputKept) text.erase(0, text.size() - kInstallerOutputKept);
  return text;
}

// The casts matter: std::isspace is undefined for a negative char, which bytes above 127 can be.
std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) text.remove_suffix(1);
  return text;
}

// Reads the installer's standard output: every non-empty line goes to the transcript and the progress.
// The transcript keeps the last kInstallerOutputKept bytes, where a failure is told.
void read_installer_stdout(int stream, std::string& transcript, InstallProgress& progress,
                           const core::Sender<std::uint32_t>& sender) {
  const auto take_line = [&](std::string_view bytes) {
    // Owns the text that line points into, so it has to outlive the calls below.
    const std::string text = core::to_utf8_lossy(bytes);
    const std::string_view line = trim(text);
    if (line.empty()) return;
    append_keeping_end(transcript, line);
    append_keeping_end(transcript, "\n");
    if (auto value = progress.feed(line)) sender.send(*value);
  };
  std::string pending;
  bool skipping = false;  // inside a line already cut at kMaxLine
  char buffer[kReadSize];
  while (true) {
    const ssize_t got = ::read(stream, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;  // the end, or a read error: an unterminated rest is dropped
    std::string_view chunk(buffer, static_cast<std::size_t>(got));
    if (skipping) {
      // The rest of a cut line is thrown away up to its line break; what follows the break is
      // handled as usual.
      const std::size_t end = chunk.find_first_of("\r\n");
      if (end == std::string_view::npos) continue;
      skipping = false;
      chunk.remove_prefix(end + 1);
    }
    // An unfinished line waits here for the next read. A "\r\n" ending gives one extra empty line,
    // which take_line drops.
    pending.append(chunk);
    std::size_t start = 0;
    while (true) {
      // A console rewrites its progress line with "\r": each rewrite is a line of its own.
      const std::size_t end = pending.find_first_of("\r\n", start);
      if (end == std::string::npos) break;
      // The cut is needed here too: 65,000 bytes left over plus a 4,096-byte read can complete a
      // line of over 65,536.
      take_line(std::string_view(pending).substr(start, std::min(end - start, kMaxLine)));
      start = end + 1;
    }
    pending.erase(0, start);
    // Without a break in sight the line is taken now, so pending stays bounded: 65,536 bytes plus
    // a read of 4,096 give 69,632, of which the first 65,536 are used.
    if (pending.size() > kMaxLine) {
      take_line(std::string_view(pending).substr(0, kMaxLine));
      pending.clear();
      skipping = true;
    }
  }
}

enum class Outcome : std::uint8_t { Success, Network, DiskFull, Other };

Outcome outcome_of(InstallErrorKind kind) {
  switch (kind) {
    case InstallErrorKind::Network:
      return Outcome::Network;
    case InstallErrorKind::DiskFull:
      return Outcome::DiskFull;
    case InstallErrorKind::Other:
      return Outcome::Other;
  }
  return Outcome::Other;
}

// Meant for failures: Success would fall to the default and come out as Other, so
// install_chromium() tests for it first.
InstallErrorKind kind_of(Outcome outcome) {
  switch (outcome) {
    case Outcome::Network:
      return InstallErrorKind::Network;
    case Outcome::DiskFull:
      return InstallErrorKind::DiskFull;
    default:
      return InstallErrorKind::Other;
  }
}

// Runs the installer; progress leaves only through the channel.
Outcome run_installer(const std::string& interpreter, const std::filesystem::path& data_dir,
                      const core::Sender<std::uint32_t>& sender) {
  std::error_code error;
  std::filesystem::create_directories(data_dir / "ms-playwright", error);
  if (error) {
    log::error(log::target::kBrowser, "could not make the browser directory: {}", error.message());
    return Outcome::DiskFull;
  }
  auto command = sidecar::python_command(interpreter, data_dir);
  command.arg("-m").arg("playwright").arg("install").arg("chromium").arg("--no-shell");
  command.set_stdin(core::Stdio::Null).set_stdout(core::Stdio::Pipe).set_stderr(core::Stdio::Pipe);
  auto child = core::Child::spawn(command);
  if (!child) {
    log::error(log::target::kBrowser, "could not start the browser download: {}", child.error().message);
    return Outcome::Other;
  }
  // Declared before the thread that writes it: on an early return the jthread's destructor joins
  // first, while the text still exists.
  std::string stderr_text;
  // Both pipes have to be drained at once. If standard error were read only after standard output,
  // a full pipe would block the installer, and standard output would not end.
  std::jthread stderr_task =
      core::spawn_thread("browser-stderr", [&stderr_text, stream = child->take_stderr()]() mutable {
        stderr_text = read_installer_stderr(std::move(stream));
      });
  std::string transcript;
  InstallProgress progress;
  {
    // Reading to the end comes before the wait, as an installer blocked on a full pipe would not
    // exit.
    const core::UniqueFd stdout_stream = child->take_stdout();
    read_installer_stdout(stdout_stream.get(), transcript, progress, sender);
  }
  const auto status = child->wait();
  if (!status) {
    child->kill();  // so that its standard error ends for the reader
    return Outcome::Other;
  }
  if (status->success()) {
    // InstallProgress stops at 99; the 100 is sent here, after a successful exit.
    sender.send(100);
    return Outcome::Success;
  }
  // stderr_text belongs to the reader thread until this join; reading it earlier would be a data
  // race.
  stderr_task.join();
  const InstallErrorKind kind = classify_install_error(last_part(std::move(transcript)) + "\n" + stderr_text);
  log::error(log::target::kBrowser, "the browser download failed: {}", error_code(kind));
  return outcome_of(kind);
}

}  // namespace

std::string_view error_code(InstallErrorKind kind) {
  switch (kind) {
    case InstallErrorKind::Network:
      return "E_SETUP_OFFLINE";
    case InstallErrorKind::DiskFull:
      return "E_SETUP_DISK_FULL";
    case InstallErrorKind::Other:
      return "E_SETUP_FAILED";
  }
  return "E_SETUP_FAILED";
}

std::string_view failure_body(InstallErrorKind kind) {
  switch (kind) {
    case InstallErrorKind::Network:
      return "Ombrel could not reach the download. Check your connection, then try again.";
    case InstallErrorKind::DiskFull:
      return "There is not enough room on this disk. Free up about 400 MB, then try again.";
    case InstallErrorKind::Other:
      return "The download stopped before it finished. Try again.";
  }
  return "The download stopped before it finished. Try again.";
}

sidecar::SetupCard failure_card(InstallErrorKind kind) {
  return sidecar::SetupCard{"Could not download the browser", std::string(failure_body(kind)),
                            std::string(error_code(kind)), std::nullopt, false};
}

InstallErrorKind classify_install_error(std::string_view output) {
  std::string lower(output);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  // Disk space is tested first and wins when both kinds of word occur: "network ... ENOSPC" gives
  // DiskFull.
  if (lower.find("enospc") != std::string::npos || lower.find("no space left") != std::string::npos) {
    return InstallErrorKind::DiskFull;
  }
  for (const char* word : {"enotfound", "getaddrinfo", "econnrefused", "econnreset", "etimedout", "network",
                           "proxy", "certificate"}) {
    if (lower.find(word) != std::string::npos) return InstallErrorKind::Network;
  }
  return InstallErrorKind::Other;
}

std::string read_installer_stderr(core::UniqueFd stream) {
  std::string bytes;
  if (stream) {
    // A read error ends the text where it stands.
    (void)core::read_pieces(stream.get(), [&](std::string_view piece) {
      append_keeping_end(bytes, piece);
      return true;
    });
  }
  return core::to_utf8_lossy(last_part(std::move(bytes)));
}

void install_chromium(sidecar::EngineHost& host) {
  // Sets the flag and learns its old value in one atomic step, so of two simultaneous calls just
  // one goes on. The flag has to be reset at the end, or later installs would be refused.
  if (host.install_running().exchange(true)) {
    log::warn(log::target::kBrowser, "the browser download is already running");
    return;
  }
  const std::string interpreter = sidecar::interpreter_path(host.resource_dir());
  const std::filesystem::path data_dir = host.pool()->environment()->data_dir;

  auto [sender, receiver] = core::make_channel<std::uint32_t>();
  // Captures host by reference, which holds because the thread is joined before this function
  // returns.
  std::jthread relay = core::spawn_thread("browser-relay", [&host, progress = std::move(receiver)]() mutable {
    host.relay_browser_progress(std::move(progress));
  });
  Outcome outcome = Outcome::Other;
  {
    // The sending end ends with the run, which closes the channel for the relay.
    const core::Sender<std::uint32_t> progress = std::move(sender);
    outcome = run_installer(interpreter, data_dir, progress);
  }
  relay.join();  // no progress update may land after the final card

  if (outcome == Outcome::Success) {
    log::info(log::target::kLib, "chromium installed");
    host.set_setup_card(std::nullopt);
  } else {
    const InstallErrorKind kind = kind_of(outcome);
    log::error(log::target::kLib, "first-run setup failed: {}", error_code(kind));
    host.set_setup_card(failure_card(kind));
  }
  // Cleared after the card is set, so a new run cannot start while this one may still replace its
  // card.
  host.install_running() = false;
  host.push_state();
}

}  // namespace ombrel::browser
