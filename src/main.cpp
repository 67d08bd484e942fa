#include <cstdio>

#include "core/identity.hpp"

int main(int /*argc*/, char** /*argv*/) {
  std::fprintf(stderr, "%.*s %.*s starting\n", static_cast<int>(ombrel::identity::kProductName.size()),
               ombrel::identity::kProductName.data(), static_cast<int>(ombrel::identity::kVersion.size()),
               ombrel::identity::kVersion.data());
  return 0;
}
