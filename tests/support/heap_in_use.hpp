// The bytes this process holds allocated from the heap right now, as its allocator counts them: the
// sanitizer's allocator in a sanitized build, glibc malloc's in-use figure otherwise. Freed memory a
// sanitizer keeps in quarantine, and free pages malloc has not yet returned, are not counted.
#pragma once

#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own count (its header does not ship with this compiler).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace ombrel::testing {

inline std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

}  // namespace ombrel::testing
