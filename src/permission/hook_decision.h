#pragma once

#include <optional>
#include <vector>

#include "quarn/permission/permission.h"

namespace quarn::permission {

// The decision a "PermissionRequest" hook returns under "decision". Only the
// behaviours "allow" and "deny" (trimmed, exact spelling) give a decision;
// every other word gives none, so nothing is granted. Updates that fail to
// decode (an unknown rule behaviour among them) are dropped.
std::optional<Decision> DecodeRequestHookDecision(const jsonvalue::Object& fields);

// Permission updates in their wire form. nullopt for an absent value; an
// error for anything that is not a list of update objects.
platform::Result<std::optional<std::vector<Update>>> DecodeUpdates(const jsonvalue::Value& value);

}  // namespace quarn::permission
