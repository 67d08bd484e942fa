// Waiting on the GLib main context for a condition, with a deadline.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

namespace ombrel::platform::testing {

// Runs the default main context until the condition holds or the deadline passes; whether it holds.
inline bool pump_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  // A wake-up tick, so conditions that change outside the loop are seen too.
  const guint tick = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool holds = condition();
  while (!holds && std::chrono::steady_clock::now() < until) {
    g_main_context_iteration(nullptr, TRUE);
    holds = condition();
  }
  g_source_remove(tick);
  return holds;
}

}  // namespace ombrel::platform::testing
