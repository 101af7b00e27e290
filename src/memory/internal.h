#pragma once

// What the files of this module share beyond its public headers.

#include "memory/store.h"

namespace quarn::memory {

// The root |raw| names: trimmed, "~/" expanded only with |allowHome|,
// cleaned, absolute, at least 3 bytes, without NUL, in NFC; "" when invalid.
std::string validStoreRoot(std::string_view raw, bool allowHome);

}  // namespace quarn::memory
