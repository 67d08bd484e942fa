// Between a restart and the next start of the shell.
#pragma once

namespace ombrel::platform {

// Set for the new start: it takes over the single-instance name that the old process may still hold.
extern const char* const kReplaceInstanceVariable;

}  // namespace ombrel::platform
