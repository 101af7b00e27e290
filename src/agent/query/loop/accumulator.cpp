#include "agent/query/loop/accumulator.h"

#include "agent/query/loop/model_messages.h"
#include "agent/query/loop/synthetic.h"
#include "agent/query/loop/usage.h"
#include "platform/crypto/crypto.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/recurring.h"

namespace quarn::loop {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

namespace {

platform::Result<Object> decodeToolInputText(std::string_view text) {
  const std::string_view trimmed = platform::TrimSpaceView(text);
  if (trimmed.empty()) return Object::New();
  // The exact-number reader keeps integers above 2^53 as written.
  auto value = jsonvalue::DecodeStrict(trimmed);
  if (!value) return std::unexpected(value.error());
  if (value->IsAbsent()) return platform::Fail(std::string(kToolInputNotObject));
  if (!value->IsObject()) {
    return platform::Fail(std::string(kToolInputNotObject) + ", not " +
                          std::string(jsonvalue::KindName(value->kind())));
  }
  return jsonvalue::CloneMap(value->AsObject());
}

std::string joinLines(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += '\n';
    out += part;
  }
  return out;
}

}  // namespace

platform::Result<Object> decodeProviderToolInputObject(const Value& value) {
  if (value.IsAbsent()) return Object::New();
  if (value.IsString()) return decodeToolInputText(value.AsString());
  if (value.IsBytes()) return decodeToolInputText(value.AsBytes());
  if (value.IsObject()) return jsonvalue::CloneMap(value.AsObject());
  if (value.IsStringMap()) return jsonvalue::MapValue(value);
  // Anything else makes a round trip through JSON text.
  auto object = jsonvalue::AnyMap(value);
  if (object && object->IsPresent()) return jsonvalue::CloneMap(*object);
  return platform::Fail(std::string(kToolInputNotObject));
}

Object AssistantContentBlock::toolInput() {
  auto decoded = platform::TrimSpaceView(InputJSON).empty()
                     ? decodeProviderToolInputObject(RawInput)
                     : decodeToolInputText(InputJSON);
  if (!decoded) {
    InputDecodeError = decoded.error().message();
    return Object::New();
  }
  InputDecodeError.clear();
  return std::move(*decoded);
}

std::optional<Object> AssistantContentBlock::Payload() {
  std::string type = platform::TrimSpace(BlockType);
  if (type.empty()) type = jsonvalue::StringValue(Raw.Get("type"));
  if (type == "text") {
    std::string text = Text.empty() ? jsonvalue::StringValue(Raw.Get("text")) : Text;
    if (platform::TrimSpaceView(text).empty() || IsServerSideToolRenderText(text)) return std::nullopt;
    Object payload{{"type", "text"}, {"text", std::move(text)}};
    if (!Signature.empty()) payload.Set("signature", Signature);
    return payload;
  }
  if (type == "thinking") {
    Object payload{{"type", "thinking"},
                   {"thinking", Thinking.empty() ? jsonvalue::StringValue(Raw.Get("thinking"))
                                                 : Thinking}};
    if (!Signature.empty()) payload.Set("signature", Signature);
    return payload;
  }
  if (type == "tool_use") {
    Object input = toolInput();
    std::string id = platform::TrimSpace(ID);
    if (id.empty()) {
      if (GeneratedID.empty()) GeneratedID = std::string(kToolUseIDPrefix) + randomQueryID();
      id = GeneratedID;
    }
    Object payload{{"type", "tool_use"}, {"id", std::move(id)}, {"name", Name},
                   {"input", std::move(input)}};
    if (!platform::TrimSpaceView(InputDecodeError).empty()) {
      payload.Set("metadata", Object{{kInternalKindKey, kMalformedToolInputKind}});
    }
    return payload;
  }
  if (IsServerSideToolHistoryBlock(Raw) || Raw.empty()) return std::nullopt;
  return jsonvalue::CloneMap(Raw);
}

// Payload's rules without making the payload: the text is read in place.
bool AssistantContentBlock::HasPayload() const {
  std::string_view type = platform::TrimSpaceView(BlockType);
  std::string rawType;
  if (type.empty()) {
    rawType = jsonvalue::StringValue(Raw.Get("type"));
    type = rawType;
  }
  if (type == "text") {
    std::string rawText;
    std::string_view text = Text;
    if (text.empty()) {
      rawText = jsonvalue::StringValue(Raw.Get("text"));
      text = rawText;
    }
    return !platform::TrimSpaceView(text).empty() && !IsServerSideToolRenderText(text);
  }
  if (type == "thinking" || type == "tool_use") return true;
  return !IsServerSideToolHistoryBlock(Raw) && !Raw.empty();
}

AssistantStreamAccumulator::AssistantStreamAccumulator(std::string sessionID, std::string model, UUIDTaken taken)
    : sessionID_(std::move(sessionID)), model_(std::move(model)), usage_(emptyProviderUsage()),
      taken_(std::move(taken)) {}

void AssistantStreamAccumulator::mergeUsage(const Object& usage) {
  if (usage.empty()) return;
  usage_ = updateProviderUsage(usage_, usage);
}

