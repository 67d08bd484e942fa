/*
 * Decodes the whole reply in one typed read and hands any error on unchanged.
 */
#include "api/needs_you.hpp"

#include "core/json/json.hpp"

namespace ombrel::api {

std::expected<std::vector<NeedsYouRow>, json::Error> read_needs_you_list(std::string_view body) {
  return json::read<std::vector<NeedsYouRow>>(body);
}

}  // namespace ombrel::api
