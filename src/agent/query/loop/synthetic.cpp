/*
 * Makes the messages that the loop writes itself and derives the keys by which it recognises a
 * message already recorded. Most builders assemble a JSON object and pass it to
 * decodeSyntheticMessage, so the typed message and its raw form come from one source. The keying
 * half starts at queryStatefulMessageKey, which prefers the uuid and otherwise uses ids or content
 * by message type. queryStatefulMessageKeyIs tests a message against such a key with less work,
 * and mutableMessageAlreadyRecorded uses both to scan a list.
 */
#include "agent/query/loop/synthetic.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "protocol/jsonvalue/codec.h"

#include "agent/query/loop/bookkeeping.h"
#include "agent/query/loop/model_messages.h"
#include "platform/crypto/crypto.h"
#include "platform/text/text.h"
#include "provider/errors.h"

namespace quarn::loop {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

std::string randomQueryID() {
  if (auto hex = platform::RandomHex(8)) return std::move(*hex);
  // The clock stands in when RandomHex fails, so callers get an id without an error path.
  return platform::FormatInt(platform::Now().UnixNano());
}

// Takes the first text that is not blank, trimmed: "  ", " x " and "y" give "x". If all are blank
// the result is empty, which is why callers put a constant last.
std::string firstProviderString(std::initializer_list<std::string_view> texts) {
  for (auto text : texts) {
    if (auto trimmed = platform::TrimSpaceView(text); !trimmed.empty()) return std::string(trimmed);
  }
  return {};
}

std::string syntheticTimestamp() { return platform::FormatRFC3339Nano(platform::Now().UTC()); }

// Decoding failure is not reported. The caller then gets a message with just the common fields and
// the raw object, and no typed payload set here.
protocol::ReceivedMessage decodeSyntheticMessage(const Object& object) {
  if (auto decoded = protocol::DecodeMessage(object)) return std::move(*decoded);
  protocol::ReceivedMessage message;
  message.Type = jsonvalue::StringValue(object.Get("type"));
  message.Subtype = jsonvalue::StringValue(object.Get("subtype"));
  message.SessionID = jsonvalue::StringValue(object.Get("session_id"));
  message.UUID = jsonvalue::StringValue(object.Get("uuid"));
  message.Raw = object;
  return message;
}

// Keeps the message text and passes the error on as the cause; the attached StreamHandlerError
// detail is what isStreamHandlerError looks for.
platform::Error newStreamHandlerError(const platform::Error& err) {
  return platform::Error::WithDetail(err.message(), StreamHandlerError{}, {err});
}

bool isStreamHandlerError(const platform::Error& err) {
  return err.As<StreamHandlerError>() != nullptr;
}

Object modelStreamEventPayload(std::string_view sessionID, std::string_view eventType,
                               const Object& rawEvent, platform::Time start) {
  Object payload{{"type", protocol::kMessageStreamEvent},
                 {"session_id", sessionID},
                 {"event", jsonvalue::CloneMap(rawEvent)}};
  if (eventType == "message_start" && !start.IsZero()) {
    const int64_t ms = platform::Now().Sub(start).Milliseconds();
    // The time from |start| to the first event, in milliseconds. A clock set back in between could
    // make it negative, so -3 is written as 0.
    payload.Set("ttftMs", ms < 0 ? int64_t{0} : ms);
  }
  return payload;
}

// Shapes a provider failure as an assistant message, with zero token counts because no model
// answer stands behind it. One id serves as both the outer uuid and the inner message id, and one
// text as both the visible content and error_details.
protocol::ReceivedMessage assistantAPIErrorMessage(std::string_view sessionID,
                                                   std::string_view model,
                                                   std::string_view category,
                                                   std::string_view details) {
  const std::string id = std::string(kProviderAPIErrorIDPrefix) + randomQueryID();
  const std::string text = firstProviderString({details, kProviderRequestFailed});
  Object usage{{"service_tier", Value()},
               {"inference_geo", Value()},
               {"iterations", Value()},
               {"speed", Value()},
               {"input_tokens", 0},
               {"output_tokens", 0},
               {"cache_creation_input_tokens", 0},
               {"cache_read_input_tokens", 0},
               {"cache_deleted_input_tokens", 0},
               {"server_tool_use", Object::New()},
               {"cache_creation", Object::New()}};
  Object message{{"context_management", Value()},
                 {"container", Value()},
                 {"id", id},
                 {"model", firstProviderString({model, kSyntheticModel})},
                 {"role", "assistant"},
                 {"type", "message"},
                 {"stop_reason", "stop_sequence"},
                 {"content", List{Value(Object{{"type", "text"}, {"text", text}})}},
                 {"usage", std::move(usage)}};
  return decodeSyntheticMessage(Object{{"type", protocol::kMessageAssistant},
                                       {"session_id", sessionID},
                                       {"uuid", id},
                                       {"is_api_error_message", true},
                                       {"api_error", firstProviderString({category, "unknown"})},
                                       {"error_details", text},
                                       {"message", std::move(message)}});
}

// The text is the API error's own message if it has one, else the whole error's text, else a fixed
// phrase. A null |err| is accepted and gives the fixed phrase with category "unknown".
protocol::ReceivedMessage providerAPIErrorMessage(std::string_view sessionID,
                                                  std::string_view model,
                                                  const platform::Error* err) {
  std::string details = err ? platform::TrimSpace(err->message()) : std::string();
  if (details.empty()) details = kProviderRequestFailed;
  const provider::APIError* api = err ? err->As<provider::APIError>() : nullptr;
  if (!api) return assistantAPIErrorMessage(sessionID, model, "unknown", details);
  const std::string apiMessage = platform::TrimSpace(api->Message);
  protocol::ReceivedMessage message = assistantAPIErrorMessage(
      sessionID, model, api->Category(), apiMessage.empty() ? details : apiMessage);
  if (api->StatusCode > 0) {
    // The status goes into the raw object, which is then decoded again so that the typed message
    // is built from the same data.
    Object raw = message.Raw;
    raw.Set("error_status", int64_t{api->StatusCode});
    return decodeSyntheticMessage(raw);
  }
  return message;
}

protocol::ReceivedMessage maxTurnsReachedAttachment(std::string_view sessionID, int64_t maxTurns,
                                                    int64_t turnCount) {
  return decodeSyntheticMessage(Object{
      {"type", protocol::kMessageAttachment},
      {"session_id", sessionID},
      {"uuid", std::string(kMaxTurnsIDPrefix) + randomQueryID()},
      {"attachment", Object{{"type", "max_turns_reached"},
                            {"max_turns", maxTurns},
                            {"turn_count", turnCount}}}});
}

namespace {

// The stateful key of a message known by its uuid starts so.
constexpr std::string_view kUUIDKey = "uuid:";

protocol::ReceivedMessage syntheticUserTextMessage(std::string_view sessionID, std::string_view idPrefix,
                                          std::string_view text) {
  return decodeSyntheticMessage(Object{
      {"type", protocol::kMessageUser},
      {"session_id", sessionID},
      {"uuid", std::string(idPrefix) + randomQueryID()},
      {"timestamp", syntheticTimestamp()},
      {"message",
       Object{{"role", "user"},
              {"content", List{Value(Object{{"type", "text"}, {"text", text}})}}}}});
}

}  // namespace

protocol::ReceivedMessage userInterruptionMessage(std::string_view sessionID, bool toolUse) {
  return syntheticUserTextMessage(sessionID, kInterruptIDPrefix,
                         toolUse ? kInterruptedForToolUseText : kInterruptedText);
}

protocol::ReceivedMessage userNoticeMessage(std::string_view sessionID, std::string_view text) {
  return syntheticUserTextMessage(sessionID, kNoticeIDPrefix, text);
}

// Applies |patch| to a copy of the metadata and returns a new message, leaving |message|
// unchanged. Without a raw object the message comes back as it is and |patch| is not called.
protocol::ReceivedMessage patchCompactMetadata(const std::function<void(Object&)>& patch,
                                               const protocol::ReceivedMessage& message) {
  if (message.Raw.empty()) return message;
  Object raw = jsonvalue::CloneMap(message.Raw);
  // Read under either spelling but written back as compact_metadata. When neither is present the
  // patch starts from an empty object.
  Object metadata =
      jsonvalue::MapValue(jsonvalue::FirstNonNil(raw.Get("compact_metadata"), raw.Get("compactMetadata")));
  metadata = metadata.IsPresent() ? jsonvalue::CloneMap(metadata) : Object::New();
  if (patch) patch(metadata);
  raw.Set("compact_metadata", metadata);
  if (auto decoded = protocol::DecodeMessage(raw)) return std::move(*decoded);
  // If the patched object does not decode, the raw form and the typed boundary are updated by hand
  // so that both carry the new metadata.
  protocol::ReceivedMessage out = message;
  out.Raw = raw;
  if (const auto* system = message.System(); system && system->CompactBoundary()) {
    protocol::SystemMessage patched = *system;
    // get_if's pointer is used unchecked on the strength of the CompactBoundary() test above.
    auto* boundary = std::get_if<protocol::CompactBoundaryMessage>(&patched.Payload);
    boundary->CompactMetadata = metadata;
    out.SetPayload(std::move(patched));
  }
  return out;
}

// These are the types for which queryStatefulMessageKey can find a key without a uuid.
bool isQueryStatefulMessage(const protocol::ReceivedMessage& message) {
  return message.Type == protocol::kMessageUser || message.Type == protocol::kMessageAssistant ||
         message.Type == protocol::kMessageAttachment;
}

namespace {

// |prefix| and the JSON text of |v|; past 64 KiB of text, the text's length
// and a 128-bit digest of it instead, found without holding the text whole
// (an attachment of a large file's edit is tens of megabytes). Empty when
// |v| cannot be written.
std::string encodedKey(std::string_view prefix, const jsonvalue::Value& v) {
  constexpr size_t kBlock = size_t{64} << 10;
  std::string key(prefix);
  std::string block;
  size_t total = 0;
  uint64_t low = 0, high = 0;
  // Each block's hash is seeded with the state left by the blocks before it, so their order
  // counts. The two constants give the halves different seeds. std::_Hash_bytes is internal to
  // libstdc++, so this code depends on that library.
  const auto fold = [&](std::string_view bytes) {
    low = std::_Hash_bytes(bytes.data(), bytes.size(), static_cast<size_t>(low ^ 0x9e3779b97f4a7c15ULL));
    high = std::_Hash_bytes(bytes.data(), bytes.size(), static_cast<size_t>(high ^ 0xc2b2ae3d27d4eb4fULL));
  };
  auto encoded = jsonvalue::EncodeChunked(v, {}, kBlock, [&](std::string& pending, bool last) -> platform::Result<void> {
    // The first piece is also the last, so the text is short and goes into the key as it stands.
    // |total| stays 0, which is how the end of the function tells the two forms apart.
    if (last && total == 0) {
      key += pending;
      return {};
    }
    // Whole blocks, whatever the pieces: the digest depends on the text alone.
    total += pending.size();
    // Pieces of 40, 40 and 10 KiB: the first leaves 40 in the block; the second adds 24, which
    // fills and folds it, and leaves 16; the last brings it to 26, folded below as the final
    // partial block.
    std::string_view rest = pending;
    while (!rest.empty()) {
      const size_t take = std::min(kBlock - block.size(), rest.size());
      block.append(rest.substr(0, take));
      rest.remove_prefix(take);
      if (block.size() == kBlock) {
        fold(block);
        block.clear();
      }
    }
    if (last && !block.empty()) fold(block);
    pending.clear();
    return {};
  });
  if (!encoded) return {};
  if (total == 0) return key;
  // |key| is still just the prefix here. For the 90 KiB example it is followed by "#92160:" and 32
  // hex digits.
  return fmt::format("{}#{}:{:016x}{:016x}", key, total, high, low);
}

}  // namespace

// An empty key means that the message cannot be recognised again. Since the uuid comes first, two
// messages with the same content but different uuids count as different.
std::string queryStatefulMessageKey(const protocol::ReceivedMessage& message) {
  if (auto uuid = platform::TrimSpaceView(message.UUID); !uuid.empty()) {
    return std::string(kUUIDKey) + std::string(uuid);
  }
  if (message.Type == protocol::kMessageAssistant) {
    if (auto id = AssistantMessageID(message); !id.empty()) return "assistant:" + id;
    return {};
  }
  if (message.Type == protocol::kMessageAttachment) {
    if (!message.Raw.empty()) {
      // A raw object that cannot be encoded is not the end: the attachment's additional members
      // are tried next.
      if (std::string key = encodedKey(kAttachmentRawKeyPrefix, message.Raw); !key.empty()) return key;
    }
    if (const auto* attachment = message.Attachment(); attachment && attachment->Additional.IsPresent()) {
      if (std::string key = encodedKey("attachment:", attachment->Additional); !key.empty()) return key;
    }
    return {};
  }
  if (message.Type == protocol::kMessageUser) {
    const auto ids = extractAllToolResultIDs(message);
    if (ids.empty()) return {};
    // Results "a" and "b" answering assistant message "u" give "tool_result:a,b:assistant:u". The
    // ids keep the order in which they were extracted, so the same ids in another order make
    // another key.
    std::string key = "tool_result:";
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i) key += ',';
      key += ids[i];
    }
    key += ":assistant:";
    key += jsonvalue::TrimmedStringValue(message.Raw.Get("sourceToolAssistantUUID"));
    return key;
  }
  return {};
}

