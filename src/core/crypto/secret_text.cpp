/*
 * Moves a secret into one shared constant buffer and compares holders by content.
 */
#include "core/crypto/secret_text.hpp"

#include <utility>

namespace ombrel::core {

SecretText::SecretText(SecureBuffer&& bytes)
    : buffer_(std::make_shared<const SecureBuffer>(std::move(bytes))) {}

bool operator==(const SecretText& a, const SecretText& b) {
  // Covers copies of one holder and also two empty holders, whose pointers are both null.
  if (a.buffer_ == b.buffer_) return true;
  if (!a.buffer_ || !b.buffer_) return false;
  return *a.buffer_ == *b.buffer_;
}

bool SecretText::holds(std::string_view text) const {
  // A holder of none doesn't match even an empty text.
  return buffer_ && constant_time_equal(buffer_->view(), as_bytes(text));
}

}  // namespace ombrel::core
