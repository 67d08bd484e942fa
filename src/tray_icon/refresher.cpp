/*
 * Turns a snapshot of the run state into the icon, tooltip and menu text to show. The free
 * functions depend on their arguments alone; only RefresherMemory carries anything from one tick
 * to the next.
 */
#include "tray_icon/refresher.hpp"

#include "tray_icon/menu.hpp"

namespace ombrel::tray_icon {

bool turns(const RunSnapshot& snapshot) {
  return !snapshot.paused && (snapshot.working || snapshot.handoff_filling);
}

TrayLook look_for(const RunSnapshot& snapshot, std::uint32_t tick) {
  if (snapshot.paused) return {TrayIconState::PauseBars, 0};
  if (turns(snapshot)) return {TrayIconState::Spinner, tick % kSpinnerFrames};
  if (snapshot.has_error) return {TrayIconState::Ring, 0};
  // The frame stays 0 whatever the tick, so the look compares equal next time and needs no redraw.
  if (snapshot.held > 0) return {TrayIconState::Spinner, 0};
  return {TrayIconState::Disc, 0};
}

std::string_view tooltip_for(TrayIconState state, std::size_t held) {
  if (state == TrayIconState::PauseBars) return "Ombrel worker is paused";
  if (state == TrayIconState::Ring) return "Ombrel worker hit a problem. Open the panel.";
  // Asked before the spinner, because the still arc of waiting holds is a Spinner too.
  if (held > 0) return "Waiting for your approval on your phone";
  if (state == TrayIconState::Spinner) return "Ombrel worker is applying";
  return "Ombrel worker is on";
}

bool keeps_awake(const RunSnapshot& snapshot) {
  if (!snapshot.paired || snapshot.paused) return false;
  return snapshot.working || snapshot.held > 0 || snapshot.queued > 0;
}

bool resume_needed(const RunSnapshot& snapshot) { return snapshot.resume_breaker >= 2; }

std::optional<std::string_view> RefresherMemory::menu_text_change(bool needed) {
  // An empty optional equals neither true nor false, so the first call returns a text.
  if (last_needed_ == needed) return std::nullopt;
  last_needed_ = needed;
  return add_resume_text(needed);
}

}  // namespace ombrel::tray_icon
