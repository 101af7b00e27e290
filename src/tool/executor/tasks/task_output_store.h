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

// Creates a new file (read-write, exclusive, 0600); fails when it exists.
platform::Result<TaskOutputFile> createTaskOutputFile(std::string_view root, std::string_view path);
// Replaces the contents, creating the file and its directories when missing.
platform::Result<void> writeTaskOutputArtifact(std::string_view root, std::string_view path,
                                               std::string_view bytes);
// Appends, creating the file and its directories when missing.
platform::Result<void> appendTaskOutputArtifact(std::string_view root, std::string_view path,
                                                std::string_view bytes);
// True when the file's size is above 0; a missing file is an error.
platform::Result<bool> taskOutputArtifactHasContent(std::string_view root, std::string_view path);
// The bounded read of the file, opened read-only.
platform::Result<std::string> readTaskOutputArtifact(std::string_view root, std::string_view path);

// The bounded reader: up to 32768 bytes whole; a larger file as its first
// 24576 bytes, "\n[%dKB of middle output omitted]\n" and its last 8192
// bytes, read by position without moving the file offset.
platform::Result<std::string> readTaskOutputHandle(int fd);
// Truncates the open file, moves to its start and writes |bytes|.
platform::Result<void> rewriteTaskOutputHandle(int fd, std::string_view bytes);

// "not_found", "permission_denied" or "io_error".
std::string taskOutputErrorType(const platform::Error& error);
struct TaskOutputDiagnostic {
  std::string Component;
  std::string Event;
  jsonvalue::Object Attributes;
};
// "error_type" only when |error| is given.
TaskOutputDiagnostic taskOutputDiagnostic(std::string_view taskID, std::string_view operation,
                                          const platform::Error* error);

}  // namespace quarn::executor
