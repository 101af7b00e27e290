#pragma once

// The ReviewArtifact tool's entry point; a stand-in until the tool lands.

#include "platform/error/error.h"
#include "tool/tool.h"

namespace quarn::hostext::reviewartifact {

platform::Result<tool::Result> Run(const tool::Request& request);

}  // namespace quarn::hostext::reviewartifact
