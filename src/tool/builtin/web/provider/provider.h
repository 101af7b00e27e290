#pragma once

// The web provider seam: fetching pages, searching and following changes of
// the session environment. The session's default is the search service of
// module websearch.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "config/env/env.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/host_callbacks.h"

namespace quarn::web {

// One progress event of a search, such as {"type": "provider_selected"}.
using ProgressEvent = std::function<void(const jsonvalue::Object&)>;

class Provider {
 public:
  virtual ~Provider() = default;
  // The fetched page when the provider handled the request; nullopt when it
  // left the page to the caller. An error is a handled request that failed.
  virtual platform::Result<std::optional<protocol::WebFetchResponse>> Fetch(
      const platform::Context& ctx, const protocol::WebFetchRequest& request) = 0;
  virtual platform::Result<std::vector<protocol::WebSearchResult>> Search(
      const platform::Context& ctx, const protocol::WebSearchRequest& request) = 0;
  // Search reporting its progress; a provider without events searches.
  virtual platform::Result<std::vector<protocol::WebSearchResult>> SearchWithProgress(
      const platform::Context& ctx, const protocol::WebSearchRequest& request, const ProgressEvent& progress) {
    (void)progress;
    return Search(ctx, request);
  }
  // Merges |changes| into the provider's environment; on failure nothing changes.
  virtual platform::Result<void> UpdateEnvironment(const env::Map& changes) = 0;
};

}  // namespace quarn::web
