#include "agent/query/loop/loop.h"

#include "agent/query/loop/internal.h"
#include "agent/query/loop/model_messages.h"
#include "agent/query/meta.h"
#include "platform/text/text.h"

namespace quarn::loop {

using jsonvalue::Object;

namespace {

constexpr std::string_view kInternalContextKey = "quarn_internal_context";
constexpr std::string_view kInternalContextUUIDSuffix = "-internal-context";

class EmptyToolRuntime final : public ToolRuntime {
 public:
  std::vector<tool::Definition> AssemblePool(const PermissionContext&) override { return {}; }
  std::optional<tool::Definition> FindTool(std::string_view) override { return std::nullopt; }
  platform::Result<tool::ExecutionResult> RunWithProgress(const platform::Context&,
                                                          const tool::Request& request,
                                                          const tool::ProgressCallback&,
                                                          const PermissionContext&) override {
    return platform::Fail("query: unknown tool " + platform::Quote(request.Name));
  }
  std::vector<ChangedReadFile> DetectChangedReadFiles() override { return {}; }
  jsonvalue::List TodosSnapshot() override { return jsonvalue::List::New(); }
  std::string TaskToolMode() override { return std::string(kTaskToolModeTodo); }
  std::string CurrentDirectory() override { return {}; }
  void SetContextWindow(int64_t) override {}
};

}  // namespace

std::shared_ptr<ToolRuntime> NewEmptyToolRuntime() { return std::make_shared<EmptyToolRuntime>(); }

std::string Config::QuerySource() const {
  std::string source = platform::TrimSpace(PromptCacheQuerySource);
  return source.empty() ? std::string(kDefaultQuerySource) : source;
}

std::shared_ptr<ContentReplacementState> newContentReplacementState(
    const jsonvalue::List& records, context::MessageView messages) {
  auto state = std::make_shared<ContentReplacementState>();
  // Every tool result already in the conversation is decided: it stays as
  // it is unless a record says otherwise.
  for (const auto& message : messages) {
    const auto* user = message.User();
    if (!user) continue;
    for (const auto& block : user->Message.Content) {
      const auto* result = block.Get<protocol::ToolResultBlock>();
      if (!result) continue;
      if (auto id = platform::TrimSpace(result->ToolUseID); !id.empty()) state->SeenIDs.insert(std::move(id));
    }
  }
  for (const auto& record : records) {
    const jsonvalue::Object object = jsonvalue::MapValue(record);
    if (jsonvalue::TrimmedStringValue(object.Get("kind")) != "tool-result") continue;
    std::string id = jsonvalue::TrimmedStringValue(object.Get("toolUseId"));
    if (id.empty()) id = jsonvalue::TrimmedStringValue(object.Get("tool_use_id"));
    if (id.empty()) continue;
    state->SeenIDs.insert(id);
    std::string replacement = jsonvalue::StringValue(object.Get("replacement"));
    if (!replacement.empty()) state->Replacements[id] = std::move(replacement);
  }
  return state;
}

Loop::Loop(std::shared_ptr<Conversation> conversation, loop::Config config)
    : conversation_(std::move(conversation)), config_(std::move(config)) {}

std::unique_ptr<Loop> Loop::New(std::shared_ptr<Conversation> conversation, loop::Config config) {
  // The environment map is copied so later changes of the caller's map do not
  // reach the loop.
  if (config.Env) config.Env = env::Map(*config.Env);
  std::unique_ptr<Loop> loop(new Loop(std::move(conversation), std::move(config)));
  loop->tools_ = loop->config_.Tools ? loop->config_.Tools : NewEmptyToolRuntime();
  loop->config_.Tools = loop->tools_;
  if (loop->config_.ContextWindow > 0) loop->tools_->SetContextWindow(loop->config_.ContextWindow);
  const context::MessageList messages = loop->conversation_->MutableMessageList();
  loop->state_.Budget.Tracker.StartedAt = platform::Now();
  loop->ctx_.ContentReplacementState = newContentReplacementState(loop->config_.ContentReplacements, messages);
  loop->state_.Activation.Sync(messages);
  return loop;
}

std::pair<Object, std::vector<protocol::ReceivedMessage>> extractRuntimeInternalContext(
    const Object& payload, std::string_view sessionID) {
  const std::string text = jsonvalue::TrimmedStringValue(payload.Get(kInternalContextKey));
  if (text.empty()) return {payload, {}};
  Object rest = jsonvalue::CloneMap(payload);
  rest.Erase(kInternalContextKey);
  std::string session = jsonvalue::TrimmedStringValue(payload.Get("session_id"));
  if (session.empty()) session = platform::TrimSpace(sessionID);
  std::string uuid = jsonvalue::TrimmedStringValue(payload.Get("uuid"));
  if (!uuid.empty()) uuid += kInternalContextUUIDSuffix;
  std::vector<protocol::ReceivedMessage> messages;
  if (auto message = query::BuildUserMessage(session, jsonvalue::Value(text), false, true, uuid)) {
    messages.push_back(std::move(*message));
  }
  return {std::move(rest), std::move(messages)};
}

platform::Result<Object> Loop::PrepareOutbound(const Object& payload, std::string_view sessionID) {
  auto [outbound, internalContext] = extractRuntimeInternalContext(payload, sessionID);
  auto prepared = conversation_->BeginTurn(outbound, sessionID, true, internalContext);
  if (!prepared) return prepared;
  std::lock_guard lock(mu_);
  beginUserTurnLocked();
  auto piped = runMessagePipelineLocked(*prepared);
  if (!piped) return piped;
  syncTurnStateLocked();
  if (config_.ReplayUserMessages && !piped->empty()) {
    auto decoded = protocol::DecodeMessage(*piped);
    if (decoded && decoded->Type == protocol::kMessageUser && decoded->User()) {
      state_.Turn.PendingAck.push_back(BuildReplayUserMessage(*decoded));
    }
  }
  return piped;
}

platform::Result<Object> Loop::PrepareContinuationOutbound(const Object& payload,
                                                           std::string_view sessionID) {
  auto prepared = conversation_->BeginTurn(payload, sessionID, false, {});
  if (!prepared) return prepared;
  std::lock_guard lock(mu_);
  beginContinuationTurnLocked();
  auto piped = runMessagePipelineLocked(*prepared);
  if (!piped) return piped;
  syncTurnStateLocked();
  state_.Attempt.Baseline = conversation_->SnapshotRecoveryBaseline();
  state_.Attempt.BaselineCaptured = true;
  return piped;
}

void Loop::clearPromptCachePostCompactionDispatched(const provider::Request& request) {
  if (!request.PromptCache || !request.PromptCache->PostCompaction) return;
  std::lock_guard lock(mu_);
  state_.Cache.PostCompaction = false;
}

void Loop::markPromptCachePostCompactionLocked() { state_.Cache.PostCompaction = true; }

bool Loop::promptCachePostCompactionLocked() const { return state_.Cache.PostCompaction; }

}  // namespace quarn::loop
