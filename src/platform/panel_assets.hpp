// The panel page built into the program: the page's build output, or the stub page until it exists.
#pragma once

#include "platform/asset_table.hpp"

namespace ombrel::assets {

const platform::AssetTable& panel();

}  // namespace ombrel::assets
