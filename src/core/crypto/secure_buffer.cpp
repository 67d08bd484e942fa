/*
 * Owns secret bytes and zeroes them before release, and offers the wiping and comparing helpers
 * other types build on. Destruction and move assignment both go through the same clearing step, so
 * held bytes are wiped before the pointer is dropped.
 */
#include "core/crypto/secure_buffer.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

namespace ombrel::core {

// An empty buffer holds a null pointer; otherwise make_unique zero-fills the array.
SecureBuffer::SecureBuffer(std::size_t size)
    : bytes_(size == 0 ? nullptr : std::make_unique<std::uint8_t[]>(size)), size_(size) {}

SecureBuffer SecureBuffer::copy_of(ByteView bytes) {
  SecureBuffer buffer(bytes.size());
  std::copy(bytes.begin(), bytes.end(), buffer.data());
  return buffer;
}

SecureBuffer SecureBuffer::copy_of(std::string_view text) { return copy_of(as_bytes(text)); }

// The source's size is reset along with its pointer, so it reads as empty rather than as a null
// pointer with a length.
SecureBuffer::SecureBuffer(SecureBuffer&& other) noexcept
    : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}

SecureBuffer& SecureBuffer::operator=(SecureBuffer&& other) noexcept {
  if (this != &other) {
    // Needed before the pointer is replaced, because unique_ptr frees the old array without
    // zeroing it.
    clear();
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SecureBuffer::~SecureBuffer() { clear(); }

void SecureBuffer::clear() {
  if (bytes_) OPENSSL_cleanse(bytes_.get(), size_);
  bytes_.reset();
  size_ = 0;
}

bool operator==(const SecureBuffer& a, const SecureBuffer& b) {
  return constant_time_equal(a.view(), b.view());
}

void cleanse(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void cleanse(std::string& text) {
  // The spare capacity may still hold an earlier, longer secret.
  text.resize(text.capacity());
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  // The capacity stays allocated, now holding only zeros.
  text.clear();
}

bool constant_time_equal(ByteView a, ByteView b) {
  // Returning early reveals only that the lengths differ, not anything about the contents.
  if (a.size() != b.size()) return false;
  // Empty views may carry null pointers, so they never reach CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace ombrel::core
