#pragma once

// The Snip tool: checks a request to drop messages; the query loop applies it.

#include "platform/error/error.h"
#include "tool/tool.h"

namespace quarn::hostext::snip {

platform::Result<tool::Result> Run(const tool::Request& request);

}  // namespace quarn::hostext::snip
