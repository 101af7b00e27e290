#pragma once

// TaskOutput and TaskStop: the model's view of the session's background
// tasks. Both reach the task store only through their environments; bad
// input and refusals are error results, the error return stays empty.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/tree.h"
#include "tool/tool.h"

namespace quarn::bgtask {

inline constexpr std::string_view kMaxOutputLengthEnv = "TASK_MAX_OUTPUT_LENGTH";
inline constexpr int64_t kDefaultMaxOutputLength = 32000;
inline constexpr int64_t kMaxOutputLengthCap = 160000;
inline constexpr int64_t kMaxWaitMs = 600000;
inline constexpr int64_t kDefaultWaitMs = 30000;
// The built-in reader keeps the end of a larger file.
inline constexpr int64_t kOutputFileTailBytes = 8 * 1024 * 1024;

using GetTaskFunc = std::function<std::optional<jsonvalue::Object>(std::string_view id)>;

struct OutputEnv {
  GetTaskFunc GetTask;
  std::function<void(std::string_view id)> MarkTaskNotified;         // may be absent
  std::function<std::string(std::string_view id)> OutputFilePath;    // may be absent
  // The displayable contents of a task's file, nullopt when it has none; a
  // non-empty text is used. May be absent: the built-in reader then reads.
  std::function<std::optional<std::string>(std::string_view id, std::string_view path)> ReadOutputFile;
};

struct StopEnv {
  GetTaskFunc GetTask;  // may be absent: the status and type checks are skipped
  // The record after the stop: "killed" when it was running; nullopt when
  // no task has the id.
  std::function<std::optional<jsonvalue::Object>(const platform::Context&, std::string_view id)> StopTask;
};

platform::Result<tool::Result> RunOutput(const platform::Context& ctx, const OutputEnv& env,
                                         const tool::Request& request);
platform::Result<tool::Result> RunStop(const platform::Context& ctx, const StopEnv& env,
                                       const tool::Request& request);

// A checked TaskOutput input.
struct OutputInput {
  std::string TaskID;
  bool Block = true;
  int64_t TimeoutMs = kDefaultWaitMs;
};

// Whole up to 8 MiB; else the last 8 MiB after "[%dKB of earlier output
// omitted]\n". Any failure gives "".
std::string readTaskOutputFile(std::string_view path);

}  // namespace quarn::bgtask
