/*
 * Builds the JSON text of a Chat Completions call in two steps: buildPayloadWithStream assembles
 * an Object tree from the options and the request, and marshalOpenAIBody writes that tree as text.
 * On the way, user and assistant contents are split or merged into Chat messages, and tools become
 * function definitions. A tool schema given as text travels through the tree as a RawSchema
 * record, which writeValue splices in without decoding it again. Such a schema is checked while
 * the tree is built, but a bad one makes the call fail only when the text is written.
 */
#include "provider/openai/chat_request.h"

#include "platform/crypto/crypto.h"
#include "platform/env/env.h"
#include "platform/text/text.h"
#include "provider/openai/compat.h"
#include "provider/openai/internal.h"

namespace quarn::openai {
namespace {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

constexpr std::string_view kErrModelRequired = "provider: model is required";

// A tool's ready schema text, placed in the body as it stands. |valid| tells
// whether it is one JSON value; the writer refuses it otherwise.
class RawSchema final : public jsonvalue::Record {
 public:
  // The caller passes the verdict of its own decoding; nothing here compares |valid| with the
  // text.
  RawSchema(std::string text, bool valid) : text_(std::move(text)), valid_(valid) {}
  const std::string& Text() const { return text_; }
  bool Valid() const { return valid_; }
  // Lets code that knows nothing of RawSchema read the schema as an ordinary value. writeValue
  // does not take this way, since a decoded object would lose the author's key order.
  platform::Result<Value> ToJSON() const override { return jsonvalue::DecodeStrict(text_); }

 private:
  std::string text_;
  bool valid_;
};

// Null for a plain value and for a record of another type. The pointer is borrowed from the record
// in |v| and must not outlive it.
const RawSchema* asRawSchema(const Value& v) {
  if (!v.IsRecord()) return nullptr;
  return dynamic_cast<const RawSchema*>(v.AsRecord());
}

// Valid JSON text without the white space between its tokens.
std::string compactJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      out += c;
      // An escaped character is copied together with its backslash, so that an escaped quote does
      // not end the string: in "a\" b" the space is kept because the string is still open there.
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
      out += c;
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      // Dropping white space is harmless just for valid JSON: the invalid text 1 2 would turn into
      // the valid 12. That is why writeValue tests Valid() before it compacts.
      out += c;
    }
  }
  return out;
}

// Walks objects and lists itself so that a raw schema is found at any depth, and leaves all other
// values to EncodeAppend. On failure |out| still holds the part written so far, so the caller has
// to discard it.
platform::Result<void> writeValue(std::string& out, const Value& v) {
  if (const RawSchema* raw = asRawSchema(v)) {
    // The message quotes at most the first 64 bytes, which keeps a large schema out of the error
    // text.
    if (!raw->Valid()) return platform::Fail("invalid raw JSON tool schema: " + platform::Quote(raw->Text().substr(0, 64)));
    out += compactJSON(raw->Text());
    return {};
  }
  if (v.IsObject()) {
    out += '{';
    bool first = true;
    for (const jsonvalue::Member& m : v.AsObject()) {
      if (!first) out += ',';
      first = false;
      if (auto r = jsonvalue::EncodeAppend(out, Value(std::string_view(m.key))); !r) return r;
      out += ':';
      if (auto r = writeValue(out, m.value); !r) return r;
    }
    out += '}';
    return {};
  }
  if (v.IsList()) {
    out += '[';
    bool first = true;
    for (const Value& item : v.AsList()) {
      if (!first) out += ',';
      first = false;
      if (auto r = writeValue(out, item); !r) return r;
    }
    out += ']';
    return {};
  }
  return jsonvalue::EncodeAppend(out, v);
}

Object textPart(std::string_view text) { return Object{{"type", "text"}, {"text", text}}; }

// Ends the current run of user parts: no parts add no message, a single text part becomes a plain
// string content, and anything else, such as a text and an image, is sent as a list of parts.
void appendUserContentMessage(std::vector<Object>& parts, List& out) {
  if (parts.empty()) return;
  if (parts.size() == 1 && jsonvalue::StringValue(parts[0].Get("type")) == "text") {
    out.Append(Object{{"role", "user"}, {"content", parts[0].Get("text")}});
  } else {
    out.Append(Object{{"role", "user"}, {"content", Value::ObjectListOf(std::move(parts))}});
  }
  // The parts may have been moved from; clearing gives the caller a vector that is known to be
  // empty for the next run.
  parts.clear();
}

// |schema| with every null "properties" below it made an empty object.
bool normalizeSchemaValue(Value& v);

