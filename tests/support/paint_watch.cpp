/*
 * Runs the separate paint_watch program as a child process and turns what it prints into values a
 * test can check. watch_start runs it to its end on a program it starts, while WindowWatch keeps
 * one running beside a process that already exists, with a reader collecting its lines until stop
 * asks for the result. Both find the result by offering lines to read_window_frames, which refuses
 * the progress lines. Shots the watcher wrote are loaded by read_shot and then measured by edges
 * and alike. Compositor keeps xcompmgr running for tests that need one.
 */
#include "support/paint_watch.hpp"

#include <X11/Xlib.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "core/process/output.hpp"
#include "support/scratch.hpp"
#include "support/wait.hpp"

namespace ombrel::testing {
namespace {

using namespace std::chrono_literals;

const std::string kWatcher = std::string(OMBREL_TEST_BINARY_DIR) + "/paint_watch";
// paint_watch's step: a clear difference in any one colour.
constexpr int kEdgeStep = 32;

}  // namespace

// The area is cut to the picture, so one that lies outside it gives 0. Each pixel is compared with
// its left neighbour inside the area only: a one-pixel white line on black counts twice per row,
// once on each side.
long Shot::edges(int left, int top, int across, int down) const {
  const int from_x = std::clamp(left, 0, width), to_x = std::clamp(left + across, 0, width);
  const int from_y = std::clamp(top, 0, height), to_y = std::clamp(top + down, 0, height);
  long edges = 0;
  for (int row = from_y; row < to_y; ++row) {
    for (int column = from_x + 1; column < to_x; ++column) {
      const auto at = 3 * (static_cast<std::size_t>(row) * static_cast<std::size_t>(width) +
                           static_cast<std::size_t>(column));
      for (std::size_t colour = 0; colour < 3; ++colour) {
        if (std::abs(int{rgb[at + colour]} - int{rgb[at + colour - 3]}) >= kEdgeStep) {
          ++edges;
          // One colour is enough, so a pixel adds at most one edge even when all three differ.
          break;
        }
      }
    }
  }
  return edges;
}

// The share, from 0 to 1, of pixels from row top down that differ by less than the step in every
// colour. Pictures of unequal size, or no rows left to compare, give 0, which also keeps the
// division below from dividing by zero.
double Shot::alike(const Shot& other, int top) const {
  const int from_y = std::clamp(top, 0, height);
  if (other.width != width || other.height != height || from_y == height || width == 0) return 0;
  long same = 0;
  // Three bytes a pixel: with a width of 100 and top 2, the comparison starts at byte 600.
  for (std::size_t at = 3 * static_cast<std::size_t>(from_y) * static_cast<std::size_t>(width);
       at < rgb.size(); at += 3) {
    bool differs = false;
    for (std::size_t colour = 0; colour < 3; ++colour)
      differs = differs || std::abs(int{rgb[at + colour]} - int{other.rgb[at + colour]}) >= kEdgeStep;
    if (!differs) ++same;
  }
  return static_cast<double>(same) / (static_cast<double>(height - from_y) * width);
}

std::optional<Shot> read_shot(const std::filesystem::path& file) {
  // A binary PPM: "P6", the width, the height, 255, one white space, then the pixels.
  std::istringstream in(read_text(file));
  std::string magic;
  Shot shot;
  int most = 0;
  if (!(in >> magic >> shot.width >> shot.height >> most) || magic != "P6" || most != 255 ||
      shot.width <= 0 || shot.height <= 0)
    return std::nullopt;
  // Exactly one byte is dropped here. Skipping all white space would also eat first pixels whose
  // values happen to be white space codes.
  in.get();
  shot.rgb.resize(static_cast<std::size_t>(shot.width) * static_cast<std::size_t>(shot.height) * 3);
  if (!in.read(reinterpret_cast<char*>(shot.rgb.data()), static_cast<std::streamsize>(shot.rgb.size())))
    return std::nullopt;
  return shot;
}

// Every word must be name=number, so "ready" and "watching" are refused at their missing equals
// sign. Further fields such as pid are let through, but each name listed below must be there.
std::optional<WindowFrames> read_window_frames(const std::string& line) {
  std::map<std::string, long> fields;
  std::istringstream words(line);
  for (std::string word; words >> word;) {
    const auto equals = word.find('=');
    if (equals == std::string::npos) return std::nullopt;
    try {
      fields[word.substr(0, equals)] = std::stol(word.substr(equals + 1));
    } catch (...) {
      return std::nullopt;
    }
  }
  for (const char* name :
       {"mapped_ms", "visible_ms", "painted_ms", "grabs", "blank", "single", "cut", "torn"}) {
    if (!fields.contains(name)) return std::nullopt;
  }
  return WindowFrames{fields["mapped_ms"], fields["visible_ms"], fields["painted_ms"],
                      fields["grabs"],     fields["blank"],      fields["single"],
                      fields["cut"],       fields["torn"],       line};
}

// Only the program's path, arguments and environment changes are handed on. The "--" keeps its
// arguments from being read as the watcher's options. With a timeout of 60 s the whole run may
// take 180 s, which leaves room for a late ping answer and for ending the program.
std::optional<WindowFrames> watch_start(const core::Command& program, std::chrono::milliseconds after,
                                        std::chrono::seconds timeout, std::string* output) {
  core::Command watch(kWatcher);
  watch.arg("--timeout").arg(std::to_string(timeout.count()));
  watch.arg("--watch-after").arg(std::to_string(after.count()));
  watch.arg("--").arg(program.program);
  for (const auto& arg : program.args) watch.arg(arg);
  watch.env_changes = program.env_changes;
  watch.set_stdout(core::Stdio::Pipe).set_stderr(core::Stdio::Pipe);
  // The watch ends by itself at its timeout; the program it started then has a minute to end.
  auto ran = core::run_to_end(std::move(watch), timeout + 120s);
  if (!ran) return std::nullopt;
  if (output) *output = ran->stdout_bytes + ran->stderr_bytes;
  std::istringstream lines(ran->stdout_bytes);
  std::optional<WindowFrames> frames;
  for (std::string line; std::getline(lines, line);) {
    if (auto read = read_window_frames(line)) frames = std::move(read);
  }
  return frames;
}

// Held jointly by the watch and the reader's callbacks, so it lives as long as either needs it.
// The mutex guards both lines and ended.
struct WindowWatch::Lines {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  bool ended = false;
};

WindowWatch::WindowWatch(pid_t pid, std::optional<std::chrono::milliseconds> after,
                         const std::filesystem::path& shot)
    : lines_(std::make_shared<Lines>()) {
  core::Command watch(kWatcher);
  // Without a time the watcher gets -1 and goes on after the first painted grab until stop signals
  // it or its 600 s run out.
  watch.arg("--watch-after").arg(after ? std::to_string(after->count()) : "-1");
  if (!shot.empty()) watch.arg("--shot").arg(shot.string());
  watch.arg("--timeout").arg("600").arg("--pid").arg(std::to_string(pid));
  watch.set_stdin(core::Stdio::Null).set_stdout(core::Stdio::Pipe).set_stderr(core::Stdio::Inherit);
  auto child = core::Child::spawn(watch);
  if (!child) return;
  child_ = std::move(*child);
  reader_ = core::LineReader(
      child_.take_stdout(), "paint-watch", core::InvalidUtf8::Replace, {4096, {}},
      [lines = lines_](std::string line) {
        std::lock_guard lock(lines->mutex);
        lines->lines.push_back(std::move(line));
        lines->changed.notify_all();
        return true;
      },
      [lines = lines_](core::ReadEnd) {
        std::lock_guard lock(lines->mutex);
        lines->ended = true;
        lines->changed.notify_all();
      });
}

WindowWatch::~WindowWatch() {
  if (child_.valid()) child_.kill();
}

// Looks through all lines so far, so one printed before the call counts too. The end of the output
// cuts the wait short, and the last look decides.
bool WindowWatch::saw(const std::string& line, std::chrono::milliseconds deadline) {
  std::unique_lock lock(lines_->mutex);
  const auto seen = [&] { return std::ranges::find(lines_->lines, line) != lines_->lines.end(); };
  lines_->changed.wait_for(lock, deadline, [&] { return lines_->ended || seen(); });
  return seen();
}

bool WindowWatch::ready(std::chrono::milliseconds deadline) { return saw("ready", deadline); }

bool WindowWatch::watching(std::chrono::milliseconds deadline) { return saw("watching", deadline); }

std::optional<WindowFrames> WindowWatch::stop(std::chrono::milliseconds wait) {
  if (!child_.valid()) return std::nullopt;
  {
    std::unique_lock lock(lines_->mutex);
    // A watch with a set time may end by itself; otherwise SIGTERM makes it leave its loop and
    // print its result, which can take about 10 s more while a ping is unanswered.
    if (!lines_->changed.wait_for(lock, wait, [&] { return lines_->ended; })) {
      lock.unlock();
      ::kill(child_.pid(), SIGTERM);
      lock.lock();
      lines_->changed.wait_for(lock, 60s, [&] { return lines_->ended; });
    }
  }
  (void)child_.wait_for(60s);
  reader_.stop();
  std::lock_guard lock(lines_->mutex);
  for (const auto& line : lines_->lines) {
    if (auto frames = read_window_frames(line)) return frames;
  }
  return std::nullopt;
}

Compositor::Compositor() {
  core::Command compositor("xcompmgr");
  compositor.set_stdin(core::Stdio::Null).set_stdout(core::Stdio::Null).set_stderr(core::Stdio::Inherit);
  if (auto child = core::Child::spawn(compositor)) child_ = std::move(*child);
}

Compositor::~Compositor() {
  if (child_.valid()) child_.kill();
}

// Starting the process does not mean it composites yet. A compositing manager shows that by owning
// a selection named after its screen, _NET_WM_CM_S0 for screen 0, so this waits for an owner.
bool Compositor::running(std::chrono::milliseconds deadline) {
  if (!child_.valid()) return false;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const std::string selection = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
  const Atom atom = XInternAtom(display, selection.c_str(), False);
  const bool owned = eventually([&] { return XGetSelectionOwner(display, atom) != None; }, deadline);
  XCloseDisplay(display);
  return owned;
}

}  // namespace ombrel::testing
