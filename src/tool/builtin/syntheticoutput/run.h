#pragma once

// The StructuredOutput tool's entry point; a stand-in until the tool lands.

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "tool/tool.h"

namespace quarn::syntheticoutput {

// Validates the input against |schema| (null or empty: none).
platform::Result<tool::Result> Run(const platform::Context& ctx, const jsonvalue::Object& schema,
                                   const tool::Request& request);

}  // namespace quarn::syntheticoutput
