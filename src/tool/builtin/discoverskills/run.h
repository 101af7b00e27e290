#pragma once

// The DiscoverSkills tool: a read-only keyword search over the skills the
// session offers to the model.

#include <memory>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "skill/discover_config.h"
#include "skill/discovery.h"
#include "tool/tool.h"

namespace quarn::discoverskills {

// Up to 20 matching skills, best first.
platform::Result<tool::Result> Run(const std::shared_ptr<skill::Discovery>& discovery,
                                   const tool::Request& request, const skill::DiscoverConfig& config);

// Skills hidden from the model dropped; an empty query keeps the first
// |limit| in order; otherwise each term scores 10 in the name, 4 in the
// description or when-to-use, 1 anywhere, and the best |limit| are kept
// (equal scores by name bytes).
std::vector<skill::LocalSkill> filterSkills(std::vector<skill::LocalSkill> skills, std::string_view query,
                                            size_t limit);

}  // namespace quarn::discoverskills
