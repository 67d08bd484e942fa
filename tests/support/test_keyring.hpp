// Locking and unlocking the throwaway keyring a test folder's wrapper.sh starts (gnome-keyring-daemon on the
// test's private session bus, created with the password below), as the desktop locks it when the screen
// locks and as the person unlocks it. The unlock needs no prompt.
//
//   testing::lock_default_collection();     // every item of the default keyring now needs an unlock
//   testing::unlock_default_collection();   // with the wrapper's password
//   testing::FrozenKeyring frozen;           // the daemon stopped (SIGSTOP): every call waits, as behind a
//                                            // hung keyring; it goes on (SIGCONT) when `frozen` goes
#pragma once

namespace ombrel::testing {

// The password the wrappers create the keyring with.
inline constexpr const char* kKeyringPassword = "throwaway-test-password";

void lock_default_collection();
void unlock_default_collection();

// Stops the keyring daemon the wrapper started while it lives. Its process is found through the bus.
class FrozenKeyring {
 public:
  FrozenKeyring();
  FrozenKeyring(const FrozenKeyring&) = delete;
  FrozenKeyring& operator=(const FrozenKeyring&) = delete;
  ~FrozenKeyring() { thaw(); }
  // Lets it go on now; idempotent.
  void thaw();
  bool frozen() const { return pid_ > 0; }

 private:
  int pid_ = 0;
};

}  // namespace ombrel::testing
