/*
 * Starts summaries as background tasks and later turns their outcomes into messages for the loop.
 * Each start function checks whether there is anything to summarise, builds a request, submits a
 * task to the pool and returns a PendingSummary that shares a one-slot queue with that task. The
 * task calls the runner, builds the message on the pool's side and sends one outcome, successful
 * or not. The emit functions then empty the caller's slot, wait on the queue and pass a message,
 * if there is one, to the emitter.
 */
#include "agent/query/loop/summaries.h"

#include <algorithm>
#include <array>

#include "agent/query/loop/accumulator.h"
#include "agent/query/loop/synthetic.h"
#include "platform/task/task_pool.h"
#include "platform/text/text.h"

namespace quarn::loop {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

namespace {

constexpr std::array<std::string_view, 5> kPostTurnStatusCategories = {
    "completed", "failed", "blocked", "waiting", "review_ready"};

using OutcomeQueue = platform::BoundedQueue<SummaryOutcome>;

// A default SummaryOutcome has OK false, which is how a summary without a message is reported.
SummaryOutcome outcomeOf(std::optional<protocol::ReceivedMessage> message) {
  if (!message) return {};
  return SummaryOutcome{std::move(*message), true};
}

List stringList(const std::vector<std::string>& items) {
  List out = List::New(items.size());
  for (const auto& item : items) out.Append(item);
  return out;
}

// Both emit functions share these steps. There is no early return once the slot is taken, so
// stop() also runs when the emitter fails or no message came.
platform::Result<void> emitPending(const platform::Context& ctx,
                                   std::optional<PendingSummary>& slot,
                                   const MessageEmitter& emitter) {
  if (!slot) return {};
  PendingSummary pending = std::move(*slot);
  // Emptied before the wait, since moving out of an optional leaves it engaged and a later call
  // would otherwise find the spent summary.
  slot.reset();
  auto message = pending.consume(ctx);
  platform::Result<void> emitted;
  // Without an emitter the outcome is still received and then dropped, and the call succeeds.
  if (message && emitter) emitted = emitter(*message);
  pending.stop();
  return emitted;
}

}  // namespace

// The queue is released after the first wait whatever it brought, so a second call returns at once
// instead of waiting for an outcome that will not come.
std::optional<protocol::ReceivedMessage> PendingSummary::consume(const platform::Context& ctx) {
  if (!done_) return std::nullopt;
  auto outcome = done_->Receive(ctx);
  done_.reset();  // consumed at most once
  if (!outcome || !outcome->OK) return std::nullopt;
  return std::move(outcome->Message);
}

std::string lastAssistantMessageUUID(const std::vector<protocol::ReceivedMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->Type != protocol::kMessageAssistant) continue;
    // An assistant message with a blank uuid is passed over and the search goes on to older ones.
    if (std::string uuid = platform::TrimSpace(it->UUID); !uuid.empty()) return uuid;
  }
  return {};
}

// Case counts: " blocked " becomes "blocked", but "Blocked" is not in the list and becomes
// "completed".
std::string normalizePostTurnStatusCategory(std::string_view category) {
  const std::string_view trimmed = platform::TrimSpaceView(category);
  const bool known = std::find(kPostTurnStatusCategories.begin(), kPostTurnStatusCategories.end(),
                               trimmed) != kPostTurnStatusCategories.end();
  return std::string(known ? trimmed : kPostTurnStatusCompleted);
}

List normalizedPostTurnArtifactURLs(const std::vector<std::string>& urls) {
  List out = List::New(urls.size());
  for (const auto& url : urls) {
    if (std::string trimmed = platform::TrimSpace(url); !trimmed.empty()) {
      out.Append(std::move(trimmed));
    }
  }
  return out;
}

// The message gets a fresh uuid of its own, and summarizes_uuid links it to the answer it
// describes. The text fields are trimmed but may be empty; a blank title does not suppress the
// message.
std::optional<protocol::ReceivedMessage> postTurnSummaryMessage(
    std::string_view sessionID, std::string_view summarizesUUID,
    const PostTurnSummaryResult& result) {
  const std::string uuid = platform::TrimSpace(summarizesUUID);
  if (uuid.empty()) return std::nullopt;
  return decodeSyntheticMessage(Object{
      {"type", protocol::kMessageSystem},
      {"subtype", protocol::kSystemPostTurnSummary},
      {"session_id", platform::TrimSpace(sessionID)},
      {"uuid", std::string(kPostTurnSummaryIDPrefix) + randomQueryID()},
      {"summarizes_uuid", uuid},
      {"status_category", normalizePostTurnStatusCategory(result.StatusCategory)},
      {"status_detail", platform::TrimSpace(result.StatusDetail)},
      {"is_noteworthy", result.IsNoteworthy},
      {"title", platform::TrimSpace(result.Title)},
      {"description", platform::TrimSpace(result.Description)},
      {"recent_action", platform::TrimSpace(result.RecentAction)},
      {"needs_action", platform::TrimSpace(result.NeedsAction)},
      {"artifact_urls", normalizedPostTurnArtifactURLs(result.ArtifactURLs)}});
}

