#include "agent/query/loop/recovery_rules.h"

#include <array>
#include <vector>

#include "agent/query/loop/bookkeeping.h"
#include "agent/query/loop/request_helpers.h"
#include "agent/query/loop/synthetic.h"
#include "platform/text/text.h"
#include "provider/context_overflow.h"

namespace quarn::loop {

using jsonvalue::Object;
using jsonvalue::Value;

namespace {

constexpr std::string_view kMaxOutputRecoveryText =
    "Output token limit hit. Resume directly — no apology, no recap of what you were doing. "
    "Pick up mid-thought if that is where the cut happened. Break remaining work into smaller "
    "pieces.";
constexpr std::string_view kNoApologyLine =
    "Do not apologize. Do not recap completed work unless you need it to proceed.";


bool containsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (auto part : parts) {
    if (text.contains(part)) return true;
  }
  return false;
}

bool isAssistant(const protocol::ReceivedMessage& message) {
  return message.Type == protocol::kMessageAssistant && message.Assistant() != nullptr;
}

const protocol::InformationalSystemMessage* informational(
    const protocol::ReceivedMessage& message) {
  if (message.Type != protocol::kMessageSystem) return nullptr;
  const auto* system = message.System();
  return system ? system->Informational() : nullptr;
}

bool warningOrError(std::string_view level) {
  return platform::EqualFold(level, "warning") || platform::EqualFold(level, "error");
}

std::string assistantAPIError(const protocol::ReceivedMessage& message) {
  const auto* assistant = message.Assistant();
  return assistant ? assistant->APIError.str() : std::string();
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A system message whose informational record stops or warns; a fallback
// notice never does.
bool informationalFlushes(const protocol::ReceivedMessage& message) {
  const auto* info = informational(message);
  if (!info || LooksLikeModelFallback(info->Content)) return false;
  return warningOrError(info->Level) || info->PreventContinuation;
}

}  // namespace

bool isMetaUserMessage(const protocol::ReceivedMessage& message) {
  const auto* user = message.User();
  return message.Type == protocol::kMessageUser && user && user->IsMeta;
}

bool IsWithheldMaxOutputTokens(const protocol::ReceivedMessage& message) {
  return isAssistant(message) && message.Assistant()->APIError == kRecoveryMaxOutputTokens;
}

std::string AssistantErrorText(const protocol::ReceivedMessage& message) {
  std::vector<std::string> parts;
  if (const auto* assistant = message.Assistant()) {
    parts = {assistant->APIError, assistant->Error, assistant->ErrorDetails};
    for (const auto& block : assistant->Message.Content) {
      if (auto t = protocol::AsTextBlock(block)) parts.push_back(t->Text);
    }
  }
  const Value& error = message.Raw.Get("error");
  const Object errorObject = error.IsObject() ? error.AsObject() : Object();
  parts.push_back(error.IsObject() ? std::string() : jsonvalue::StringValue(error));
  parts.push_back(jsonvalue::StringValue(message.Raw.Get("error_type")));
  parts.push_back(jsonvalue::StringValue(message.Raw.Get("category")));
  parts.push_back(jsonvalue::StringValue(errorObject.Get("type")));
  parts.push_back(jsonvalue::StringValue(errorObject.Get("message")));
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += ' ';
    text += parts[i];
  }
  return platform::ToLower(text);
}

int64_t assistantErrorStatus(const protocol::ReceivedMessage& message) {
  const Value& error = message.Raw.Get("error");
  const Value none;
  const std::array<const Value*, 3> candidates = {
      &message.Raw.Get("error_status"), &message.Raw.Get("status"),
      error.IsObject() ? &error.AsObject().Get("status") : &none};
  for (const Value* v : candidates) {
    if (auto n = jsonvalue::IntValueStrict(*v)) return *n;
  }
  return 0;
}

bool IsWithheldPromptTooLong(const protocol::ReceivedMessage& message) {
  if (!isAssistant(message) || IsWithheldMaxOutputTokens(message)) return false;
  return provider::IsContextOverflowResponse(static_cast<int>(assistantErrorStatus(message)),
                                             AssistantErrorText(message));
}

