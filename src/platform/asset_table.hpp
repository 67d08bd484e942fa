// A table of page files built into the program (generated at build time by cmake/AssetTable.cmake).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::platform {

struct Asset {
  std::string_view path;  // begins with "/"
  std::string_view media_type;
  std::string_view bytes;
};

class AssetTable {
 public:
  constexpr AssetTable() = default;
  constexpr explicit AssetTable(std::span<const Asset> assets) : assets_(assets) {}

  // The asset stored under exactly this path, or nothing.
  const Asset* find(std::string_view path) const;

  // The asset that answers a request path of the page's origin: the path itself, then with ".html", then
  // with "/index.html", then "/index.html" (so a deep link of the single-page panel gets the document).
  const Asset* resolve(std::string_view request_path) const;

  std::vector<std::string_view> paths() const;
  std::span<const Asset> assets() const { return assets_; }

 private:
  std::span<const Asset> assets_;
};

inline bool is_html(const Asset& asset) { return asset.media_type.starts_with("text/html"); }

}  // namespace ombrel::platform
