// For the real-program tests: what the screen shows of a window, watched from outside by the paint_watch
// program (tests/support/paint_watch.c) on the test's display.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/process/child.hpp"
#include "core/process/command.hpp"
#include "core/process/line_reader.hpp"

namespace ombrel::testing {

// What paint_watch saw from the moment the window stood on the screen. Times in ms since the watch began,
// -1 for what never happened; counts of the grabs taken, and of those blank (no drawn content), a single
// colour, or cut (the window taller or shorter than the box drawn in it, and still so once the window's
// program had caught up with what it had sent the server). Torn grabs were cut only while the server was
// still carrying out what the program had sent: whole again once it had caught up, they are not cut.
struct WindowFrames {
  long mapped_ms = -1;
  long visible_ms = -1;
  long painted_ms = -1;
  long grabs = 0;
  long blank = 0;
  long single = 0;
  long cut = 0;
  long torn = 0;
  std::string line;  // the report as written, for failure messages

  // Shown, and drawn from the first moment it stood on the screen to the last.
  bool always_drawn() const { return painted_ms >= 0 && grabs > 0 && blank == 0 && single == 0; }
};

// A grab paint_watch kept (--shot): what the screen showed of the window, three bytes a pixel, row by row.
struct Shot {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;

  // The edges paint_watch judges grabs by (neighbours in a row that differ clearly) inside a rectangle of
  // the shot, cut to the shot.
  long edges(int left, int top, int across, int down) const;
  // The share of the pixels from row `top` down that are drawn alike in `other` (no colour differs
  // clearly); 0 when the two are not the same size.
  double alike(const Shot& other, int top = 0) const;
};

// Reads a shot paint_watch wrote; nothing when there is none or it is not one.
std::optional<Shot> read_shot(const std::filesystem::path& file);

// Reads a report line; nothing when the line is not one.
std::optional<WindowFrames> read_window_frames(const std::string& line);

// Starts `program` under paint_watch, which takes its arguments and environment, and watches its window
// until it has shown drawn content and `after` more; then the program is asked to end. Nothing when the
// watch did not report (the report line is in `output`).
std::optional<WindowFrames> watch_start(const core::Command& program, std::chrono::milliseconds after,
                                        std::chrono::seconds timeout, std::string* output = nullptr);

// Watches the windows of a running process, from when the watch is ready (a window mapped after that is
// seen from its first moment) until it is stopped, or until `after` has passed since the window first showed
// drawn content. With a `shot` file, the first grab that showed drawn content is kept there.
class WindowWatch {
 public:
  explicit WindowWatch(pid_t pid, std::optional<std::chrono::milliseconds> after = std::nullopt,
                       const std::filesystem::path& shot = {});
  ~WindowWatch();
  WindowWatch(const WindowWatch&) = delete;
  WindowWatch& operator=(const WindowWatch&) = delete;

  // Whether the watch has begun, within the deadline.
  bool ready(std::chrono::milliseconds deadline = std::chrono::seconds(60));
  // Whether the window stands on the screen and is being watched, within the deadline.
  bool watching(std::chrono::milliseconds deadline = std::chrono::seconds(60));
  // Ends the watch, when it has not ended by itself within `wait`, and hands back what it saw.
  std::optional<WindowFrames> stop(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

 private:
  struct Lines;
  bool saw(const std::string& line, std::chrono::milliseconds deadline);
  core::Child child_;
  std::shared_ptr<Lines> lines_;
  core::LineReader reader_;
};

// A compositing manager (xcompmgr) on the test's display for as long as this lives: windows may then be
// transparent, and the screen shows what it draws of them.
class Compositor {
 public:
  Compositor();
  ~Compositor();
  Compositor(const Compositor&) = delete;
  Compositor& operator=(const Compositor&) = delete;

  // Whether it composites the screen (owns the screen's compositing selection), within the deadline.
  bool running(std::chrono::milliseconds deadline = std::chrono::seconds(60));

 private:
  core::Child child_;
};

}  // namespace ombrel::testing
