#include "agent/runtime/loop_bridge.h"

#include "provider/request.h"

namespace quarn::runtime {

namespace {

loop::TurnState toLoop(const context::TurnState& s) {
  return loop::TurnState{.Attempt = s.Attempt,
                         .HasAssistant = s.HasAssistant,
                         .PendingContinuation = s.PendingContinuation,
                         .PendingContinuationKind = s.PendingContinuationKind,
                         .PendingToolUseIDs = s.PendingToolUseIDs,
                         .PreventContinuation = s.PreventContinuation,
                         .RecoveryKind = s.RecoveryKind,
                         .StructuredOutputActive = s.StructuredOutputActive};
}

context::TurnState toContext(const loop::TurnState& s) {
  return context::TurnState{.Attempt = s.Attempt,
                            .HasAssistant = s.HasAssistant,
                            .PendingContinuation = s.PendingContinuation,
                            .PendingContinuationKind = s.PendingContinuationKind,
                            .PendingToolUseIDs = s.PendingToolUseIDs,
                            .PreventContinuation = s.PreventContinuation,
                            .RecoveryKind = s.RecoveryKind,
                            .StructuredOutputActive = s.StructuredOutputActive};
}

loop::Transition toLoop(const context::Transition& t) {
  return loop::Transition{.Reason = t.Reason,
                          .Attempt = t.Attempt,
                          .Committed = t.Committed != 0,
                          .ContinuationCount = t.ContinuationCount,
                          .Pct = t.Pct,
                          .TurnTokens = t.TurnTokens,
                          .Budget = t.Budget,
                          .DiminishingReturns = t.DiminishingReturns,
                          .DurationMS = t.DurationMS};
}

context::Transition toContext(const loop::Transition& t) {
  return context::Transition{.Reason = t.Reason,
                             .Attempt = t.Attempt,
                             .Committed = t.Committed ? 1 : 0,
                             .ContinuationCount = t.ContinuationCount,
                             .Pct = t.Pct,
                             .TurnTokens = t.TurnTokens,
                             .Budget = t.Budget,
                             .DiminishingReturns = t.DiminishingReturns,
                             .DurationMS = t.DurationMS};
}

loop::ReadFileState toLoop(const context::ReadFileState& state) {
  loop::ReadFileState out;
  for (const auto& [path, modTime] : state) out.emplace(path, loop::ReadFileEntry{modTime});
  return out;
}

context::ReadFileState toContext(const loop::ReadFileState& state) {
  context::ReadFileState out;
  for (const auto& [path, entry] : state) out.emplace(path, entry.ModTime);
  return out;
}

loop::AttemptScopedState toLoop(const context::AttemptScopedState& s) {
  return loop::AttemptScopedState{.LastStopReason = s.LastStopReason,
                                  .OrphanedPermissionSet = s.OrphanedPermissionSet,
                                  .PermissionDenials = s.PermissionDenials,
                                  .StreamUsageActive = s.StreamUsageActive,
                                  .StreamUsageSeen = s.StreamUsageSeen,
                                  .TurnUsage = s.TurnUsage};
}

context::AttemptScopedState toContext(const loop::AttemptScopedState& s) {
  return context::AttemptScopedState{.LastStopReason = s.LastStopReason,
                                     .OrphanedPermissionSet = s.OrphanedPermissionSet,
                                     .PermissionDenials = s.PermissionDenials,
                                     .StreamUsageActive = s.StreamUsageActive,
                                     .StreamUsageSeen = s.StreamUsageSeen,
                                     .TurnUsage = s.TurnUsage};
}

class loopConversation final : public loop::Conversation {
 public:
  explicit loopConversation(std::shared_ptr<context::State> state) : state_(std::move(state)) {}

  platform::Result<jsonvalue::Object> BeginTurn(
      const jsonvalue::Object& payload, std::string_view sessionID, bool userTurn,
      const std::vector<protocol::ReceivedMessage>& internalContext) override {
    if (userTurn) return state_->BeginTurn(payload, sessionID, internalContext);
    for (const protocol::ReceivedMessage& message : internalContext) {
      state_->AppendMutableMessage(message);
    }
    return state_->BeginContinuationTurn(payload, sessionID);
  }

