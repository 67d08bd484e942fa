// Results of platform calls: a value or a human-readable error text.
#pragma once

#include <expected>
#include <string>

namespace ombrel::platform {

template <typename T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace ombrel::platform
