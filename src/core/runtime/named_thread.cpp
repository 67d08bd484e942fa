/*
 * Sets and reads the calling thread's name through pthread, with names cut to what the system
 * accepts.
 */
#include "core/runtime/named_thread.hpp"

#include <pthread.h>

#include <algorithm>
#include <cassert>

#include "core/encoding/utf8.hpp"

namespace ombrel::core {

ThreadName ThreadName::runtime(std::string_view text) {
  assert(text.size() <= kMaxBytes && "a thread name holds at most 15 bytes");
  // Fourteen ASCII bytes followed by a two-byte character give 14, not 15; the zeroed array's
  // spare byte still ends the string.
  const std::size_t size = utf8_prefix_bytes(text, kMaxBytes).size();
  ThreadName name;
  for (std::size_t i = 0; i < size; ++i) name.bytes_[i] = text[i];
  name.size_ = size;
  return name;
}

void set_current_thread_name(ThreadName name) { pthread_setname_np(pthread_self(), name.c_str()); }

std::string current_thread_name() {
  std::array<char, 64> buffer{};
  if (pthread_getname_np(pthread_self(), buffer.data(), buffer.size()) != 0) return {};
  return std::string(buffer.data());
}

}  // namespace ombrel::core
