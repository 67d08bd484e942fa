// What the tray refresher shows for a run state, and what it remembers between ticks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tray_icon/icon.hpp"

namespace ombrel::tray_icon {

// The worker-state facts the refresher reads, copied out under the worker-state lock.
struct RunSnapshot {
  bool paired = false;  // the backend client holds a device token
  bool paused = false;
  bool working = false;              // the hold runner fills, submits or enters a code (stage above Idle)
  bool handoff_filling = false;      // the hand-off runner is filling
  bool has_error = false;            // a last error code is set
  std::size_t held = 0;              // open holds
  std::size_t queued = 0;            // picks in the local queue
  std::uint32_t resume_breaker = 0;  // résumé-missing parks in a row
  bool operator==(const RunSnapshot&) const = default;
};

struct TrayLook {
  TrayIconState state = TrayIconState::Disc;
  std::uint32_t frame = 0;
  bool operator==(const TrayLook&) const = default;
};

// Whether the arc turns (a frame a tick): not paused, and the hold runner or the hand-off runner works.
bool turns(const RunSnapshot& snapshot);

// The drawing for the run state: pause wins, then work (a turning arc), then an error, then holds waiting
// (a still arc), else the idle disc.
TrayLook look_for(const RunSnapshot& snapshot, std::uint32_t tick);

// The tooltip that goes with the drawing.
std::string_view tooltip_for(TrayIconState state, std::size_t held);

// Whether there is work to keep the computer awake for: paired, not paused, and filling, holds open or
// picks queued.
bool keeps_awake(const RunSnapshot& snapshot);

// Whether the job runner waits for a résumé file (two résumé-missing parks in a row).
bool resume_needed(const RunSnapshot& snapshot);

// The refresher's own memory: the tick counter, the last drawing and the last add-résumé choice.
class RefresherMemory {
 public:
  // Counts one more tick (wrapping) and returns the counter.
  std::uint32_t next_tick() { return ++tick_; }
  std::uint32_t tick() const { return tick_; }

  // The icon is redrawn when the drawing or its tooltip would change: each frame of a turning arc, and
  // otherwise a change of state (a still arc is not drawn again).
  bool needs_redraw(const TrayLook& look, std::string_view tooltip) const {
    return !last_drawn_ || last_drawn_->look != look || last_drawn_->tooltip != tooltip;
  }
  void drawn(const TrayLook& look, std::string_view tooltip) { last_drawn_ = Drawn{look, tooltip}; }

  // The menu text to set when the need changed since the last tick (always on the first).
  std::optional<std::string_view> menu_text_change(bool needed);
  // Whether menu_text_change would return a text.
  bool menu_text_differs(bool needed) const { return last_needed_ != needed; }

 private:
  struct Drawn {
    TrayLook look;
    std::string_view tooltip;  // one of the tooltip table's texts
  };

  std::uint32_t tick_ = 0;
  std::optional<Drawn> last_drawn_;
  std::optional<bool> last_needed_;
};

}  // namespace ombrel::tray_icon
