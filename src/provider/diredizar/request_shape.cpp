/*
 * Reduces the messages, system blocks and tools of a request body to small summaries that carry
 * roles, types, ids, sizes and hashes in place of the text. requestShape walks the messages and
 * hands list content to contentShape, while systemShape and toolsShape each take their own part of
 * the body. An element that is not an object is read as an empty one. joinHeaderValues stands
 * apart and merges header values into one.
 */
#include "provider/diredizar/request_shape.h"

#include <algorithm>

#include "platform/text/text.h"
#include "provider/diredizar/betas.h"
#include "provider/diredizar/internal.h"
#include "provider/diredizar/prompt_cache_diagnostics.h"

namespace quarn::diredizar {

namespace {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

// A short, fixed name per kind of value other than lists and strings.
std::string_view kindName(const Value& v) {
  if (v.IsString()) return "string";
  if (v.IsList() || v.IsObjectList() || v.IsStringList()) return "array";
  if (v.IsObject() || v.IsStringMap()) return "object";
  if (v.IsBool()) return "boolean";
  if (v.IsNumber() || v.IsNativeInt() || v.IsNativeFloat()) return "number";
  if (v.IsAbsent()) return "null";
  return "other";
}

// String lists are left out here although kindName calls them "array", so message content of that
// kind is summed up by that word alone.
bool isList(const Value& v) { return v.IsList() || v.IsObjectList(); }

// An element that is not an object counts as an empty one.
const Value& asObject(const Value& v) { return v.IsObject() ? v : jsonvalue::AbsentValue(); }

}  // namespace

List contentShape(const Value& content) {
  List out = List::New();
  for (const Value& element : jsonvalue::SliceValue(content)) {
    const Value& block = asObject(element);
    const std::string type = jsonvalue::StringValue(block.Get("type"));
    Object shape = Object::New();
    shape.Set("type", type);
    // Presence is enough here, whatever the value; systemShape asks for a non-empty object.
    if (block.Has("cache_control")) shape.Set("cache_control", true);
    if (type == "tool_use" || type == "tool_result") {
      // The id is tested trimmed but kept untrimmed: an id of two spaces gives has_id false beside
      // the id as it stands.
      shape.Set("has_id", !jsonvalue::TrimmedStringValue(block.Get("id")).empty());
      shape.Set("id", jsonvalue::StringValue(block.Get("id")));
    }
    if (type == "tool_use") shape.Set("name", jsonvalue::StringValue(block.Get("name")));
    if (type == "tool_result") {
      shape.Set("has_tool_use_id", !jsonvalue::TrimmedStringValue(block.Get("tool_use_id")).empty());
      shape.Set("content_type", kindName(block.Get("content")));
    }
    out.Append(std::move(shape));
  }
  return out;
}

Value requestShape(const Value& messages) {
  if (!isList(messages)) return Value();
  List out = List::New(messages.size());
  for (const Value& element : jsonvalue::SliceValue(messages)) {
    const Value& message = asObject(element);
    const Value& content = message.Get("content");
    Object shape = Object::New(2);
    shape.Set("role", jsonvalue::StringValue(message.Get("role")));
    if (isList(content)) {
      shape.Set("content", contentShape(content));
    } else {
      shape.Set("content", kindName(content));
    }
    out.Append(std::move(shape));
  }
  return out;
}

List systemShape(const Value& system) {
  List out = List::New();
  // A system prompt given as a plain string yields an empty list, the same as no prompt.
  if (!isList(system)) return out;
  for (const Value& element : jsonvalue::SliceValue(system)) {
    const Value& block = asObject(element);
    Object shape = Object::New();
    shape.Set("type", jsonvalue::StringValue(block.Get("type")));
    // The length is in bytes, so a two-byte UTF-8 character counts as 2.
    shape.Set("text_len", Value::Int64(static_cast<int64_t>(jsonvalue::StringValue(block.Get("text")).size())));
    if (const Value& marker = block.Get("cache_control"); marker.IsObject() && !marker.empty()) {
      shape.Set("cache_control", true);
      if (std::string scope = jsonvalue::TrimmedStringValue(marker.Get("scope")); !scope.empty()) {
        shape.Set("cache_scope", scope);
      }
      if (std::string ttl = jsonvalue::TrimmedStringValue(marker.Get("ttl")); !ttl.empty()) {
        shape.Set("cache_ttl", ttl);
      }
    }
    out.Append(std::move(shape));
  }
  return out;
}

// Tools with a blank name are skipped. Sizes and hashes are keyed by name while count, names and
// schema_bytes grow per element: two tools named "read" of 100 and 120 bytes give count 2 and
// schema_bytes 220 but share one key in tool_bytes.
Object toolsShape(const Value& tools) {
  int64_t count = 0;
  int64_t schemaBytes = 0;
  List names = List::New();
  Object toolBytes = Object::New();
  Object toolHashes = Object::New();
  for (const Value& element : jsonvalue::SliceValue(tools)) {
    const Value& tool = asObject(element);
    const std::string name = jsonvalue::TrimmedStringValue(tool.Get("name"));
    if (name.empty()) continue;
    ++count;
    names.Append(name);
    // The cache marker is taken off first, so moving it to another tool changes neither size nor
    // hash.
    const Value stripped = stripCacheControl(tool);
    // A tool that cannot be encoded is still counted, named and hashed; only its size is missing.
    if (auto text = stablePromptCacheEncoding(stripped)) {
      const auto size = static_cast<int64_t>(text->size());
      schemaBytes += size;
      toolBytes.Set(name, Value::Int64(size));
    }
    toolHashes.Set(name, stablePromptCacheHash(stripped));
  }
  Object out = Object::New(5);
  out.Set("count", Value::Int64(count));
  out.Set("names", std::move(names));
  out.Set("schema_bytes", Value::Int64(schemaBytes));
  out.Set("tool_bytes", std::move(toolBytes));
  out.Set("tool_hashes", std::move(toolHashes));
  return out;
}

// Pieces keep the order of their first appearance: "a, b" and "b,c" give "a,b,c".
std::string joinHeaderValues(std::span<const std::string> values) {
  std::vector<std::string> taken;
  for (const std::string& value : values) {
    for (std::string& piece : splitCommaList(value)) {
      if (std::find(taken.begin(), taken.end(), piece) == taken.end()) taken.push_back(std::move(piece));
    }
  }
  std::string out;
  for (size_t i = 0; i < taken.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(taken[i]);
  }
  return out;
}

}  // namespace quarn::diredizar
