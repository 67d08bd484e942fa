// Opens addresses with the desktop's default handler through GIO: the address travels as one argument,
// never through a shell command line.
#pragma once

#include "platform/opener.hpp"

namespace ombrel::platform {

class GioOpener final : public Opener {
 public:
  Status open_url(std::string_view url) override;
};

}  // namespace ombrel::platform
