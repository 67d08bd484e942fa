/*
 * Finds built-in page files by scanning the table in order: resolve() turns a request path into
 * stored forms and asks find() for each, and the pointers they return lead into the array behind
 * the span, so they last only as long as it does.
 */
#include "platform/asset_table.hpp"

#include <string>

#include "core/log/log.hpp"

namespace ombrel::platform {

const Asset* AssetTable::find(std::string_view path) const {
  for (const Asset& asset : assets_) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

const Asset* AssetTable::resolve(std::string_view request_path) const {
  std::string_view key = request_path;
  while (key.starts_with('/')) key.remove_prefix(1);
  // Both "" and "/" end up here, while "/settings" tries "/settings", "/settings.html",
  // "/settings/index.html" and "/index.html" in turn.
  if (key.empty()) key = "index.html";
  const std::string base = "/" + std::string(key);
  const std::string candidates[] = {base, base + ".html", base + "/index.html", "/index.html"};
  for (const std::string& candidate : candidates) {
    if (const Asset* asset = find(candidate)) return asset;
    log::debug(log::target::kPlatform, "asset {} not found; trying the next form", candidate);
  }
  // Reached only when the table lacks even "/index.html"; otherwise an unknown "/app.js" is
  // answered with that document too.
  return nullptr;
}

std::vector<std::string_view> AssetTable::paths() const {
  std::vector<std::string_view> out;
  out.reserve(assets_.size());
  for (const Asset& asset : assets_) out.push_back(asset.path);
  return out;
}

}  // namespace ombrel::platform
