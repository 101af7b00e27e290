#include "agent/runtime/resume.h"

#include <sys/stat.h>

#include "config/config.h"
#include "environment/filesystem/filesystem.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/text/text.h"

namespace quarn::runtime {

namespace {

constexpr std::string_view kTodoWriteTool = "TodoWrite";

}  // namespace

// Every failure ends in nullopt: no session id, no store, a load error, or no log for that id.
// Callers therefore cannot tell a failed load from a session that has no log.
std::optional<session::Log> LoadResumeLog(session::Recorder& recorder, const StoreFactory& newStore) {
  std::string id = resumableSessionID(&recorder);
  if (id.empty()) return std::nullopt;
  // An empty factory falls back to session::NewStore; a supplied one replaces it.
  auto store = (newStore ? newStore : StoreFactory(session::NewStore))(recorder.Snapshot().Config.ConfigDir);
  if (!store) return std::nullopt;
  auto log = store->LoadLog(id, recorder.CWD());
  if (!log || !log->has_value()) return std::nullopt;
  return std::move(**log);
}

// An explicit resume id takes precedence over the recorder's own session id. Blank ids count as
// absent.
std::string resumableSessionID(const session::Recorder* recorder) {
  if (recorder == nullptr) return {};
  std::string id = platform::TrimSpace(recorder->ResumeID());
  if (!id.empty()) return id;
  return platform::TrimSpace(recorder->SessionID());
}

void RestoreResumeLogState(bootstrap::State& bootstrap, session::Recorder& recorder,
                           const std::function<bool(std::string_view)>& agentExists,
                           const StoreFactory& newStore, const PlanRecovery& recoverPlan,
                           const observability::DiagnosticHandler& diagnostics) {
  std::optional<session::Log> log = LoadResumeLog(recorder, newStore);
  if (log) RestoreResumeLogStateFromLog(bootstrap, recorder, *log, agentExists, recoverPlan, diagnostics);
}

// Each part is restored independently, so a missing plan, mode or agent does not hold back the
// others.
void RestoreResumeLogStateFromLog(bootstrap::State& bootstrap, session::Recorder& recorder, const session::Log& log,
                                  const std::function<bool(std::string_view)>& agentExists,
                                  const PlanRecovery& recoverPlan,
                                  const observability::DiagnosticHandler& diagnostics) {
  for (size_t line : log.SkippedLines) {
    observability::EmitDiagnostic(diagnostics, "session", "transcript_line_skipped",
                                  jsonvalue::Object{{"path", log.FullPath}, {"line", static_cast<int64_t>(line)}});
  }
  std::string id = resumableSessionID(&recorder);

  std::string slug = platform::TrimSpace(log.PlanSlug);
  if (!slug.empty()) {
    // The slug is recorded under the resumed id even if the plan file cannot be recovered
    // afterwards.
    bootstrap.SetPlanSlug(id, slug);
    restorePlanFileFromLog(recorder.Snapshot().Config.ConfigDir, slug, &log, recoverPlan);
  }

  std::string mode = platform::TrimSpace(log.Mode);
  // Only these two values act; an empty or unknown mode leaves the current setting alone.
  if (mode == "normal") bootstrap.SetCoordinatorMode(false);
  if (mode == "coordinator") bootstrap.SetCoordinatorMode(true);

  std::string agent = platform::TrimSpace(log.AgentSetting);
  // The logged agent applies only if no main agent type is set yet and the agent still exists.
  // Without an existence check to call, it is not restored.
  if (platform::IsBlank(bootstrap.Snapshot().MainThreadAgentType) && !agent.empty() && agentExists &&
      agentExists(agent)) {
    bootstrap.SetMainThreadAgentType(agent);
  }

  restoreInvokedSkillsFromLog(&bootstrap, &log);
}

// Recreates a missing plan file from the logged messages. This is best effort: failures to create
// the directory or the file are ignored, and the rest of the resume goes on.
void restorePlanFileFromLog(std::string_view configDir, std::string_view slug, const session::Log* log,
                            const PlanRecovery& recoverPlan) {
  std::string name = platform::TrimSpace(slug);
  // The slug becomes a file name, so separators and dot names are refused to keep the path
  // directly under "plans": "my-plan" gives "plans/my-plan.md", while "a/b" is dropped.
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
    return;
  }
  std::string path = platform::Join(config::Resolve(configDir), "plans", name + ".md");
  struct stat st {};
  // An existing file wins over the logged plan, since it may hold later edits.
  if (::stat(path.c_str(), &st) == 0 || log == nullptr || !recoverPlan) return;
  std::optional<std::string> plan = recoverPlan(log->Messages);
  if (!plan) return;
  (void)platform::MkdirAll(platform::Dir(path), filesystem::SharedDirectoryMode());
  // Exclusive creation: a plan file that appeared meanwhile is never replaced.
  (void)platform::CreateExclusive(path, *plan, filesystem::SharedFileMode());
}

