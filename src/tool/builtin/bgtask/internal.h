#pragma once

// What the files of this module share beyond its public headers.

#include "tool/builtin/bgtask/run.h"

namespace quarn::bgtask {

platform::Result<OutputInput> parseTaskOutputInput(const jsonvalue::Object& input);
// The checked task id of a TaskStop input.
platform::Result<std::string> parseTaskStopInput(const jsonvalue::Object& input);
// "headless_task" for an empty type, "local_bash" for "local_shell".
std::string shownTaskType(const jsonvalue::Object& task);
// TASK_MAX_OUTPUT_LENGTH when it is a positive integer (at most 160000),
// else 32000.
int64_t maxTaskOutputLength();

}  // namespace quarn::bgtask
