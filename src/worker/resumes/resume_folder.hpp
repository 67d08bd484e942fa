// The one way a file enters DATA/resumes (an added file, a download, a workshop document): under a free
// name derived from its own, or as the identical file already there.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace ombrel::worker {

struct PlacedResume {
  std::filesystem::path path;
  // Lower-case hexadecimal SHA-256 of the content.
  std::string sha256;
  std::uintmax_t size = 0;
};

// Tries "{stem}.{ext}", then "{stem} (1).{ext}", "{stem} (2).{ext}"… (without ".{ext}" when the name has
// no extension; "resume" when the stem is empty or not UTF-8): a free name gets a copy, a file with the
// same content is reused as it is, anything else is passed over. Names stay within 255 bytes. The copy is
// written beside its name first and put in place whole, so a failed copy leaves nothing behind. The error
// is the system's text, or "could not read the picked file".
std::expected<PlacedResume, std::string> copy_into_resumes(const std::filesystem::path& data_dir,
                                                           const std::filesystem::path& file);

// "could not place the file: {}".
std::string place_file_error(std::string_view error);

}  // namespace ombrel::worker
