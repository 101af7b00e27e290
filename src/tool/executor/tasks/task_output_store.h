#pragma once

// Task output files: one plain file per background task under
// <output root>/.quarn/tasks/<id>.output, opened only through the workspace
// artifact opener (inside the root, no "..", no link as the last element,
// 0600 in 0700 directories, group bits added when the runtime is managed).
// Readers never return more than the bounded head and tail of a file.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/file/descriptor.h"
#include "protocol/jsonvalue/tree.h"

namespace quarn::executor {

inline constexpr int64_t kTaskOutputReadLimit = 32768;
inline constexpr int64_t kTaskOutputHeadBytes = 24576;
inline constexpr int64_t kTaskOutputTailBytes = 8192;
inline constexpr std::string_view kTaskOutputComponent = "runtime.task_output";
inline constexpr std::string_view kTaskOutputUnavailableEvent = "output_unavailable";

// A task output file opened for the caller, who owns the descriptor.
struct TaskOutputFile {
  platform::UniqueFd File;
  std::string Path;  // the resolved absolute path
};

// The bounded read of the file, opened read-only.
platform::Result<std::string> readTaskOutputArtifact(std::string_view root, std::string_view path);

struct TaskOutputDiagnostic {
  std::string Component;
  std::string Event;
  jsonvalue::Object Attributes;
};

}  // namespace quarn::executor
