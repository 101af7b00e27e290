/*
 * Builds one assistant message from a stream of chunks and hands it to a callback as ordered
 * events. Handle folds a chunk's usage into the counters, starts the message if needed, then
 * passes reasoning, text and tool-call fragments to the emit methods, which open and close blocks
 * as the kind of content changes. Those methods share lastIndex_, the two open flags and
 * openBlocks_, so blocks must be opened and closed through them. A failing callback stops the work
 * at once and its error is returned. The free functions bring usage reports with differing key
 * names into one shape.
 */
#include "provider/openai/stream_adapter.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

#include "platform/crypto/crypto.h"
#include "platform/text/text.h"
#include "provider/openai/internal.h"

namespace quarn::openai {
namespace {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

constexpr std::string_view kInputTokens = "input_tokens";
constexpr std::string_view kOutputTokens = "output_tokens";
constexpr std::string_view kCacheCreation = "cache_creation_input_tokens";
constexpr std::string_view kCacheRead = "cache_read_input_tokens";
constexpr std::string_view kCacheDeleted = "cache_deleted_input_tokens";
constexpr std::string_view kReasoningTokens = "reasoning_tokens";
constexpr std::string_view kTotalTokens = "total_tokens";

// An integer, a float truncated toward zero, an integral JSON number, or a
// decimal text after trimming; nothing for anything else.
std::optional<int64_t> usableInt(const Value& v) {
  if (v.IsString()) {
    std::string_view text = platform::TrimSpaceView(v.AsString());
    int64_t out = 0;
    // The parse must use up the whole text: "12" gives 12, while "12.5", "12 tokens" and a number
    // too big for int64 give nothing.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return out;
  }
  if (std::optional<int64_t> n = jsonvalue::Int64Value(v)) return n;
  // A decoded number with a fraction counts truncated toward zero.
  if (std::optional<double> f = jsonvalue::FiniteFloatValue(v); f && std::fabs(*f) < 9.2e18) {
    return static_cast<int64_t>(std::trunc(*f));
  }
  return std::nullopt;
}

// Stores under |key| the first usable of |names| in |source|.
void copyUsageInt(Object& target, std::string_view key, const Object& source,
                  std::initializer_list<std::string_view> names) {
  if (source.empty()) return;
  for (std::string_view name : names) {
    // An unusable value falls through to the next name. When no name is usable the target keeps
    // what an earlier call stored, which lets normalizedOpenAIUsage layer its sources.
    if (std::optional<int64_t> n = usableInt(source.Get(name))) {
      target.Set(key, *n);
      return;
    }
  }
}

int64_t intOf(const Object& o, std::string_view key) { return jsonvalue::IntValueLenient(o.Get(key)); }

double roundedRatio(int64_t part, int64_t total) {
  // Without a total there is no share to report, and the division by zero is avoided.
  if (total <= 0) return 0;
  const double ratio = static_cast<double>(part) / static_cast<double>(total);
  // Rounds to four decimals: 2 of 3 gives 6666.67, then 6667, then 0.6667.
  return std::floor(ratio * 10000 + 0.5) / 10000;
}

}  // namespace

std::string_view stopReasonForFinish(std::string_view finishReason) {
  if (finishReason == "length") return "max_tokens";
  if (finishReason == "tool_calls") return "tool_use";
  // Any other reason, "stop" as well as one not known here, counts as a normal end of turn.
  return "end_turn";
}

std::string randomID() {
  uint8_t bytes[12];
  // Twelve random bytes give 24 hex digits. If the random source fails, the clock in nanoseconds
  // stands in, so an id is still produced.
  if (platform::RandomBytes(bytes)) return platform::HexEncode(std::span<const uint8_t>(bytes));
  return std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

Object normalizedOpenAIUsage(const Object& raw) {
  if (raw.empty()) return Object();
  Object out = Object::New();
  copyUsageInt(out, kInputTokens, raw, {kInputTokens});
  copyUsageInt(out, kOutputTokens, raw, {kOutputTokens, "completion_tokens"});
  copyUsageInt(out, kCacheCreation, raw, {kCacheCreation});
  copyUsageInt(out, kCacheRead, raw, {kCacheRead});
  copyUsageInt(out, kCacheDeleted, raw, {kCacheDeleted});
  copyUsageInt(out, kReasoningTokens, raw, {kReasoningTokens, "reasoning_output_tokens"});
  copyUsageInt(out, kTotalTokens, raw, {kTotalTokens});
  // These run after the top-level copies, so a usable figure in the details replaces the one
  // above, and input_tokens_details has the last word over prompt_tokens_details.
  for (std::string_view details : {"prompt_tokens_details", "input_tokens_details"}) {
    const Object d = jsonvalue::MapValue(raw.Get(details));
    copyUsageInt(out, kCacheRead, d, {"cached_tokens"});
    copyUsageInt(out, kCacheCreation, d, {"cache_write_tokens", "cache_creation_tokens", "cached_creation_tokens"});
  }
  // Prompt tokens include the cached ones; Diredizar input excludes them.
  std::optional<int64_t> prompt = usableInt(raw.Get(kInputTokens));
  if (!prompt) prompt = usableInt(raw.Get("prompt_tokens"));
  if (prompt) {
    // Must come after the cache figures are settled. With prompt_tokens 1000, 600 read from cache
    // and 100 written, input becomes 300. When the cache figures exceed the prompt, input is held
    // at 0.
    const int64_t input = *prompt - intOf(out, kCacheRead) - intOf(out, kCacheCreation);
    out.Set(kInputTokens, input < 0 ? int64_t{0} : input);
  }
  // The nested reasoning figures likewise replace a top-level one when they are usable.
  copyUsageInt(out, kReasoningTokens, jsonvalue::MapValue(raw.Get("completion_tokens_details")), {kReasoningTokens});
  copyUsageInt(out, kReasoningTokens, jsonvalue::MapValue(raw.Get("output_tokens_details")), {kReasoningTokens});
  const int64_t total = intOf(out, kTotalTokens);
  // Reached without input only when the report had no usable prompt figure. Input is then what the
  // total leaves over: total 50 and output 20 give 30. A remainder below 1 is dropped, so the key
  // stays absent rather than claiming zero input.
  if (total >= 1 && !out.Has(kInputTokens)) {
    const int64_t inferred = total - intOf(out, kOutputTokens) - intOf(out, kCacheCreation) - intOf(out, kCacheRead);
    if (inferred >= 1) out.Set(kInputTokens, inferred);
  }
  return out.empty() ? Object() : out;
}

Object openAIPromptCacheObservation(const Object& usage) {
  if (usage.empty()) return Object();
  const int64_t input = intOf(usage, kInputTokens);
  const int64_t read = intOf(usage, kCacheRead);
  const int64_t creation = intOf(usage, kCacheCreation);
  const int64_t deleted = intOf(usage, kCacheDeleted);
  // Expects normalised usage, where input leaves out cached tokens, so adding them back restores
  // the full prompt. Input 300, read 600 and creation 100 give a total of 1000 and ratios of 0.6,
  // 0.1 and 0.7. Deleted tokens are reported but not counted in the total.
  const int64_t total = input + read + creation;
  Object out{{kInputTokens, input},
             {"total_input_tokens", total},
             {kCacheRead, read},
             {kCacheCreation, creation},
             {kCacheDeleted, deleted},
             {"cache_accounted_input_tokens", read + creation},
             {"cache_read_ratio", roundedRatio(read, total)},
             {"cache_creation_ratio", roundedRatio(creation, total)},
             {"cache_accounted_ratio", roundedRatio(read + creation, total)}};
  for (std::string_view key : {kOutputTokens, kReasoningTokens, kTotalTokens}) {
    // Copied only when usable, so a consumer can tell a missing figure from a zero.
    if (std::optional<int64_t> n = usableInt(usage.Get(key))) out.Set(key, *n);
  }
  return out;
}

platform::Result<void> StreamAdapter::emit(std::string_view type, Object event) {
  return emit_(provider::StreamEvent{std::string(type), std::move(event)});
}

Object StreamAdapter::counters(bool all) const {
  Object usage{{kInputTokens, inputTokens_},
               {kOutputTokens, outputTokens_},
               {kCacheCreation, cacheCreationInputTokens_},
               {kCacheRead, cacheReadInputTokens_}};
  if (all || reasoningTokens_ > 0) usage.Set(kReasoningTokens, reasoningTokens_);
  if (all || totalTokens_ > 0) usage.Set(kTotalTokens, totalTokens_);
  return usage;
}

void StreamAdapter::setIdentity(std::string_view messageID, std::string_view model) {
  if (std::string_view id = platform::TrimSpaceView(messageID); !id.empty()) messageID_ = std::string(id);
  if (std::string_view m = platform::TrimSpaceView(model); !m.empty()) model_ = std::string(m);
}

// An entry stays in the map after its block has stopped, so this tells where a call was placed,
// not whether it is still open; isOpen answers that.
int64_t StreamAdapter::toolBlockIndex(int64_t toolCallIndex) const {
  auto it = toolBlocks_.find(toolCallIndex);
  return it == toolBlocks_.end() ? -1 : it->second.contentIndex;
}

platform::Result<void> StreamAdapter::closeBlock(int64_t index) {
  // Erasing first makes a second close a no-op, so a block gets no second stop event. The thinking
  // and text flags are not touched here, which is why those blocks need their own close methods.
  if (openBlocks_.erase(index) == 0) return {};
  return emit(provider::kEventContentBlockStop,
              Object{{"type", provider::kEventContentBlockStop}, {"index", index}});
}

platform::Result<void> StreamAdapter::ensureStarted() {
  if (started_) return {};
  // Set before the emit, so a failing callback cannot lead to a second message_start.
  started_ = true;
  if (messageID_.empty()) messageID_ = "msg_" + randomID();
  Object usage = counters(true);
  // The start reports output as 0 whatever the counter holds; the counted figure comes with the
  // message_delta in finish.
  usage.Set(kOutputTokens, 0);
  return emit(provider::kEventMessageStart,
              Object{{"type", provider::kEventMessageStart},
                     {"message", Object{{"id", messageID_},
                                        {"type", "message"},
                                        {"role", "assistant"},
                                        {"content", List::New()},
                                        {"model", model_},
                                        {"stop_reason", nullptr},
                                        {"stop_sequence", nullptr},
                                        {"usage", std::move(usage)}}}});
}

platform::Result<void> StreamAdapter::emitThinking(std::string_view fragment) {
  if (!thinkingOpen_) {
    // Text must stop before lastIndex_ moves on, because closeText reports that index. This order
    // keeps at most one of thinking and text open, and the open one is the block opened last.
    if (auto r = closeText(); !r) return r;
    ++lastIndex_;
    thinkingOpen_ = true;
    openBlocks_.insert(lastIndex_);
    if (auto r = emit(provider::kEventContentBlockStart,
                      Object{{"type", provider::kEventContentBlockStart},
                             {"index", lastIndex_},
                             {"content_block", Object{{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}}});
        !r) {
      return r;
    }
  }
  return emit(provider::kEventContentBlockDelta,
              Object{{"type", provider::kEventContentBlockDelta},
                     {"index", lastIndex_},
                     {"delta", Object{{"type", "thinking_delta"}, {"thinking", fragment}}}});
}

platform::Result<void> StreamAdapter::emitText(std::string_view fragment) {
  if (!textOpen_) {
    // Same order as in emitThinking: the thinking block stops under its own index before the next
    // is taken. Tool blocks stay open, since their fragments may still arrive.
    if (auto r = closeThinking(); !r) return r;
    ++lastIndex_;
    textOpen_ = true;
    openBlocks_.insert(lastIndex_);
    if (auto r = emit(provider::kEventContentBlockStart,
                      Object{{"type", provider::kEventContentBlockStart},
                             {"index", lastIndex_},
                             {"content_block", Object{{"type", "text"}, {"text", ""}}}});
        !r) {
      return r;
    }
  }
  return emit(provider::kEventContentBlockDelta,
              Object{{"type", provider::kEventContentBlockDelta},
                     {"index", lastIndex_},
                     {"delta", Object{{"type", "text_delta"}, {"text", fragment}}}});
}

platform::Result<void> StreamAdapter::emitToolCall(const Object& call) {
  const int64_t key = jsonvalue::IntValueLenient(call.Get("index"));
  const Object function = jsonvalue::MapValue(call.Get("function"));
  // The call's index picks the block, so fragments of parallel calls may interleave. After
  // thinking at 0 and text at 1, calls 0 and 1 get content blocks 2 and 3, and later fragments of
  // call 0 still go to 2.
  auto it = toolBlocks_.find(key);
  if (it == toolBlocks_.end()) {
    if (auto r = closeThinking(); !r) return r;
    if (auto r = closeText(); !r) return r;
    ++lastIndex_;
    ToolBlock block;
    block.contentIndex = lastIndex_;
    // Id and name are read only from the fragment that opens the block; later ones add arguments
    // alone. A blank id is replaced, so the tool_use block always has one.
    block.id = jsonvalue::TrimmedStringValue(call.Get("id"));
    if (block.id.empty()) block.id = "toolu_" + randomID();
    block.name = jsonvalue::StringValue(function.Get("name"));
    it = toolBlocks_.emplace(key, std::move(block)).first;
    openBlocks_.insert(lastIndex_);
    if (auto r = emit(provider::kEventContentBlockStart,
                      Object{{"type", provider::kEventContentBlockStart},
                             {"index", lastIndex_},
                             {"content_block", Object{{"type", "tool_use"},
                                                      {"id", it->second.id},
                                                      {"name", it->second.name},
                                                      {"input", Object::New()}}}});
        !r) {
      return r;
    }
  }
  const Value& arguments = function.Get("arguments");
  // A fragment that only announces the call has nothing to append, so the block is opened without
  // a delta.
  if (!arguments.IsString() || arguments.AsString().empty()) return {};
  return emit(provider::kEventContentBlockDelta,
              Object{{"type", provider::kEventContentBlockDelta},
                     {"index", it->second.contentIndex},
                     {"delta", Object{{"type", "input_json_delta"}, {"partial_json", arguments}}}});
}

platform::Result<void> StreamAdapter::closeThinking() {
  if (!thinkingOpen_) return {};
  thinkingOpen_ = false;
  // lastIndex_ is still this block's index, because each method that opens another block closes
  // this one first.
  openBlocks_.erase(lastIndex_);
  return emit(provider::kEventContentBlockStop,
              Object{{"type", provider::kEventContentBlockStop}, {"index", lastIndex_}});
}

platform::Result<void> StreamAdapter::closeText() {
  if (!textOpen_) return {};
  textOpen_ = false;
  openBlocks_.erase(lastIndex_);
  return emit(provider::kEventContentBlockStop,
              Object{{"type", provider::kEventContentBlockStop}, {"index", lastIndex_}});
}

platform::Result<void> StreamAdapter::closeOpenBlocks() {
  if (auto r = closeThinking(); !r) return r;
  if (auto r = closeText(); !r) return r;
  // With thinking and text closed, only tool blocks remain. The set is ordered, so they stop in
  // ascending index, and each is erased before its event goes out.
  while (!openBlocks_.empty()) {
    const int64_t index = *openBlocks_.begin();
    openBlocks_.erase(openBlocks_.begin());
    if (auto r = emit(provider::kEventContentBlockStop,
                      Object{{"type", provider::kEventContentBlockStop}, {"index", index}});
        !r) {
      return r;
    }
  }
  return {};
}

Object StreamAdapter::observeUsage(const Object& raw) {
  if (raw.empty()) return Object();
  Object usage = normalizedOpenAIUsage(raw);
  if (usage.empty()) return Object();
  // Set even when the figures are all zero: it records that usage was reported, which
  // promptCacheObservation depends on.
  usageSeen_ = true;
  auto take = [&](std::string_view key, int64_t& counter) {
    // Figures replace, they do not add up, since a later report restates the count. A zero or
    // missing figure leaves the earlier one in place.
    if (const int64_t n = jsonvalue::IntValueLenient(usage.Get(key)); n > 0) counter = n;
  };
  take(kInputTokens, inputTokens_);
  take(kOutputTokens, outputTokens_);
  take(kCacheCreation, cacheCreationInputTokens_);
  take(kCacheRead, cacheReadInputTokens_);
  take(kReasoningTokens, reasoningTokens_);
  take(kTotalTokens, totalTokens_);
  return usage;
}

platform::Result<void> StreamAdapter::emitUsageDelta(const Object& usage) {
  if (usage.empty()) return {};
  // The delta is empty, with no stop_reason, so this updates usage without ending the message.
  return emit(provider::kEventMessageDelta,
              Object{{"type", provider::kEventMessageDelta}, {"delta", Object::New()}, {"usage", usage}});
}

Object StreamAdapter::promptCacheObservation() const {
  if (!usageSeen_) return Object();
  // Works from the running counters, so figures that came in separate reports are combined.
  return openAIPromptCacheObservation(counters(false));
}

platform::Result<void> StreamAdapter::finish(std::string_view finishReason) {
  // Blocks must stop before the closing message_delta, and message_stop comes last.
  if (auto r = closeOpenBlocks(); !r) return r;
  if (auto r = emit(provider::kEventMessageDelta,
                    Object{{"type", provider::kEventMessageDelta},
                           {"delta", Object{{"stop_reason", stopReasonForFinish(finishReason)},
                                            {"stop_sequence", nullptr}}},
                           {"usage", counters(false)}});
      !r) {
    return r;
  }
  // Set before the last emit, so the message counts as finished even if the callback fails on
  // message_stop.
  finished_ = true;
  return emit(provider::kEventMessageStop, Object{{"type", provider::kEventMessageStop}});
}

platform::Result<void> StreamAdapter::Handle(const Object& chunk) {
  // Usage is taken in before ensureStarted, so message_start already carries input and cache
  // figures that come with the first chunk.
  const Object usage = observeUsage(jsonvalue::MapValue(chunk.Get("usage")));
  if (auto r = ensureStarted(); !r) return r;
  const List choices = jsonvalue::SliceValue(chunk.Get("choices"));
  // A chunk without choices yields at most a usage delta. When such a chunk follows the finish
  // reason, its delta comes after message_stop.
  if (choices.empty()) return emitUsageDelta(usage);
  // Only the first choice is read; further ones are ignored.
  const Object choice = jsonvalue::MapValue(choices[0]);
  const Object delta = jsonvalue::MapValue(choice.Get("delta"));
  if (const Value& reasoning = delta.Get("reasoning_content"); reasoning.IsString() && !reasoning.AsString().empty()) {
    if (auto r = emitThinking(reasoning.AsString()); !r) return r;
  }
  // Empty content opens no block, so a chunk that merely sets the role does not leave an empty
  // text block behind.
  if (const Value& content = delta.Get("content"); content.IsString() && !content.AsString().empty()) {
    if (auto r = emitText(content.AsString()); !r) return r;
  }
  for (const Value& call : jsonvalue::SliceValue(delta.Get("tool_calls"))) {
    if (auto r = emitToolCall(jsonvalue::MapValue(call)); !r) return r;
  }
  // The first finish_reason ends the message; a later one would end it a
  // second time.
  if (const std::string reason = jsonvalue::StringValue(choice.Get("finish_reason")); !reason.empty() && !finished_) {
    return finish(reason);
  }
  return {};
}

}  // namespace quarn::openai
