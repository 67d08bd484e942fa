// For the real-program tests: a program's window on the test's display as a person meets it: whether it is
// shown, and typing into it.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace ombrel::testing {

// Whether process `pid` has a window mapped now (one still waiting off the screen to come into view counts).
bool shows_a_window(pid_t pid);

// Gives the input focus to the shown window of process `pid` and presses and releases one key for each
// character of `keys` (digits and letters; '\b' is Backspace, '\n' Return) through the display's XTEST
// extension, as the keyboard would. False when the process shows no window or the display can't take the
// keys.
bool type_into_window(pid_t pid, std::string_view keys);

}  // namespace ombrel::testing