// Looks into the object elements alone; a list nested directly in this list stays as it is. An
// element is copied, normalised and written back only when something in it changed.
bool normalizeSchemaList(List& list) {
  bool changed = false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].IsObject()) continue;
    Object item = list[i].AsObject();
    if (normalizeOpenAIToolSchema(item)) {
      *list.MutableAt(i) = Value(std::move(item));
      changed = true;
    }
  }
  return changed;
}

// Recurses through normalizeOpenAIToolSchema for objects and normalizeSchemaList for lists. The
// work is done on a local value, and |v| is assigned only after a change, so false means that |v|
// was left alone.
bool normalizeSchemaValue(Value& v) {
  if (v.IsObject()) {
    Object o = v.AsObject();
    if (!normalizeOpenAIToolSchema(o)) return false;
    v = Value(std::move(o));
    return true;
  }
  if (v.IsList()) {
    List l = v.AsList();
    if (!normalizeSchemaList(l)) return false;
    v = Value(std::move(l));
    return true;
  }
  return false;
}

}  // namespace

// Replacements are gathered during the loop and set after it, so that the schema is not modified
// while it is being iterated. A change deep down replaces every member on the path: for {"items":
// {"properties": null}} the inner call changes its copy of "items", which the outer call then
// sets.
bool normalizeOpenAIToolSchema(Object& schema) {
  if (schema.IsNull()) return false;
  bool changed = false;
  std::vector<std::pair<std::string, Value>> replaced;
  for (const jsonvalue::Member& m : schema) {
    if (m.key == std::string_view("properties") && m.value.IsAbsent()) {
      replaced.emplace_back(std::string(m.key), Value(Object::New()));
      continue;
    }
    Value v = m.value;
    if (normalizeSchemaValue(v)) replaced.emplace_back(std::string(m.key), std::move(v));
  }
  for (auto& [key, value] : replaced) {
    schema.Set(key, std::move(value));
    changed = true;
  }
  return changed;
}

namespace {

// The normalised text of a raw schema and whether it is one JSON value.
std::pair<std::string, bool> normalizedRawSchema(std::string_view raw) {
  platform::Result<Value> decoded = jsonvalue::DecodeStrict(raw);
  // Invalid text is passed on with false instead of failing here, so that writeValue can quote it
  // in its error.
  if (!decoded) return {std::string(raw), false};
  if (!decoded->IsObject()) return {std::string(raw), true};
  Object schema = decoded->AsObject();
  // Returning the raw text, not a new encoding, keeps the author's key order whenever there was
  // nothing to replace.
  if (!normalizeOpenAIToolSchema(schema)) return {std::string(raw), true};
  platform::Result<std::string> text = jsonvalue::Encode(Value(schema));
  return {text ? std::move(*text) : std::string(raw), true};
}

}  // namespace

std::string normalizeOpenAIToolRawSchema(std::string_view raw) { return normalizedRawSchema(raw).first; }

Value openAIToolParameters(const provider::ToolDefinition& tool) {
  // The schema text wins over InputSchema when both are given. This function cannot report an
  // error, so an invalid text is only marked in the record and refused by marshalOpenAIBody.
  if (!tool.InputJSONSchema.empty()) {
    auto [text, valid] = normalizedRawSchema(tool.InputJSONSchema);
    return Value::RecordOf(std::make_shared<RawSchema>(std::move(text), valid));
  }
  Object schema = tool.InputSchema;
  if (schema.empty()) return Object{{"type", "object"}, {"properties", Object::New()}};
  normalizeOpenAIToolSchema(schema);
  return schema;
}

List openAITools(const std::vector<provider::ToolDefinition>& tools) {
  List out = List::New(tools.size());
  for (const provider::ToolDefinition& tool : tools) {
    std::string name = platform::TrimSpace(tool.Name);
    // A tool with a blank name is left out, so the result can be shorter than |tools|.
    if (name.empty()) continue;
    out.Append(Object{{"type", "function"},
                      {"function", Object{{"name", std::move(name)},
                                          {"description", tool.Description},
                                          {"parameters", openAIToolParameters(tool)}}}});
  }
  return out;
}

std::vector<Object> contentBlocks(const Value& content) { return jsonvalue::MapSliceValue(content); }

// The arguments of a Chat function call are a string that holds JSON. A string input is therefore
// taken to be that text already and is not quoted a second time, while an object is encoded into
// it.
std::string toolInputString(const Value& input) {
  if (input.IsString()) return std::string(input.AsString());
  platform::Result<std::string> text = jsonvalue::Encode(input);
  return text ? std::move(*text) : std::string("{}");
}

