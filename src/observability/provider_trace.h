#pragma once

// The opt-in trace of a session's queries, tool calls, compactions and
// provider requests: one JSON line per diagnostic under logs/debug of the
// configuration directory, for diagnosing prompt caching.

#include <functional>
#include <string>
#include <string_view>

#include "config/env/env.h"
#include "observability/diagnostics.h"
#include "platform/error/error.h"

namespace quarn::observability {

inline constexpr std::string_view kTraceEnv = "QUARN_AGENT_SDK_TRACE";
inline constexpr std::string_view kDiagnosticsJSONLEnv = "QUARN_AGENT_SDK_DIAGNOSTICS_JSONL";

// Whether the session's environment (then the process's) switches the trace on.
bool ProviderDebugJSONLEnabled(const env::Map& environment);

// A handler that appends trace records to
// <config dir>/logs/debug/provider-cache-<file-safe session id>.jsonl,
// creating the directory now. |sessionID| is asked for the current session id
// on every record. Header values that carry credentials are never written.
platform::Result<DiagnosticHandler> NewProviderDebugJSONLHandler(
    const env::Map& environment, std::string_view cwd, std::function<std::string()> sessionID);

}  // namespace quarn::observability
