#pragma once

// Turns the stream events of one model call into the loop's assistant
// messages: one message of type "assistant" per content block, all sharing
// the provider's message id, each with the uuid "<id>-<index+1>" (followed by
// "-" and 8 random hex digits when the conversation already holds that uuid,
// since servers may repeat message ids). Used by the one task that runs the
// call; it takes no lock.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/message.h"
#include "tool/tool.h"

namespace quarn::loop {

inline constexpr std::string_view kMalformedToolInputKind = "malformed_tool_input";
inline constexpr std::string_view kInternalKindKey = "_quarn_internal_kind";
inline constexpr std::string_view kToolInputNotObject = "tool input must be a JSON object";
inline constexpr std::string_view kToolInputNotValidJSON = "provider tool input was not valid JSON";

// One content block of the answer as it grows.
struct AssistantContentBlock {
  std::string BlockType;
  std::string ID;
  std::string Name;
  std::string Text;
  std::string Thinking;
  std::string Signature;
  std::string InputJSON;
  jsonvalue::Value RawInput;
  jsonvalue::Object Raw;
  std::string InputDecodeError;  // of the last failed decoding; "" after a success
  std::string GeneratedID;       // the "toolu_" id made at the first payload, when needed

  // The block's JSON object, or nullopt when it yields no message.
  std::optional<jsonvalue::Object> Payload();
  // Whether Payload yields one; nothing is copied.
  bool HasPayload() const;
  // The tool input as an object; a failure sets InputDecodeError and gives {}.
  jsonvalue::Object toolInput();
};

// Tells the non-streaming fallback whether content has arrived already.
class AssistantContentAccumulator {
 public:
  virtual ~AssistantContentAccumulator() = default;
  virtual bool HasAssistantContent() = 0;
};

// The messages and tool requests built from blocks.
struct AssistantBlockMessages {
  std::vector<protocol::ReceivedMessage> Messages;
  std::vector<tool::Request> Requests;
  std::string Text;  // AssistantMessages only: the texts joined by "\n"
};

// A tool input decoded from |value|: an object, a JSON text of an object or
// nothing (an empty object); exact numbers are kept as written.
platform::Result<jsonvalue::Object> decodeProviderToolInputObject(const jsonvalue::Value& value);

// Whether a uuid already names a message of the conversation or its
// transcript.
using UUIDTaken = std::function<bool(std::string_view uuid)>;

class AssistantStreamAccumulator final : public AssistantContentAccumulator {
 public:
  AssistantStreamAccumulator(std::string sessionID, std::string model, UUIDTaken taken = nullptr);

  // Applies one event; never fails.
  platform::Result<void> Handle(std::string_view eventType, const jsonvalue::Object& raw);
  // The message of one block, at most once per index.
  platform::Result<AssistantBlockMessages> AssistantMessageForIndex(int64_t index);
  // The messages of every finalized block, rebuilt with the current usage and
  // stop reason under their uuids.
  platform::Result<std::vector<protocol::ReceivedMessage>> FinalizedAssistantMessages();
  // The messages of every block not yet finalized, which become finalized.
  platform::Result<AssistantBlockMessages> AssistantMessages();

  bool HasAssistantContent() override;
  bool HasStopReason() const;
  std::string Text() const;
  const jsonvalue::Value& StopReason() const { return stopReason_; }
  const jsonvalue::Object& Usage() const { return usage_; }
  const std::string& Model() const { return model_; }

 private:
  void mergeUsage(const jsonvalue::Object& usage);
  AssistantContentBlock& ensureBlock(int64_t index);
  std::string effectiveMessageID();
  // The uuid of a block's message, chosen at its first build and kept.
  std::string blockMessageUUID(const std::string& id, int64_t index);
  platform::Result<protocol::ReceivedMessage> buildMessage(const std::string& id, int64_t index,
                                                           const jsonvalue::Object& payload);

  std::string sessionID_;
  std::string model_;
  std::string messageID_;
  jsonvalue::Value stopReason_;
  jsonvalue::Object usage_;
  std::map<int64_t, AssistantContentBlock> blocks_;
  std::set<int64_t> finalized_;
  std::vector<int64_t> order_;
  UUIDTaken taken_;
  std::map<int64_t, std::string> uuids_;
};

// The tool requests of a built assistant envelope.
std::vector<tool::Request> toolRequestsFromProviderAssistantWithInputError(
    const jsonvalue::Object& envelope, std::string_view inputDecodeError);

}  // namespace quarn::loop
