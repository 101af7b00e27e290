/*
 * Lets the query loop work on a shared context::State and executor::Runtime through two thin
 * adapters that keep no data of their own beyond the shared pointer. Most calls are passed
 * straight on, so a change made through an adapter is seen by everyone holding the same object.
 * The two factory functions hand the adapters out as interface pointers. Permissions exist in a
 * loop form and an executor form; the converters at the end copy one into the other, and the tool
 * adapter converts on each call that needs them.
 */
#include "agent/runtime/loop_bridge.h"

#include "provider/request.h"

namespace quarn::runtime {

namespace {

// Shares ownership of the state, so the state lives at least as long as the adapter. The methods
// use the pointer without a check, so it must not be null.
class LoopConversation final : public loop::Conversation {
 public:
  explicit LoopConversation(std::shared_ptr<context::State> state) : state_(std::move(state)) {}

  // Starts either kind of turn. A user turn hands the internal context to the state together with
  // the payload; a continuation turn has no parameter for it, so the messages are appended here.
  platform::Result<jsonvalue::Object> BeginTurn(
      const jsonvalue::Object& payload, std::string_view sessionID, bool userTurn,
      const std::vector<protocol::ReceivedMessage>& internalContext) override {
    if (userTurn) return state_->BeginTurn(payload, sessionID, internalContext);
    // Appending comes before BeginContinuationTurn, so the context messages already stand in the
    // mutable list, in their given order, when the turn begins. With an empty context this does
    // nothing.
    for (const protocol::ReceivedMessage& message : internalContext) {
      state_->AppendMutableMessage(message);
    }
    return state_->BeginContinuationTurn(payload, sessionID);
  }

