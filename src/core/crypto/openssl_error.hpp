// OpenSSL's error queue as text, for the crypto wrappers' error results.
#pragma once

#include <string>

namespace ombrel::core {

// The oldest error on this thread's OpenSSL error queue (which is then emptied), or "unknown error".
std::string openssl_error_text();

// Ends the process after an OpenSSL call that cannot fail short of running out of memory did fail.
[[noreturn]] void openssl_fatal(const char* what);

}  // namespace ombrel::core
