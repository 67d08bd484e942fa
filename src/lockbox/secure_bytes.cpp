#include "lockbox/secure_bytes.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <string>
#include <utility>

namespace ombrel::lockbox {

void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void wipe(std::string& text) {
  // Over the whole capacity: a short or moved-from string may still hold bytes past its size.
  text.resize(text.capacity());
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

SecureBytes::SecureBytes(std::size_t size) : bytes_(size, 0) {}

SecureBytes::SecureBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}

SecureBytes::~SecureBytes() { clear(); }

SecureBytes::SecureBytes(SecureBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
  other.bytes_.clear();
}

SecureBytes& SecureBytes::operator=(SecureBytes&& other) noexcept {
  if (this != &other) {
    clear();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

void SecureBytes::reserve_wiped(std::size_t capacity) {
  if (capacity <= bytes_.capacity()) return;
  std::vector<std::uint8_t> grown;
  grown.reserve(std::max(capacity, bytes_.capacity() * 2));
  grown.assign(bytes_.begin(), bytes_.end());
  wipe(bytes_);
  bytes_.swap(grown);
}

void SecureBytes::append(std::span<const std::uint8_t> bytes) {
  reserve_wiped(bytes_.size() + bytes.size());
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

void SecureBytes::append(std::string_view text) { append(as_bytes(text)); }

void SecureBytes::clear() {
  // The buffer never shrinks except here, so the live bytes are all that ever held data.
  wipe(bytes_);
  bytes_.clear();
}

}  // namespace ombrel::lockbox