bool toolUseSummaryAllowed(const PermissionContext& permissions) {
  // Without an agent definition the main-thread flag plays no part.
  return !permissions.AgentDefinition || permissions.AgentIsMainThread;
}

bool isInternalRecoveryToolResult(const tool::ExecutionResult& result) {
  const Value& kind = result.Result.Metadata.Get(kInternalKindKey);
  // The string check comes first, so metadata of another type under this key simply means an
  // ordinary result.
  return kind.IsString() && kind.AsString() == kMalformedToolInputKind;
}

std::optional<Value> toolResultContentFromRawMessage(const Object& message) {
  const Object envelope = jsonvalue::MapValue(message.Get("message"));
  for (const auto& element : jsonvalue::SliceValue(envelope.Get("content"))) {
    const auto block = jsonvalue::AnyMap(element);
    if (!block || block->IsNull()) continue;
    if (platform::TrimSpace(jsonvalue::StringValue(block->Get("type"))) != "tool_result") continue;
    const Value* content = block->Find("content");
    // A block without content gives an engaged optional holding an absent value.
    // toolUseSummaryOutput takes that as the answer and does not fall back to its other sources.
    return content ? jsonvalue::CloneValue(*content) : Value();
  }
  return std::nullopt;
}

// Three sources are tried in order: the content in the raw tool-result message, then the
// structured ToolUseResult, then a list rebuilt from the content blocks.
Value toolUseSummaryOutput(const tool::ExecutionResult& result) {
  if (auto content = toolResultContentFromRawMessage(result.Message)) return std::move(*content);
  if (result.Result.ToolUseResult.IsPresent()) {
    return jsonvalue::CloneValue(result.Result.ToolUseResult);
  }
  if (result.Result.Content.empty()) return {};
  List blocks = List::New(result.Result.Content.size());
  for (const auto& block : result.Result.Content) {
    Object out = Object::New();
    if (!block.Type.empty()) out.Set("type", block.Type);
    if (!block.Text.empty()) out.Set("text", block.Text);
    if (!block.Data.empty()) out.Set("data", block.Data);
    if (!block.MIMEType.empty()) out.Set("mime_type", block.MIMEType);
    for (const auto& member : block.Additional) {
      out.Set(member.key, jsonvalue::CloneValue(member.value));
    }
    // A block with nothing to write is left out. If that happens to all the blocks, the result is
    // an empty list and not an absent value.
    if (!out.empty()) blocks.Append(std::move(out));
  }
  return Value(std::move(blocks));
}

// Tools and ids grow in the same pass, so entry i of one belongs to entry i of the other. Of three
// results where the second is null, both lists hold two entries, for the first and the third.
std::pair<ToolUseSummaryRequest, std::vector<std::string>> buildToolUseSummaryRequest(
    std::string_view sessionID, std::string_view lastAssistantText,
    std::string_view languageContext,
    const std::vector<std::shared_ptr<const tool::ExecutionResult>>& results) {
  ToolUseSummaryRequest request{.SessionID = platform::TrimSpace(sessionID),
                                .LastAssistantText = platform::TrimSpace(lastAssistantText),
                                .LanguageContext = platform::TrimSpace(languageContext)};
  std::vector<std::string> ids;
  for (const auto& result : results) {
    if (!result || isInternalRecoveryToolResult(*result)) continue;
    std::string id = platform::TrimSpace(result->Request.ToolUseID);
    std::string name = platform::TrimSpace(result->Request.Name);
    // A result lacking either its id or its name is skipped whole, which keeps the two lists the
    // same length.
    if (id.empty() || name.empty()) continue;
    request.Tools.push_back(ToolUseSummaryTool{
        .Name = std::move(name),
        .Input = Value(jsonvalue::CloneMapPreserveTypedSlices(result->Request.Input)),
        .Output = toolUseSummaryOutput(*result)});
    ids.push_back(std::move(id));
  }
  return {std::move(request), std::move(ids)};
}

std::optional<protocol::ReceivedMessage> toolUseSummaryMessage(
    std::string_view sessionID, std::string_view summary, const std::vector<std::string>& ids) {
  const std::string text = platform::TrimSpace(summary);
  // Ids are required because they are what ties the summary to its tool uses, which it lists under
  // both spellings of the key.
  if (text.empty() || ids.empty()) return std::nullopt;
  return decodeSyntheticMessage(
      Object{{"type", protocol::kMessageToolUseSummary},
             {"session_id", platform::TrimSpace(sessionID)},
             {"summary", text},
             {"preceding_tool_use_ids", stringList(ids)},
             {"precedingToolUseIds", stringList(ids)},
             {"uuid", std::string(kToolUseSummaryIDPrefix) + randomQueryID()},
             {"timestamp", syntheticTimestamp()}});
}

