// A text that held a secret (a command's arguments, a pairing code, a reply carrying a password), kept
// as a std::string for the code around it and zeroed before its memory is released.
//
//   ZeroingString code(std::move(read));   // takes the string over and zeroes what the move left in it
//   use(code.view());
//   ZeroingString later = std::move(code); // the source is zeroed, not merely emptied
//
// A short string lives inside the object itself, and moving a std::string copies those bytes and leaves
// them behind; every way out of this type zeroes them. Copies are explicit (`clone`).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ombrel::core {

class ZeroingString {
 public:
  ZeroingString() = default;
  // A copy of exactly the text's size, so no growth leaves a partial copy behind.
  explicit ZeroingString(std::string_view text);
  explicit ZeroingString(std::string&& text) noexcept;

  ZeroingString(ZeroingString&& other) noexcept;
  ZeroingString& operator=(ZeroingString&& other) noexcept;
  ZeroingString(const ZeroingString&) = delete;
  ZeroingString& operator=(const ZeroingString&) = delete;
  ~ZeroingString();

  ZeroingString clone() const { return ZeroingString(view()); }

  std::string_view view() const { return text_; }
  const std::string& str() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }

  // Zeroes the text; it is empty afterwards.
  void clear();

 private:
  std::string text_;
};

// Takes `from` over into `to` and zeroes what the move left in `from`.
void move_zeroing(std::string& to, std::string& from) noexcept;

}  // namespace ombrel::core
