#pragma once

// The events of one Responses call turned into Diredizar-style stream
// events through the block operations of the Chat stream adapter. Each
// output item of the response has a slot; reasoning feeds a thinking block,
// messages and refusals a text block, function calls a tool_use block whose
// id joins the call id and the item id. Two things later calls need go into
// the stream as signatures: the encrypted reasoning item on its thinking
// block and the replay metadata of a message on its text block.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "provider/openai/stream_adapter.h"

namespace quarn::openai {

inline constexpr std::string_view kErrDuplicateResponsesTerminal =
    "provider: duplicate openai responses terminal event";
inline constexpr std::string_view kDefaultResponsesErrorMessage = "openai responses request did not complete";

class ResponsesStreamAdapter {
 public:
  explicit ResponsesStreamAdapter(StreamAdapter& chat) : chat_(chat) {}

  // One decoded event; the first error ends the stream.
  platform::Result<void> Handle(const jsonvalue::Object& event);
  // Whether message_stop was emitted.
  bool finished() const { return finished_; }

 private:
  struct Slot {
    std::string kind;
    jsonvalue::Object item;
    int64_t toolCallIndex = -1;  // the output index as the event gave it
    int64_t contentIndex = -1;
    bool started = false;
    bool hadDelta = false;
    bool signatureEmitted = false;
    bool done = false;
  };

  Slot& ensureSlot(int64_t outputIndex, const jsonvalue::Object& item);
  platform::Result<void> ensureSlotStarted(Slot& slot);
  platform::Result<void> handleItemAdded(int64_t outputIndex, const jsonvalue::Object& item);
  platform::Result<void> handleItemDone(int64_t outputIndex, const jsonvalue::Object& item);
  platform::Result<void> handleTextDelta(int64_t outputIndex, std::string_view delta);
  platform::Result<void> handleReasoningDelta(int64_t outputIndex, std::string_view delta);
  platform::Result<void> handleFunctionArgumentsDelta(int64_t outputIndex, std::string_view delta);
  platform::Result<void> handleFunctionArgumentsDone(int64_t outputIndex, std::string_view arguments);
  platform::Result<void> argumentsDone(Slot& slot, std::string_view arguments);
  platform::Result<void> emitArguments(Slot& slot, std::string_view arguments);
  platform::Result<void> emitMessageSignature(Slot& slot);
  platform::Result<void> emitReasoningSignature(Slot& slot);
  platform::Result<void> closeSlot(Slot& slot);
  void observeResponseIdentity(const jsonvalue::Object& response);
  platform::Result<void> finish(const jsonvalue::Object& response, bool incomplete);
  platform::Result<void> finishDone(const jsonvalue::Object& response, const jsonvalue::Object& event);

  StreamAdapter& chat_;
  std::map<int64_t, Slot> slots_;
  bool finishing_ = false;
  bool finished_ = false;
  bool sawFunctionCall_ = false;
};

// The "output_text" and "refusal" texts of a message item, concatenated.
std::string responsesMessageText(const jsonvalue::Object& item);
// The non-empty "text" of the "summary" elements, then of the "content"
// elements, concatenated.
std::string responsesReasoningText(const jsonvalue::Object& item);
std::string responsesIncompleteReason(const jsonvalue::Object& response);
// The APIError of a failed, cancelled or error terminal event.
platform::Error responsesTerminalError(std::string_view eventType, const jsonvalue::Object& response,
                                       const jsonvalue::Object& event);

}  // namespace quarn::openai
