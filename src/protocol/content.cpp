#include "quarn/protocol/content.h"

#include <utility>

#include "protocol/internal.h"

namespace quarn::protocol {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

namespace detail {
struct BlockAccess {
  static void SetRaw(BlockRaw& block, Object raw) { block.raw_ = std::move(raw); }
  static const Object& Raw(const BlockRaw& block) { return block.raw_; }
};
}  // namespace detail

namespace {

using internal::Str;

// The value re-encoded as compact JSON; empty for a missing key, null, or a
// value that cannot be written.
std::string JSONText(const Object& m, std::string_view key) {
  const Value& v = m.Get(key);
  if (v.IsAbsent()) return {};
  return jsonvalue::Stringify(v);
}

// A JSON text embedded back into a tree: null when empty or unreadable.
Value EmbeddedJSON(const std::string& text) {
  if (text.empty()) return Value();
  auto v = jsonvalue::DecodeStrict(text);
  return v ? std::move(*v) : Value();
}

template <class T>
T WithRaw(T block, const Object& element) {
  detail::BlockAccess::SetRaw(block, jsonvalue::CloneMap(element));
  return block;
}

ContentBlock DecodeBlockObject(const Object& e) {
  const std::string type = Str(e, "type");
  if (type == kBlockText) {
    TextBlock b;
    b.text = Str(e, "text");
    return WithRaw(std::move(b), e);
  }
  if (type == kBlockImage) {
    ImageBlock b;
    b.data = Str(e, "data");
    b.mimeType = Str(e, "mime_type");
    return WithRaw(std::move(b), e);
  }
  if (type == kBlockDocument) {
    DocumentBlock b;
    b.mimeType = Str(e, "mime_type");
    b.source = JSONText(e, "source");
    b.title = Str(e, "title");
    return WithRaw(std::move(b), e);
  }
  if (type == kBlockSearchResult) {
    SearchResultBlock b;
    b.query = Str(e, "query");
    b.source = Str(e, "source");
    b.title = Str(e, "title");
    b.url = Str(e, "url");
    b.snippet = Str(e, "snippet");
    return WithRaw(std::move(b), e);
  }
  if (type == kBlockResourceLink) {
    ResourceLinkBlock b;
    b.description = Str(e, "description");
    b.name = Str(e, "name");
    b.uri = Str(e, "uri");
    return WithRaw(std::move(b), e);
  }
  if (type == kBlockThinking) {
    ThinkingBlock b;
    b.thinking = Str(e, "thinking");
    b.signature = Str(e, "signature");
    return WithRaw(std::move(b), e);
  }
  if (type == kBlockToolUse) {
    ToolUseBlock b;
    b.id = Str(e, "id");
    b.name = Str(e, "name");
    b.input = JSONText(e, "input");
    return WithRaw(std::move(b), e);
  }
  if (type == kBlockToolResult) {
    ToolResultBlock b;
    b.toolUseId = Str(e, "tool_use_id");
    b.content = JSONText(e, "content");
    b.isError = internal::Bool(e, "is_error");
    b.errorCode = Str(e, "error_code");
    b.mimeType = Str(e, "mime_type");
    b.addedToolNames = internal::Strings(e, "added_tool_names");
    return WithRaw(std::move(b), e);
  }
  UnknownBlock b;
  b.blockType = type;
  return WithRaw(std::move(b), e);
}

Value TextList(const std::vector<std::string>& items) {
  List l = List::New(items.size());
  for (const auto& s : items) l.Append(Value(s));
  return Value(std::move(l));
}

}  // namespace

Object BlockRaw::RawPayload() const {
  if (raw_.empty()) return Object::New();
  return jsonvalue::CloneMap(raw_);
}

Object ToolUseBlock::InputMap() const {
  if (input.empty()) return Object::New();
  auto v = jsonvalue::DecodeStrict(input, jsonvalue::NumbersAsFloat64);
  if (!v || !v->IsObject()) return Object::New();
  return std::move(*v).AsObject();
}

Object ToolResultBlock::RawPayload() const {
  Object out = BlockRaw::RawPayload();
  if (!errorCode.empty()) out.Set("error_code", Value(errorCode));
  return out;
}

std::optional<std::string> ToolResultBlock::ContentString() const {
  if (content.empty()) return std::nullopt;
  auto v = jsonvalue::DecodeStrict(content);
  if (!v || !v->IsString()) return std::nullopt;
  return std::string(v->AsString());
}

std::string_view ContentBlock::Type() const {
  return std::visit([](const auto& b) { return b.Type(); }, v_);
}

Object ContentBlock::RawPayload() const {
  return std::visit([](const auto& b) { return b.RawPayload(); }, v_);
}

Object ContentBlock::ToMap() const {
  Object o = Object::New(6);
  struct Writer {
    Object& o;
    void operator()(const TextBlock& b) const { o.Set("Text", Value(b.text)); }
    void operator()(const ImageBlock& b) const {
      o.Set("Data", Value(b.data));
      o.Set("MIMEType", Value(b.mimeType));
    }
    void operator()(const DocumentBlock& b) const {
      o.Set("MIMEType", Value(b.mimeType));
      o.Set("Source", EmbeddedJSON(b.source));
      o.Set("Title", Value(b.title));
    }
    void operator()(const SearchResultBlock& b) const {
      o.Set("Query", Value(b.query));
      o.Set("Source", Value(b.source));
      o.Set("Title", Value(b.title));
      o.Set("URL", Value(b.url));
      o.Set("Snippet", Value(b.snippet));
    }
    void operator()(const ResourceLinkBlock& b) const {
      o.Set("Description", Value(b.description));
      o.Set("Name", Value(b.name));
      o.Set("URI", Value(b.uri));
    }
    void operator()(const ThinkingBlock& b) const {
      o.Set("Thinking", Value(b.thinking));
      o.Set("Signature", Value(b.signature));
    }
    void operator()(const ToolUseBlock& b) const {
      o.Set("ID", Value(b.id));
      o.Set("Name", Value(b.name));
      o.Set("Input", EmbeddedJSON(b.input));
    }
    void operator()(const ToolResultBlock& b) const {
      o.Set("ToolUseID", Value(b.toolUseId));
      o.Set("Content", EmbeddedJSON(b.content));
      o.Set("IsError", Value(b.isError));
      o.Set("ErrorCode", Value(b.errorCode));
      o.Set("MimeType", Value(b.mimeType));
      o.Set("AddedToolNames", TextList(b.addedToolNames));
    }
    void operator()(const UnknownBlock& b) const { o.Set("BlockType", Value(b.blockType)); }
  };
  std::visit(Writer{o}, v_);
  return o;
}

namespace {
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
  if (!obj || obj->empty()) return std::nullopt;
  return DecodeBlockObject(*obj);
}

std::vector<ContentBlock> DecodeContent(const Value& content) {
  std::vector<ContentBlock> out;
  std::string text = jsonvalue::StringValue(content);
  if (!text.empty()) {
    // A string content is shared by the raw object rather than copied again.
    Value raw = content.IsString() ? content : Value(text);
    TextBlock b;
    b.text = std::move(text);
    detail::BlockAccess::SetRaw(b, Object{{"type", Value(kBlockText)}, {"text", std::move(raw)}});
    out.emplace_back(std::move(b));
    return out;
  }
  const List items = jsonvalue::SliceValue(content);
  // Room for the elements that can become blocks only: a block is ten times
  // the size of a tree value, and a hostile list may be millions of scalars.
  size_t candidates = 0;
  for (const Value& element : items) {
    candidates += element.IsObject() || element.IsStringMap() || element.IsRecord();
  }
  out.reserve(candidates);
  for (const Value& element : items) {
    if (auto block = DecodeContentBlock(element)) out.push_back(std::move(*block));
  }
  return out;
}

}  // namespace quarn::protocol
