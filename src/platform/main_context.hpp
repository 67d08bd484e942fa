// Posting work to the GLib main context that the shell's main thread runs.
#pragma once

#include <functional>

namespace ombrel::platform {

// Any thread: runs the task on the default main context soon, never inside the caller.
void post_to_default_context(std::function<void()> task);

}  // namespace ombrel::platform