// Replays the skills in log order. An entry needs both a name and content; its path and agent id
// may be empty.
void restoreInvokedSkillsFromLog(bootstrap::State* bootstrap, const session::Log* log) {
  if (bootstrap == nullptr || log == nullptr) return;
  for (const auto& entry : log->Messages) {
    if (jsonvalue::StringValue(entry.Get("type")) != "attachment") continue;
    jsonvalue::Object attachment = jsonvalue::MapValue(entry.Get("attachment"));
    if (jsonvalue::StringValue(attachment.Get("type")) != "invoked_skills") continue;
    // The list may sit in any of three places, tried in this order: the attachment's "skills", its
    // "content", then the entry's own "content".
    jsonvalue::List skills = jsonvalue::SliceValue(
        jsonvalue::FirstNonNil(attachment.Get("skills"), attachment.Get("content"), entry.Get("content")));
    for (const auto& element : skills) {
      jsonvalue::Object skill = jsonvalue::MapValue(element);
      std::string name = jsonvalue::TrimmedStringValue(skill.Get("name"));
      std::string content = jsonvalue::TrimmedStringValue(skill.Get("content"));
      if (name.empty() || content.empty()) continue;
      bootstrap->AddInvokedSkill(name, jsonvalue::TrimmedStringValue(skill.Get("path")), std::move(content),
                                 jsonvalue::TrimmedStringValue(skill.Get("agent_id")));
    }
  }
}

// Copies the entry and renames its camel-case keys to the snake-case ones used for decoding. Only
// top-level keys are renamed, and the input is left unchanged.
jsonvalue::Object normalizeTranscriptPayloadForRuntime(const jsonvalue::Object& entry) {
  static constexpr std::pair<std::string_view, std::string_view> kRenames[] = {
      {"sessionId", "session_id"},
      {"isMeta", "is_meta"},
      {"isSynthetic", "is_synthetic"},
      {"isCompactSummary", "is_compact_summary"},
      {"isVisibleInTranscriptOnly", "is_visible_in_transcript_only"},
  };
  jsonvalue::Object out = jsonvalue::CloneMap(entry);
  for (const auto& [camel, snake] : kRenames) {
    const jsonvalue::Value* value = entry.Find(camel);
    if (value == nullptr) continue;
    // If both spellings are present, the camel-case value wins: sessionId "a" with session_id "b"
    // ends as session_id "a".
    out.Set(snake, jsonvalue::CloneValue(*value));
    out.Erase(camel);
  }
  return out;
}

// Keeps everything up to and including the resume point: for UUIDs a, b, c and point b, the result
// is a, b. A blank point keeps the whole list.
std::vector<protocol::ReceivedMessage> pruneResumeMessages(std::vector<protocol::ReceivedMessage> messages,
                                                           std::string_view resumeAt) {
  std::string point = platform::TrimSpace(resumeAt);
  if (point.empty() || messages.empty()) return messages;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (platform::TrimSpace(messages[i].UUID) == point) {
      messages.resize(i + 1);
      return messages;
    }
  }
  // A point that matches no message gives an empty list, not the full one, so the caller seeds
  // nothing.
  return {};
}

SeededResume SeedResumeConversationState(context::State& conversation, compact::State* compactState,
                                         session::Recorder& recorder, const StoreFactory& newStore) {
  std::optional<session::Log> log = LoadResumeLog(recorder, newStore);
  if (!log) return {};
  return SeedResumeConversationStateFromLog(conversation, compactState, recorder, std::move(*log));
}

// Takes the log by value. The conversation and the compact state are touched only once messages
// are known to remain, so an early return leaves both unchanged.
SeededResume SeedResumeConversationStateFromLog(context::State& conversation, compact::State* compactState,
                                                session::Recorder& recorder, session::Log log) {
  if (log.Messages.empty()) return {};
  std::vector<protocol::ReceivedMessage> messages;
  messages.reserve(log.Messages.size());
  for (const auto& entry : log.Messages) {
    auto decoded = protocol::DecodeMessage(normalizeTranscriptPayloadForRuntime(entry));
    // An entry that does not decode, or has no type, is skipped, so one bad line does not prevent
    // the resume.
    if (!decoded || decoded->Type.empty()) continue;
    messages.push_back(std::move(*decoded));
  }
  // Pruning comes first, so the preparation works only on messages that stay.
  messages = prepareResumeMessages(pruneResumeMessages(std::move(messages), recorder.Snapshot().Config.ResumeAt));
  if (messages.empty()) return {};
  conversation.SeedLoadedMessages(messages);
  if (compactState != nullptr) {
    compactState->RestoreContextCollapseEntries(log.ContextCollapseCommits, log.ContextCollapseSnapshot);
  }
  return SeededResume{.ContentReplacements = jsonvalue::CloneAnySlice(log.ContentReplacements),
                      .Messages = std::move(messages)};
}

void RestoreTodosFromMessages(executor::Runtime* tools, const std::vector<protocol::ReceivedMessage>& messages,
                              const TodoNormalizer& normalize) {
  if (tools == nullptr || !normalize) return;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->Type != protocol::kMessageAssistant) continue;
    const auto* assistant = it->Assistant();
    if (assistant == nullptr) continue;
    for (const auto& block : assistant->Message.Content) {
      const auto* use = block.Get<protocol::ToolUseBlock>();
      if (use == nullptr || use->Name != kTodoWriteTool) continue;
      std::optional<jsonvalue::List> todos = normalize(jsonvalue::SliceValue(use->InputMap().Get("todos")));
      if (!todos) continue;
      tools->RestoreTodos(*todos);
      return;
    }
  }
}

}  // namespace quarn::runtime
