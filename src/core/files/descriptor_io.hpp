// Writing a whole buffer to a file descriptor, and reading one to its end piece by piece.
//
//   write_all(fd, bytes)                 every byte, or how far it got and why it stopped
//   write_all_through(write, fd, bytes)  the same through a stand-in for write(2)
//   read_pieces(fd, take)                each piece read, in order, to `take`
//
// Both go on after interrupted calls. write_all is async-signal-safe (it calls write(2) alone), so the
// crash handler writes with it too.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <array>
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

// The largest piece read_pieces hands on.
inline constexpr std::size_t kReadPieceSize = 65536;

// Reads the descriptor to its end, handing each piece read to `take` in order; `take` returns false to
// stop early. 0 at the end or the stop, else the errno of the read that failed.
template <typename Take>
int read_pieces(int fd, Take&& take) {
  std::array<char, kReadPieceSize> buffer;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0 || !take(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) return 0;
  }
}

}  // namespace ombrel::core
