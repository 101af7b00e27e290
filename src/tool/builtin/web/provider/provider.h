#pragma once

// The web provider seam: fetching pages, searching and following changes of
// the session environment. The default holds its own copy of the environment
// and reports that no provider is configured until the web tools land.

#include <memory>
#include <mutex>

#include "config/env/env.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::web {

class Provider {
 public:
  virtual ~Provider() = default;
  // A fetched page; the flag says whether the provider handled the request.
  virtual platform::Result<std::pair<jsonvalue::Object, bool>> Fetch(
      const platform::Context& ctx, const jsonvalue::Object& request) = 0;
  virtual platform::Result<jsonvalue::List> Search(const platform::Context& ctx,
                                                   const jsonvalue::Object& request) = 0;
  // Merges |changes| into the provider's environment; on failure nothing changes.
  virtual platform::Result<void> UpdateEnvironment(const env::Map& changes) = 0;
};

// A search service over its own copy of |environment|; never fails to build.
std::shared_ptr<Provider> NewSearchServiceFromEnv(const env::Map& environment);

}  // namespace quarn::web
