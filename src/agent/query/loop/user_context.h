#pragma once

// The per-session context that rides on the first user message of every
// model request: the user-context reminder (named facts such as the current
// date) and the user prefix blocks (ready-made texts that go first of all).
// Both are projected onto copies; the conversation never holds them.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "provider/request.h"

namespace quarn::loop {

using UserContextMap = std::map<std::string, std::string, std::less<>>;

struct UserContextEntry {
  std::string Key;
  std::string Value;
};

// The system-reminder text listing |entries|, each key a heading line.
std::string UserContextReminder(const std::vector<UserContextEntry>& entries);

// The same projections over a whole request, for the other users of the
// projection (compaction requests and the context-usage report).
provider::Request WithUserContext(provider::Request request, const UserContextMap& context);
provider::Request WithUserPrefixBlocks(provider::Request request,
                                       const std::vector<std::string>& prefix);

}  // namespace quarn::loop
