// The release manifest the feed serves, and what must hold before a package it names is fetched:
//
//   {"version": "0.1.44", "notes": "Faster fills.", "pub_date": "2026-03-01T09:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…/ombrel-worker-0.1.44-linux-x86_64.tar.gz",
//                                   "signature": "untrusted comment: …\n…\ntrusted comment: …\n…\n"}}}
//
// The signature's trusted comment names the package's file and version ("file:NAME version:VERSION",
// fields separated by spaces or tabs, others ignored), so an older signed package can't be replayed
// under a newer version.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/record.hpp"
#include "platform/result.hpp"
#include "platform/updater.hpp"

namespace ombrel::platform {

inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";
// A manifest is a few lines; anything far larger is not one.
inline constexpr std::uint64_t kManifestMaxBytes = 1 << 20;
// Its whole download: a few lines arrive in well under a second, and even the cap at about 17 KB/s.
inline constexpr auto kManifestDeadline = std::chrono::minutes(1);

struct ManifestPackage {
  std::string url;
  std::string signature;
  static constexpr auto json_record() {
    return json::record("ManifestPackage", json::required("url", &ManifestPackage::url),
                        json::required("signature", &ManifestPackage::signature));
  }
};

struct ReleaseManifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, ManifestPackage> platforms;
  static constexpr auto json_record() {
    return json::record("ReleaseManifest", json::required("version", &ReleaseManifest::version),
                        json::optional("notes", &ReleaseManifest::notes),
                        json::optional("pub_date", &ReleaseManifest::pub_date),
                        json::required("platforms", &ReleaseManifest::platforms));
  }
};

// The manifest's offer for this platform, checked: a version, an RFC 3339 date when there is one, a
// package address that is https (plain http only to this computer), a file name in it.
Result<AvailableUpdate> read_manifest(std::string_view text);

// The last segment of the package address's path.
std::string package_file_name(std::string_view url);

// The trusted comment names exactly this file and this version.
Status check_trusted_comment(std::string_view comment, std::string_view file_name, std::string_view version);

// https anywhere; plain http only to a loopback host (localhost, 127.0.0.0/8, ::1).
bool download_url_allowed(std::string_view url);

}  // namespace ombrel::platform
