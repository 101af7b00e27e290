#pragma once

// The session's web provider: searches through the configured search
// service, and extracts pages for WebFetch when the configuration asks for
// it. Built from the session environment; rebuilt when it changes.

#include <memory>

#include "config/env/env.h"
#include "tool/builtin/web/provider/provider.h"

namespace quarn::websearch {

// Never fails: a configuration that cannot be used is kept and reported by
// every later search, while pages are then left to WebFetch itself.
std::shared_ptr<web::Provider> NewSearchServiceFromEnv(const env::Map& environment);

}  // namespace quarn::websearch
