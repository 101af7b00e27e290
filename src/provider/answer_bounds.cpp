/*
 * Keeps running byte and tool-call totals for one model answer and fails the event that takes a
 * total past its limit. Content events are measured first and then added to the totals in
 * AnswerBounds, which are never reset, so each answer needs a fresh instance. Streams reach the
 * counter through the wrapped handler, whole answers through a loop over their events; both get
 * the same errors.
 */
#include "provider/answer_bounds.h"

#include <fmt/format.h>

#include "protocol/jsonvalue/value.h"

namespace quarn::provider {
namespace {

using jsonvalue::Object;
using jsonvalue::Value;

constexpr std::size_t kMiB = 1024 * 1024;

std::size_t textBytes(const Value& v) { return v.IsString() ? v.AsString().size() : 0; }

// A tool input given whole (a non-streamed answer), as the JSON text it
// stands for.
std::size_t inputBytes(const Value& input) {
  if (input.IsString()) return input.AsString().size();
  // An empty object counts as nothing rather than as the two bytes of its JSON text, so a block
  // that starts with {} and gets its input by deltas is charged for the deltas alone.
  if (!input.IsObject() || input.AsObject().empty()) return 0;
  platform::Result<std::string> text = jsonvalue::Encode(input);
  return text ? text->size() : 0;
}

// The content a delta adds, and whether it is tool input.
std::size_t deltaBytes(const Value& delta, bool& toolInput) {
  const std::string_view type = delta.Get("type").IsString() ? delta.Get("type").AsString() : "";
  toolInput = type == "input_json_delta";
  if (toolInput) return textBytes(delta.Get("partial_json"));
  if (type == "text_delta") return textBytes(delta.Get("text"));
  if (type == "thinking_delta") return textBytes(delta.Get("thinking"));
  if (type == "signature_delta") return textBytes(delta.Get("signature"));
  return 0;
}

}  // namespace

std::string AnswerLimitError::Error() const {
  switch (Limit) {
    case AnswerLimit::kToolInputBytes:
      return fmt::format("provider: a tool call's input passed {} MiB; the stream was cut", kMaxToolInputBytes / kMiB);
    case AnswerLimit::kToolCalls:
      return fmt::format(
          "provider: the model's answer made more than {} tool calls; the stream was cut and its calls were not run",
          kMaxAnswerToolCalls);
    case AnswerLimit::kAnswerBytes:
      break;
  }
  return fmt::format("provider: the model's answer passed {} MiB; the stream was cut", kMaxAnswerBytes / kMiB);
}

platform::Error NewAnswerLimitError(AnswerLimit limit) {
  AnswerLimitError detail{limit};
  std::string message = detail.Error();
  return platform::Error::WithDetail(std::move(message), detail);
}

platform::Result<void> AnswerBounds::Observe(const StreamEvent& event) {
  const bool start = event.Type == kEventContentBlockStart;
  if (!start && event.Type != kEventContentBlockDelta) return {};
  std::size_t added = 0;
  std::size_t toolInput = 0;
  if (start) {
    const Value& block = event.Raw.Get("content_block");
    const Value& type = block.Get("type");
    // The count rises only for tool_use blocks, since the type is tested first; the 64th call
    // passes and the 65th fails.
    if (type.IsString() && type.AsString() == "tool_use" && ++toolCalls_ > kMaxAnswerToolCalls) {
      return platform::Fail(NewAnswerLimitError(AnswerLimit::kToolCalls));
    }
    toolInput = inputBytes(block.Get("input"));
    // The flat block cost applies even to a block with no content: 8 MiB / 1024 is 8192, so 8192
    // empty blocks fit and the next one fails.
    added = kAnswerBlockBytes + toolInput + textBytes(block.Get("text")) + textBytes(block.Get("thinking")) +
            textBytes(block.Get("signature"));
  } else {
    bool isInput = false;
    added = deltaBytes(event.Raw.Get("delta"), isInput);
    if (isInput) toolInput = added;
  }
  if (toolInput > 0) {
    // Input adds up under its block index, so interleaved blocks are counted apart; operator[]
    // starts a new index at zero.
    std::size_t& held = toolInput_[jsonvalue::IntValue(event.Raw.Get("index"))];
    held += toolInput;
    if (held > kMaxToolInputBytes) return platform::Fail(NewAnswerLimitError(AnswerLimit::kToolInputBytes));
  }
  bytes_ += added;
  if (bytes_ > kMaxAnswerBytes) return platform::Fail(NewAnswerLimitError(AnswerLimit::kAnswerBytes));
  return {};
}

EventHandler BoundedEventHandler(AnswerBounds& bounds, const EventHandler& handler) {
  // Both captures are references, so |bounds| and |handler| must outlive the returned handler.
  return [&bounds, &handler](const StreamEvent& event) -> platform::Result<void> {
    if (platform::Result<void> r = bounds.Observe(event); !r) return r;
    return handler(event);
  };
}

platform::Result<std::vector<StreamEvent>> BoundedAnswer(std::vector<StreamEvent> events) {
  AnswerBounds bounds;
  for (const StreamEvent& event : events) {
    // One event past a bound discards the whole answer; there is no partial result.
    if (platform::Result<void> r = bounds.Observe(event); !r) return platform::Fail(r.error());
  }
  return events;
}

}  // namespace quarn::provider
