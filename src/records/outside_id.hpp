// Identifiers that come from outside (pick, hold, rendition and workshop ids) name folders and files of
// the data directory. One check, made where an id enters, keeps every id that could not be a single
// folder name out of the worker; the path code checks again before it writes (config/path_guard.hpp).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ombrel::records {

// An id longer than this is refused: the backend's ids are UUIDs and short slugs.
inline constexpr std::size_t kMaxIdBytes = 128;

// Whether the id can only ever be one folder name: not empty, not "." or "..", at most 128 bytes, and
// without "/", "\", NUL or any other control character.
bool usable_as_folder_name(std::string_view id);

// The id as a log line may carry it: control characters and quotes escaped, cut to 64 bytes.
std::string id_for_log(std::string_view id);

}  // namespace ombrel::records
