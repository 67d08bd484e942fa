/*
 * Checks an address before GIO launches its default handler, so malformed text gives an error and
 * starts nothing.
 */
#include "platform/services/gio_opener.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <string>

#include "platform/glib_handles.hpp"

namespace ombrel::platform {

Status GioOpener::open_url(std::string_view url) {
  const std::string text(url);
  // Without the unsigned cast, UTF-8 bytes from 0x80 up could be negative and pass for control
  // characters.
  const bool blank_or_control =
      std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
  if (text.empty() || blank_or_control || g_uri_peek_scheme(text.c_str()) == nullptr ||
      !g_uri_is_valid(text.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    return failure("not a valid address");
  }
  GErrorSlot error;
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, error.out())) return failure(error.message());
  return {};
}

}  // namespace ombrel::platform
