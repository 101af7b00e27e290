#pragma once

// The WebSearch tool's entry point: checks the input, asks the search service
// and shapes its results for the model.

#include <functional>
#include <memory>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "quarn/protocol/host_callbacks.h"
#include "tool/builtin/web/provider/provider.h"
#include "tool/tool.h"

namespace quarn::websearch {

using WebSearchAdapter = std::function<platform::Result<std::vector<protocol::WebSearchResult>>(
    const platform::Context&, const protocol::WebSearchRequest&, const tool::ProgressCallback&)>;

// Reports progress through |progress|; absent adapter and service allowed.
platform::Result<tool::Result> RunSearch(const platform::Context& ctx, const tool::ProgressCallback& progress,
                                         const WebSearchAdapter& adapter,
                                         const std::shared_ptr<web::Provider>& service,
                                         const tool::Request& request);

}  // namespace quarn::websearch
