#pragma once

// What the session-end, re-wake and nested-instruction hooks compute
// without a runtime.

#include <optional>
#include <string_view>

#include "platform/context/context.h"
#include "prompt/instructions.h"
#include "protocol/jsonvalue/value.h"
#include "tool/executor/hooks/callback.h"

namespace quarn::runtime {

// The SessionEnd time limit from the variable's value: whole milliseconds
// above 0, else 1500 ms; too large a value saturates.
platform::Clock::duration sessionEndCommandHookTimeout(std::optional<std::string_view> value);

// The instruction file a tool result's "nested_memory" attachment names,
// with its load reason: "path_glob_match" with globs, else "include" with a
// parent, else "nested_traversal". None for any other message or one
// without a path and a text.
std::optional<prompt::File> nestedMemoryInstructionFromMessage(const jsonvalue::Object& message);

// The "queued_command" attachment that puts a blocking background hook's
// error before the model at the next request.
jsonvalue::Object asyncRewakeAttachmentMessage(std::string_view sessionID, std::string_view uuid,
                                               const hooks::AsyncCommandEvent& event);

}  // namespace quarn::runtime
