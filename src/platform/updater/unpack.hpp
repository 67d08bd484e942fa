// Unpacking an update package (.tar.gz) into a fresh folder, refusing anything that could reach outside
// it: absolute paths, ".." components, entries under a link, links that point out (absolute or with ".."),
// hard links, device files, fifos and sockets. Sizes and counts are capped.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "platform/result.hpp"

namespace ombrel::platform {

struct UnpackOptions {
  std::uint64_t max_total_bytes = std::uint64_t{4} << 30;
  std::size_t max_entries = 200'000;
  // Writes file contents (write(2) by default); tests give a disk that fills up.
  std::function<ssize_t(int fd, const void* data, std::size_t size)> write;
};

// Unpacks into `destination`, an existing empty folder. On an error the folder holds whatever was
// unpacked so far; the caller removes it.
Status unpack_package(const std::filesystem::path& archive, const std::filesystem::path& destination,
                      const UnpackOptions& options = {});

}  // namespace ombrel::platform
