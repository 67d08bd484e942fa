// What the tray refresher shows for a run state, and what it remembers between ticks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tray/icon.hpp"

namespace ombrel::tray {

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
};

struct TrayLook {
  TrayIconState state = TrayIconState::Disc;
  std::uint32_t frame = 0;
  bool operator==(const TrayLook&) const = default;
};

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

// The refresher's own memory: the tick counter, the last drawn state and the last add-résumé choice.
class RefresherMemory {
 public:
  static constexpr std::uint32_t kPushEveryTicks = 6;

  // Counts one more tick (wrapping) and returns the counter.
  std::uint32_t next_tick() { return ++tick_; }
  std::uint32_t tick() const { return tick_; }

  // The icon is redrawn on every spinner tick and otherwise only when the state changes.
  bool needs_redraw(TrayIconState state) const {
    return state == TrayIconState::Spinner || last_drawn_ != state;
  }
  void drawn(TrayIconState state) { last_drawn_ = state; }

  // The menu text to set when the need changed since the last tick (always on the first).
  std::optional<std::string_view> menu_text_change(bool needed);

  static bool push_due(std::uint32_t tick) { return tick % kPushEveryTicks == 0; }

 private:
  std::uint32_t tick_ = 0;
  std::optional<TrayIconState> last_drawn_;
  std::optional<bool> last_needed_;
};

}  // namespace ombrel::tray
