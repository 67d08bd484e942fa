// Locking and unlocking the throwaway keyring a test folder's wrapper.sh starts (gnome-keyring-daemon on the
// test's private session bus, created with the password below), as the desktop locks it when the screen
// locks and as the person unlocks it. The unlock needs no prompt.
//
//   testing::lock_default_collection();     // every item of the default keyring now needs an unlock
//   testing::unlock_default_collection();   // with the wrapper's password
#pragma once

namespace ombrel::testing {

// The password the wrappers create the keyring with.
inline constexpr const char* kKeyringPassword = "throwaway-test-password";

void lock_default_collection();
void unlock_default_collection();

}  // namespace ombrel::testing
