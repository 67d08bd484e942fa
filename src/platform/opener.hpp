// Opens an address with the desktop's default handler (never through a shell command line).
#pragma once

#include <string_view>

#include "platform/result.hpp"

namespace ombrel::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Any thread. An error text when the address is not valid or no handler could open it.
  virtual Status open_url(std::string_view url) = 0;
};

}  // namespace ombrel::platform
