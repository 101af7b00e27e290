/*
 * Tidies tool results and assembles the messages that report them to the model. Normalize rebuilds
 * a result so that its blocks are consistent and its content is not empty, and NormalizeExecution
 * and FromUpdatedMCPOutput build on it. NewExecution takes the result as given, tidying only the
 * tool names, so a caller that wants those defaults has to normalize first. ContentBlockObject
 * gives blocks their wire form for the message, the summary and the persisted JSON alike. Nothing
 * here keeps state: inputs are left untouched and the output is made from copies, many of them
 * shallow.
 */
#include "tool/result_message.h"

#include <fmt/format.h>

#include "platform/text/text.h"
#include "tool/input_values.h"
#include "tool/values.h"

namespace quarn::tool {

using JsonObject = jsonvalue::Object;
using jsonvalue::Value;
using protocol::ResultContentBlock;

namespace {

constexpr std::string_view kText = "text";

// Goes by Type alone: a blank type counts as text, and so does a text block whose Text is empty.
bool isTextBlock(const ResultContentBlock& b) {
  auto t = platform::TrimSpaceView(b.Type);
  return t.empty() || t == kText;
}

// Only a boolean true counts; the string "true" or the number 1 does not.
bool hasPreserveFlag(const ResultContentBlock& b) {
  const Value* v = b.Additional.Find(kPreserveContentArrayKey);
  return v && v->IsBool() && v->AsBool();
}

// Writes the typed fields into a copy of Additional and reads them back, so that both agree
// afterwards. A non-empty field wins over the key; an empty one takes the key's value, so empty
// Data with "data": "x" in Additional becomes "x". Text blocks differ: their Text is written even
// when empty and replaces any "text" key.
ResultContentBlock normalizeBlock(const ResultContentBlock& b) {
  std::string type = platform::TrimSpace(b.Type);
  if (type.empty()) type = std::string(kText);
  JsonObject extra = jsonvalue::CloneMapShallowIfNonEmpty(b.Additional);
  // The clone of an empty map is null, so a real object is needed before the keys are set.
  if (extra.IsNull()) extra = JsonObject::New();
  extra.Set("type", Value(type));
  if (!b.Text.empty() || type == kText) extra.Set("text", Value(b.Text));
  if (!b.MIMEType.empty()) extra.Set("mime_type", Value(b.MIMEType));
  if (!b.Data.empty()) extra.Set("data", Value(b.Data));
  ResultContentBlock out;
  out.Type = std::move(type);
  out.Text = tool::StringValue(extra.Get("text"));
  out.Data = tool::StringValue(extra.Get("data"));
  out.MIMEType = tool::StringValue(extra.Get("mime_type"));
  out.Additional = std::move(extra);
  return out;
}

std::vector<ResultContentBlock> normalizeBlocks(const std::vector<ResultContentBlock>& blocks) {
  std::vector<ResultContentBlock> out;
  out.reserve(blocks.size());
  for (const auto& b : blocks) out.push_back(normalizeBlock(b));
  return out;
}

// Goes through normalizeBlock so that an inserted block has its Additional filled like the blocks
// around it.
ResultContentBlock textBlock(std::string text) {
  return normalizeBlock(ResultContentBlock{.Text = std::move(text), .Type = std::string(kText)});
}

std::vector<JsonObject> nonEmptyShallowCopies(const std::vector<JsonObject>& objects) {
  std::vector<JsonObject> out;
  out.reserve(objects.size());
  for (const auto& o : objects) {
    if (!o.empty()) out.push_back(jsonvalue::CloneMapShallowIfNonEmpty(o));
  }
  return out;
}

// Copy of a tool-use result: objects shallow (nothing when empty), lists
// element by element, everything else kept.
Value copyToolUseResult(const Value& v) {
  if (v.IsObject()) {
    JsonObject o = jsonvalue::CloneMapShallowIfNonEmpty(v.AsObject());
    return o.IsNull() ? Value() : Value(std::move(o));
  }
  if (const auto* objects = v.AsObjectList()) {
    std::vector<JsonObject> out;
    out.reserve(objects->size());
    // An empty object still takes its place here, so the list keeps its length and positions.
    for (const auto& o : *objects) out.push_back(jsonvalue::CloneMapShallowIfNonEmpty(o));
    return Value::ObjectListOf(std::move(out));
  }
  if (v.IsList()) {
    jsonvalue::List out = jsonvalue::List::New(v.size());
    for (const auto& item : v.Items()) out.Append(copyToolUseResult(item));
    return Value(std::move(out));
  }
  return v;
}

jsonvalue::List blockObjects(const std::vector<ResultContentBlock>& blocks) {
  jsonvalue::List l = jsonvalue::List::New(blocks.size());
  for (const auto& b : blocks) l.Append(Value(ContentBlockObject(b)));
  return l;
}

// Uses the handler's own value when there is one, else the summary. With MCP metadata the value
// moves under "content" beside the metadata keys, replacing a "content" key already there:
// metadata {"a": 1} and value "ok" give {"a": 1, "content": "ok"}.
Value toolUseResultValue(const Result& r) {
  Value v = r.ToolUseResult.IsPresent() ? copyToolUseResult(r.ToolUseResult) : ToolUseSummary(r);
  if (!r.MCPMeta.empty()) {
    JsonObject wrapped = jsonvalue::CloneMapShallowIfNonEmpty(r.MCPMeta);
    wrapped.Set("content", copyToolUseResult(v));
    return Value(std::move(wrapped));
  }
  return v;
}

JsonObject toolResultMessage(const Request& request, const Result& r) {
  jsonvalue::List kept = jsonvalue::List::New(r.Content.size());
  jsonvalue::List moved = jsonvalue::List::New();
  bool preserve = false;
  for (const auto& b : r.Content) {
    // Read from the block itself, because ContentBlockObject removes the key from the object it
    // returns. One flagged block is enough to keep the whole content a list.
    preserve = preserve || hasPreserveFlag(b);
    JsonObject o = ContentBlockObject(b);
    const Value& type = o.Get("type");
    // In an error only text stays inside the tool_result; other blocks go to |moved| and follow it
    // in the same message. An error with a text and an image block keeps the text and moves the
    // image. The type is tested before |o| is moved away.
    const bool text = type.IsString() && type.AsString() == kText;
    (r.IsError && !text ? moved : kept).Append(Value(std::move(o)));
  }
  // Reached with no content at all, or with an error whose blocks were all moved out.
  if (kept.empty()) kept.Append(Value(JsonObject{{"type", "text"}, {"text", ""}}));

  Value content(kept);
  if (!preserve && kept.size() == 1) {
    const JsonObject only = kept.At(0).AsObject();
    const Value& type = only.Get("type");
    const Value& text = only.Get("text");
    // A lone plain text block shrinks to a bare string: {"type": "text", "text": "ok"} becomes
    // "ok". The size test keeps the list form when the block has a further key, which a string
    // would lose.
    if (only.size() == 2 && type.IsString() && type.AsString() == kText && text.IsPresent()) {
      content = Value(tool::StringValue(text));
    }
  }

  JsonObject block = JsonObject::New(8);
  block.Set("type", "tool_result");
  block.Set("tool_use_id", Value(request.ToolUseID));
  block.Set("is_error", r.IsError);
  block.Set("content", std::move(content));
  if (!r.StructuredOutput.empty()) {
    block.Set("structured_output", Value(jsonvalue::CloneMapShallowIfNonEmpty(r.StructuredOutput)));
  }
  // The code is written only for errors, so one left on a successful result does not reach the
  // message.
  if (r.IsError) {
    auto code = platform::TrimSpaceView(r.ErrorCode);
    if (!code.empty()) block.Set("error_code", Value(code));
  }
  if (!r.AddedToolNames.empty()) {
    block.Set("added_tool_names", Value::StringListOf(r.AddedToolNames));
  }
  if (!r.Metadata.empty()) {
    block.Set("metadata", Value(jsonvalue::CloneMapShallowIfNonEmpty(r.Metadata)));
  }

  // The tool_result block comes first, then the blocks moved out of an error, then the additional
  // content.
  jsonvalue::List list = jsonvalue::List::New(1 + moved.size() + r.AdditionalContent.size());
  list.Append(Value(std::move(block)));
  for (const auto& m : moved) list.Append(m);
  for (const auto& b : r.AdditionalContent) list.Append(Value(ContentBlockObject(b)));

  JsonObject message{{"role", "user"}, {"content", Value(std::move(list))}};
  JsonObject out = JsonObject::New(4);
  out.Set("type", "user");
  out.Set("message", Value(std::move(message)));
  out.Set("tool_use_result", toolUseResultValue(r));
  out.Set("sourceToolAssistantUUID", Value(request.AssistantUUID));
  return out;
}

}  // namespace

std::vector<std::string> NormalizeToolNames(const std::vector<std::string>& names) {
  return AppendUniqueStrings({}, names);
}

JsonObject ContentBlockObject(const ResultContentBlock& b) {
  JsonObject o = jsonvalue::CloneMapShallowIfNonEmpty(b.Additional);
  if (o.IsNull()) o = JsonObject::New();
  // Erased from the copy only; the block keeps its flag for toolResultMessage to read.
  o.Erase(kPreserveContentArrayKey);
  std::string type = platform::TrimSpace(b.Type);
  // Matters only for blocks that skipped normalizeBlock, which leaves no Type blank.
  if (type.empty()) type = tool::StringValue(b.Additional.Get("type"));
  if (type.empty()) type = std::string(kText);
  if (!b.Text.empty() || type == kText) o.Set("text", Value(b.Text));
  if (!b.MIMEType.empty()) o.Set("mime_type", Value(b.MIMEType));
  if (!b.Data.empty()) o.Set("data", Value(b.Data));
  // Set last because |type| is still compared above and is moved from here. It also replaces a
  // "type" key copied from Additional.
  o.Set("type", Value(std::move(type)));
  return o;
}

Result Normalize(const Result& in) {
  Result r;
  r.Content = normalizeBlocks(in.Content);
  r.AdditionalContent = normalizeBlocks(in.AdditionalContent);
  r.AdditionalMessages = nonEmptyShallowCopies(in.AdditionalMessages);
  r.AddedToolNames = NormalizeToolNames(in.AddedToolNames);
  r.IsError = in.IsError;
  r.ErrorCode = platform::TrimSpace(in.ErrorCode);
  r.Metadata = jsonvalue::CloneMapShallowIfNonEmpty(in.Metadata);
  r.MCPMeta = jsonvalue::CloneMapShallowIfNonEmpty(in.MCPMeta);
  r.StructuredOutput = jsonvalue::CloneMapShallowIfNonEmpty(in.StructuredOutput);
  r.ToolUseResult = copyToolUseResult(in.ToolUseResult);
  if (!r.Content.empty()) {
    if (r.IsError) {
      bool anyText = false;
      // Tests the type and not the text, so an error that already has an empty text block gets no
      // second one.
      for (const auto& b : r.Content) anyText = anyText || isTextBlock(b);
      if (!anyText) r.Content.insert(r.Content.begin(), textBlock(""));
    }
  } else {
    r.Content.push_back(
        textBlock(r.StructuredOutput.empty() ? "" : std::string(kStructuredOutputCaptured)));
  }
  return r;
}

// Normalize leaves at least one block, so the loop always has something to judge. One non-text
// block or one non-blank text keeps the content as it is, and so does the "Structured output
// captured" text. Otherwise all blocks give way to one: name " Grep " with the text "\n" gives
// "(Grep completed with no output)".
Result NormalizeExecution(std::string_view toolName, const Result& result) {
  Result r = Normalize(result);
  bool allBlank = true;
  for (const auto& b : r.Content) {
    if (!isTextBlock(b) || !platform::IsBlank(b.Text)) {
      allBlank = false;
      break;
    }
  }
  if (allBlank) {
    auto name = platform::TrimSpaceView(toolName);
    r.Content.assign(1, textBlock(fmt::format("({} completed with no output)",
                                              name.empty() ? std::string_view("Tool") : name)));
  }
  return r;
}

ExecutionResult NewExecution(const Definition& definition, const Request& request,
                             const Result& result) {
  ExecutionResult out;
  out.Result = result;
  // Done here as well because the result may not have been through Normalize; the message below is
  // built from the cleaned names.
  out.Result.AddedToolNames = NormalizeToolNames(result.AddedToolNames);
  out.Message = toolResultMessage(request, out.Result);
  const Result& r = out.Result;
  // Room for the attachment, the tool-result message and the extra messages, which are added in
  // that order.
  out.Messages.reserve(2 + r.AdditionalMessages.size());
  if (!r.StructuredOutput.empty()) {
    JsonObject attachment{{"type", "structured_output"},
                      {"data", Value(jsonvalue::CloneMapShallowIfNonEmpty(r.StructuredOutput))}};
    out.Messages.push_back(JsonObject{{"type", "attachment"}, {"attachment", Value(attachment)}});
  }
  out.Messages.push_back(jsonvalue::CloneMapShallowIfNonEmpty(out.Message));
  for (const auto& m : r.AdditionalMessages) {
    if (!m.empty()) out.Messages.push_back(jsonvalue::CloneMapShallowIfNonEmpty(m));
  }
  out.Definition = definition;
  out.Request = request;
  return out;
}

Result FromUpdatedMCPOutput(const Value& output, const Result& result) {
  Result r = result;
  // ErrorCode stays on the result, but toolResultMessage ignores it once this flag is off.
  r.IsError = false;
  std::string text;
  // A string is taken directly because encoding it would add quotes. If encoding another value
  // fails, its default text is used, so the block is still filled.
  if (output.IsString()) {
    text = std::string(output.AsString());
  } else if (auto encoded = jsonvalue::Encode(output, {.escapeHTML = true})) {
    text = std::move(*encoded);
  } else {
    text = jsonvalue::DefaultText(output);
  }
  r.Content.assign(1, ResultContentBlock{.Text = std::move(text), .Type = std::string(kText)});
  JsonObject structured = jsonvalue::CloneMapShallowIfNonEmpty(result.StructuredOutput);
  if (structured.IsNull()) structured = JsonObject::New();
  // Other keys of the structured output stay. It can't be empty after this, so NewExecution adds
  // an attachment and ToolUseSummary returns this object instead of the text.
  structured.Set(kUpdatedMCPToolOutputKey, jsonvalue::CloneValue(output));
  r.StructuredOutput = std::move(structured);
  return Normalize(r);
}

Value ToolUseSummary(const Result& r) {
  if (!r.StructuredOutput.empty()) {
    return Value(jsonvalue::CloneMapShallowIfNonEmpty(r.StructuredOutput));
  }
  // Blank texts are passed over and the chosen one is trimmed: an error with the texts " " and "
  // no such file " gives "Error: no such file".
  for (const auto& b : r.Content) {
    if (!isTextBlock(b)) continue;
    auto t = platform::TrimSpaceView(b.Text);
    if (t.empty()) continue;
    return Value(r.IsError ? fmt::format("Error: {}", t) : std::string(t));
  }
  if (r.IsError) return Value("Error");
  if (r.Content.empty()) return Value("");
  // Reached by a successful result whose blocks are all non-text or blank.
  return Value(blockObjects(r.Content));
}

std::optional<PersistableText> PersistableContent(const std::vector<ResultContentBlock>& blocks) {
  if (blocks.size() == 1) {
    if (!isTextBlock(blocks[0])) return std::nullopt;
    return PersistableText{blocks[0].Text, false};
  }
  // One block of another type rejects the whole list. An empty list passes and is encoded as a
  // list without elements.
  for (const auto& b : blocks) {
    if (!isTextBlock(b)) return std::nullopt;
  }
  auto text = jsonvalue::Encode(Value(blockObjects(blocks)), {.escapeHTML = true, .indent = "  "});
  if (!text) return std::nullopt;
  return PersistableText{std::move(*text), true};
}

}  // namespace quarn::tool