std::string latestToolUseSummaryLanguageContext(
    context::MessageView messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const auto* user = it->User();
    // Messages the user did not type are passed over. One with nothing but tool results has no
    // text blocks, ends up blank below and sends the search to an older message.
    if (!user || user->IsMeta || user->IsSynthetic) continue;
    std::string text;
    for (const auto& block : user->Message.Content) {
      auto t = protocol::AsTextBlock(block);
      if (!t || platform::TrimSpaceView(t->Text).empty()) continue;
      if (!text.empty()) text += '\n';
      // Blocks are joined untrimmed, and the trim below touches just the two ends: "a ", " " and
      // "b" give "a ", a line feed and "b".
      text += t->Text;
    }
    if (std::string trimmed = platform::TrimSpace(text); !trimmed.empty()) return trimmed;
  }
  return {};
}

std::optional<PendingPostTurnSummary> startPendingPostTurnSummary(
    platform::TaskPool& pool, const platform::Context& ctx, const PostTurnSummaryRunner& runner,
    std::string_view sessionID, std::string_view model, std::string_view assistantText,
    const std::vector<protocol::ReceivedMessage>& assistantMessages,
    const std::vector<protocol::ReceivedMessage>& messages) {
  if (!runner || assistantMessages.empty()) return std::nullopt;
  std::string uuid = lastAssistantMessageUUID(assistantMessages);
  if (uuid.empty()) return std::nullopt;
  PostTurnSummaryRequest request{.SessionID = platform::TrimSpace(sessionID),
                                 .Model = platform::TrimSpace(model),
                                 .SummarizesUUID = std::move(uuid),
                                 .AssistantText = platform::TrimSpace(assistantText),
                                 .AssistantMessages = assistantMessages,
                                 .Messages = messages};
  // Shared by the task and the PendingSummary, so the queue outlives whichever ends first. One
  // slot is enough because the task sends once, and the send need not wait for a receiver.
  auto done = std::make_shared<OutcomeQueue>(1);
  auto submitted = pool.TrySubmit(
      [runner, request = std::move(request), done, ctx](const platform::Context& poolCtx) {
        // The run's context, ended early only when the loop goes, so that a
        // summary never holds up the end of its session.
        auto [runCtx, cancel] = platform::WithCancel(ctx);
        auto closing = poolCtx.OnDone([cancel = cancel] { cancel(); });
        auto result = runner(runCtx, request);
        // A failed run sends an outcome too; without it consume would wait until its context
        // ended.
        done->TrySend(result ? outcomeOf(postTurnSummaryMessage(request.SessionID,
                                                                request.SummarizesUUID, *result))
                             : SummaryOutcome{});
        cancel();
      });
  if (!submitted) return std::nullopt;
  // No cancel function is handed over, so the holder cannot end this summary early: it runs until
  // the runner returns, the run's context ends or the pool closes.
  return PendingPostTurnSummary(std::move(done), platform::CancelFunc());
}

std::optional<PendingToolUseSummary> startPendingToolUseSummary(
    platform::TaskPool& pool, const platform::Context& ctx, const ToolUseSummaryRunner& runner,
    std::string_view sessionID, std::string_view lastAssistantText,
    std::string_view languageContext,
    const std::vector<std::shared_ptr<const tool::ExecutionResult>>& results,
    const PermissionContext& permissions) {
  if (!runner || results.empty() || !toolUseSummaryAllowed(permissions)) return std::nullopt;
  auto [request, ids] =
      buildToolUseSummaryRequest(sessionID, lastAssistantText, languageContext, results);
  // A batch can be non-empty and still leave nothing here, for example when every result is an
  // internal recovery result.
  if (request.Tools.empty() || ids.empty()) return std::nullopt;
  // Created after the checks above, so their returns have no context to release.
  auto [child, cancel] = platform::WithCancel(ctx);
  auto done = std::make_shared<OutcomeQueue>(1);
  auto submitted = pool.TrySubmit([runner, request = std::move(request), ids = std::move(ids), done,
                                   child = child, cancel = cancel](const platform::Context& poolCtx) {
    // The runner watches the child context, not the pool's, so the pool's end has to be passed on
    // by hand.
    auto closing = poolCtx.OnDone([cancel] { cancel(); });
    auto result = runner(child, request);
    done->TrySend(result ? outcomeOf(toolUseSummaryMessage(request.SessionID, result->Summary, ids))
                         : SummaryOutcome{});
    // Ends the child context once the outcome is sent, even if the holder never calls stop().
    cancel();
  });
  if (!submitted) {
    // A refused task will not run its own cancel and no PendingSummary is returned, so the child
    // context has to be ended here.
    cancel();
    return std::nullopt;
  }
  return PendingToolUseSummary(std::move(done), cancel);
}

platform::Result<void> emitPendingPostTurnSummary(const platform::Context& ctx,
                                                  std::optional<PendingPostTurnSummary>& pending,
                                                  const MessageEmitter& emitter) {
  return emitPending(ctx, pending, emitter);
}

platform::Result<void> emitPendingToolUseSummary(const platform::Context& ctx,
                                                 std::optional<PendingToolUseSummary>& pending,
                                                 const MessageEmitter& emitter) {
  return emitPending(ctx, pending, emitter);
}

}  // namespace quarn::loop