  loop::ConversationSnapshot Snapshot() const override {
    context::ConversationSnapshot s = state_->Snapshot();
    loop::ConversationSnapshot out;
    out.DiscoveredSkillNames = s.DiscoveredSkillNames.value_or(std::vector<std::string>{});
    out.LastStopReason = s.LastStopReason;
    out.LoadedMemoryPaths = s.LoadedMemoryPaths.value_or(std::vector<std::string>{});
    out.Messages = std::move(s.Messages);
    out.MutableMessages = std::move(s.MutableMessages);
    out.OrphanedPermissionSet = s.OrphanedPermissionSet;
    out.PermissionDenials = std::move(s.PermissionDenials);
    out.ReadFileState = toLoop(s.ReadFileState);
    if (s.Transition) out.Transition = toLoop(*s.Transition);
    out.TurnState = toLoop(s.TurnState);
    out.TotalUsage = s.TotalUsage;
    out.TurnUsage = s.TurnUsage;
    return out;
  }

  provider::Config Model() const override { return state_->Model(); }
  void ApplyTurnModelOverride(std::string_view model) override {
    state_->ApplyTurnModelOverride(model);
  }
  void ApplyTurnEffort(std::string_view effort) override { state_->ApplyTurnEffort(effort); }
  void ApplyTurnMaxOutputTokensOverride(int64_t n) override {
    state_->ApplyTurnMaxOutputTokensOverride(n);
  }
  void ResetTurnMaxOutputTokensOverride() override { state_->ResetTurnMaxOutputTokensOverride(); }
  void SetTurnState(const loop::TurnState& state) override { state_->SetTurnState(toContext(state)); }
  void SetTransition(const std::optional<loop::Transition>& transition) override {
    if (transition) {
      state_->SetTransition(toContext(*transition));
    } else {
      state_->SetTransition(std::nullopt);
    }
  }
  platform::Result<void> RecordMessage(const protocol::ReceivedMessage& message) override {
    return state_->RecordMessage(message);
  }
  void AppendMutableMessage(const protocol::ReceivedMessage& message) override {
    state_->AppendMutableMessage(message);
  }
  void ReplaceMutableMessages(const std::vector<protocol::ReceivedMessage>& messages) override {
    state_->ReplaceMutableMessages(messages);
  }
  platform::Result<void> ReplaceMessagesByUUID(
      const std::vector<protocol::ReceivedMessage>& messages) override {
    return state_->ReplaceMessagesByUUID(messages);
  }
  platform::Result<void> RemoveMessagesByUUIDs(const std::vector<std::string>& uuids) override {
    return state_->RemoveMessagesByUUIDs(uuids);
  }
  void RecordPermissionDenial(std::string_view toolName, std::string_view toolUseID,
                              const jsonvalue::Object& toolInput) override {
    state_->RecordPermissionDenial(toolName, toolUseID, toolInput);
  }
  bool ProjectContextCollapses() override { return state_->ProjectContextCollapses(); }
  jsonvalue::Object StructuredOutputTool() const override {
    return jsonvalue::MapValue(state_->StructuredOutputTool());
  }
  void SetStructuredOutputTool(const jsonvalue::Object& value) override {
    state_->SetStructuredOutputTool(value.IsNull() ? jsonvalue::Value() : jsonvalue::Value(value));
  }
  loop::RecoveryBaseline SnapshotRecoveryBaseline() const override {
    context::RecoveryBaseline b = state_->SnapshotRecoveryBaseline();
    return loop::RecoveryBaseline{.AttemptState = toLoop(b.AttemptState),
                                  .DiscoveredSkillNames = b.DiscoveredSkillNames,
                                  .LoadedMemoryPaths = b.LoadedMemoryPaths,
                                  .ReadFileState = toLoop(b.ReadFileState),
                                  .StructuredOutputTool = jsonvalue::MapValue(b.StructuredOutputTool)};
  }
  void RestoreRecoveryBaseline(const loop::RecoveryBaseline& b) override {
    state_->RestoreRecoveryBaseline(context::RecoveryBaseline{
        .AttemptState = toContext(b.AttemptState),
        .DiscoveredSkillNames = b.DiscoveredSkillNames,
        .LoadedMemoryPaths = b.LoadedMemoryPaths,
        .ReadFileState = toContext(b.ReadFileState),
        .StructuredOutputTool = b.StructuredOutputTool.IsNull()
                                    ? jsonvalue::Value()
                                    : jsonvalue::Value(b.StructuredOutputTool)});
  }
  void ResetAttemptScopedState() override { state_->ResetAttemptScopedState(); }
  void RestoreRuntimeStateFromCompactState() override {
    state_->RestoreRuntimeStateFromCompactState();
  }
  void SeedReadState(std::string_view path, int64_t modTime) override {
    state_->SeedReadState(std::string(path), modTime);
  }
  loop::BootstrapFacts BootstrapSnapshot() const override {
    return loop::BootstrapFacts{.AgentType = state_->BootstrapSnapshot().AgentType};
  }
  compact::State& CompactState() override { return *state_->CompactState(); }

