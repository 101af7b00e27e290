#pragma once

// Chat Completions chunks turned into Diredizar-style stream events while
// they arrive: thinking, text and tool_use blocks numbered in the order they
// open, tool-call fragments routed to their block by index, usage counters,
// and the end of the message on the first finish_reason. The Responses
// adapter drives the same block operations.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "provider/request.h"

namespace quarn::openai {

using AdapterEmit = std::function<platform::Result<void>(const provider::StreamEvent&)>;

class StreamAdapter {
 public:
  StreamAdapter(AdapterEmit emit, std::string model) : emit_(std::move(emit)), model_(std::move(model)) {}

  // One decoded chunk; the first callback error ends it and is returned.
  platform::Result<void> Handle(const jsonvalue::Object& chunk);

  platform::Result<void> ensureStarted();
  platform::Result<void> emitThinking(std::string_view fragment);
  platform::Result<void> emitText(std::string_view fragment);
  platform::Result<void> emitToolCall(const jsonvalue::Object& call);
  platform::Result<void> closeThinking();
  platform::Result<void> closeText();
  platform::Result<void> closeOpenBlocks();
  // The normalised usage of |raw| (a null object for none); positive figures
  // replace the counters.
  jsonvalue::Object observeUsage(const jsonvalue::Object& raw);
  platform::Result<void> emitUsageDelta(const jsonvalue::Object& usage);
  // The prompt-cache figures of the counters once usage was seen.
  jsonvalue::Object promptCacheObservation() const;

  // What the Responses adapter drives besides the block operations. Blank
  // values leave the message id and the model as they are; both count only
  // before message_start.
  void setIdentity(std::string_view messageID, std::string_view model);
  // The content index of the block opened last; -1 before any.
  int64_t lastIndex() const { return lastIndex_; }
  bool isOpen(int64_t index) const { return openBlocks_.contains(index); }
  // The content index of the tool block of |toolCallIndex|, or -1.
  int64_t toolBlockIndex(int64_t toolCallIndex) const;
  // Stops the block at |index| when it is open (a tool block, not the open
  // thinking or text block).
  platform::Result<void> closeBlock(int64_t index);
  platform::Result<void> emitEvent(std::string_view type, jsonvalue::Object event) {
    return emit(type, std::move(event));
  }
  // Input, output and cache counters, reasoning and total only when above 0.
  jsonvalue::Object usageCounters() const { return counters(false); }

  // Whether a finish_reason ended the message (message_stop was emitted).
  bool finished() const { return finished_; }
  const std::string& messageID() const { return messageID_; }

 private:
  struct ToolBlock {
    int64_t contentIndex = 0;
    std::string id;
    std::string name;
  };

  platform::Result<void> emit(std::string_view type, jsonvalue::Object event);
  platform::Result<void> finish(std::string_view finishReason);
  jsonvalue::Object counters(bool all) const;

  AdapterEmit emit_;
  std::string model_;
  std::string messageID_;
  bool started_ = false;
  bool finished_ = false;
  int64_t lastIndex_ = -1;
  bool thinkingOpen_ = false;
  bool textOpen_ = false;
  std::set<int64_t> openBlocks_;
  std::map<int64_t, ToolBlock> toolBlocks_;
  int64_t inputTokens_ = 0;
  int64_t outputTokens_ = 0;
  int64_t cacheCreationInputTokens_ = 0;
  int64_t cacheReadInputTokens_ = 0;
  int64_t reasoningTokens_ = 0;
  int64_t totalTokens_ = 0;
  bool usageSeen_ = false;
};

}  // namespace quarn::openai