std::string openAIDataURL(std::string_view data, std::string_view mediaType) {
  data = platform::TrimSpaceView(data);
  if (data.empty()) return "";
  // Tested before the decoding below, because the colon in a data URL is not a Base64 character
  // and the check would refuse it.
  if (data.starts_with("data:")) return std::string(data);
  // Decoding serves as a check; the trimmed text itself is sent. With a blank media type, "aGk="
  // becomes "data:image/png;base64,aGk=".
  if (!platform::Base64Decode(data)) return "";
  std::string_view type = platform::TrimSpaceView(mediaType);
  return "data:" + std::string(type.empty() ? std::string_view("image/png") : type) + ";base64," + std::string(data);
}

Object openAIImagePart(const Object& block) {
  if (jsonvalue::StringValue(block.Get("type")) != "image") return Object();
  std::string url = jsonvalue::TrimmedStringValue(block.Get("url"));
  const Object source = jsonvalue::MapValue(block.Get("source"));
  const std::string sourceType = jsonvalue::TrimmedStringValue(source.Get("type"));
  // A source of type "url" or "base64" replaces the block's own "url", even when the source yields
  // nothing usable.
  if (sourceType == "url") {
    url = jsonvalue::TrimmedStringValue(source.Get("url"));
  } else if (sourceType == "base64") {
    url = openAIDataURL(jsonvalue::StringValue(source.Get("data")), jsonvalue::StringValue(source.Get("media_type")));
  }
  // Last resort: data placed directly on the block, with its type under either spelling of the
  // key.
  if (url.empty()) {
    url = openAIDataURL(jsonvalue::StringValue(block.Get("data")),
                        jsonvalue::FirstNonBlankString(block.Get("mime_type"), block.Get("mimeType")));
  }
  if (url.empty()) return Object();
  return Object{{"type", "image_url"}, {"image_url", Object{{"url", std::move(url)}}}};
}

std::pair<std::string, std::vector<Object>> openAIToolResultContent(const Value& content) {
  if (content.IsString()) return {std::string(content.AsString()), {}};
  std::string text;
  bool any = false;
  std::vector<Object> images;
  for (const Object& block : contentBlocks(content)) {
    // The block's type is not looked at: any block with a non-empty string under "text" adds to
    // the result.
    if (const Value& t = block.Get("text"); t.IsString() && !t.AsString().empty()) {
      if (any) text += '\n';
      text += t.AsString();
      any = true;
    }
    if (Object image = openAIImagePart(block); !image.empty()) images.push_back(std::move(image));
  }
  return {std::move(text), std::move(images)};
}

// Keeps the order of the blocks: the blocks text a, tool_result t, text b give a user message, a
// tool message and another user message. A blank string content adds no message, while text blocks
// are dropped only when empty.
void openAIUserMessages(const Value& content, List& out) {
  if (content.IsString()) {
    if (!platform::IsBlank(content.AsString())) out.Append(Object{{"role", "user"}, {"content", content}});
    return;
  }
  std::vector<Object> parts;
  for (const Object& block : contentBlocks(content)) {
    const std::string type = jsonvalue::StringValue(block.Get("type"));
    if (type == "text") {
      if (const Value& t = block.Get("text"); t.IsString() && !t.AsString().empty()) parts.push_back(textPart(t.AsString()));
    } else if (type == "image") {
      if (Object image = openAIImagePart(block); !image.empty()) parts.push_back(std::move(image));
    } else if (type == "tool_result") {
      // The parts collected so far came before this result, so they must be written out before its
      // tool message.
      appendUserContentMessage(parts, out);
      auto [text, images] = openAIToolResultContent(block.Get("content"));
      // Appended even when the text is empty, so that the tool call named by the id still gets its
      // answer.
      out.Append(Object{{"role", "tool"},
                        {"tool_call_id", jsonvalue::StringValue(block.Get("tool_use_id"))},
                        {"content", std::move(text)}});
      if (!images.empty()) {
        // Images of a tool result follow it as a user message: a tool
        // message carries text only.
        out.Append(Object{{"role", "user"}, {"content", Value::ObjectListOf(std::move(images))}});
      }
    }
  }
  appendUserContentMessage(parts, out);
}

