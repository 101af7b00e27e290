#pragma once

// The StructuredOutput tool: checks the session's schema, then the model's
// answer against it.

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "tool/tool.h"

namespace quarn::syntheticoutput {

// Validates the input against |schema| (null or empty: none). Never fails:
// a refused schema or answer is an error result whose text tells the model
// what is wrong.
platform::Result<tool::Result> Run(const platform::Context& ctx, const jsonvalue::Object& schema,
                                   const tool::Request& request);

}  // namespace quarn::syntheticoutput
