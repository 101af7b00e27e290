#pragma once

// What the files of this module share beyond its public headers.

#include "tool/builtin/tasklist/run.h"

namespace quarn::tasklist {

platform::Result<CreateInput> parseTaskCreateInput(const jsonvalue::Object& input);
// The record of a new item: "pending", no links.
jsonvalue::Object newTaskRecord(const CreateInput& input, std::string_view id);

}  // namespace quarn::tasklist
