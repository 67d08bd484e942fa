// Stand-ins for the records of App owned by modules still being built (the self-updater's
// pending update). Each is replaced by its owner's type when that lands.
#pragma once

#include <optional>
#include <string>

namespace ombrel::lib {

// Stands in for the self-updater's handle of an update waiting for installation.
struct PendingUpdateStandIn {
  std::string version;
  std::string notes;
};

}  // namespace ombrel::lib
