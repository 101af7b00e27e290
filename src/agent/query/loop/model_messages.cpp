#include "agent/query/loop/model_messages.h"

#include "platform/text/text.h"

namespace quarn::loop {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The content blocks of a user or assistant message as provider blocks: the
// raw "message"."content" (a text becomes one text block), else the blocks
// of the typed payload.
List rawMessageBlocks(const protocol::ReceivedMessage& message) {
  List blocks = List::New();
  const Value& content = message.raw.Get("message").Get("content");
  if (content.IsPresent()) {
    if (content.IsString()) {
      if (!platform::TrimSpaceView(content.AsString()).empty()) {
        blocks.Append(Object{{"type", "text"}, {"text", content}});
      }
      return blocks;
    }
    for (const auto& item : jsonvalue::SliceValue(content)) {
      if (auto block = jsonvalue::AnyMap(item); block && !block->empty()) {
        blocks.Append(jsonvalue::CloneMap(*block));
      }
    }
    return blocks;
  }
  const protocol::ConversationEnvelope* envelope = nullptr;
  if (const auto* user = message.User()) envelope = &user->message;
  if (const auto* assistant = message.Assistant()) envelope = &assistant->message;
  if (!envelope) return blocks;
  for (const auto& block : envelope->content) {
    if (auto raw = block.RawPayload(); !raw.empty()) blocks.Append(std::move(raw));
  }
  return blocks;
}

Object assistantMessageUsage(const protocol::ReceivedMessage& message) {
  if (const auto* assistant = message.Assistant(); assistant && !assistant->message.usage.empty()) {
    return jsonvalue::CloneMap(assistant->message.usage);
  }
  return jsonvalue::CloneMap(message.raw.Get("message").Get("usage").AsObject());
}

bool isSignatureBearingBlock(const Value& block) {
  const std::string type = platform::ToLower(jsonvalue::TrimmedStringValue(block.Get("type")));
  return type == "thinking" || type == "redacted_thinking" || type == "connector_text";
}

}  // namespace

std::string AssistantMessageID(const protocol::ReceivedMessage& message) {
  if (const auto* assistant = message.Assistant()) {
    if (auto id = platform::TrimSpace(assistant->message.id); !id.empty()) return id;
  }
  return jsonvalue::TrimmedStringValue(message.raw.Get("message").Get("id"));
}

bool isSyntheticAPIErrorMessage(const protocol::ReceivedMessage& message) {
  const auto* assistant = message.Assistant();
  if (!assistant) return false;
  return assistant->isApiError || jsonvalue::BoolValue(message.raw.Get("is_api_error_message")) ||
         !platform::TrimSpaceView(assistant->apiError).empty();
}

std::vector<provider::Message> BuildModelMessages(
    const std::vector<protocol::ReceivedMessage>& messages) {
  std::vector<provider::Message> out;
  for (const auto& message : messages) {
    const bool user = message.type == protocol::kMessageUser;
    const bool assistant = message.type == protocol::kMessageAssistant;
    if (!user && !assistant) continue;
    if (assistant && isSyntheticAPIErrorMessage(message)) continue;
    List blocks = rawMessageBlocks(message);
    if (blocks.empty()) continue;
    const std::string role(user ? "user" : "assistant");
    if (assistant && out.empty()) continue;  // a request begins with a user message
    if (!out.empty() && out.back().Role == role) {
      List merged = out.back().Content.AsList();
      for (const auto& block : blocks) merged.Append(block);
      out.back().Content = std::move(merged);
    } else {
      out.push_back(provider::Message{role, Value(std::move(blocks)), {}, {}});
    }
    if (assistant) {
      if (auto id = AssistantMessageID(message); !id.empty()) out.back().AssistantID = id;
      if (auto usage = assistantMessageUsage(message); !usage.empty()) out.back().Usage = usage;
    }
  }
  return out;
}

protocol::ReceivedMessage BuildReplayUserMessage(const protocol::ReceivedMessage& message) {
  protocol::ReceivedMessage copy = message;
  if (const auto* user = message.User()) {
    protocol::UserMessage replay = *user;
    replay.isReplay = true;
    copy.SetPayload(std::move(replay));
  }
  copy.raw = jsonvalue::CloneMap(message.raw);
  if (!copy.raw.empty()) copy.raw.Set("is_replay", true);
  return copy;
}

std::pair<std::vector<protocol::ReceivedMessage>, bool> StripSignatureBlocksFromMessages(
    const std::vector<protocol::ReceivedMessage>& messages) {
  std::vector<protocol::ReceivedMessage> out;
  bool changed = false;
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& message = messages[i];
    if (message.type != protocol::kMessageAssistant || message.raw.empty()) {
      if (changed) out.push_back(message);
      continue;
    }
    Object raw = jsonvalue::CloneMap(message.raw);
    Object body = raw.Get("message").AsObject();
    const Value& content = body.IsPresent() ? body.Get("content") : raw.Get("content");
    List kept = List::New();
    bool removed = false;
    for (const auto& block : jsonvalue::SliceValue(content)) {
      if (isSignatureBearingBlock(block)) {
        removed = true;
      } else {
        kept.Append(block);
      }
    }
    if (!removed) {
      if (changed) out.push_back(message);
      continue;
    }
    if (!changed) out.assign(messages.begin(), messages.begin() + static_cast<ptrdiff_t>(i));
    changed = true;
    if (body.IsPresent()) {
      body.Set("content", std::move(kept));
      raw.Set("message", std::move(body));
    } else {
      raw.Set("content", std::move(kept));
    }
    if (auto decoded = protocol::DecodeMessage(raw)) {
      out.push_back(std::move(*decoded));
    } else {
      protocol::ReceivedMessage copy = message;
      copy.raw = raw;
      out.push_back(std::move(copy));
    }
  }
  if (!changed) return {messages, false};
  return {std::move(out), true};
}

bool IsServerSideToolHistoryBlock(const Object& block) {
  const std::string type = jsonvalue::TrimmedStringValue(block.Get("type"));
  return type == "server_tool_use" || type == "mcp_tool_use" || type == "tool_result" ||
         endsWith(type, "_tool_result");
}

bool IsServerSideToolRenderText(const Object& block) {
  if (jsonvalue::TrimmedStringValue(block.Get("type")) != "text") return false;
  const std::string text = jsonvalue::TrimmedStringValue(block.Get("text"));
  if (text.find("Z.ai Built-in Tool:") != std::string::npos) return true;
  return text.starts_with("**Output:** **") && text.find("_result_summary:") != std::string::npos;
}

}  // namespace quarn::loop