bool LooksLikeMediaTooLarge(std::string_view text) {
  if (text.empty()) return false;
  const std::string lower = platform::ToLower(text);
  return containsAny(lower, {"image", "media", "pdf", "attachment", "document"}) &&
         containsAny(lower, {"too large", "too many", "exceeds"});
}

bool IsWithheldMediaTooLarge(const protocol::ReceivedMessage& message) {
  if (!isAssistant(message) || IsWithheldMaxOutputTokens(message)) return false;
  if (!LooksLikeMediaTooLarge(AssistantErrorText(message))) return false;
  const int64_t status = assistantErrorStatus(message);
  return status == 0 || status == 400 || status == 413;
}

RecoveryKind ClassifyRecoveryKind(const protocol::ReceivedMessage& message) {
  if (IsWithheldMaxOutputTokens(message)) return std::string(kRecoveryMaxOutputTokens);
  if (IsWithheldMediaTooLarge(message)) return std::string(kRecoveryImageError);
  if (IsWithheldPromptTooLong(message)) return std::string(kRecoveryPromptTooLong);
  return {};
}

bool LooksLikeModelFallback(std::string_view text) {
  const std::string lower = platform::ToLower(text);
  return lower.contains("switched to") || lower.contains("fallback");
}

bool ShouldMarkModelFallback(const protocol::ReceivedMessage& message) {
  const auto* info = informational(message);
  return info && warningOrError(info->Level) && LooksLikeModelFallback(info->Content);
}

std::string trimFallbackModelText(std::string_view text) {
  std::string out = platform::TrimSpace(text);
  for (bool cut = true; cut;) {
    cut = false;
    for (std::string_view tail : {".", "。", "!", "！"}) {
      if (out.size() >= tail.size() && out.ends_with(tail)) {
        out.resize(out.size() - tail.size());
        cut = true;
      }
    }
  }
  return platform::TrimSpace(out);
}

std::string ExtractFallbackModelOverride(const protocol::ReceivedMessage& message) {
  const Object& raw = message.Raw;
  const Object model = jsonvalue::MapValue(raw.Get("model"));
  const Object metadata = jsonvalue::MapValue(raw.Get("metadata"));
  for (const Value* v : {&raw.Get("fallback_model"), &raw.Get("fallbackModel"),
                         &model.Get("fallback_model"), &model.Get("fallbackModel"),
                         &metadata.Get("fallback_model"), &metadata.Get("fallbackModel")}) {
    if (auto s = jsonvalue::TrimmedStringValue(*v); !s.empty()) return trimFallbackModelText(s);
  }
  const auto* info = informational(message);
  if (!info) return {};
  const std::string text = firstProviderString({info->Content, jsonvalue::StringValue(raw.Get("message")),
                                                jsonvalue::StringValue(raw.Get("content"))});
  if (text.empty()) return {};
  // ASCII lower-casing keeps every byte offset, so cuts found in it apply to
  // the text as written.
  std::string lower = text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  constexpr std::string_view kFallbackPrefix = "switched to fallback model ";
  constexpr std::string_view kSwitchedPrefix = "switched to ";
  if (startsWith(lower, kFallbackPrefix)) {
    return trimFallbackModelText(std::string_view(text).substr(kFallbackPrefix.size()));
  }
  if (startsWith(lower, kSwitchedPrefix)) {
    std::string_view rest = std::string_view(text).substr(kSwitchedPrefix.size());
    const size_t due = lower.find(" due to ", kSwitchedPrefix.size());
    if (due != std::string::npos) {
      rest = std::string_view(text).substr(kSwitchedPrefix.size(), due - kSwitchedPrefix.size());
    }
    return trimFallbackModelText(rest);
  }
  return {};
}

Object BuildMaxOutputTokensRecoveryPayload(std::string_view sessionID) {
  return BuildTokenBudgetContinuationPayload(sessionID, kMaxOutputRecoveryText);
}

Object BuildRecoverableErrorRecoveryPayload(std::string_view sessionID, std::string_view reason,
                                            int64_t committed) {
  std::string text = "Recover from the request-size error and continue directly.\n";
  text += kNoApologyLine;
  const std::string_view trimmed = platform::TrimSpaceView(reason);
  if (trimmed == kReasonCollapseDrainRetry) {
    text +=
        "\nA prior context collapse already committed part of the conversation state. Continue "
        "from the surviving context.";
    if (committed > 0) text += "\nCommitted collapse items: " + FormatInt(committed);
  } else if (trimmed == kReasonReactiveCompactRetry) {
    text +=
        "\nThe context was compacted to fit within request limits. Re-read files or rerun tools "
        "only if the surviving context is insufficient.";
  }
  return BuildTokenBudgetContinuationPayload(sessionID, text);
}

