// Fetching the feed and the package: one GET, https (plain http only to this computer), no redirect
// followed, a cap on the size, and an end to a transfer that stalls.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace ombrel::platform {

struct DownloadLimits {
  std::uint64_t max_bytes = 0;
  std::chrono::seconds connect_timeout{10};
  // Slower than this many bytes a second for `stall_time` ends the transfer.
  std::uint32_t stall_bytes_per_second = 1024;
  std::chrono::seconds stall_time{60};
};

// Receives the body piece by piece; false stops the transfer.
using DownloadSink = std::function<bool(std::string_view piece)>;

// GETs the address into the sink. An error when the address is not allowed, the transfer fails, the answer
// is not 200, or the body passes the cap.
Status download(std::string_view url, const DownloadLimits& limits, const DownloadSink& sink);

// The whole body as text.
Result<std::string> download_text(std::string_view url, const DownloadLimits& limits);

// Into a new file (0600, created exclusively) at `path`; the file is removed on any failure.
Status download_file(std::string_view url, const DownloadLimits& limits, const std::filesystem::path& path);

}  // namespace ombrel::platform
