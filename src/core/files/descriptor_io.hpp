// Writing a whole buffer to a file descriptor.
//
//   write_all(fd, bytes)                 every byte, or how far it got and why it stopped
//   write_all_through(write, fd, bytes)  the same through a stand-in for write(2)
//
// It goes on after interrupted calls. write_all is async-signal-safe (it calls write(2) alone), so the
// crash handler writes with it too.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace ombrel::core {

// What a write of a whole buffer did: the bytes that went out, and the errno of the write that stopped
// it (EIO for a write that took nothing); error 0 when every byte went out.
struct WriteAllResult {
  std::size_t written = 0;
  int error = 0;

  bool ok() const { return error == 0; }
};

// Writes every byte through `write` (write(2) or a stand-in with its shape), going on after short and
// interrupted writes, and stops at the first failure.
template <typename Write>
WriteAllResult write_all_through(const Write& write, int fd, std::string_view bytes) {
  WriteAllResult result;
  while (result.written < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + result.written, bytes.size() - result.written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      result.error = n < 0 ? errno : EIO;
      break;
    }
    result.written += static_cast<std::size_t>(n);
  }
  return result;
}

WriteAllResult write_all(int fd, std::string_view bytes) noexcept;

}  // namespace ombrel::core
