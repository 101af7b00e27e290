#pragma once

// Texts of invoked and discovered skills.

#include <string>
#include <vector>

#include "quarn/protocol/message.h"

namespace quarn::query {

// "### Skill: <name>[\nPath: <path>]\n\n<content>" per skill with name and
// content.
std::vector<std::string> InvokedSkills(const protocol::AttachmentMessage& attachment);
// The list of skills relevant to the task; "" when none has name and
// description.
std::string SkillDiscovery(const protocol::AttachmentMessage& attachment);
// The distinct skill names of the list, first seen first.
std::vector<std::string> ExtractSkillDiscoveryNames(const protocol::AttachmentMessage& attachment);

}  // namespace quarn::query