// Joins all texts into one content and collects the tool calls beside it, so the order between
// texts and calls is not kept. Blocks of other types are dropped. Without any text the content is
// a default Value, not an empty string.
Object openAIAssistantMessage(const Value& content) {
  if (content.IsString()) return Object{{"role", "assistant"}, {"content", content}};
  std::string text;
  bool any = false;
  List calls;
  for (const Object& block : contentBlocks(content)) {
    const std::string type = jsonvalue::StringValue(block.Get("type"));
    if (type == "text") {
      if (const Value& t = block.Get("text"); t.IsString() && !t.AsString().empty()) {
        if (any) text += '\n';
        text += t.AsString();
        any = true;
      }
    } else if (type == "tool_use") {
      calls.Append(Object{{"id", block.Get("id")},
                          {"type", "function"},
                          {"function", Object{{"name", block.Get("name")},
                                              {"arguments", toolInputString(block.Get("input"))}}}});
    }
  }
  Object message{{"role", "assistant"}, {"content", any ? Value(std::move(text)) : Value()}};
  if (!calls.empty()) message.Set("tool_calls", std::move(calls));
  return message;
}

// The system prompt goes first when it is not blank. Messages whose role is neither "user" nor
// "assistant" after trimming are skipped, and one user message may become several or none.
List openAIMessages(const std::vector<provider::Message>& messages, std::string_view systemPrompt) {
  List out = List::New(messages.size() + 1);
  if (!platform::IsBlank(systemPrompt)) out.Append(Object{{"role", "system"}, {"content", systemPrompt}});
  for (const provider::Message& m : messages) {
    const std::string_view role = platform::TrimSpaceView(m.Role);
    if (role == "user") {
      openAIUserMessages(m.Content, out);
    } else if (role == "assistant") {
      out.Append(openAIAssistantMessage(m.Content));
    }
  }
  return out;
}

platform::Result<ChatPayload> buildPayloadWithStream(const Options& options, bool stream,
                                                     const provider::Request& request) {
  // The configured model comes from the options, or from the environment when that is blank;
  // resolveModel then weighs it against the request's model. An empty outcome is the one failure
  // of this function.
  std::string configured = platform::TrimSpace(options.Model);
  if (configured.empty()) configured = platform::TrimSpace(platform::GetenvOr(kEnvModel, ""));
  std::string model = resolveModel(configured, request.Model, options.Env);
  if (model.empty()) return platform::Fail(std::string(kErrModelRequired));
  Object body{{"model", model},
              {"messages", openAIMessages(request.Messages, openAISystemPrompt(request.System, request.SystemBlocks))}};
  if (stream) {
    body.Set("stream", true);
    if (openAICompatibleSupportsStreamOptions(model, options.BaseURL, options.Env)) {
      body.Set("stream_options", Object{{"include_usage", true}});
    }
  }
  if (!request.Tools.empty()) {
    body.Set("tools", openAITools(request.Tools));
    if (stream && openAICompatibleBoolEnv(options.Env, {kEnvToolStream}).Value) body.Set("tool_stream", true);
  }
  // Placed after the stream and tool members and before the limits below, so for a shared key the
  // override replaces the former and is replaced by the latter.
  for (const jsonvalue::Member& m : openAICompatibleThinkingOverride(model, options.BaseURL, request.Thinking, options.Env)) {
    body.Set(std::string_view(m.key), m.value);
  }
  // Zero or a negative number means no limit was asked for, and the member is left out.
  if (request.MaxTokens > 0) body.Set("max_tokens", request.MaxTokens);
  if (std::string effort = openAINormalizedEffort(request.Effort);
      !effort.empty() && openAICompatibleSupportsReasoningEffort(model, options.BaseURL, options.Env)) {
    body.Set("reasoning_effort", std::move(effort));
  }
  if (!request.Metadata.empty() && openAICompatibleSupportsMetadata(options.BaseURL, options.Env)) {
    body.Set("metadata", request.Metadata);
  }
  return ChatPayload{std::move(body), std::move(model)};
}

platform::Result<std::string> marshalOpenAIBody(const Object& body, std::string_view operation) {
  // Only the tools can hold raw schemas; every other member is written whole.
  std::string out = "{";
  for (const jsonvalue::Member& m : body) {
    // The size is 1 while just the opening brace has been written, so the first member gets no
    // comma.
    if (out.size() > 1) out += ',';
    platform::Result<void> r = jsonvalue::EncodeAppend(out, Value(std::string_view(m.key)));
    if (r) {
      out += ':';
      r = m.key == std::string_view("tools") ? writeValue(out, m.value) : jsonvalue::EncodeAppend(out, m.value);
    }
    if (!r) {
      // The cause is kept inside the new error as well as in its message, so callers can still
      // test for it.
      return platform::Fail(
          platform::Error("provider: marshal " + std::string(operation) + " failed: " + r.error().message(), r.error()));
    }
  }
  out += '}';
  return out;
}

}  // namespace quarn::openai
