#pragma once

// The DiscoverSkills tool's entry point; a stand-in until the tool lands.

#include <memory>

#include "platform/error/error.h"
#include "skill/discover_config.h"
#include "skill/discovery.h"
#include "tool/tool.h"

namespace quarn::discoverskills {

// Up to 20 matching skills.
platform::Result<tool::Result> Run(const std::shared_ptr<skill::Discovery>& discovery,
                                   const tool::Request& request, const skill::DiscoverConfig& config);

}  // namespace quarn::discoverskills