Object BuildModelFallbackRecoveryPayload(std::string_view sessionID,
                                         std::string_view fallbackModel) {
  std::string text = "Continue directly using the fallback model.\n";
  text += kNoApologyLine;
  text += "\nResume from the surviving context. Re-run tools only if the fallback attempt still "
          "needs them.";
  if (auto model = platform::TrimSpace(fallbackModel); !model.empty()) {
    text += "\nFallback model: " + model;
  }
  return BuildTokenBudgetContinuationPayload(sessionID, text);
}

bool ShouldFlushWithheldRecoverableError(const protocol::ReceivedMessage& message) {
  if (message.Type == protocol::kMessageResult) return true;
  if (message.Type == protocol::kMessageSystem) return informationalFlushes(message);
  if (isAssistant(message)) {
    return ClassifyRecoveryKind(message).empty() && !assistantAPIError(message).empty();
  }
  return false;
}

bool ShouldFlushWithheldMaxOutput(const protocol::ReceivedMessage& message) {
  if (message.Type == protocol::kMessageResult) return true;
  if (message.Type == protocol::kMessageSystem) {
    if (message.Subtype == protocol::kSystemAPIRetry) return false;
    return informationalFlushes(message);
  }
  if (message.Type == protocol::kMessageAssistant) return !IsWithheldMaxOutputTokens(message);
  return false;
}

bool ContinuesAfterWithheldMaxOutputTokens(const protocol::ReceivedMessage& message) {
  if (message.Type == protocol::kMessageUser) return true;
  if (message.Type == protocol::kMessageSystem) return message.Subtype == protocol::kSystemCompactBoundary;
  if (message.Type == protocol::kMessageAssistant) return !IsWithheldMaxOutputTokens(message);
  return false;
}

bool ContinuesAfterRecoverableAssistantError(const protocol::ReceivedMessage& message) {
  if (message.Type != protocol::kMessageAssistant) return false;
  if (!message.Assistant()) return true;
  return ClassifyRecoveryKind(message).empty() && assistantAPIError(message).empty();
}

bool IsReactiveCompactBoundary(const protocol::ReceivedMessage& message) {
  return message.Type == protocol::kMessageSystem &&
         message.Subtype == protocol::kSystemCompactBoundary;
}

int64_t CollapseDrainCommitted(const protocol::ReceivedMessage& message) {
  if (message.Type != protocol::kMessageSystem) return 0;
  const auto* system = message.System();
  const auto* collapse = system ? system->ContextCollapse() : nullptr;
  return collapse ? static_cast<int64_t>(collapse->Commits.size()) : 0;
}

bool IsCollapseDrainRecovery(const protocol::ReceivedMessage& message) {
  return CollapseDrainCommitted(message) > 0;
}

std::optional<std::string> MissingToolResultBoundary(bool withheld,
                                                     const protocol::ReceivedMessage& message) {
  if (withheld) return std::nullopt;
  if (message.Type == protocol::kMessageResult) {
    const auto* result = message.Result();
    if (result && (platform::ToLower(result->TerminalReason).contains("interrupt") ||
                   platform::ToLower(result->Result).contains("interrupt"))) {
      return std::string(kInterruptedByUser);
    }
    if (result && result->IsError && !result->Result.empty()) return result->Result;
    return std::string(kToolExecutionDidNotComplete);
  }
  if (const auto* info = informational(message)) {
    if (!warningOrError(info->Level) && !info->PreventContinuation) return std::nullopt;
    return std::string(LooksLikeModelFallback(info->Content) ? kModelFallbackTriggered
                                                             : kToolExecutionDidNotComplete);
  }
  if (isAssistant(message) && !message.Assistant()->APIError.empty()) {
    const std::string& details = message.Assistant()->ErrorDetails;
    return details.empty() ? std::string(kToolExecutionDidNotComplete) : details;
  }
  return std::nullopt;
}

}  // namespace quarn::loop
