/*
 * Closes the descriptor held before taking over the next one.
 */
#include "core/process/unique_fd.hpp"

#include <unistd.h>

namespace ombrel::core {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace ombrel::core
