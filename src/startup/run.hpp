// The program's two paths: the uninstall clean-up and the normal start.
#pragma once

namespace ombrel::startup {

// Deletes the application's keychain items (each delete waited for at most 5 s) and ends the process
// with status 0.
[[noreturn]] void uninstall_cleanup();

// Starts the worker and runs the window shell's loop; the process ends with the loop's status, a
// restart, the shutdown watchdog or a fatal error. Never returns.
[[noreturn]] void run(int argc, char** argv);

}  // namespace ombrel::startup
