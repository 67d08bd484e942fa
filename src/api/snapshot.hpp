// Page snapshots of a run: the storage upload of the JPEG to a signed link, and the fresh link a refilled
// hold asks for (edge function worker-hold/snapshot-url).
//
// The upload always goes to the configured backend: the signed link only gives the path (storage_url),
// so a link naming another host can never send the snapshot elsewhere.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_error.hpp"
#include "api/client.hpp"

namespace ombrel::api {

// A storage answer to an upload is a short acknowledgement.
inline constexpr std::size_t kStorageReplyLimit = 64 * 1024;

// One PUT of the bytes to storage_url(link), content type image/jpeg, the publishable key as "apikey"
// when one is set, no bearer and no device token; one attempt. Failures: "snapshot upload could not
// reach storage: {kind}" or "snapshot upload rejected: {status}".
std::expected<void, std::string> upload_snapshot(const ApiClient& client, std::string_view upload_url,
                                                 std::string_view jpeg);

// worker-hold/snapshot-url with {"hold_id"}, up to 6 attempts: the answer's "upload_url" when it is a
// text, nothing when it has none.
std::expected<std::optional<std::string>, ApiError> snapshot_url(const ApiClient& client,
                                                                 const std::string& hold_id);

}  // namespace ombrel::api
