/*
 * Stops the build when the product name is empty.
 */
#include "core/identity.hpp"

static_assert(!ombrel::identity::kProductName.empty());
