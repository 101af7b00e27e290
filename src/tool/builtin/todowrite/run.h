#pragma once

// The TodoWrite tool's entry point; a stand-in until the tool lands.

#include <utility>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "tool/tool.h"

namespace quarn::todowrite {

// The result and the new list (empty when every item is completed).
platform::Result<std::pair<tool::Result, jsonvalue::List>> Run(const jsonvalue::List& previous,
                                                                const tool::Request& request);

}  // namespace quarn::todowrite
