// The session-summary job: after a main-conversation turn, when the
// summary state's thresholds allow, a forked subagent whose only permitted
// action is editing the summary file brings it up to date. One update runs
// at a time per session with one pending slot that keeps the newest
// request; the queue lock is taken before the summary state's own lock.
// Compaction reads the summary back through querySessionSummaryCompaction.

#include "agent/context/compact/thresholds.h"
#include "agent/context/compact/token_estimate.h"
#include "agent/context/state.h"
#include "agent/runtime/memory_jobs.h"
#include "agent/runtime/runtime.h"
#include "memory/summary/file.h"
#include "memory/summary/text.h"
#include "platform/env/env.h"
#include "platform/path/path.h"
#include "platform/scope/scope_exit.h"
#include "platform/text/text.h"
#include "platform/time/time.h"

namespace quarn::runtime {

namespace {

constexpr std::string_view kSummarySource = "session_memory";
constexpr int64_t kSummaryMaxTurns = 2;

}  // namespace

SessionSummaryOverride sessionSummaryEnvOverride(const env::Map& environment) {
  for (std::string_view name : {"ENABLE_QUARN_SM_COMPACT", "QUARN_ENABLE_SESSION_MEMORY"}) {
    if (auto found = environment.find(name); found != environment.end()) {
      return {.Enabled = env::Truthy(found->second), .Decided = true};
    }
    if (std::optional<std::string> value = platform::Getenv(name)) return {.Enabled = env::Truthy(*value), .Decided = true};
  }
  return {};
}

protocol::AgentRunRequest sessionSummaryRunRequest(const SessionSummaryRun& run) {
  protocol::AgentRunRequest request;
  request.AgentID = "session-memory-" + run.SessionID;
  request.AgentType = std::string(kSummarySource);
  request.Name = "Session Summary";
  request.Description = "Update session summary";
  request.ForkLabel = std::string(kSummarySource);
  request.QuerySource = std::string(kSummarySource);
  request.IsFork = true;
  request.MaxTurns = kSummaryMaxTurns;
  request.Mode = "acceptEdits";
  if (std::string rule = exactFileToolRule("Edit", run.SummaryPath); !rule.empty()) {
    request.AllowedTools = {std::move(rule)};
  }
  request.PreloadedReadFiles = {run.SummaryPath};
  request.CWD = platform::Dir(run.SummaryPath);
  request.Prompt = run.Prompt;
  request.ForkContextMessages = forkContextMessages(run.Messages);
  request.ForkParentSystemPrompt = run.SystemPrompt;
  request.ContentReplacements = jsonvalue::CloneAnySlice(run.ContentReplacements);
  request.Model = run.Model;
  return request;
}

bool MemoryJobs::sessionSummaryExtractionEnabled() const {
  Config config = configSnapshot();
  if (config.Session.DisablePersistence) return false;
  if (env::LookupTruthy(config.Env, "QUARN_REMOTE")) return false;
  if (env::Truthy(env::FirstNonEmpty(config.Env, {"DISABLE_QUARN_SM_COMPACT"}))) return false;
  bool enabled = false;
  if (SessionSummaryOverride given = sessionSummaryEnvOverride(config.Env); given.Decided) {
    enabled = given.Enabled;
  } else {
    enabled = RuntimeSettingsSnapshot(config).Profile().SessionMemoryEnabled.value_or(false);
  }
  if (!enabled) return false;
  compact::AutoCompactConfig autoCompact;
  autoCompact.AutoCompactEnabled = config.AutoCompactEnabled;
  autoCompact.Env = config.Env;
  return compact::IsAutoCompactEnabled(autoCompact);
}

summary::Config MemoryJobs::sessionSummaryConfig() const {
  const settings::Profile profile = RuntimeSettingsSnapshot(configSnapshot()).Profile();
  return summary::Config{profile.SessionMemoryMinimumMessageTokensToInit,
                         profile.SessionMemoryMinimumTokensBetweenUpdate, profile.SessionMemoryToolCallsBetweenUpdates};
}

std::string MemoryJobs::resolveSessionSummarySessionID(std::string_view sessionID) const {
  std::string id = platform::TrimSpace(sessionID);
  if (id.empty() && links_.Session) id = platform::TrimSpace(links_.Session->CurrentSessionID(""));
  return id;
}

void MemoryJobs::recordSessionSummaryError(const platform::Error& err) {
  if (!links_.Bootstrap) return;
  links_.Bootstrap->AppendErrorLog("session summary extraction failed: " + err.message(),
                             platform::FormatRFC3339Nano(platform::Now()));
}

SingleRunQueue<SessionSummaryExtractionInput>::Start MemoryJobs::startSummaryExtraction(
    summary::ExtractionDecision& decision) {
  return [this, &decision](const SessionSummaryExtractionInput& input) {
    decision = summary_->TryStartExtraction(input.Messages, compact::TokenCountWithEstimation(input.Messages));
    return decision.ShouldExtract;
  };
}

void MemoryJobs::scheduleSessionSummary(const platform::Context& ctx, const AutoMemoryExtractionInput& given) {
  const std::shared_ptr<context::State> conversation = links_.Conversation();
  if (!links_.Session || !summary_ || !conversation) return;
  if (!links_.Runner()) return;
  if (!sessionSummaryExtractionEnabled()) return;
  const summary::Config thresholds = sessionSummaryConfig();
  summary_->SetConfig(thresholds.MinimumMessageTokensToInit, thresholds.MinimumTokensBetweenUpdate,
                             thresholds.ToolCallsBetweenUpdates);
  SessionSummaryExtractionInput input;
  input.SessionID = resolveSessionSummarySessionID(given.SessionID);
  if (input.SessionID.empty()) return;
  input.Messages = given.Messages.empty() ? conversation->MutableMessages() : given.Messages;
  input.SystemPrompt = platform::TrimSpace(given.SystemPrompt);

  summary::ExtractionDecision decision;
  if (!state_.Summaries().Begin(input, startSummaryExtraction(decision))) return;
  // Neither the turn's end nor its interruption stops the update.
  platform::Context detached = platform::WithoutCancel(ctx);
  auto submitted =
      state_.Pool().TrySubmit([this, detached, input = std::move(input), decision](const platform::Context&) {
        runSessionSummaryExtractionLoop(detached, input, decision);
      });
  if (!submitted) {
    summary_->MarkExtractionCompleted();
    state_.Summaries().End();
  }
}

void MemoryJobs::runSessionSummaryExtractionLoop(const platform::Context& ctx, SessionSummaryExtractionInput input,
                                              summary::ExtractionDecision decision) {
  for (;;) {
    (void)extractSessionSummary(ctx, input, decision);
    std::optional<SessionSummaryExtractionInput> next = state_.Summaries().Next(startSummaryExtraction(decision));
    if (!next) return;
    input = std::move(*next);
  }
}

platform::Result<void> MemoryJobs::extractSessionSummary(const platform::Context& ctx,
                                                      const SessionSummaryExtractionInput& input,
                                                      const summary::ExtractionDecision& decision) {
  platform::ScopeExit completed([this] { summary_->MarkExtractionCompleted(); });
  const summary::Config thresholds = sessionSummaryConfig();
  summary_->SetConfig(thresholds.MinimumMessageTokensToInit, thresholds.MinimumTokensBetweenUpdate,
                             thresholds.ToolCallsBetweenUpdates);
  const session::RecorderSnapshot snapshot = links_.Session->Snapshot();
  auto ensured = summary::EnsureFile(snapshot.Config.ConfigDir, snapshot.Config.CWD, input.SessionID);
  if (!ensured) {
    recordSessionSummaryError(ensured.error());
    return std::unexpected(ensured.error());
  }
  const auto& [path, content] = *ensured;
  agenttool::AgentRunner runner = links_.Runner();
  SessionSummaryRun run;
  run.SessionID = input.SessionID;
  run.SummaryPath = path;
  run.Prompt = summary::BuildUpdatePrompt(snapshot.Config.ConfigDir, content, path);
  run.Messages = input.Messages;
  run.SystemPrompt = !input.SystemPrompt.empty() ? input.SystemPrompt : links_.SystemPrompt();
  run.ContentReplacements = currentContentReplacementRecords(input.SessionID);
  run.Model = TaskModel({});
  auto result = memoryAgentRunOutcome(
      runner ? runner(ctx, sessionSummaryRunRequest(run))
             : platform::Result<protocol::AgentRunResult>(platform::Fail("runtime: agent runner missing")));
  if (!result) {
    recordSessionSummaryError(result.error());
    return std::unexpected(result.error());
  }
  summary_->RecordExtractionTokenCount(decision.CurrentTokenCount);
  if (std::string safe = platform::TrimSpace(decision.LastSafeMessageID); !safe.empty()) {
    summary_->SetLastSummarizedMessageID(safe);
  }
  return {};
}

std::optional<loop::SessionSummaryCompaction> MemoryJobs::SessionSummaryCompaction(const platform::Context& ctx,
                                                                                std::string_view sessionID) {
  if (!links_.Session || !summary_) return std::nullopt;
  (void)summary_->WaitForExtraction(ctx);
  const std::string id = resolveSessionSummarySessionID(sessionID);
  if (id.empty()) return std::nullopt;
  const session::RecorderSnapshot snapshot = links_.Session->Snapshot();
  auto read = summary::Read(snapshot.Config.ConfigDir, snapshot.Config.CWD, id);
  if (!read || !*read) return std::nullopt;
  if (summary::IsEmpty(**read, summary::LoadTemplate(snapshot.Config.ConfigDir))) return std::nullopt;
  auto path = summary::Path(snapshot.Config.ConfigDir, snapshot.Config.CWD, id);
  if (!path) return std::nullopt;
  return loop::SessionSummaryCompaction{std::move(**read), summary_->LastSummarizedMessageID(),
                                        std::move(*path), snapshot.TranscriptPath};
}

void MemoryJobs::ForgetSummarizedMessage() {
  if (summary_) summary_->SetLastSummarizedMessageID("");
}

}  // namespace quarn::runtime
