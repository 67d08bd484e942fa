// The self-updater: asks the release feed whether a newer version exists, and downloads, verifies and
// installs it so that the next start runs it.
//
//   auto updater = factory();                       // an error when this install can't update itself
//   auto found = (*updater)->check(stop);          // nothing when the feed has nothing newer
//   if (found && *found) (*updater)->download_and_install(**found, stop);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/result.hpp"

namespace ombrel::platform {

// An update the feed offers, with what its installation needs.
struct AvailableUpdate {
  std::string version;
  std::optional<std::string> notes;
  // When it was published, as the feed says it (RFC 3339), or empty.
  std::string published;
  // Where the package is, and its minisign signature file's text.
  std::string url;
  std::string signature;

  bool operator==(const AvailableUpdate&) const = default;
};

class SelfUpdater {
 public:
  virtual ~SelfUpdater() = default;
  // Blocks on the network, for a bounded time. Nothing when the feed offers no version newer than the
  // running one. A stop request ends the wait with an error.
  virtual Result<std::optional<AvailableUpdate>> check(std::stop_token stop) = 0;
  // Blocks on the network and the disk, for a bounded time. On success the installed version runs after
  // the next restart; on failure, a stop request included, the running version stays the one that starts.
  virtual Status download_and_install(const AvailableUpdate& update, std::stop_token stop) = 0;
  virtual std::string running_version() const = 0;
};

// Sets up an updater, or says why it can't be (an unusable key; an install this user can't write to,
// such as a system package, which the system's package manager updates).
using SelfUpdaterFactory = std::function<Result<std::unique_ptr<SelfUpdater>>()>;

}  // namespace ombrel::platform
