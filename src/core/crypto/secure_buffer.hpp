// Bytes that held a secret (a password, a key, a decrypted box): zeroed before their memory is released.
//
//   SecureBuffer key(32);                      // 32 zero bytes
//   auto copy = SecureBuffer::copy_of(bytes);  // an explicit copy; the type is never copied implicitly
//   cleanse(password_string);                  // zeroes a std::string that held a secret
//
// A move hands the memory over (nothing is left behind to zero); assigning over a buffer zeroes what it
// held. Equality is compared in constant time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.hpp"

namespace ombrel::core {

class SecureBuffer {
 public:
  SecureBuffer() = default;
  explicit SecureBuffer(std::size_t size);
  static SecureBuffer copy_of(ByteView bytes);
  static SecureBuffer copy_of(std::string_view text);

  SecureBuffer(SecureBuffer&& other) noexcept;
  SecureBuffer& operator=(SecureBuffer&& other) noexcept;
  SecureBuffer(const SecureBuffer&) = delete;
  SecureBuffer& operator=(const SecureBuffer&) = delete;
  ~SecureBuffer();

  SecureBuffer clone() const { return copy_of(view()); }

  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  std::span<std::uint8_t> span() { return {bytes_.get(), size_}; }
  ByteView view() const { return {bytes_.get(), size_}; }
  std::string_view text() const { return as_text(view()); }

  // Zeroes and releases the bytes; the buffer is empty afterwards.
  void clear();

  friend bool operator==(const SecureBuffer& a, const SecureBuffer& b);

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

// Zeroes memory in a way the compiler cannot drop.
void cleanse(std::span<std::uint8_t> bytes);
// Zeroes a text's whole buffer and empties it.
void cleanse(std::string& text);

// Constant-time equality of two byte strings of the same length (false for different lengths).
bool constant_time_equal(ByteView a, ByteView b);

}  // namespace ombrel::core
