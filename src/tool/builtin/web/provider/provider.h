#pragma once

// The web provider seam: fetching pages, searching and following changes of
// the session environment. The session's default is the search service of
// module websearch.

#include <functional>
#include <memory>
#include <mutex>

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
  // A fetched page and true when the provider handled the request; an empty
  // object and false when it left the page to the caller. An error is a
  // handled request that failed.
  virtual platform::Result<std::pair<jsonvalue::Object, bool>> Fetch(
      const platform::Context& ctx, const jsonvalue::Object& request) = 0;
  virtual platform::Result<jsonvalue::List> Search(const platform::Context& ctx,
                                                   const jsonvalue::Object& request) = 0;
  // Search reporting its progress; a provider without events searches.
  virtual platform::Result<jsonvalue::List> SearchWithProgress(const platform::Context& ctx,
                                                               const jsonvalue::Object& request,
                                                               const ProgressEvent& progress) {
    (void)progress;
    return Search(ctx, request);
  }
  // Merges |changes| into the provider's environment; on failure nothing changes.
  virtual platform::Result<void> UpdateEnvironment(const env::Map& changes) = 0;
};

// The objects Fetch takes and gives: {"prompt", "url"} and a page with the
// snake_case names of protocol::WebFetchResponse's fields.
jsonvalue::Object FetchRequestToMap(const protocol::WebFetchRequest& request);
protocol::WebFetchRequest FetchRequestFromMap(const jsonvalue::Object& request);
jsonvalue::Object FetchResponseToMap(const protocol::WebFetchResponse& response);
protocol::WebFetchResponse FetchResponseFromMap(const jsonvalue::Object& response);

}  // namespace quarn::web
