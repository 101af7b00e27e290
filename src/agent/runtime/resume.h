#pragma once

// The resume steps of construction: what a resumed transcript restores in
// the bootstrap state, the conversation and the tool executor, and the
// cleaning of the loaded messages before they are seeded.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/context/compact/state.h"
#include "agent/context/message_view.h"
#include "agent/context/state.h"
#include "agent/runtime/bootstrap/state.h"
#include "observability/diagnostics.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/message.h"
#include "session/recorder.h"
#include "session/store.h"
#include "tool/executor/runtime.h"

namespace quarn::runtime {

// Makes the transcript store of a configuration directory.
using StoreFactory = std::function<std::shared_ptr<session::Store>(std::string_view configDir)>;
// Finds the plan text in transcript entries.
using PlanRecovery = std::function<std::optional<std::string>(const std::vector<jsonvalue::Object>&)>;
// Validates a todo list read from a transcript; nullopt when it does not
// validate.
using TodoNormalizer = std::function<std::optional<jsonvalue::List>(const jsonvalue::List&)>;

struct SeededResume {
  jsonvalue::List ContentReplacements;
  std::vector<protocol::ReceivedMessage> Messages;
};

// The recorder's resume id, else its configured session id, both trimmed.
std::string resumableSessionID(const session::Recorder* recorder);

// The transcript the recorder resumes, read once for both resume steps
// below; nullopt when there is none or it cannot be read, which leaves
// everything as it was.
std::optional<session::Log> LoadResumeLog(session::Recorder& recorder,
                                          const StoreFactory& newStore = session::NewStore);

// Plan slug and plan file, session mode, main-thread agent and invoked
// skills of the transcript, into the bootstrap state.
// Each transcript line that did not decode (a writer killed mid-line) is
// reported to |diagnostics| as "session" "transcript_line_skipped".
void RestoreResumeLogState(bootstrap::State& bootstrap, session::Recorder& recorder,
                           const std::function<bool(std::string_view)>& agentExists,
                           const StoreFactory& newStore = session::NewStore,
                           const PlanRecovery& recoverPlan = session::RecoverPlanContentFromMessages,
                           const observability::DiagnosticHandler& diagnostics = {});
// The same from the log LoadResumeLog read.
void RestoreResumeLogStateFromLog(bootstrap::State& bootstrap, session::Recorder& recorder,
                                  const session::Log& log,
                                  const std::function<bool(std::string_view)>& agentExists,
                                  const PlanRecovery& recoverPlan = session::RecoverPlanContentFromMessages,
                                  const observability::DiagnosticHandler& diagnostics = {});
// Writes the recovered plan to <config>/plans/<slug>.md only when nothing is
// there; a slug that could name another path writes nothing.
void restorePlanFileFromLog(std::string_view configDir, std::string_view slug, const session::Log* log,
                            const PlanRecovery& recoverPlan = session::RecoverPlanContentFromMessages);
void restoreInvokedSkillsFromLog(bootstrap::State* bootstrap, const session::Log* log);

// The cleaned transcript messages seeded into the conversation, with the
// collapses restored; the content replacements go to the loop.
SeededResume SeedResumeConversationState(context::State& conversation, compact::State* compactState,
                                         session::Recorder& recorder,
                                         const StoreFactory& newStore = session::NewStore);
// The same from the log LoadResumeLog read, which it takes apart.
SeededResume SeedResumeConversationStateFromLog(context::State& conversation, compact::State* compactState,
                                                session::Recorder& recorder, session::Log log);
// A deep copy with the camel-case keys of the header renamed to snake case.
jsonvalue::Object normalizeTranscriptPayloadForRuntime(const jsonvalue::Object& entry);
// The list cut after the message whose uuid is the resume point; empty when
// none is; unchanged for a blank resume point.
std::vector<protocol::ReceivedMessage> pruneResumeMessages(std::vector<protocol::ReceivedMessage> messages,
                                                           std::string_view resumeAt);

// The todo list of the newest assistant message with a usable TodoWrite call
// (one whose todos |normalize| accepts); without a normaliser nothing is
// restored.
void RestoreTodosFromMessages(executor::Runtime* tools,
                              const std::vector<protocol::ReceivedMessage>& messages,
                              const TodoNormalizer& normalize = {});

// The executor's read-file state rebuilt from the Read, Write and Edit
// calls of the messages. Relative edit paths are read under |projectRoot|.
void RestoreToolReadStateFromMessages(executor::Runtime* tools, context::MessageView messages,
                                      std::string_view projectRoot = {});
// "edit", "read", "write" or empty.
std::string restoredFileToolName(std::string_view name);
std::string restoredToolInputPath(const jsonvalue::Object& input);
std::optional<std::string> restoredReadToolContent(const protocol::ToolResultBlock& block);
std::optional<std::string> restoredStructuredReadContent(const jsonvalue::Object& raw);
std::optional<std::string> restoredStructuredContent(const jsonvalue::Object& raw);
// Unix milliseconds of an RFC 3339 time; 0 when blank or unreadable.
int64_t restoredMessageTimestampMs(std::string_view timestamp);
struct RestoredDiskText {
  std::string Text;
  int64_t ModifiedMs = 0;
};
std::optional<RestoredDiskText> restoredDiskText(std::string_view path, std::string_view projectRoot);

// --- Cleaning of resumed messages ---------------------------------------------

inline constexpr std::string_view kMalformedToolInputKindKey = "_quarn_internal_kind";
inline constexpr std::string_view kMalformedToolInputKind = "malformed_tool_input";

enum class ResumeInterruption {
  None = 0,    // the last run ended cleanly
  Prompt = 1,  // the last user prompt was never answered
  Turn = 2,    // the model still had to continue after tool results
};

// Drops unresolved tool uses, orphaned thinking and blank replies, then
// repairs the tail: a meta continuation prompt after an interrupted turn,
// and a filler reply after a trailing user message.
std::vector<protocol::ReceivedMessage> prepareResumeMessages(
    std::vector<protocol::ReceivedMessage> messages);
std::vector<protocol::ReceivedMessage> filterUnresolvedResumeToolUses(
    std::vector<protocol::ReceivedMessage> messages);
std::vector<protocol::ReceivedMessage> filterOrphanedResumeThinkingOnlyMessages(
    std::vector<protocol::ReceivedMessage> messages);
std::vector<protocol::ReceivedMessage> filterWhitespaceOnlyResumeAssistantMessages(
    std::vector<protocol::ReceivedMessage> messages);
ResumeInterruption detectResumeInterruption(const std::vector<protocol::ReceivedMessage>& messages);
bool isTerminalResumeToolResult(const std::vector<protocol::ReceivedMessage>& messages, size_t index,
                                const protocol::ReceivedMessage& message);
bool isRecoverableMalformedToolUse(const protocol::ToolUseBlock& block);
std::string resumeMessagesSessionID(const std::vector<protocol::ReceivedMessage>& messages);
std::vector<std::string> resumeToolUseIDs(const protocol::ReceivedMessage& message);
std::vector<std::string> resumeToolResultIDs(const protocol::ReceivedMessage& message);
bool resumeUserHasToolResult(const protocol::ReceivedMessage& message);
bool resumeAssistantAllThinking(const protocol::ReceivedMessage& message);
bool resumeAssistantWhitespaceOnly(const protocol::ReceivedMessage& message);

}  // namespace quarn::runtime