  loop::ConversationSnapshot Snapshot() const override { return state_->Snapshot(); }
  void VisitMutableMessages(
      const std::function<bool(const protocol::ReceivedMessage&)>& visit) const override {
    state_->VisitMutableMessages(visit);
  }
  void VisitMessagesNewestFirst(
      const std::function<bool(const protocol::ReceivedMessage&)>& visit) const override {
    state_->VisitMessagesNewestFirst(visit);
  }
  // The mark belongs to the caller and is passed on by non-const reference, so the state can move
  // it forward; a caller that wants only newer messages must keep the same mark between calls.
  size_t VisitMutableMessagesSince(
      context::MessageList::Mark& mark,
      const std::function<void(size_t, const protocol::ReceivedMessage&)>& visit) const override {
    return state_->VisitMutableMessagesSince(mark, visit);
  }
  bool HasMessageUUID(std::string_view uuid) const override { return state_->HasMessageUUID(uuid); }
  std::vector<protocol::ReceivedMessage> MutableMessages() const override { return state_->MutableMessages(); }
  context::MessageList MutableMessageList() const override { return state_->MutableMessageList(); }
  std::vector<protocol::PermissionDenial> PermissionDenials() const override {
    return state_->PermissionDenials();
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
  void SetTurnState(const loop::TurnState& state) override { state_->SetTurnState(state); }
  void SetTransition(const std::optional<loop::Transition>& transition) override {
    state_->SetTransition(transition);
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
  jsonvalue::Value StructuredOutputTool() const override { return state_->StructuredOutputTool(); }
  void SetStructuredOutputTool(const jsonvalue::Value& value) override {
    state_->SetStructuredOutputTool(value);
  }
  loop::RecoveryBaseline SnapshotRecoveryBaseline() const override {
    return state_->SnapshotRecoveryBaseline();
  }
  void RestoreRecoveryBaseline(const loop::RecoveryBaseline& baseline) override {
    state_->RestoreRecoveryBaseline(baseline);
  }
  void ResetAttemptScopedState() override { state_->ResetAttemptScopedState(); }
  void RestoreRuntimeStateFromCompactState() override {
    state_->RestoreRuntimeStateFromCompactState();
  }
  void SeedReadState(std::string_view path, int64_t modTime) override {
    state_->SeedReadState(std::string(path), modTime);
  }
  void RegisterLoadedMemoryPath(std::string_view path) override {
    state_->RegisterLoadedMemoryPath(std::string(path));
  }
  void RegisterDiscoveredSkill(std::string_view name) override {
    state_->RegisterDiscoveredSkill(name);
  }
  platform::Result<session::PersistedToolResult> PersistToolResultContent(
      std::string_view toolUseID, const jsonvalue::Value& content) override {
    return state_->PersistToolResultContent(toolUseID, content);
  }
  platform::Result<void> RecordContentReplacements(
      std::span<const jsonvalue::Object> records) override {
    return state_->RecordContentReplacements(records);
  }
  loop::BootstrapFacts BootstrapSnapshot() const override { return state_->BootstrapSnapshot(); }
  // The loop gets a reference to the state's own object and not a copy, so its changes are seen by
  // other users of that object. The pointer is dereferenced unchecked, so the state must have one.
  compact::State& CompactState() override { return *state_->CompactState(); }

 private:
  std::shared_ptr<context::State> state_;
};

// Needs a non-null runtime, as its methods use the pointer without a check. NewLoopToolRuntime,
// which creates it, makes sure of that.
class LoopTools final : public loop::ToolRuntime {
 public:
  explicit LoopTools(std::shared_ptr<executor::Runtime> tools) : tools_(std::move(tools)) {}

  // The permissions are converted anew for each call and not stored, so the pool follows whatever
  // the loop passes this time.
  std::vector<tool::Definition> AssemblePool(const loop::PermissionContext& permissions) override {
    return tools_->catalog().AssemblePool(ExecutorPermissionContext(permissions));
  }
  std::optional<tool::Definition> FindTool(std::string_view name) override {
    return tools_->catalog().findTool(name);
  }
  platform::Result<tool::ExecutionResult> RunWithProgress(const platform::Context& ctx,
                                                          const tool::Request& request,
                                                          const tool::ProgressCallback& progress,
                                                          const loop::PermissionContext& permissions) override {
    // The executor takes the permissions before the progress callback, the reverse of the
    // interface's order.
    return tools_->RunModelToolUse(ctx, request, ExecutorPermissionContext(permissions), progress);
  }
  bool IsReadOnlyCommand(std::string_view toolName, std::string_view command,
                         std::string_view workingDirectory) override {
    return tools_->permissions().isReadOnlyShellCommand(toolName, command, workingDirectory);
  }
  // Repacks the executor's records into the loop's own type, keeping order and carrying over the
  // path and snippet, so the loop does not depend on the executor's type.
  std::vector<loop::ChangedReadFile> DetectChangedReadFiles() override {
    std::vector<loop::ChangedReadFile> out;
    for (executor::ChangedReadFile& file : tools_->readFiles().DetectChangedReadFiles()) {
      out.push_back(loop::ChangedReadFile{std::move(file.Path), std::move(file.Snippet)});
    }
    return out;
  }
  jsonvalue::List TodosSnapshot() override { return tools_->TodosSnapshot(); }
  std::string TaskToolMode() override { return tools_->catalog().TaskToolMode(); }
  std::string CurrentDirectory() override { return tools_->CurrentWorkingDirectory(); }
  void SetContextWindow(int64_t tokens) override { tools_->SetContextWindow(tokens); }
  void ToolUseBegins(std::string_view toolName) override { tools_->shells().ToolUseBegins(toolName); }

 private:
  std::shared_ptr<executor::Runtime> tools_;
};

}  // namespace

// Copies field by field, so a field added to both contexts must be added here and in
// LoopPermissionContext too; otherwise it silently keeps its default on the other side.
executor::PermissionContext ExecutorPermissionContext(const loop::PermissionContext& c) {
  executor::PermissionContext out;
  out.AllowedTools = c.AllowedTools;
  // The definition is cloned into a new shared const object, so the result does not point into the
  // loop's context and may outlive it. Without a definition the pointer stays null.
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
  // Only the exact text "schema_promotion" selects that mode. Any other value, an empty string
  // included, becomes NativeReferences.
  out.ToolDiscoveryMode = c.ToolDiscoveryMode == "schema_promotion"
                              ? executor::ToolDiscoveryMode::SchemaPromotion
                              : executor::ToolDiscoveryMode::NativeReferences;
  return out;
}

// The reverse of ExecutorPermissionContext, again with a cloned agent definition, so the two
// contexts do not share one.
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
  // The text must match the one tested in ExecutorPermissionContext, or the mode would be lost on
  // the way back. A round trip can change the text: an empty mode becomes NativeReferences there
  // and returns as "native_references", while "schema_promotion" comes back unchanged.
  out.ToolDiscoveryMode = c.ToolDiscoveryMode == executor::ToolDiscoveryMode::SchemaPromotion
                              ? "schema_promotion"
                              : "native_references";
  return out;
}

// Does not check the state: a null pointer would give an adapter that fails on its first call, so
// the caller must pass a real one.
std::shared_ptr<loop::Conversation> NewLoopConversation(std::shared_ptr<context::State> state) {
  return std::make_shared<LoopConversation>(std::move(state));
}

std::shared_ptr<loop::ToolRuntime> NewLoopToolRuntime(std::shared_ptr<executor::Runtime> tools) {
  // The loop thus gets a usable object even without an executor, and LoopTools can do without null
  // checks.
  if (!tools) return loop::NewEmptyToolRuntime();
  return std::make_shared<LoopTools>(std::move(tools));
}

}  // namespace quarn::runtime
