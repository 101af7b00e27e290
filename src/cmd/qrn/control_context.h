#pragma once

// "get_context_usage" and "rewind_files": reports that the session computes,
// turned into reply objects of a fixed shape.

#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/client/results.h"

namespace quarn::qrn {

class ControlHost;

// Both run on the session, creating it when there is none yet.
platform::Result<jsonvalue::Object> contextUsage(ControlHost& server, const platform::Context& ctx);
platform::Result<jsonvalue::Object> rewindFiles(ControlHost& server, const platform::Context& ctx,
                                                const jsonvalue::Object& request);

// |storedModel| stands in when the report names no model.
jsonvalue::Object encodeContextUsageResponse(std::string_view storedModel, const client::ContextUsageResponse& r);
jsonvalue::List encodeContextUsageEntries(const std::vector<protocol::ContextUsageEntry>& entries);
jsonvalue::Object encodeRewindFilesResult(const client::RewindFilesResult& r);

}  // namespace quarn::qrn