 private:
  std::shared_ptr<context::State> state_;
};

class loopTools final : public loop::ToolRuntime {
 public:
  explicit loopTools(std::shared_ptr<executor::Runtime> tools) : tools_(std::move(tools)) {}

  std::vector<tool::Definition> AssemblePool(const loop::PermissionContext& permissions) override {
    return tools_->AssemblePool(ExecutorPermissionContext(permissions));
  }
  std::optional<tool::Definition> FindTool(std::string_view name) override {
    auto [definition, found] = tools_->findTool(name);
    if (!found) return std::nullopt;
    return definition;
  }
  platform::Result<tool::ExecutionResult> RunWithProgress(const platform::Context&,
                                                          const tool::Request& request,
                                                          const tool::ProgressCallback&,
                                                          const loop::PermissionContext&) override {
    // Tool calls run once the executor's call path lands.
    return platform::Fail("executor: tool " + request.Name + " cannot run yet");
  }
  std::vector<loop::ChangedReadFile> DetectChangedReadFiles() override { return {}; }
  jsonvalue::List TodosSnapshot() override { return jsonvalue::List(); }
  std::string TaskToolMode() override { return tools_->TaskToolMode(); }
  std::string CurrentDirectory() override { return tools_->CurrentWorkingDirectory(); }
  void SetContextWindow(int64_t tokens) override { tools_->SetContextWindow(tokens); }

 private:
  std::shared_ptr<executor::Runtime> tools_;
};

}  // namespace

executor::PermissionContext ExecutorPermissionContext(const loop::PermissionContext& c) {
  executor::PermissionContext out;
  out.AllowedTools = c.AllowedTools;
  if (c.AgentDefinition) {
    out.AgentDefinition = std::make_shared<const agent::Definition>(c.AgentDefinition->Clone());
  }
  out.AgentIsAsync = c.AgentIsAsync;
  out.AgentIsMainThread = c.AgentIsMainThread;
  out.CoordinatorMode = c.CoordinatorMode;
  out.CommandTools = c.CommandTools;
  out.DisallowedTools = c.DisallowedTools;
  out.DiscoveredToolNames = c.DiscoveredToolNames;
  out.Mode = c.Mode;
  out.SimpleMode = c.SimpleMode;
  out.ToolSearchAvailable = c.ToolSearchAvailable;
  out.ToolDiscoveryMode = c.ToolDiscoveryMode == "schema_promotion"
                              ? executor::ToolDiscoveryMode::SchemaPromotion
                              : executor::ToolDiscoveryMode::NativeReferences;
  return out;
}

loop::PermissionContext LoopPermissionContext(const executor::PermissionContext& c) {
  loop::PermissionContext out;
  out.AllowedTools = c.AllowedTools;
  if (c.AgentDefinition) out.AgentDefinition = c.AgentDefinition->Clone();
  out.AgentIsAsync = c.AgentIsAsync;
  out.AgentIsMainThread = c.AgentIsMainThread;
  out.CoordinatorMode = c.CoordinatorMode;
  out.CommandTools = c.CommandTools;
  out.DisallowedTools = c.DisallowedTools;
  out.DiscoveredToolNames = c.DiscoveredToolNames;
  out.Mode = c.Mode;
  out.SimpleMode = c.SimpleMode;
  out.ToolSearchAvailable = c.ToolSearchAvailable;
  out.ToolDiscoveryMode = c.ToolDiscoveryMode == executor::ToolDiscoveryMode::SchemaPromotion
                              ? "schema_promotion"
                              : "native_references";
  return out;
}

std::shared_ptr<loop::Conversation> NewLoopConversation(std::shared_ptr<context::State> state) {
  return std::make_shared<loopConversation>(std::move(state));
}

std::shared_ptr<loop::ToolRuntime> NewLoopToolRuntime(std::shared_ptr<executor::Runtime> tools) {
  if (!tools) return loop::NewEmptyToolRuntime();
  return std::make_shared<loopTools>(std::move(tools));
}

}  // namespace quarn::runtime