// Gives the answer of comparing |key| with the message's own key, but settles most mismatches by
// uuid or type. That matters for attachments, whose key requires encoding the whole raw object.
bool queryStatefulMessageKeyIs(const protocol::ReceivedMessage& message, std::string_view key) {
  const std::string_view uuid = platform::TrimSpaceView(message.UUID);
  if (key.starts_with(kUUIDKey)) return !uuid.empty() && uuid == key.substr(kUUIDKey.size());
  // A message with a uuid is known by it alone; the other keys name their
  // message's type first, so only a message of that type is keyed further.
  if (!uuid.empty()) return false;
  if (key.starts_with("assistant:")) {
    if (message.Type != protocol::kMessageAssistant) return false;
  } else if (key.starts_with("attachment")) {
    if (message.Type != protocol::kMessageAttachment) return false;
  } else if (key.starts_with("tool_result:")) {
    if (message.Type != protocol::kMessageUser) return false;
  }
  return queryStatefulMessageKey(message) == key;
}

bool mutableMessageAlreadyRecorded(const std::vector<protocol::ReceivedMessage>& messages,
                                   const protocol::ReceivedMessage& message) {
  const std::string key = queryStatefulMessageKey(message);
  // A message without a key is reported as not recorded, so two such messages are not matched with
  // each other.
  if (key.empty()) return false;
  for (const auto& existing : messages) {
    // The key of |message| is built once, and each recorded message is tested against it until one
    // matches.
    if (queryStatefulMessageKeyIs(existing, key)) return true;
  }
  return false;
}

}  // namespace quarn::loop
