#pragma once

// The steps on task output files that the background tasks, the headless
// agent runs and their tests take: creating, writing and appending through
// the artifact opener, the bounded read and the rewrite of an open file, and
// the error type and diagnostic of a failure.

#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "tool/executor/tasks/task_output_store.h"

namespace quarn::executor {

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

// The bounded reader: up to 32768 bytes whole; a larger file as its first
// 24576 bytes, "\n[%dKB of middle output omitted]\n" and its last 8192
// bytes, read by position without moving the file offset.
platform::Result<std::string> readTaskOutputHandle(int fd);
// Truncates the open file, moves to its start and writes |bytes|.
platform::Result<void> rewriteTaskOutputHandle(int fd, std::string_view bytes);

// "not_found", "permission_denied" or "io_error".
std::string taskOutputErrorType(const platform::Error& error);
// "error_type" only when |error| is given.
TaskOutputDiagnostic taskOutputDiagnostic(std::string_view taskID, std::string_view operation,
                                          const platform::Error* error);

}  // namespace quarn::executor
