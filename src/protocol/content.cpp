/*
 * Turns message content from a JSON tree into typed blocks, and blocks back into trees.
 * DecodeContent takes either a string, which becomes one text block, or a list whose object
 * elements pass through DecodeContentBlock to DecodeBlockObject, where the "type" text picks the
 * struct. Each decoded block also keeps the object it came from, so its typed fields and its raw
 * payload are two views of one element. Nested JSON such as a tool input is held as compact text
 * and parsed again when ToMap, InputMap or ContentString is called.
 */
#include "quarn/protocol/content.h"

#include <utility>

#include "protocol/internal.h"
#include "protocol/lenient/readers.h"

namespace quarn::protocol {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

namespace detail {
// Gives the decoders below access to raw_. Raw returns a reference into the block, so it must not
// outlive that block.
struct BlockAccess {
  static void SetRaw(BlockRaw& block, Object raw) { block.raw_ = std::move(raw); }
  static const Object& Raw(const BlockRaw& block) { return block.raw_; }
};
}  // namespace detail

namespace {

using internal::TextAt;

// The value re-encoded as compact JSON; empty for a missing key, null, or a
// value that cannot be written.
jsonvalue::Text JSONText(const Object& m, std::string_view key) {
  const Value& v = m.Get(key);
  if (v.IsAbsent()) return {};
  return jsonvalue::Stringify(v);
}

// A JSON text embedded back into a tree: null when empty or unreadable.
Value EmbeddedJSON(std::string_view text) {
  if (text.empty()) return Value();
  auto v = jsonvalue::DecodeStrict(text);
  return v ? std::move(*v) : Value();
}

// The block keeps the element itself: its nodes are immutable while
// shared, so the block's texts and raw object are the element's own.
template <class T>
T WithRaw(T block, const Object& element) {
  detail::BlockAccess::SetRaw(block, element);
  return block;
}

// No field is checked for presence: an object holding just a known type still decodes to that
// type's struct. A type that matches no constant ends as UnknownBlock instead of being rejected.
ContentBlock DecodeBlockObject(const Object& e) {
  const jsonvalue::Text type = TextAt(e, "type");
  if (type == kBlockText) {
    TextBlock b;
    b.Text = TextAt(e, "text");
    return WithRaw(std::move(b), e);
  }
  if (type == kBlockImage) {
    ImageBlock b;
    b.Data = TextAt(e, "data");
    b.MIMEType = TextAt(e, "mime_type");
    return WithRaw(std::move(b), e);
  }
  if (type == kBlockDocument) {
    DocumentBlock b;
    b.MIMEType = TextAt(e, "mime_type");
    // A document's source is a JSON subtree kept as text, whereas a search result's source is read
    // as plain text.
    b.Source = JSONText(e, "source");
    b.Title = TextAt(e, "title");
    return WithRaw(std::move(b), e);
  }
  if (type == kBlockSearchResult) {
    SearchResultBlock b;
    b.Query = TextAt(e, "query");
    b.Source = TextAt(e, "source");
    b.Title = TextAt(e, "title");
    b.URL = TextAt(e, "url");
    b.Snippet = TextAt(e, "snippet");
    return WithRaw(std::move(b), e);
  }
  if (type == kBlockResourceLink) {
    ResourceLinkBlock b;
    b.Description = TextAt(e, "description");
    b.Name = TextAt(e, "name");
    b.URI = TextAt(e, "uri");
    return WithRaw(std::move(b), e);
  }
  if (type == kBlockThinking) {
    ThinkingBlock b;
    b.Thinking = TextAt(e, "thinking");
    b.Signature = TextAt(e, "signature");
    return WithRaw(std::move(b), e);
  }
  if (type == kBlockToolUse) {
    ToolUseBlock b;
    b.ID = TextAt(e, "id");
    b.Name = TextAt(e, "name");
    b.Input = JSONText(e, "input");
    return WithRaw(std::move(b), e);
  }
  if (type == kBlockToolResult) {
    ToolResultBlock b;
    b.ToolUseID = TextAt(e, "tool_use_id");
    b.Content = JSONText(e, "content");
    // Follows the rule of BoolValue, so the strings "true" and "yes" set the flag too, while the
    // number 1 does not.
    b.IsError = lenient::MessageBool(e.Get("is_error"));
    b.ErrorCode = TextAt(e, "error_code");
    b.MIMEType = TextAt(e, "mime_type");
    // Items without text are dropped: ["a", "", null] gives just "a".
    b.AddedToolNames = internal::Strings(e, "added_tool_names");
    return WithRaw(std::move(b), e);
  }
  UnknownBlock b;
  b.BlockType = type;
  return WithRaw(std::move(b), e);
}

Value TextList(const std::vector<std::string>& items) {
  List l = List::New(items.size());
  for (const auto& s : items) l.Append(Value(s));
  return Value(std::move(l));
}

}  // namespace

// Hands out a clone, so keys the caller sets do not reach the element the block shares. A block
// with no raw object gives a new empty object, not a null one.
Object BlockRaw::RawPayload() const {
  if (raw_.empty()) return Object::New();
  return jsonvalue::CloneMap(raw_);
}

// Parses Input afresh on each call. Numbers become 64-bit floats, so integers beyond 2^53 can lose
// digits that the Input text still has. Text that is empty, unreadable or not an object, such as
// [1,2], gives a new empty object.
Object ToolUseBlock::InputMap() const {
  if (Input.empty()) return Object::New();
  auto v = jsonvalue::DecodeStrict(Input, jsonvalue::NumbersAsFloat64);
  if (!v || !v->IsObject()) return Object::New();
  return std::move(*v).AsObject();
}

Object ToolResultBlock::RawPayload() const {
  // The base call returns a clone, so the override below leaves the stored raw object as it was.
  // An empty ErrorCode does not remove an error_code key already there.
  Object out = BlockRaw::RawPayload();
  if (!ErrorCode.empty()) out.Set("error_code", Value(ErrorCode));
  return out;
}

// Content is JSON text, so a string arrives quoted: "ok" with its quotes yields ok, and a list
// yields nullopt. An empty JSON string is two quote characters, hence not empty here, and yields
// an empty string rather than nullopt.
std::optional<std::string> ToolResultBlock::ContentString() const {
  if (Content.empty()) return std::nullopt;
  auto v = jsonvalue::DecodeStrict(Content);
  if (!v || !v->IsString()) return std::nullopt;
  return std::string(v->AsString());
}

std::string_view ContentBlock::Type() const {
  return std::visit([](const auto& b) { return b.Type(); }, v_);
}

Object ContentBlock::RawPayload() const {
  // The call is made on the concrete alternative, so a tool result uses its own RawPayload, which
  // adds the error code.
  return std::visit([](const auto& b) { return b.RawPayload(); }, v_);
}

Object ContentBlock::ToMap() const {
  // Six is the largest number of keys one writer sets, for a tool result.
  Object o = Object::New(6);
  // One overload per block type; std::visit needs a match for each alternative, so a new type must
  // get its writer here. Fields are written even when empty, under names that differ from the keys
  // read in decoding.
  struct Writer {
    Object& o;
    void operator()(const TextBlock& b) const { o.Set("Text", Value(b.Text)); }
    void operator()(const ImageBlock& b) const {
      o.Set("Data", Value(b.Data));
      o.Set("MIMEType", Value(b.MIMEType));
    }
    void operator()(const DocumentBlock& b) const {
      o.Set("MIMEType", Value(b.MIMEType));
      o.Set("Source", EmbeddedJSON(b.Source));
      o.Set("Title", Value(b.Title));
    }
    void operator()(const SearchResultBlock& b) const {
      o.Set("Query", Value(b.Query));
      o.Set("Source", Value(b.Source));
      o.Set("Title", Value(b.Title));
      o.Set("URL", Value(b.URL));
      o.Set("Snippet", Value(b.Snippet));
    }
    void operator()(const ResourceLinkBlock& b) const {
      o.Set("Description", Value(b.Description));
      o.Set("Name", Value(b.Name));
      o.Set("URI", Value(b.URI));
    }
    void operator()(const ThinkingBlock& b) const {
      o.Set("Thinking", Value(b.Thinking));
      o.Set("Signature", Value(b.Signature));
    }
    void operator()(const ToolUseBlock& b) const {
      o.Set("ID", Value(b.ID));
      o.Set("Name", Value(b.Name));
      o.Set("Input", EmbeddedJSON(b.Input));
    }
    void operator()(const ToolResultBlock& b) const {
      o.Set("ToolUseID", Value(b.ToolUseID));
      o.Set("Content", EmbeddedJSON(b.Content));
      o.Set("IsError", Value(b.IsError));
      o.Set("ErrorCode", Value(b.ErrorCode));
      o.Set("MimeType", Value(b.MIMEType));
      o.Set("AddedToolNames", TextList(b.AddedToolNames));
    }
    void operator()(const UnknownBlock& b) const { o.Set("BlockType", Value(b.BlockType)); }
  };
  std::visit(Writer{o}, v_);
  return o;
}

namespace {
// Returns a copy, so the result does not depend on the block's lifetime.
template <class T>
std::optional<T> As(const ContentBlock* block) {
  if (block == nullptr) return std::nullopt;
  if (const T* b = block->Get<T>()) return *b;
  return std::nullopt;
}
}  // namespace

std::optional<TextBlock> AsTextBlock(const ContentBlock& block) { return As<TextBlock>(&block); }
std::optional<TextBlock> AsTextBlock(const ContentBlock* block) { return As<TextBlock>(block); }
std::optional<ToolUseBlock> AsToolUseBlock(const ContentBlock& block) {
  return As<ToolUseBlock>(&block);
}
std::optional<ToolUseBlock> AsToolUseBlock(const ContentBlock* block) {
  return As<ToolUseBlock>(block);
}
std::optional<ToolResultBlock> AsToolResultBlock(const ContentBlock& block) {
  return As<ToolResultBlock>(&block);
}
std::optional<ToolResultBlock> AsToolResultBlock(const ContentBlock* block) {
  return As<ToolResultBlock>(block);
}

std::optional<ContentBlock> DecodeContentBlock(const Value& element) {
  auto obj = jsonvalue::AnyMap(element);
  // AnyMap reads null as a null object, so null and {} both stop here, as do scalars; {"x":1} goes
  // on and becomes an UnknownBlock.
  if (!obj || obj->empty()) return std::nullopt;
  return DecodeBlockObject(*obj);
}

std::vector<ContentBlock> DecodeContent(const Value& content) {
  std::vector<ContentBlock> out;
  jsonvalue::Text text = jsonvalue::Text::Of(content);
  if (!text.empty()) {
    // A string content is shared by the raw object and the text.
    TextBlock b;
    b.Text = text;
    Object block = Object::New(2);  // keys in their order: each one is appended
    block.Set("text", Value(text));
    block.Set("type", Value(kBlockText));
    detail::BlockAccess::SetRaw(b, std::move(block));
    out.emplace_back(std::move(b));
    return out;
  }
  // An empty string also gets here and yields no blocks, as does a lone object, since neither is a
  // list.
  const List items = jsonvalue::SliceValue(content);
  // Room for the elements that can become blocks only: a block is ten times
  // the size of a tree value, and a hostile list may be millions of scalars.
  size_t candidates = 0;
  for (const Value& element : items) {
    // These are the kinds AnyMap can turn into a filled object, so the count is an upper bound:
    // [{"type":"text"}, {}, 7] counts two and yields one block.
    candidates += element.IsObject() || element.IsStringMap() || element.IsRecord();
  }
  out.reserve(candidates);
  for (const Value& element : items) {
    // Unreadable elements are skipped, so a block's index can be lower than its element's index in
    // the list.
    if (auto block = DecodeContentBlock(element)) out.push_back(std::move(*block));
  }
  return out;
}

}  // namespace quarn::protocol
