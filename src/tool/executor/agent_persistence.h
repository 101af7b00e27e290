#pragma once

// Agent task records ("local_agent") kept on disk beside the session's
// transcript, one small JSON file per task under the session's artefacts
// directory (subagents/agent-<safe id>.meta.json), so that a resumed session
// finds its agents again. Every write goes through a temporary file that is
// flushed and renamed into place; failures never reach the callers and are
// reported as diagnostics only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/time/time.h"
#include "protocol/jsonvalue/tree.h"
#include "tool/executor/config.h"

namespace quarn::executor {

inline constexpr std::string_view kAgentPersistenceComponent = "runtime.tool.agent_persistence";
inline constexpr std::string_view kAgentMetadataDirName = "subagents";
inline constexpr int64_t kAgentMetadataVersion = 1;

// Puts the agent tasks a session kept back into its task state, and keeps
// the changed ones on disk. Both keeping calls act on "local_agent" records
// only, accept a missing record and run with the store's lock released.
class AgentTaskRestorer {
 public:
  virtual ~AgentTaskRestorer() = default;
  // The kept records by task id, in file-name order; called once, while the
  // executor is built.
  virtual std::vector<std::pair<std::string, jsonvalue::Object>> Restore() { return {}; }
  // After a put, a notified mark, an update, a stop, a delivery and every
  // change of a headless run.
  virtual void Persist(std::string_view /*taskID*/, const jsonvalue::Object& /*snapshot*/) {}
  // After a delete; |before| is the record as it was.
  virtual void Remove(std::string_view /*taskID*/, const jsonvalue::Object& /*before*/) {}
};

// The files of one session: off (every call does nothing) without a session
// id getter, with a blank session id or with a blank configuration directory.
class AgentTaskFiles final : public AgentTaskRestorer {
 public:
  using DiagnosticSink = std::function<void(const std::string& component, const std::string& event,
                                            const jsonvalue::Object& attributes)>;
  AgentTaskFiles(const WorkspaceConfig& workspace, DiagnosticSink diagnostics);

  std::vector<std::pair<std::string, jsonvalue::Object>> Restore() override { return restorePersistentAgentTasks(); }
  void Persist(std::string_view taskID, const jsonvalue::Object& snapshot) override {
    persistAgentTask(taskID, snapshot);
  }
  void Remove(std::string_view taskID, const jsonvalue::Object& before) override {
    removePersistentAgentTask(taskID, before);
  }

  void persistAgentTask(std::string_view taskID, const jsonvalue::Object& record) const;
  void removePersistentAgentTask(std::string_view taskID, const jsonvalue::Object& record) const;
  std::vector<std::pair<std::string, jsonvalue::Object>> restorePersistentAgentTasks() const;
  // Empty when persistence is off.
  std::string agentTaskMetadataDir() const;
  // Empty when persistence is off or the id is blank.
  std::string agentTaskMetadataPath(std::string_view taskID) const;
  void emitAgentPersistenceDiagnostic(std::string_view event, const platform::Error& error) const;

 private:
  std::string configDir_;
  std::string workingDirectory_;
  std::function<std::string()> sessionID_;
  DiagnosticSink diagnostics_;
};

// The trimmed id walked by code point: ASCII letters, digits, "-" and "_"
// kept, every other character one "-"; dashes at both ends dropped; "agent"
// when nothing is left; above 96 characters the first 80, "-" and 16 hex
// digits of the SHA-256 of the trimmed id.
std::string safeAgentTaskID(std::string_view taskID);
// The file content of |record| written at |now|: {"task", "updatedAt",
// "version": 1}, two-space indent, keys sorted, "<", ">" and "&" escaped, no
// final newline. None for a record that is not "local_agent".
std::optional<platform::Result<std::string>> encodePersistentAgentTask(std::string_view taskID,
                                                                       const jsonvalue::Object& record,
                                                                       platform::Time now);
// A restored record: none unless "local_agent"; the run keys dropped; a
// running or pending one becomes "stopped", not backgrounded, notified.
std::optional<jsonvalue::Object> normalizeRestoredAgentTask(const jsonvalue::Object& task);
// Replaces |path| through a ".agent-meta-*" temporary file in its directory
// (created with |dirMode|), given |fileMode|, flushed and renamed; no
// temporary is left on any way out.
platform::Result<void> writeAgentTaskMetadata(const std::string& path, std::string_view bytes, mode_t dirMode,
                                              mode_t fileMode);

}  // namespace quarn::executor
