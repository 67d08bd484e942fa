// A secret text (a device token) that any number of copies share: one immutable zeroing buffer, zeroed
// and released when its last holder lets go. Copying a holder copies a pointer, never the text, so a
// value copied for every call leaves no stray copies of the secret in freed memory.
//
//   SecretText token(read_text);            // copies the text once into a zeroing buffer
//   SecretText taken(std::move(buffer));    // takes over a SecureBuffer (a keychain read) without a copy
//   if (token) send(*token);                // the text as a view, valid while any holder lives
//   token.reset();                          // this holder lets go; the text is zeroed if it was the last
//
// A holder is either none or one text (possibly empty), like an optional text. Equality compares the texts
// in constant time; none equals only none.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <string_view>

#include "core/crypto/secure_buffer.hpp"

namespace ombrel::core {

class SecretText {
 public:
  SecretText() = default;
  SecretText(std::nullopt_t) {}  // NOLINT(google-explicit-constructor): reads like an empty optional
  // Any text (a std::string, a literal, a view), copied once. Implicit, so that a token is set from a
  // text as an optional text would be.
  template <typename Text>
  requires std::convertible_to<const Text&, std::string_view> SecretText(
      const Text& text)  // NOLINT(google-explicit-constructor)
      : SecretText(SecureBuffer::copy_of(std::string_view(text))) {}
  explicit SecretText(SecureBuffer&& bytes);

  bool has_value() const { return buffer_ != nullptr; }
  explicit operator bool() const { return has_value(); }

  // The text; empty for none. Valid while this holder (or a copy of it) holds it.
  std::string_view text() const { return buffer_ ? buffer_->text() : std::string_view(); }
  std::string_view operator*() const { return text(); }

  void reset() { buffer_.reset(); }

  friend bool operator==(const SecretText& a, const SecretText& b);
  template <typename Text>
  requires std::convertible_to<const Text&, std::string_view>
  friend bool operator==(const SecretText& a, const Text& text) { return a.holds(std::string_view(text)); }

 private:
  bool holds(std::string_view text) const;

  std::shared_ptr<const SecureBuffer> buffer_;
};

}  // namespace ombrel::core
