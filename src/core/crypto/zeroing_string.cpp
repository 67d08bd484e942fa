/*
 * Keeps a secret in a std::string and wipes the string's whole buffer on clearing, moving and
 * destruction.
 */
#include "core/crypto/zeroing_string.hpp"

#include <utility>

#include "core/crypto/secure_buffer.hpp"

namespace ombrel::core {

ZeroingString::ZeroingString(std::string_view text) {
  text_.reserve(text.size());
  text_.assign(text);
}

ZeroingString::ZeroingString(std::string&& text) noexcept { move_zeroing(text_, text); }

ZeroingString::ZeroingString(ZeroingString&& other) noexcept { move_zeroing(text_, other.text_); }

ZeroingString& ZeroingString::operator=(ZeroingString&& other) noexcept {
  // Without this check a self-move would wipe the text.
  if (this != &other) {
    // Wiped first, since the string's own move assignment may release the old allocation without
    // zeroing it.
    clear();
    move_zeroing(text_, other.text_);
  }
  return *this;
}

ZeroingString::~ZeroingString() { clear(); }

void ZeroingString::clear() { cleanse(text_); }

void move_zeroing(std::string& to, std::string& from) noexcept {
  to = std::move(from);
  // A short text is copied out of the source's internal buffer, so its bytes are still there after
  // the move. Resizing to the existing capacity doesn't allocate.
  cleanse(from);
}

}  // namespace ombrel::core
