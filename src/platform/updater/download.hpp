// Fetching the feed and the package: one GET, https (plain http only to this computer), no redirect
// followed, a cap on the size, an end to a transfer that stalls or outlasts its deadline, and an end at
// the stop request.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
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
  // The whole transfer, from the start of the connection to the last byte. A server that drips just
  // above the stall rate is ended here.
  std::chrono::milliseconds deadline{std::chrono::minutes(1)};
};

// Receives the body piece by piece; false stops the transfer.
using DownloadSink = std::function<bool(std::string_view piece)>;

// GETs the address into the sink. An error when the address is not allowed, the transfer fails, the answer
// is not 200, the body passes the cap, the deadline passes, or `stop` is requested (which ends the
// transfer at once, also while it waits on the network).
Status download(std::string_view url, const DownloadLimits& limits, const DownloadSink& sink,
                std::stop_token stop = {});

// The whole body as text.
Result<std::string> download_text(std::string_view url, const DownloadLimits& limits,
                                  std::stop_token stop = {});

// Into a new file (0600, created exclusively) at `path`; the file is removed on any failure.
Status download_file(std::string_view url, const DownloadLimits& limits, const std::filesystem::path& path,
                     std::stop_token stop = {});

}  // namespace ombrel::platform
