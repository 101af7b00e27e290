#pragma once

// The Bash tool's declaration: definition, input schema, description and
// its default and maximum timeouts.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tool/builtin/bash/sandboxexec/options.h"
#include "tool/schema.h"
#include "tool/tool.h"

namespace quarn::bash {

// The `Bash` tool, without a handler.
tool::Definition Definition();
// Five properties ("run_in_background" only while background tasks are on),
// "command" required; built anew on every call.
tool::JSONSchema InputSchema();

// The variable trimmed and read as a decimal integer when positive, else 0.
int64_t positiveEnvInt(std::string_view name);
// BASH_DEFAULT_TIMEOUT_MS, else 120000 ms.
std::chrono::milliseconds DefaultTimeout();
std::chrono::milliseconds MaxTimeout();
// Never below the default: BASH_MAX_TIMEOUT_MS, else the larger of 600000 and the default.
int64_t maxTimeoutMilliseconds();

// The description without a working directory or sandbox options.
std::string SimplePrompt();
// Compact JSON with sorted keys; "<", ">", "&", U+2028 and U+2029 escaped.
std::string compactJSON(const jsonvalue::Value& value);

}  // namespace quarn::bash
