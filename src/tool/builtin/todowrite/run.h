#pragma once

// The TodoWrite tool: checks and normalises the model's whole new list.

#include <optional>
#include <utility>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "tool/tool.h"

namespace quarn::todowrite {

inline constexpr std::string_view kModifiedText =
    "Todos have been modified successfully. Ensure that you continue to use the todo list to track "
    "your progress. Please proceed with the current tasks if applicable";

// The result and the list to store: the normalised list, or the empty list
// when every item is completed. A refused input is an error result and the
// previous list, unchanged.
platform::Result<std::pair<tool::Result, jsonvalue::List>> Run(const jsonvalue::List& previous,
                                                                const tool::Request& request);

// The list to restore from a recorded TodoWrite input's "todos": none when
// it does not normalise, empty when every item is completed.
std::optional<jsonvalue::List> NormalizeForRestore(const jsonvalue::List& todos);

}  // namespace quarn::todowrite
