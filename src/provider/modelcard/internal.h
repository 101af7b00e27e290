#pragma once

// What the files of this module share beyond its public headers.

#include "provider/modelcard/modelcard.h"

namespace quarn::modelcard {

// Whether |token| is one of the non-empty fields of |name| split at every
// "-", ".", "/", "_" and ":".
bool hasModelToken(std::string_view name, std::string_view token);

}  // namespace quarn::modelcard
