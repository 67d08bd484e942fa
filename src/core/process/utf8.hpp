// Moved to core/encoding/utf8.hpp; this forward stays only while work begun before the move lands.
#pragma once

#include "core/encoding/utf8.hpp"
