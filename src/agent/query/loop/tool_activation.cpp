#include "agent/query/loop/tool_activation.h"

#include <algorithm>
#include <set>

#include "agent/query/loop/loop.h"
#include "agent/query/loop/loop_state.h"
#include "agent/query/loop/model_messages.h"
#include "agent/query/loop/request_builder.h"
#include "agent/query/loop/synthetic.h"
#include "platform/crypto/crypto.h"
#include "platform/text/text.h"

namespace quarn::loop {

namespace {

constexpr std::string_view kCompactBoundary = "compact_boundary";
constexpr std::string_view kToolReference = "tool_reference";

bool isCompactBoundary(const protocol::ReceivedMessage& m) {
  return m.Type == protocol::kMessageSystem && m.Subtype == kCompactBoundary;
}

jsonvalue::Object boundaryMetadata(const protocol::ReceivedMessage& m) {
  for (auto key : {"compact_metadata", "compactMetadata"}) {
    if (const auto* v = m.Raw.Find(key)) return v->IsObject() ? v->AsObject() : jsonvalue::Object();
  }
  return {};
}

void activate(std::set<std::string, std::less<>>& active, std::string_view name) {
  if (auto t = platform::TrimSpace(name); !t.empty()) active.insert(std::move(t));
}

}  // namespace

std::string toolActivationMessageKey(const protocol::ReceivedMessage& message) {
  if (auto uuid = platform::TrimSpace(message.UUID); !uuid.empty()) return "uuid:" + uuid;
  if (message.Assistant()) {
    if (auto id = AssistantMessageID(message); !platform::IsBlank(id)) return "assistant:" + id;
  }
  auto encoded = jsonvalue::Encode(message.Raw, jsonvalue::WriteOptions{.EscapeHTML = true});
  if (encoded) return "raw:" + platform::SHA256Hex(*encoded);
  return message.Type + ":" + message.Subtype + ":" + message.SessionID;
}

std::vector<std::string> compactBoundaryCarriedToolActivations(
    const protocol::ReceivedMessage& message) {
  if (!isCompactBoundary(message)) return {};
  auto metadata = boundaryMetadata(message);
  for (auto key : {kCarriedToolsKey, kCarriedToolsKeySnake}) {
    if (const auto* v = metadata.Find(key)) {
      std::vector<std::string> out;
      for (auto& s : jsonvalue::StringSliceValue(*v))
        if (!s.empty()) out.push_back(std::move(s));
      return out;
    }
  }
  return {};
}

std::vector<std::string> toolReferenceNamesFromAny(const jsonvalue::Value& value) {
  std::vector<jsonvalue::Value> items;
  auto list = jsonvalue::SliceValue(value);
  for (const auto& v : list.Items()) items.push_back(v);
  if (items.empty()) items.push_back(value);
  std::vector<std::string> out;
  for (const auto& item : items) {
    auto object = jsonvalue::MapValue(item);
    if (!platform::EqualFold(platform::TrimSpace(jsonvalue::StringValueLenient(object.Get("type"))),
                             kToolReference))
      continue;
    auto name = jsonvalue::FirstNonEmptyTrimmedString(object.Get("tool_name"), object.Get("toolName"),
                                                      object.Get("name"));
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

std::vector<std::string> toolReferenceNames(const protocol::ToolResultBlock& block) {
  if (!block.Content.empty()) {
    if (auto decoded = jsonvalue::DecodeStrict(block.Content)) return toolReferenceNamesFromAny(*decoded);
  }
  return toolReferenceNamesFromAny(block.RawPayload().Get("content"));
}

void ToolActivationState::observeLocked(const protocol::ReceivedMessage& message) {
  for (const auto& name : compactBoundaryCarriedToolActivations(message)) activate(Activated, name);
  if (const auto* assistant = message.Assistant()) {
    for (const auto& block : assistant->Message.Content) {
      auto use = protocol::AsToolUseBlock(block);
      if (!use) continue;
      auto id = platform::TrimSpace(use->ID);
      auto name = platform::TrimSpace(use->Name);
      if (!id.empty() && !name.empty()) ToolNamesByUseID[id] = name;
    }
  }
  if (const auto* user = message.User()) {
    for (const auto& block : user->Message.Content) {
      auto result = protocol::AsToolResultBlock(block);
      if (!result) continue;
      auto it = ToolNamesByUseID.find(platform::TrimSpaceView(result->ToolUseID));
      if (it == ToolNamesByUseID.end()) continue;
      std::string toolName = it->second;
      ToolNamesByUseID.erase(it);
      if (result->IsError) continue;
      for (const auto& name : result->AddedToolNames) activate(Activated, name);
      if (toolName == kToolSearchToolName)
        for (const auto& name : toolReferenceNames(*result)) activate(Activated, name);
    }
  }
}

bool ToolActivationState::canContinueLocked(context::MessageView messages) const {
  if (ObservedCount == 0) return true;
  if (messages.size() < ObservedCount) return false;
  return toolActivationMessageKey(messages[ObservedCount - 1]) == ObservedTail;
}

void ToolActivationState::Observe(const protocol::ReceivedMessage& message) {
  std::lock_guard lock(Mu);
  observeLocked(message);
}

void ToolActivationState::Synchronize(context::MessageView messages) {
  std::lock_guard lock(Mu);
  if (!canContinueLocked(messages)) {
    ToolNamesByUseID.clear();
    ObservedCount = 0;
    ObservedTail.clear();
  }
  for (size_t i = ObservedCount; i < messages.size(); ++i) observeLocked(messages[i]);
  ObservedCount = messages.size();
  ObservedTail = messages.empty() ? std::string() : toolActivationMessageKey(messages.back());
}

std::vector<std::string> ToolActivationState::Names() {
  std::lock_guard lock(Mu);
  return {Activated.begin(), Activated.end()};
}

std::vector<std::string> toolActivationNamesFromMessages(
    const std::vector<protocol::ReceivedMessage>& messages) {
  ToolActivationState fresh;
  fresh.Synchronize(messages);
  return fresh.Names();
}

protocol::ReceivedMessage withCarriedToolActivations(const protocol::ReceivedMessage& message,
                                                     const std::vector<std::string>& names) {
  if (!isCompactBoundary(message) || !message.System()) return message;
  std::set<std::string, std::less<>> merged;
  for (const auto& n : compactBoundaryCarriedToolActivations(message)) activate(merged, n);
  for (const auto& n : names) activate(merged, n);
  if (merged.empty()) return message;
  std::vector<std::string> list(merged.begin(), merged.end());
  return patchCompactMetadata(
      [&](jsonvalue::Object& metadata) {
        metadata.Set(kCarriedToolsKey, jsonvalue::Value::StringListOf(list));
      },
      message);
}

protocol::ReceivedMessage Loop::withCompactBoundaryToolActivations(
    const protocol::ReceivedMessage& message) {
  return withCarriedToolActivations(message, state_.Activation.Names());
}

}  // namespace quarn::loop
