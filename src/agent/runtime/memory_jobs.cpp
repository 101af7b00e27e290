// What the background memory jobs share: the permission rules that confine
// a subagent to the memory store, the memory files a subagent run wrote,
// the "memory_saved" messages that report them to the host at the start of
// the next query, the error log of failed jobs, and the jobs a turn's end
// starts.

#include "agent/runtime/memory_jobs.h"

#include "agent/context/state.h"

#include "agent/runtime/system_messages.h"
#include "agent/runtime/system_messages_internal.h"
#include "memory/extraction/extraction.h"
#include "session/store.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "platform/time/time.h"

namespace quarn::runtime {

namespace {

constexpr std::string_view kMemorySavedUUIDPrefix = "runtime-memory-saved-";

std::string escapeRuleContent(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '\\' || c == '(' || c == ')') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string exactFileToolRule(std::string_view toolName, std::string_view path) {
  if (platform::IsBlank(toolName)) return "";
  const std::string trimmed = platform::TrimSpace(path);
  if (trimmed.empty()) return "";
  const std::string cleaned = platform::Clean(trimmed);
  if (cleaned.empty() || cleaned == ".") return "";
  return std::string(toolName) + "(" + escapeRuleContent(cleaned) + ")";
}

std::string autoMemoryPathPattern(std::string_view topicDirectory) {
  if (platform::IsBlank(topicDirectory)) return "";
  return platform::Clean(topicDirectory) + "/**";
}

std::vector<std::string> autoMemoryAgentAllowedTools(const memory::Store& store) {
  // Reads have no rule of their own: the store's files are readable as
  // memory, the rest as for the main agent (what would be asked is refused).
  const std::string pattern = escapeRuleContent(autoMemoryPathPattern(store.TopicDirectory));
  return {"Edit(" + pattern + ")", "Write(" + pattern + ")"};
}

std::vector<std::string> readRulesForDirectory(std::string_view directory) {
  if (platform::IsBlank(directory)) return {};
  const std::string dir = platform::Clean(platform::TrimSpace(directory));
  if (dir == "." || dir == "/") return {};
  return {"Read(" + escapeRuleContent(dir) + ")", "Read(" + escapeRuleContent(autoMemoryPathPattern(dir)) + ")"};
}

std::vector<std::string> autoMemoryAdditionalDirectories(const memory::Store& store, std::string_view workingDir) {
  const std::string root = platform::Clean(store.Root);
  if (root == "." || root == platform::Clean(workingDir)) return {};
  return {root};
}

std::vector<std::string> memoryPathsWrittenByAgent(const memory::Store& store, const protocol::AgentRunResult& result) {
  std::vector<protocol::ReceivedMessage> messages;
  for (const jsonvalue::Value& item : result.Messages) {
    if (!item.IsObject() || item.AsObject().empty()) continue;
    auto decoded = protocol::DecodeMessage(jsonvalue::CloneMapPreserveTypedSlices(item.AsObject()));
    if (decoded) messages.push_back(std::move(*decoded));
  }
  std::vector<std::string> out;
  for (const std::string& path : extraction::ExtractMemoryPaths(messages)) {
    std::string resolved = store.ResolvePath(path);
    if (resolved.empty() || !store.Contains(resolved)) continue;
    if (std::find(out.begin(), out.end(), resolved) == out.end()) out.push_back(std::move(resolved));
  }
  return out;
}

jsonvalue::List forkContextMessages(const std::vector<protocol::ReceivedMessage>& messages) {
  jsonvalue::List out = jsonvalue::List::New(messages.size());
  for (const protocol::ReceivedMessage& message : messages) {
    if (!message.Raw.empty()) out.Append(jsonvalue::Value(message.Raw));
  }
  return out;
}

platform::Result<protocol::AgentRunResult> memoryAgentRunOutcome(platform::Result<protocol::AgentRunResult> result) {
  if (!result || (result->Status != "failed" && result->Status != "stopped")) return result;
  std::string text = platform::TrimSpace(!platform::IsBlank(result->Result) ? result->Result : result->Output);
  return platform::Fail("agent run " + result->Status + (text.empty() ? std::string() : ": " + text));
}

void MemoryJobs::queueMemorySavedEvent(const std::vector<std::string>& paths, std::string_view verb) {
  if (paths.empty()) return;
  const std::string sessionID =
      links_.Session ? platform::TrimSpace(links_.Session->CurrentSessionID("")) : std::string();
  jsonvalue::Object message{{"type", "system"},
                            {"subtype", "memory_saved"},
                            {"session_id", sessionID},
                            {"uuid", std::string(kMemorySavedUUIDPrefix) + randomRuntimeUUID()},
                            {"timestamp", platform::FormatRFC3339Nano(platform::Now())},
                            {"verb", platform::TrimSpace(verb)},
                            {"written_paths", jsonvalue::Value::StringListOf(paths)}};
  auto decoded = protocol::DecodeMessage(message);
  if (!decoded) return;
  state_.QueueSavedEvent(std::move(*decoded));
}

platform::Result<void> MemoryJobs::FlushSavedEvents(const loop::MessageEmitter& emitter) {
  if (!emitter) return {};
  std::vector<protocol::ReceivedMessage> events = state_.TakeSavedEvents();
  for (const protocol::ReceivedMessage& event : events) {
    if (auto sent = emitter(event); !sent) return sent;
  }
  return {};
}

void MemoryJobs::recordAutoMemoryError(std::string_view message, const platform::Error& err) {
  if (!links_.Bootstrap) return;
  links_.Bootstrap->AppendErrorLog(platform::TrimSpace(message) + ": " + err.message(),
                             platform::FormatRFC3339Nano(platform::Now()));
}

jsonvalue::List MemoryJobs::currentContentReplacementRecords(std::string_view sessionID) const {
  if (!links_.Session) return {};
  const session::RecorderSnapshot snapshot = links_.Session->Snapshot();
  // The recorder's own file first: it holds the records of this session
  // even before the store could find it.
  if (jsonvalue::List records = session::LoadTranscriptContentReplacements(snapshot.TranscriptPath, sessionID);
      !records.empty()) {
    return records;
  }
  auto store = (links_.NewStore ? links_.NewStore : session::NewStore)(snapshot.Config.ConfigDir);
  if (!store) return {};
  auto log = store->LoadLog(sessionID, snapshot.Config.CWD);
  if (!log || !*log || (*log)->ContentReplacements.empty()) return {};
  return jsonvalue::CloneAnySlice((*log)->ContentReplacements);
}

void MemoryJobs::ScheduleTurnEnd(const platform::Context& ctx, std::string_view sessionID, bool skipAutoMemory) {
  const std::shared_ptr<context::State> conversation = links_.Conversation();
  if (!conversation) return;
  const std::string source = links_.PromptCacheQuerySource();
  if (!source.empty() && source != kDefaultQuerySource) return;
  // The conversation is copied only for a job that may run; the system
  // prompt (which may ask git) is built by a job's background task when it
  // runs a subagent, never on the turn's thread.
  const bool extract = !skipAutoMemory && autoMemoryExtractionEnabled();
  const bool summarize = sessionSummaryExtractionEnabled();
  if (!extract && !summarize) {
    scheduleAutoDream(ctx);
    return;
  }
  AutoMemoryExtractionInput input;
  input.Messages = conversation->MutableMessages();
  input.SessionID = platform::TrimSpace(sessionID);
  if (input.SessionID.empty() && links_.Session) {
    input.SessionID = platform::TrimSpace(links_.Session->CurrentSessionID(""));
  }
  input.Model = platform::TrimSpace(conversation->Model().Clone().EffectiveModel());
  if (summarize) scheduleSessionSummary(ctx, input);
  if (extract) scheduleAutoMemoryExtraction(ctx, input);
  scheduleAutoDream(ctx);
}

}  // namespace quarn::runtime
