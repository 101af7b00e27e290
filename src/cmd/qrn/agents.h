#pragma once

// Subagent definitions that the host sends, in "initialize" and on the
// command line, read into the map the session options hold.

#include "protocol/jsonvalue/value.h"
#include "quarn/agent/definition.h"

namespace quarn::qrn {

// |agents| read as an object from agent name to definition object. Entries
// whose value is not an object with at least one key are dropped; names are
// kept exactly as given. Anything that is not an object gives an empty map.
// Never fails.
agent::Definitions decodeAgentDefinitions(const jsonvalue::Value& agents);

}  // namespace quarn::qrn
