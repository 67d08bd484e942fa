// The self-updater of a per-user Linux install: the release manifest from the feed, the package's
// minisign signature checked against the build's update key (its trusted comment must name the package
// and the version offered), the package downloaded to a private file, unpacked into a new version folder
// and made current by an atomic link switch. The running version's folder is never touched. One install
// runs at a time, in this process and across processes (a lock file in the install root); another waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "platform/updater.hpp"
#include "platform/updater/download.hpp"
#include "platform/updater/install_layout.hpp"
#include "platform/updater/manifest.hpp"
#include "platform/updater/minisign.hpp"
#include "platform/updater/unpack.hpp"

namespace ombrel::platform {

// A package larger than this is not ours.
inline constexpr std::uint64_t kPackageMaxBytes = std::uint64_t{1} << 30;
// The package's whole download: time for the cap at about 300 KB/s. A server that drips just above the
// stall rate ends here, not days later.
inline constexpr auto kPackageDeadline = std::chrono::hours(1);
// Programs and scripts unpack to a few times their gzip'd size, and a real package is far below the cap:
// what unpacks to more than this many times the package cap is not ours.
inline constexpr std::uint64_t kUnpackedPerPackageByte = 2;
// How often an install that waits for another one tries the install root's lock again.
inline constexpr auto kInstallLockRetry = std::chrono::milliseconds(200);

struct LinuxUpdaterSettings {
  // The release manifest's address.
  std::string endpoint;
  minisign::PublicKey key;
  InstallLayout layout;
  std::string running_version;
  DownloadLimits manifest_limits{.max_bytes = kManifestMaxBytes, .deadline = kManifestDeadline};
  DownloadLimits package_limits{.max_bytes = kPackageMaxBytes, .deadline = kPackageDeadline};
  // Its byte cap is not read: an install caps the bytes at kUnpackedPerPackageByte times the package cap.
  UnpackOptions unpack;
};

class LinuxSelfUpdater final : public SelfUpdater {
 public:
  explicit LinuxSelfUpdater(LinuxUpdaterSettings settings) : settings_(std::move(settings)) {}

  Result<std::optional<AvailableUpdate>> check(std::stop_token stop) override;
  Status download_and_install(const AvailableUpdate& update, std::stop_token stop) override;
  std::string running_version() const override { return settings_.running_version; }

 private:
  Status install_from(const AvailableUpdate& update, const minisign::Signature& signature,
                      const std::filesystem::path& work, std::stop_token stop);
  void remove_old_versions(std::string_view installed) const;

  LinuxUpdaterSettings settings_;
};

// Whether the signature is the update key's and names this package and version.
Result<minisign::Signature> check_offer_signature(const minisign::PublicKey& key,
                                                  const AvailableUpdate& update);

// The running program's updater: the feed and key the build carries, the install found from the running
// executable (an error for a system package or a build folder).
SelfUpdaterFactory linux_updater_factory(std::string endpoint, std::string public_key,
                                         std::string running_version);

}  // namespace ombrel::platform
