/*
 * Binds the shared write loop to write(2) for real descriptors.
 */
#include "core/files/descriptor_io.hpp"

namespace ombrel::core {

WriteAllResult write_all(int fd, std::string_view bytes) noexcept {
  return write_all_through(::write, fd, bytes);
}

}  // namespace ombrel::core
