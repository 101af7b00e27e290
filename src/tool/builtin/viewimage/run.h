#pragma once

// The ViewImage tool: the auxiliary vision model's analysis of one image.
// Every failure is an error result.

#include <memory>
#include <string>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "tool/tool.h"

namespace quarn::vision {
class Runtime;
}  // namespace quarn::vision

namespace quarn::viewimage {

// |vision| is the session's vision runtime, may be absent.
platform::Result<tool::Result> Run(const platform::Context& ctx, const std::shared_ptr<vision::Runtime>& vision,
                                   const std::string& workingDirectory, const tool::Request& request);

}  // namespace quarn::viewimage
