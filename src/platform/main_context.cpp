/*
 * Runs a task once from GLib's default main context, whichever thread posts it.
 */
#include "platform/main_context.hpp"

#include <glib.h>

namespace ombrel::platform {

void post_to_default_context(std::function<void()> task) {
  auto* boxed = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Ends the source after one run; GLib then calls the destroy notify, which frees the boxed
        // task.
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace ombrel::platform
