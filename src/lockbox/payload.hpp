// The plaintext inside a sealed box: one JSON object {u, p} padded with spaces.
#pragma once

#include <string>
#include <string_view>

namespace ombrel::lockbox {

// Holds a username and a password; both are zeroed when it goes. Neither copied nor moved, so no
// stray copy of either is ever left behind.
struct Payload {
  Payload() = default;
  ~Payload();
  Payload(const Payload&) = delete;
  Payload& operator=(const Payload&) = delete;

  std::string u;
  std::string p;
};

// Reads the plaintext (already checked as UTF-8) as a Payload once the trailing spaces are removed;
// JSON whitespace around the object is allowed, nothing else. Unknown keys are ignored.
bool parse_payload(std::string_view plaintext, Payload& out);

}  // namespace ombrel::lockbox
