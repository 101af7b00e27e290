#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quarn::platform {

// Appends |n| bytes as lower-case hex digits.
void appendHex(std::string& out, const uint8_t* data, size_t n);

}  // namespace quarn::platform
