#pragma once

// The executor's file and search parts (the shell's is shell/shell_runtime.h):
// each holds callbacks bound to the session and copies of its adapter
// configuration, fixed at construction, and reads the session's current state
// (directory, limits, environment) at every call to build its tool's
// environment record.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/env/env.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "tool/builtin/file/env.h"
#include "tool/executor/config.h"
#include "tool/executor/entry_points.h"
#include "tool/read_state.h"
#include "tool/tool.h"

namespace quarn::executor {

struct PermissionContext;

inline constexpr int64_t kMediaMaxBytes = 20000000;
inline constexpr int64_t kDefaultReadMaxBytes = 262144;
inline constexpr int64_t kDefaultReadMaxTokens = 25000;
inline constexpr int64_t kDefaultLineLimit = 2000;
inline constexpr int kGlobLimit = 100;
inline constexpr int kGrepHeadLimit = 250;
inline constexpr std::string_view kReadMaxBytesEnv = "QUARN_FILE_READ_MAX_SIZE_BYTES";
inline constexpr std::string_view kReadMaxTokensEnv = "QUARN_FILE_READ_MAX_OUTPUT_TOKENS";
inline constexpr std::string_view kFileGitDiffEnv = "QUARN_FILE_GIT_DIFF";

// From the process environment only, read at every call; a value that does
// not parse or is below 1 gives the default.
int64_t configuredReadMaxBytes();
int64_t configuredReadMaxTokens();

using PathFunction = std::function<std::string(std::string_view)>;
using ReadStateRecorder = std::function<void(std::string_view, std::string_view, bool)>;

struct FileRuntimeDependencies {
  FileAdapterConfig adapters;
  PathFunction displayPath;
  std::function<std::string(std::string_view, int64_t)> memoryFreshnessNote;
  filesystem::FileChangeHandler recordFileChange;
  std::function<void(std::string_view)> recordFileSkillPath;
  file::ReadRangeStateRecorder recordReadFileRangeState;
  file::ReadStateRecorder recordReadFileState;
  std::function<std::optional<tool::ReadState>(std::string_view)> readFileStateForTool;
  std::function<platform::Result<void>(std::string_view, std::string_view)> requireFreshReadState;
  PathFunction resolvePath;
  std::function<tool::Result(const platform::Context&, tool::Result)> withInstructionAttachments;
  std::function<std::string()> workingDirectory;
  std::string currentModel;
  const ToolEntryPoints* tools = nullptr;
};

class FileRuntime {
 public:
  explicit FileRuntime(FileRuntimeDependencies d) : d_(std::move(d)) {}
  file::FileEnv env() const;
  // A successful read gets the instruction files that apply to its path.
  platform::Result<tool::Result> runRead(const platform::Context& ctx, const tool::Request& request) const;
  platform::Result<tool::Result> runWrite(const platform::Context& ctx, const tool::Request& request) const;
  platform::Result<tool::Result> runEdit(const platform::Context& ctx, const tool::Request& request) const;

 private:
  FileRuntimeDependencies d_;
};

struct SearchRuntimeDependencies {
  PathFunction displayPath;
  PathFunction resolvePath;
  std::function<std::vector<std::string>(const PermissionContext&)> readDenyPatterns;
  std::function<std::vector<std::string>(const PermissionContext&)> readDeniedDirectories;
  std::function<std::function<bool(const std::string&)>(const PermissionContext&)> readDeniedResult;
  std::function<std::string()> workingDirectory;
  const ToolEntryPoints* tools = nullptr;
};

class SearchRuntime {
 public:
  explicit SearchRuntime(SearchRuntimeDependencies d) : d_(std::move(d)) {}
  // The plain slots search without the Read deny patterns; the road's calls
  // exclude them.
  platform::Result<tool::Result> runGlob(const platform::Context& ctx, const tool::Request& request) const;
  platform::Result<tool::Result> runGrep(const platform::Context& ctx, const tool::Request& request) const;
  platform::Result<tool::Result> runGlobWithContext(const platform::Context& ctx, const tool::Request& request,
                                                    const PermissionContext& context) const;
  platform::Result<tool::Result> runGrepWithContext(const platform::Context& ctx, const tool::Request& request,
                                                    const PermissionContext& context) const;

 private:
  SearchRuntimeDependencies d_;
};

}  // namespace quarn::executor