AssistantContentBlock& AssistantStreamAccumulator::ensureBlock(int64_t index) {
  auto it = blocks_.find(index);
  if (it != blocks_.end()) return it->second;
  order_.push_back(index);
  auto& block = blocks_[index];
  block.BlockType = "text";
  return block;
}

platform::Result<void> AssistantStreamAccumulator::Handle(std::string_view eventType,
                                                          const Object& raw) {
  if (eventType == "message_start") {
    const Object message = jsonvalue::MapValue(raw.Get("message"));
    messageID_ = firstProviderString({jsonvalue::StringValue(message.Get("id")), messageID_});
    model_ = firstProviderString({jsonvalue::StringValue(message.Get("model")), model_});
    mergeUsage(message.Get("usage").AsObject());
    return {};
  }
  if (eventType == "message_delta") {
    const Value& stop = raw.Get("delta").Get("stop_reason");
    if (stop.IsPresent()) stopReason_ = stop;
    mergeUsage(raw.Get("usage").AsObject());
    return {};
  }
  if (eventType == "message_stop") return {};
  if (eventType == "content_block_start") {
    const int64_t index = jsonvalue::IntValue(raw.Get("index"));
    const Object content = jsonvalue::MapValue(raw.Get("content_block"));
    AssistantContentBlock block;
    block.BlockType = jsonvalue::StringValue(content.Get("type"));
    block.ID = jsonvalue::StringValue(content.Get("id"));
    block.Name = jsonvalue::StringValue(content.Get("name"));
    block.Raw = jsonvalue::CloneMap(content);
    block.RawInput = content.Get("input");
    block.Text = jsonvalue::StringValue(content.Get("text"));
    block.Thinking = jsonvalue::StringValue(content.Get("thinking"));
    block.Signature = jsonvalue::StringValue(content.Get("signature"));
    if (!blocks_.contains(index)) order_.push_back(index);
    blocks_[index] = std::move(block);
    return {};
  }
  if (eventType == "content_block_delta") {
    AssistantContentBlock& block = ensureBlock(jsonvalue::IntValue(raw.Get("index")));
    const Value& delta = raw.Get("delta");
    const std::string type = jsonvalue::StringValue(delta.Get("type"));
    const auto setType = [&](std::string_view t) {
      if (block.BlockType.empty()) block.BlockType = t;
    };
    if (type == "text_delta") {
      block.Text += jsonvalue::StringValue(delta.Get("text"));
      setType("text");
    } else if (type == "thinking_delta") {
      block.Thinking += jsonvalue::StringValue(delta.Get("thinking"));
      setType("thinking");
    } else if (type == "signature_delta") {
      block.Signature += jsonvalue::StringValue(delta.Get("signature"));
    } else if (type == "input_json_delta") {
      block.InputJSON += jsonvalue::StringValue(delta.Get("partial_json"));
      setType("tool_use");
    }
    return {};
  }
  mergeUsage(raw.Get("usage").AsObject());
  return {};
}

std::string AssistantStreamAccumulator::effectiveMessageID() {
  if (auto id = platform::TrimSpace(messageID_); !id.empty()) return id;
  messageID_ = std::string(kProviderAssistantIDPrefix) + randomQueryID();
  return messageID_;
}

std::string AssistantStreamAccumulator::blockMessageUUID(const std::string& id, int64_t index) {
  auto [it, inserted] = uuids_.try_emplace(index);
  if (!inserted) return it->second;
  std::string uuid = id + "-" + platform::FormatInt(platform::SaturatingAdd(index, 1));
  // A repeated message id must not give a second entry the uuid of an
  // earlier one: the later links and replacements would name both.
  if (taken_ && taken_(uuid)) uuid += "-" + platform::UniqueLongID("").substr(0, 8);
  it->second = uuid;
  return uuid;
}

// The session's id and the model's name recur in every message the
// conversation keeps: their texts are kept once.
platform::Result<protocol::ReceivedMessage> AssistantStreamAccumulator::buildMessage(
    const std::string& id, int64_t index, const Object& payload) {
  Object message{{"stop_sequence", Value()},
                 {"id", id},
                 {"role", "assistant"},
                 {"model", jsonvalue::RecurringString(model_)},
                 {"content", List{Value(payload)}},
                 {"usage", jsonvalue::CloneMap(usage_)},
                 {"stop_reason", jsonvalue::CloneValue(stopReason_)}};
  Object envelope{{"type", protocol::kMessageAssistant},
                  {"session_id", jsonvalue::RecurringString(sessionID_)},
                  {"uuid", blockMessageUUID(id, index)},
                  {"message", std::move(message)}};
  return protocol::DecodeMessage(envelope);
}

