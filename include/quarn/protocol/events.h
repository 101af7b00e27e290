/*
 * Plain value records with no methods: the code that reports an event fills one in and a callback
 * reads it. Nothing here checks a field or ties one to another, so a string left unset is just
 * empty, a number zero and a flag false, and a reader can't tell that from a value set so on
 * purpose. The git parts are the exception, being optionals. Fields stand mostly in alphabetical
 * order, so a field added in the middle shifts positional initializers.
 */
#pragma once

// Events that report what the engine did (task lifecycle, file reads and
// changes, sandbox violations, git operations, skill use). They are handed to
// callbacks in memory and have no JSON form.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/jsonvalue/shared_text.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::protocol {

struct TaskStartedEvent {
  jsonvalue::Object Additional;
  std::string AgentID;
  std::string AgentType;
  std::string ChildSessionID;
  std::string Description;
  std::string OutputFile;
  std::string ParentTaskID;
  std::string Prompt;
  std::string TaskID;
  std::string TaskType;
  std::string ToolUseID;
  std::string WorkflowName;
};

struct TaskProgressEvent {
  jsonvalue::Object Additional;
  std::string AgentID;
  std::string AgentType;
  std::string ChildSessionID;
  std::string Description;
  std::string LastToolName;
  std::string ParentTaskID;
  std::string Summary;
  std::string TaskID;
  std::string TaskType;
  std::string ToolUseID;
  jsonvalue::Object Usage;
};

// Carries no agent or parent task IDs. A callback that needs them has to find them elsewhere, for
// instance in a started event it kept under the same TaskID.
struct TaskNotificationEvent {
  jsonvalue::Object Additional;
  std::string ChildSessionID;
  std::string OutputFile;
  std::string Status;
  std::string Summary;
  std::string TaskID;
  std::string ToolUseID;
  jsonvalue::Object Usage;
};

struct TaskUpdatedEvent {
  jsonvalue::Object Additional;
  // A generic object, so which fields an update touches shows only in the keys present here.
  jsonvalue::Object Patch;
  std::string TaskID;
};

struct FileReadEvent {
  // Owned by the record: copying the event copies the whole text, unlike the shared contents of
  // FileChangeEvent.
  std::string Content;
  std::string FilePath;
  jsonvalue::Object Metadata;
  int64_t NumLines = 0;
  int64_t StartLine = 0;
  std::string ToolName;
  std::string ToolUseID;
  int64_t TotalLines = 0;
};

// The two contents are shared with the tool's own copies (a large file's
// are tens of megabytes), and an edited file's new content is the pieces of
// the old one around the edit.
struct FileChangeEvent {
  std::string Action;
  std::string Encoding;
  // Look here rather than at OriginalContent, since an empty text alone doesn't show whether there
  // was a file.
  bool Existed = false;
  std::string FilePath;
  std::string LineEnding;
  jsonvalue::Object Metadata;
  jsonvalue::SharedText OriginalContent;
  std::string ToolName;
  std::string ToolUseID;
  jsonvalue::SharedText UpdatedContent;
};

struct SandboxViolationEvent {
  std::string Category;
  std::string Command;
  bool Ignored = false;
  std::string Message;
  jsonvalue::Object Metadata;
  std::string Subject;
  std::string Timestamp;
  std::string ToolName;
  std::string ToolUseID;
  std::string WorkingDirectory;
};

struct GitBranchOperation {
  std::string Action;
  std::string Ref;
};

struct GitCommitOperation {
  std::string Kind;
  std::string SHA;
};

struct GitPullRequestOperation {
  std::string Action;
  int64_t Number = 0;
  std::string Repository;
  std::string URL;
};

struct GitPushOperation {
  std::string Branch;
};

// The four optional parts are independent and several may be set at once: a command that commits
// and then pushes can fill both Commit and Push. Test each one before dereferencing it, as reading
// an empty optional is undefined behavior.
struct GitOperationEvent {
  std::optional<GitBranchOperation> Branch;
  std::string Command;
  std::optional<GitCommitOperation> Commit;
  std::vector<std::string> Operations;
  std::optional<GitPullRequestOperation> PR;
  std::optional<GitPushOperation> Push;
  std::string Shell;
  std::string ToolName;
  std::string ToolUseID;
  std::string WorkingDirectory;
};

struct InvokedSkillEvent {
  std::string AgentID;
  std::string CanonicalName;
  std::string Content;
  std::string ExecutionContext;
  std::string InvocationTrigger;
  std::string LoadedFrom;
  std::string OriginalName;
  std::string SkillName;
  std::string SkillPath;
  std::string Source;
  std::string ToolUseID;
};

// Unlike InvokedSkillEvent, it leaves out the skill's content, and its path field is Path, not
// SkillPath.
struct SkillUsageEvent {
  std::string AgentID;
  std::string CanonicalName;
  std::string CommandName;
  std::string ExecutionContext;
  std::string InvocationTrigger;
  std::string LoadedFrom;
  jsonvalue::Object Metadata;
  std::string OriginalName;
  std::string Path;
  std::string Source;
  std::string ToolUseID;
};

}  // namespace quarn::protocol
