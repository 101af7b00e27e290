#pragma once

// The ReviewArtifact tool: checks a review's annotations and acknowledges them.

#include "platform/error/error.h"
#include "tool/tool.h"

namespace quarn::hostext::reviewartifact {

platform::Result<tool::Result> Run(const tool::Request& request);

}  // namespace quarn::hostext::reviewartifact
