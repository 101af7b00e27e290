#pragma once

// Where a path really leads: its existing part resolved through symbolic
// links (a dangling link followed to its target), the rest joined on.

#include <string>
#include <string_view>

namespace quarn::executor {

// |path| must be absolute; the result is cleaned. Past 40 links the path is
// returned as resolved so far.
std::string resolveThroughLinks(std::string_view path);

}  // namespace quarn::executor