platform::Result<AssistantBlockMessages> AssistantStreamAccumulator::AssistantMessageForIndex(
    int64_t index) {
  if (finalized_.contains(index)) return AssistantBlockMessages{};
  finalized_.insert(index);
  auto it = blocks_.find(index);
  if (it == blocks_.end()) return AssistantBlockMessages{};
  auto payload = it->second.Payload();
  if (!payload) return AssistantBlockMessages{};
  auto message = buildMessage(effectiveMessageID(), index, *payload);
  if (!message) return std::unexpected(message.error());
  AssistantBlockMessages out;
  out.Requests = toolRequestsFromProviderAssistantWithInputError(message->Raw,
                                                                 it->second.InputDecodeError);
  out.Messages.push_back(std::move(*message));
  return out;
}

platform::Result<std::vector<protocol::ReceivedMessage>>
AssistantStreamAccumulator::FinalizedAssistantMessages() {
  std::vector<protocol::ReceivedMessage> out;
  if (finalized_.empty()) return out;
  for (int64_t index : order_) {
    if (!finalized_.contains(index)) continue;
    auto payload = blocks_[index].Payload();
    if (!payload) continue;
    auto message = buildMessage(effectiveMessageID(), index, *payload);
    if (!message) return std::unexpected(message.error());
    out.push_back(std::move(*message));
  }
  return out;
}

platform::Result<AssistantBlockMessages> AssistantStreamAccumulator::AssistantMessages() {
  struct Snapshot {
    Object Payload;
    int64_t SourceIndex;
    std::string InputDecodeError;
  };
  std::vector<Snapshot> snapshots;
  for (int64_t index : order_) {
    if (finalized_.contains(index)) continue;
    auto it = blocks_.find(index);
    if (it == blocks_.end()) continue;
    if (auto payload = it->second.Payload(); payload && !payload->empty()) {
      snapshots.push_back({std::move(*payload), index, it->second.InputDecodeError});
    }
  }
  AssistantBlockMessages out;
  if (snapshots.empty()) return out;
  const std::string id = effectiveMessageID();
  std::vector<std::string> texts;
  for (const auto& snapshot : snapshots) {
    if (const Value& type = snapshot.Payload.Get("type"); type.IsString() && type.AsString() == "text") {
      if (auto text = jsonvalue::TrimmedStringValue(snapshot.Payload.Get("text")); !text.empty()) {
        texts.push_back(std::move(text));
      }
    }
    auto message = buildMessage(id, snapshot.SourceIndex, snapshot.Payload);
    if (!message) return std::unexpected(message.error());
    auto requests =
        toolRequestsFromProviderAssistantWithInputError(message->Raw, snapshot.InputDecodeError);
    out.Requests.insert(out.Requests.end(), requests.begin(), requests.end());
    out.Messages.push_back(std::move(*message));
    finalized_.insert(snapshot.SourceIndex);
  }
  out.Text = joinLines(texts);
  return out;
}

bool AssistantStreamAccumulator::HasAssistantContent() {
  for (int64_t index : order_) {
    if (blocks_[index].HasPayload()) return true;
  }
  return false;
}

bool AssistantStreamAccumulator::HasStopReason() const {
  return stopReason_.IsPresent() &&
         !platform::TrimSpaceView(jsonvalue::StringValueLenient(stopReason_)).empty();
}

// The texts joined in place, without a copy of each first.
std::string AssistantStreamAccumulator::Text() const {
  std::string out;
  for (int64_t index : order_) {
    const auto& block = blocks_.at(index);
    if (platform::TrimSpaceView(block.BlockType) != "text") continue;
    std::string rawText;
    std::string_view text = platform::TrimSpaceView(block.Text);
    if (text.empty()) {
      rawText = jsonvalue::TrimmedStringValue(block.Raw.Get("text"));
      text = rawText;
    }
    if (text.empty()) continue;
    if (!out.empty()) out += '\n';
    out += text;
  }
  return out;
}

std::vector<tool::Request> toolRequestsFromProviderAssistantWithInputError(
    const Object& envelope, std::string_view inputDecodeError) {
  std::vector<tool::Request> out;
  const std::string uuid = jsonvalue::StringValue(envelope.Get("uuid"));
  for (const auto& item : jsonvalue::SliceValue(envelope.Get("message").Get("content"))) {
    const Value& type = item.Get("type");
    if (!type.IsString() || type.AsString() != "tool_use") continue;
    std::string id = jsonvalue::TrimmedStringValue(item.Get("id"));
    std::string name = jsonvalue::TrimmedStringValue(item.Get("name"));
    if (id.empty() || name.empty()) continue;
    tool::Request request;
    request.AssistantUUID = uuid;
    request.ToolUseID = std::move(id);
    request.Name = std::move(name);
    const Value& input = item.Get("input");
    request.Input = input.IsObject() ? jsonvalue::CloneMap(input.AsObject()) : Object::New();
    std::string error(inputDecodeError);
    if (platform::TrimSpaceView(error).empty() &&
        jsonvalue::StringValue(item.Get("metadata").Get(kInternalKindKey)) == kMalformedToolInputKind) {
      error = kToolInputNotValidJSON;
    }
    if (!platform::TrimSpaceView(error).empty()) request.InputDecodeError = std::move(error);
    out.push_back(std::move(request));
  }
  return out;
}

}  // namespace quarn::loop
