#pragma once

// Links between transcript entries, shared by the writers and the readers.

#include <string>
#include <string_view>

#include "protocol/jsonvalue/tree.h"

namespace quarn::session {

// The trimmed text of "parentUuid" / "logicalParentUuid"; "" when absent or null.
std::string EntryParentUUID(const jsonvalue::Object& entry);
std::string EntryLogicalParentUUID(const jsonvalue::Object& entry);
// Stores the trimmed uuid, or removes the key for a blank one.
void SetEntryParentUUID(jsonvalue::Object& entry, std::string_view uuid);
void SetEntryLogicalParentUUID(jsonvalue::Object& entry, std::string_view uuid);

}  // namespace quarn::session
