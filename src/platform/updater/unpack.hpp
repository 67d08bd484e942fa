// Unpacking an update package (.tar.gz) into a fresh folder, refusing anything that could reach outside
// it: absolute paths, ".." components, entries under a link, links that point out (absolute or with ".."),
// hard links, device files, fifos and sockets. The bytes written, the entries and the depth of a path are
// capped, each checked before anything of the entry is written.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>

#include "platform/result.hpp"

namespace ombrel::platform {

struct UnpackOptions {
  // File contents in all, counted by what each entry declares and by what it holds; the caller sets it.
  std::uint64_t max_total_bytes = 0;
  std::size_t max_entries = 200'000;
  // Folders and the name in one path ("a/b/c" is 3); the folders of one path are held open at once.
  std::size_t max_depth = 64;
  // Writes file contents (write(2) by default); tests give a disk that fills up.
  std::function<ssize_t(int fd, const void* data, std::size_t size)> write;
  // Makes the unpacked tree durable once everything is written, given the unpack folder: syncfs(2) of its
  // filesystem by default; tests watch when it runs, or make it fail.
  std::function<int(int folder)> sync;
};

// Unpacks into `destination`, an existing empty folder. On success everything unpacked is on disk: one
// sync after the last entry, not one for each file, which would cost a package of thousands of files a
// minute. A stop request ends it as an error. On an error the folder holds whatever was unpacked so far;
// the caller removes it.
Status unpack_package(const std::filesystem::path& archive, const std::filesystem::path& destination,
                      const UnpackOptions& options, std::stop_token stop = {});

}  // namespace ombrel::platform
