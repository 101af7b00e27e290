/*
 * Turns the decoded events of one Responses call into block operations on the Chat stream adapter.
 * Handle picks a handler by event type; the handler finds or creates the item's slot by output
 * index, opens its block when there is something to put in it, and emits through chat_. The slot
 * flags record what has already gone out, because the same content can arrive as deltas, in an
 * item's done event and again in the terminal response. finish relies on this: it runs the
 * response's whole output through handleItemDone, which fills gaps, then closes the blocks and
 * ends the message. A terminal event alone therefore yields a complete answer.
 */
#include "provider/openai/responses_stream.h"

#include <cmath>
#include <optional>

#include "platform/scope/scope_exit.h"
#include "platform/text/text.h"
#include "provider/errors.h"
#include "provider/openai/chat_transport.h"
#include "provider/openai/responses_ids.h"

namespace quarn::openai {
namespace {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

// A number cut toward zero; -1 when missing or no number.
int64_t outputIndexOf(const Value& v) {
  // Strings are refused before the numeric helpers see them, so "3" gives -1 whatever those
  // helpers accept.
  if (v.IsString()) return -1;
  if (std::optional<int64_t> n = jsonvalue::Int64Value(v)) return *n;
  // The bound keeps the cast inside int64_t, whose limit is about 9.22e18; converting a larger
  // double would be undefined behaviour.
  if (std::optional<double> f = jsonvalue::FiniteFloatValue(v); f && std::fabs(*f) < 9.2e18) {
    return static_cast<int64_t>(std::trunc(*f));
  }
  return -1;
}

// The text is not trimmed, since a delta of one space is part of the answer. A value that is no
// string counts as empty, which the text and reasoning handlers ignore.
std::string responsesTextOf(const Value& v) { return v.IsString() ? std::string(v.AsString()) : std::string(); }

}  // namespace

// Parts of other types are skipped, and a refusal reads as ordinary text in its place among the
// parts.
std::string responsesMessageText(const Object& item) {
  std::string out;
  for (const Object& part : jsonvalue::MapSliceValue(item.Get("content"))) {
    const std::string type = jsonvalue::StringValue(part.Get("type"));
    if (type == "output_text") {
      out += responsesTextOf(part.Get("text"));
    } else if (type == "refusal") {
      out += responsesTextOf(part.Get("refusal"));
    }
  }
  return out;
}

// Nothing separates the pieces: summary texts "A" and "B" with content text "C" give "ABC".
std::string responsesReasoningText(const Object& item) {
  std::string out;
  for (std::string_view list : {"summary", "content"}) {
    for (const Object& part : jsonvalue::MapSliceValue(item.Get(list))) out += responsesTextOf(part.Get("text"));
  }
  return out;
}

std::string responsesIncompleteReason(const Object& response) {
  return jsonvalue::TrimmedStringValue(jsonvalue::MapValue(response.Get("incomplete_details")).Get("reason"));
}

// The error inside the response wins over the event's own, which is read only when the first is
// empty. The type falls back from "type" to "code" to the event name, so an error with neither in
// a response.failed event gets the type "response.failed".
platform::Error responsesTerminalError(std::string_view eventType, const Object& response, const Object& event) {
  Object err = jsonvalue::MapValue(response.Get("error"));
  if (err.empty()) err = jsonvalue::MapValue(event.Get("error"));
  provider::APIError e;
  e.Provider = std::string(kProviderName);
  e.Type = jsonvalue::FirstNonEmptyTrimmedString(err.Get("type"), err.Get("code"));
  if (e.Type.empty()) e.Type = platform::TrimSpace(eventType);
  e.Message = jsonvalue::FirstNonEmptyTrimmedString(err.Get("message"));
  if (e.Message.empty()) e.Message = std::string(kDefaultResponsesErrorMessage);
  e.RequestID = jsonvalue::TrimmedStringValue(response.Get("id"));
  return provider::NewAPIError(std::move(e));
}

// The returned reference stays valid while other slots are added, because std::map does not move
// its elements on insertion.
ResponsesStreamAdapter::Slot& ResponsesStreamAdapter::ensureSlot(int64_t outputIndex, const Object& item) {
  // An item without an index is keyed by the number of slots: with slots 0 and 1 present it goes
  // under 2. toolCallIndex still keeps the -1 that was given.
  const int64_t key = outputIndex < 0 ? static_cast<int64_t>(slots_.size()) : outputIndex;
  auto [it, created] = slots_.try_emplace(key);
  Slot& slot = it->second;
  if (created) slot.toolCallIndex = outputIndex;
  if (!item.empty()) {
    if (slot.item.empty()) {
      slot.item = item;
    } else {
      // Fields are merged, not replaced, because the delta handlers pass an object holding just
      // "type"; replacing would lose the call id and name that the added event brought.
      for (const jsonvalue::Member& m : item) slot.item.Set(std::string_view(m.key), m.value);
    }
    // The newest non-blank type sets the kind. The type passed by a delta handler thus gives a
    // slot its kind even if no added event came first.
    if (std::string type = jsonvalue::TrimmedStringValue(item.Get("type")); !type.empty()) slot.kind = std::move(type);
  }
  return slot;
}

// Opens the slot's block once and notes its index, which signatures and closeSlot need later. For
// text and thinking the index must be read straight after the empty emit, since lastIndex belongs
// to the adapter that the slots share.
platform::Result<void> ResponsesStreamAdapter::ensureSlotStarted(Slot& slot) {
  if (slot.started) return {};
  if (auto r = chat_.ensureStarted(); !r) return r;
  if (slot.kind == "reasoning") {
    if (auto r = chat_.emitThinking(""); !r) return r;
    slot.contentIndex = chat_.lastIndex();
  } else if (slot.kind == "function_call") {
    // Makes finish report "tool_use" as the stop reason.
    sawFunctionCall_ = true;
    // The id and name are sent here and not again, as emitArguments passes just the index and the
    // arguments. The item must therefore be merged into the slot before this runs.
    Object call{{"index", slot.toolCallIndex},
                {"id", joinResponsesToolID(jsonvalue::StringValue(slot.item.Get("call_id")),
                                           jsonvalue::StringValue(slot.item.Get("id")))},
                {"function", Object{{"name", slot.item.Get("name")}}}};
    if (auto r = chat_.emitToolCall(call); !r) return r;
    slot.contentIndex = chat_.toolBlockIndex(slot.toolCallIndex);
  } else {
    slot.kind = "message";
    if (auto r = chat_.emitText(""); !r) return r;
    slot.contentIndex = chat_.lastIndex();
  }
  slot.started = true;
  return {};
}

// Messages and reasoning are just recorded here. Their block waits for content or a signature, so
// an item that brings neither leaves no empty block.
platform::Result<void> ResponsesStreamAdapter::handleItemAdded(int64_t outputIndex, const Object& item) {
  Slot& slot = ensureSlot(outputIndex, item);
  // A tool_use block opens before any argument arrives.
  if (slot.kind == "function_call") return ensureSlotStarted(slot);
  return {};
}

platform::Result<void> ResponsesStreamAdapter::handleTextDelta(int64_t outputIndex, std::string_view delta) {
  // Returning before ensureSlot means an empty delta creates neither a slot nor a block.
  if (delta.empty()) return {};
  Slot& slot = ensureSlot(outputIndex, Object{{"type", "message"}});
  if (auto r = ensureSlotStarted(slot); !r) return r;
  // Tells handleItemDone that the text has streamed, so the full text in the finished item is not
  // sent on top of it.
  slot.hadDelta = true;
  return chat_.emitText(delta);
}

platform::Result<void> ResponsesStreamAdapter::handleReasoningDelta(int64_t outputIndex, std::string_view delta) {
  if (delta.empty()) return {};
  Slot& slot = ensureSlot(outputIndex, Object{{"type", "reasoning"}});
  if (auto r = ensureSlotStarted(slot); !r) return r;
  slot.hadDelta = true;
  return chat_.emitThinking(delta);
}

platform::Result<void> ResponsesStreamAdapter::emitArguments(Slot& slot, std::string_view arguments) {
  // Set here rather than in the delta handler so that arguments sent whole by a done event count
  // too; otherwise output_item.done or the terminal response would send them again.
  slot.hadDelta = true;
  return chat_.emitToolCall(Object{{"index", slot.toolCallIndex}, {"function", Object{{"arguments", arguments}}}});
}

platform::Result<void> ResponsesStreamAdapter::handleFunctionArgumentsDelta(int64_t outputIndex,
                                                                            std::string_view delta) {
  Slot& slot = ensureSlot(outputIndex, Object{{"type", "function_call"}});
  // The block is opened before the empty check, so even an empty arguments delta starts the tool
  // call.
  if (auto r = ensureSlotStarted(slot); !r) return r;
  if (delta.empty()) return {};
  return emitArguments(slot, delta);
}

// Shared by the arguments.done event and handleItemDone. The slot is started even when there are
// no arguments, so a call without any still gets its tool_use block. If deltas brought {"a": and
// 1}, the final {"a":1} emits nothing.
platform::Result<void> ResponsesStreamAdapter::argumentsDone(Slot& slot, std::string_view arguments) {
  if (auto r = ensureSlotStarted(slot); !r) return r;
  // Arguments that streamed are not sent a second time.
  if (slot.hadDelta || arguments.empty()) return {};
  return emitArguments(slot, arguments);
}

platform::Result<void> ResponsesStreamAdapter::handleFunctionArgumentsDone(int64_t outputIndex,
                                                                           std::string_view arguments) {
  return argumentsDone(ensureSlot(outputIndex, Object{{"type", "function_call"}}), arguments);
}

platform::Result<void> ResponsesStreamAdapter::emitMessageSignature(Slot& slot) {
  // A negative content index means that no block was opened for this message, so there is nothing
  // to attach a signature to.
  if (slot.signatureEmitted || slot.contentIndex < 0) return {};
  const std::string signature = responsesMessageReplaySignature(slot.item);
  if (signature.empty()) return {};
  if (auto r = chat_.emitEvent(provider::kEventContentBlockDelta,
                               Object{{"type", provider::kEventContentBlockDelta},
                                      {"index", slot.contentIndex},
                                      {"delta", Object{{"type", "signature_delta"}, {"signature", signature}}}});
      !r) {
    return r;
  }
  slot.signatureEmitted = true;
  return {};
}

// Without encrypted content this succeeds and emits nothing, so handleItemDone looks at
// signatureEmitted, not at the result, to learn whether a signature went out.
platform::Result<void> ResponsesStreamAdapter::emitReasoningSignature(Slot& slot) {
  if (slot.signatureEmitted || platform::IsBlank(jsonvalue::StringValue(slot.item.Get("encrypted_content")))) {
    return {};
  }
  // A block that closed already cannot take the signature: a new one opens.
  if (slot.started && !chat_.isOpen(slot.contentIndex)) {
    // Resetting the slot makes ensureSlotStarted open another thinking block and record its index.
    // If reasoning filled one block and text has since followed in another, a late signature lands
    // in a new block after both.
    slot.started = false;
    slot.contentIndex = -1;
  }
  // This also opens a block for reasoning that has encrypted content but no readable text, so that
  // the item still reaches later calls.
  if (auto r = ensureSlotStarted(slot); !r) return r;
  // The signature is the whole item as JSON, not just its encrypted content, since the history
  // needs the complete reasoning item back.
  platform::Result<std::string> signature = jsonvalue::Encode(Value(slot.item));
  if (!signature) {
    return platform::Fail(
        platform::Error("provider: encode openai reasoning item failed: " + signature.error().message(), signature.error()));
  }
  if (auto r = chat_.emitEvent(provider::kEventContentBlockDelta,
                               Object{{"type", provider::kEventContentBlockDelta},
                                      {"index", slot.contentIndex},
                                      {"delta", Object{{"type", "signature_delta"}, {"signature", *signature}}}});
      !r) {
    return r;
  }
  slot.signatureEmitted = true;
  return {};
}

// Closes by the slot's own index, not by whichever block is current.
platform::Result<void> ResponsesStreamAdapter::closeSlot(Slot& slot) { return chat_.closeBlock(slot.contentIndex); }

// Runs for an output_item.done event and again for each output element in finish, so the same item
// often passes twice; the done flag keeps the second pass from repeating content.
platform::Result<void> ResponsesStreamAdapter::handleItemDone(int64_t outputIndex, const Object& item) {
  Slot& slot = ensureSlot(outputIndex, item);
  if (slot.done) {
    // A finished reasoning item may still gain its signature: ensureSlot has just merged the new
    // item, which can be the first to hold encrypted content. Other kinds have nothing left to
    // add.
    if (slot.kind != "reasoning") return {};
    if (auto r = emitReasoningSignature(slot); !r) return r;
    if (finishing_ && slot.started) return chat_.closeThinking();
    return {};
  }
  if (!item.empty()) {
    // The finished item replaces the merged fields, so the signature encodes it as received and
    // not mixed with leftovers from earlier events.
    slot.item = item;
    if (std::string type = jsonvalue::TrimmedStringValue(item.Get("type")); !type.empty()) slot.kind = std::move(type);
  }
  if (slot.kind == "reasoning") {
    const std::string text = responsesReasoningText(slot.item);
    // Sends the text whole when no delta carried it, as happens when the terminal event is the
    // sole source.
    if (!slot.hadDelta && !text.empty()) {
      if (auto r = ensureSlotStarted(slot); !r) return r;
      if (auto r = chat_.emitThinking(text); !r) return r;
    }
    if (auto r = emitReasoningSignature(slot); !r) return r;
    // Without its signature a thinking block stays open until text or a
    // tool call follows, or the response ends.
    if (slot.started && (slot.signatureEmitted || finishing_)) {
      if (auto r = chat_.closeThinking(); !r) return r;
    }
  } else if (slot.kind == "function_call") {
    // Arguments come before the close, because a closed block can take no more input.
    if (auto r = argumentsDone(slot, jsonvalue::StringValue(slot.item.Get("arguments"))); !r) return r;
    if (auto r = closeSlot(slot); !r) return r;
  } else if (slot.kind == "message") {
    const std::string text = responsesMessageText(slot.item);
    if (!slot.hadDelta && !text.empty()) {
      if (auto r = ensureSlotStarted(slot); !r) return r;
      if (auto r = chat_.emitText(text); !r) return r;
    }
    // A message without any text was never started and gets neither a block nor a signature. Where
    // there is one, the signature must go out before the block closes.
    if (slot.started) {
      if (auto r = emitMessageSignature(slot); !r) return r;
      if (auto r = chat_.closeText(); !r) return r;
    }
  }
  // Items of a kind not handled above reach this point without emitting anything.
  slot.done = true;
  return {};
}

void ResponsesStreamAdapter::observeResponseIdentity(const Object& response) {
  if (response.empty()) return;
  chat_.setIdentity(jsonvalue::StringValue(response.Get("id")), jsonvalue::StringValue(response.Get("model")));
}

platform::Result<void> ResponsesStreamAdapter::finish(const Object& response, bool incomplete) {
  // A second terminal event would end the message twice, so it is an error.
  if (finished_) return platform::Fail(std::string(kErrDuplicateResponsesTerminal));
  // The finishing state ends on every way out.
  finishing_ = true;
  platform::ScopeExit endFinishing([this] { finishing_ = false; });
  // The identity is set before anything below can start the message, which matters when the
  // terminal event is the first to arrive.
  observeResponseIdentity(response);
  const List output = jsonvalue::SliceValue(response.Get("output"));
  for (std::size_t i = 0; i < output.size(); ++i) {
    // The position in the output list serves as the output index, so output[1] meets the slot that
    // events with "output_index" 1 filled.
    if (auto r = handleItemDone(static_cast<int64_t>(i), jsonvalue::MapValue(output[i])); !r) return r;
  }
  chat_.observeUsage(jsonvalue::MapValue(response.Get("usage")));
  if (auto r = chat_.ensureStarted(); !r) return r;
  // Closes blocks whose item never got a done event; they have to end before the message_delta and
  // message_stop below.
  if (auto r = chat_.closeOpenBlocks(); !r) return r;
  std::string_view reason = "end_turn";
  // A function call takes precedence over an incomplete status. Without one, an incomplete
  // response with the reason "max_output_tokens" gives "max_tokens", and one with another reason
  // stays "end_turn".
  if (sawFunctionCall_) {
    reason = "tool_use";
  } else if (incomplete && responsesIncompleteReason(response) == "max_output_tokens") {
    reason = "max_tokens";
  }
  if (auto r = chat_.emitEvent(provider::kEventMessageDelta,
                               Object{{"type", provider::kEventMessageDelta},
                                      {"delta", Object{{"stop_reason", reason}, {"stop_sequence", nullptr}}},
                                      {"usage", chat_.usageCounters()}});
      !r) {
    return r;
  }
  if (auto r = chat_.emitEvent(provider::kEventMessageStop, Object{{"type", provider::kEventMessageStop}}); !r) {
    return r;
  }
  // Set after message_stop has gone through, so an error in an earlier step leaves finished()
  // false.
  finished_ = true;
  return {};
}

// A response.done event does not tell the outcome by its name, so the status decides. A missing or
// unlisted status is treated as completed.
platform::Result<void> ResponsesStreamAdapter::finishDone(const Object& response, const Object& event) {
  const std::string status = platform::ToLower(jsonvalue::TrimmedStringValue(response.Get("status")));
  if (status == "failed" || status == "cancelled") {
    return platform::Fail(responsesTerminalError("response.done", response, event));
  }
  return finish(response, status == "incomplete");
}

platform::Result<void> ResponsesStreamAdapter::Handle(const Object& event) {
  const std::string type = jsonvalue::TrimmedStringValue(event.Get("type"));
  const int64_t index = outputIndexOf(event.Get("output_index"));
  const Object response = jsonvalue::MapValue(event.Get("response"));
  const Object item = jsonvalue::MapValue(event.Get("item"));
  if (type == "response.created" || type == "response.in_progress") {
    observeResponseIdentity(response);
    return chat_.ensureStarted();
  }
  if (type == "response.output_item.added") return handleItemAdded(index, item);
  if (type == "response.output_text.delta" || type == "response.refusal.delta") {
    return handleTextDelta(index, responsesTextOf(event.Get("delta")));
  }
  if (type == "response.reasoning_text.delta" || type == "response.reasoning_summary_text.delta") {
    return handleReasoningDelta(index, responsesTextOf(event.Get("delta")));
  }
  if (type == "response.function_call_arguments.delta") {
    return handleFunctionArgumentsDelta(index, responsesTextOf(event.Get("delta")));
  }
  if (type == "response.function_call_arguments.done") {
    return handleFunctionArgumentsDone(index, responsesTextOf(event.Get("arguments")));
  }
  if (type == "response.output_item.done") return handleItemDone(index, item);
  if (type == "response.completed") return finish(response, false);
  if (type == "response.incomplete") return finish(response, true);
  if (type == "response.done") return finishDone(response, event);
  if (type == "response.failed" || type == "response.cancelled" || type == "response.error") {
    return platform::Fail(responsesTerminalError(type, response, event));
  }
  // A bare error event goes whole to streamError, while the response failures above look for their
  // error inside the response first.
  if (type == "error") return platform::Fail(streamError(event));
  // Event types not listed are skipped without error, so the extra progress events of the service
  // do not end the stream.
  return {};
}

}  // namespace quarn::openai
