/*
 * Turns the raw result of a tool call into the payload handed back to the caller.
 * transformToolResult first brings the accepted shapes to one object with "content" and, where it
 * can be inferred, a "schema"; along the way it processes images and writes other binary data to
 * disk. ProcessToolResultScoped then measures that content and, above kInlineResultLimit, stores
 * it and returns a reference with reading instructions instead. The order matters, since the size
 * is judged on the shaped content and not on the raw Base64.
 */
#include "mcp/client/tool_results.h"

#include <algorithm>

#include <fmt/format.h>

#include "environment/media/image/image.h"
#include "mcp/client/blobs.h"
#include "mcp/client/registry.h"
#include "platform/context/context.h"
#include "platform/crypto/crypto.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/accessors.h"
#include "protocol/jsonvalue/clone.h"
#include "protocol/jsonvalue/codec.h"

namespace quarn::mcpclient {

namespace {

// A list and an object use up one level each. A list of text blocks therefore comes out in full as
// "[{text: string, type: string}]": the list at 2, the object at 1, its strings at 0.
constexpr int kSchemaDepth = 2;
constexpr size_t kSchemaObjectEntries = 10;

jsonvalue::Object textBlock(std::string text) { return jsonvalue::Object{{"type", "text"}, {"text", std::move(text)}}; }

// A string as it stands, anything else as compact JSON.
platform::Result<std::string> stringifyAny(const jsonvalue::Value& value) {
  if (value.IsString()) return std::string(value.AsString());
  return compactJSON(value);
}

bool isJSONText(std::string_view text) {
  std::string trimmed = platform::TrimSpace(text);
  return !trimmed.empty() && jsonvalue::DecodeStrict(trimmed).has_value();
}

bool structuredPresent(const jsonvalue::Object& result) { return !result.Get("structuredContent").IsAbsent(); }

platform::Error unexpectedResultFormat(std::string_view server, std::string_view tool) {
  return platform::Error(fmt::format("mcp: server {} tool {} returned unexpected result format",
                                     platform::Quote(server), platform::Quote(tool)));
}

}  // namespace

// Describes a value's shape in a short notation that is not JSON Schema. Below depth 0 everything
// becomes "{...}", scalars too: {"a":{"b":[1]}} at depth 2 gives "{a: {b: [{...}]}}", because the
// list sits at 0 and its element at -1.
std::string inferCompactSchema(const jsonvalue::Value& value, int depth) {
  if (value.IsAbsent()) return "null";
  if (depth < 0) return "{...}";
  if (value.IsString()) return "string";
  if (value.IsBool()) return "boolean";
  if (value.IsNumber() || value.IsNativeInt() || value.IsNativeFloat()) return "number";
  if (value.IsList()) {
    if (value.empty()) return "[]";
    // The first element stands for the whole list; later elements of another shape don't show.
    return "[" + inferCompactSchema(value.At(0), depth - 1) + "]";
  }
  if (value.IsObject()) {
    // At depth 0 an object is closed up while a scalar is still named, so the last level shows
    // which fields are plain values.
    if (depth == 0) return "{...}";
    std::string out = "{";
    auto members = value.Members();  // ordered by key bytes
    // An object of 12 members shows the first ten by key order and then ", ...", which bounds the
    // width as depth bounds the nesting.
    size_t shown = std::min(members.size(), kSchemaObjectEntries);
    for (size_t i = 0; i < shown; ++i) {
      if (i > 0) out += ", ";
      out += members[i].key + ": " + inferCompactSchema(members[i].value, depth - 1);
    }
    if (members.size() > kSchemaObjectEntries) out += ", ...";
    return out + "}";
  }
  // Typed values of code: their JSON form decides.
  auto encoded = jsonvalue::Encode(value);
  if (!encoded) return "{...}";
  auto decoded = jsonvalue::DecodeStrict(*encoded);
  // The depth is passed on unchanged, because decoding yields the same value in another form and
  // enters no new level.
  return decoded ? inferCompactSchema(*decoded, depth) : std::string("{...}");
}

// Counts bytes, not characters. An object with a non-empty "text" is measured by that text alone,
// which fits the wrapper transformToolResult builds; a list is measured as compact JSON, keys and
// escapes included. A value that can't be encoded has no estimate, and ProcessToolResultScoped
// then leaves it inline.
std::optional<int64_t> estimateContentSize(const jsonvalue::Value& content) {
  if (content.IsString()) return static_cast<int64_t>(content.AsString().size());
  if (content.IsObject()) {
    const jsonvalue::Value& text = content.Get("text");
    if (text.IsString() && !text.AsString().empty()) return static_cast<int64_t>(text.AsString().size());
  }
  auto encoded = compactJSON(content);
  if (!encoded) return std::nullopt;
  return static_cast<int64_t>(encoded->size());
}

// Looks at the direct items of a list, which is where transformToolResult puts its image blocks; a
// single object is never taken for an image.
bool containsImageBlocks(const jsonvalue::Value& content) {
  if (!content.IsList()) return false;
  return std::ranges::any_of(content.Items(), [](const jsonvalue::Value& item) {
    return item.IsObject() && item.Get("type").IsString() && item.Get("type").AsString() == "image";
  });
}

// Reads the text out of a string, a list of blocks or a single block. Items without text are
// skipped and leave no blank line: blocks "a", an image and "b" give "a" and "b" joined by one
// newline.
std::string textContentFromMCPContent(const jsonvalue::Value& value) {
  if (value.IsString()) return std::string(value.AsString());
  if (value.IsList()) {
    std::string out;
    bool first = true;
    for (const jsonvalue::Value& item : value.Items()) {
      std::string text = jsonvalue::StringValue(jsonvalue::MapValue(item).Get("text"));
      if (text.empty()) continue;
      if (!first) out += '\n';
      out += text;
      first = false;
    }
    return out;
  }
  return jsonvalue::StringValue(jsonvalue::MapValue(value).Get("text"));
}

// Must agree with the choice made in mcpResultPersistContent, since the description is stored and
// shown beside the content picked there.
std::string mcpResultFormatDescription(const jsonvalue::Object& result) {
  std::string schema = platform::TrimSpace(jsonvalue::StringValue(result.Get("schema")));
  const jsonvalue::Value& content = result.Get("content");
  if (structuredPresent(result)) {
    // With structured content, a list's own text is what gets stored, so that text decides between
    // "JSON" and "Plain text". The single wrapper object made from structured content alone falls
    // through to the schema.
    if (content.IsList() && !content.empty()) {
      std::string text = textContentFromMCPContent(content);
      if (!text.empty()) return isJSONText(text) ? "JSON" : "Plain text";
    }
    return schema.empty() ? std::string("JSON") : "JSON with schema: " + schema;
  }
  if (content.IsList()) return schema.empty() ? std::string("JSON array") : "JSON array with schema: " + schema;
  return schema.empty() ? std::string("Plain text") : "JSON with schema: " + schema;
}

// Picks what is written to the store. Beside structured content any text goes first, and the
// structured value is used when there is none. Without it, a schema decides between the bare text
// and the content as a whole.
jsonvalue::Value mcpResultPersistContent(const jsonvalue::Object& result) {
  const jsonvalue::Value& content = result.Get("content");
  std::string text = textContentFromMCPContent(content);
  if (structuredPresent(result)) {
    if (!text.empty()) return jsonvalue::Value(std::move(text));
    const jsonvalue::Value& structured = result.Get("structuredContent");
    auto encoded = stringifyAny(structured);
    return encoded ? jsonvalue::Value(std::move(*encoded)) : structured;
  }
  // A list shaped by transformToolResult carries a schema, so its blocks are kept as they are and
  // their boundaries and types survive. A "toolResult" has no schema and is stored as bare text.
  if (platform::IsBlank(jsonvalue::StringValue(result.Get("schema"))) && !text.empty()) {
    return jsonvalue::Value(std::move(text));
  }
  return content;
}

// Writes the text that stands in for the stored result. It names the reference and digest but no
// file path, and tells the reader to page through read_result and to state how much was inspected.
std::string mcpLargeOutputInstructions(int64_t estimate, std::string_view description,
                                       const StoredResultRecord& record) {
  std::vector<std::string> lines{
      fmt::format("This large MCP result was stored by the host because its inline payload ({}) exceeds the "
                  "model's result budget.",
                  formatMCPFileSize(estimate)),
      "Result reference: " + record.ResultRef,
      "Format: " + std::string(description),
      "SHA-256: " + record.SHA256,
      "Expires at: " + platform::FormatRFC3339(record.ExpiresAt.UTC()),
      "Read policy:",
      "- Use the read_result tool with result_ref (for JSON, an RFC 6901 selector and a limit) and continue "
      "with next_cursor only when more is needed.",
      "- Do not ask Bash or another filesystem tool to find or read the host's backing file.",
      "- Read the whole result only when the user explicitly asks for an exhaustive summary or audit of all of "
      "it, or when correctness really depends on every record.",
      "- When you summarise or analyse only part of the result, state the scope you inspected and do not imply "
      "full coverage.",
  };
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string normalizeMCPImageMIMEType(std::string_view mimeType) {
  // Without a semicolon, find gives npos and substr keeps the whole string. "image/JPEG; q=1"
  // becomes "image/jpeg", and a blank type is taken as PNG.
  std::string base = platform::ToLower(platform::TrimSpace(mimeType.substr(0, mimeType.find(';'))));
  return base.empty() ? std::string(media::kMimePNG) : base;
}

bool isMCPImageMIMEType(std::string_view mimeType) {
  // Has to come before normalizing, which would turn a blank type into PNG and make an untyped
  // resource blob pass for an image. Such a blob is saved to disk instead.
  if (platform::IsBlank(mimeType)) return false;
  std::string normalized = normalizeMCPImageMIMEType(mimeType);
  return normalized == media::kMimePNG || normalized == media::kMimeJPEG || normalized == media::kMimeGIF ||
         normalized == media::kMimeWebP;
}

// Decodes the image, runs it through the media processor and encodes it again as one block. Data
// that can't be decoded, is empty or can't be processed is an error, which fails the whole tool
// result.
platform::Result<std::vector<jsonvalue::Object>> transformMCPImageBlock(std::string_view base64,
                                                                       std::string_view mimeType) {
  auto bytes = platform::Base64Decode(platform::TrimSpace(base64));
  if (!bytes) {
    return std::unexpected(platform::Error("mcp: decode image blob failed: " + bytes.error().message(), bytes.error()));
  }
  if (bytes->empty()) return platform::Fail("mcp: image content is empty");
  std::string mime = normalizeMCPImageMIMEType(mimeType);
  media::ImageProcessRequest request;
  request.MIMEType = mime;
  // The bytes are not moved into the request, because they are still needed below when the
  // processor returns no replacement.
  request.OriginalBytes = *bytes;
  auto processed = media::DefaultProcessor(platform::Context::Background(), request);
  if (!processed) {
    return std::unexpected(
        platform::Error("mcp: process image blob failed: " + processed.error().message(), processed.error()));
  }
  std::string data = std::move(*bytes);
  // There are two layers here: the outer one held an error, already dealt with, and an empty inner
  // one means the original bytes and the declared type stand.
  if (*processed) {
    data = std::move((*processed)->Bytes);
    // Comes after data has been replaced, so the reported type is matched with the new bytes and
    // not with the original ones.
    mime = media::NormalizeImageMimeType((*processed)->MIMEType, data);
  }
  return std::vector<jsonvalue::Object>{
      jsonvalue::Object{{"type", "image"}, {"data", platform::Base64Encode(data)}, {"mime_type", mime}}};
}

// Maps one content block to zero or more output blocks. The index goes into the name of a saved
// blob, such as "audio-2", and so tells apart the blobs of one result.
platform::Result<std::vector<jsonvalue::Object>> transformResultContent(std::string_view projectRoot,
                                                                       std::string_view server, size_t index,
                                                                       const jsonvalue::Object& block) {
  std::string type = jsonvalue::StringValue(block.Get("type"));
  if (type == "text") return std::vector<jsonvalue::Object>{textBlock(jsonvalue::StringValue(block.Get("text")))};
  if (type == "image") {
    return transformMCPImageBlock(jsonvalue::StringValue(block.Get("data")),
                                  jsonvalue::StringValue(block.Get("mimeType")));
  }
  if (type == "audio") {
    return persistBlobToTextBlocks(projectRoot, server, fmt::format("audio-{}", index),
                                   fmt::format("[Audio from {}] ", server),
                                   jsonvalue::StringValue(block.Get("mimeType")),
                                   jsonvalue::StringValue(block.Get("data")));
  }
  if (type == "resource") {
    jsonvalue::Object resource = jsonvalue::MapValue(block.Get("resource"));
    std::string prefix =
        fmt::format("[Resource from {} at {}] ", server, jsonvalue::StringValue(resource.Get("uri")));
    std::string text = jsonvalue::StringValue(resource.Get("text"));
    // Text wins over a blob in the same resource; the blob is looked at only when the text is
    // empty.
    if (!text.empty()) return std::vector<jsonvalue::Object>{textBlock(prefix + text)};
    std::string mime = jsonvalue::StringValue(resource.Get("mimeType"));
    std::string blob = jsonvalue::StringValue(resource.Get("blob"));
    if (isMCPImageMIMEType(mime)) {
      auto image = transformMCPImageBlock(blob, mime);
      if (!image) return std::unexpected(image.error());
      // The source can't be written into the image block, so a text block with the prefix goes
      // ahead of it and one resource yields two blocks.
      std::vector<jsonvalue::Object> out{textBlock(prefix)};
      for (auto& item : *image) out.push_back(std::move(item));
      return out;
    }
    return persistBlobToTextBlocks(projectRoot, server, fmt::format("resource-{}", index), prefix, mime, blob);
  }
  if (type == "resource_link") {
    // A link is described by name, address and description; its target is not fetched.
    std::string text = fmt::format("[Resource link: {}] {}", jsonvalue::StringValue(block.Get("name")),
                                   jsonvalue::StringValue(block.Get("uri")));
    std::string description = jsonvalue::StringValue(block.Get("description"));
    if (!description.empty()) text += " (" + description + ")";
    return std::vector<jsonvalue::Object>{textBlock(std::move(text))};
  }
  // A block of an unknown type, or one that was not an object, yields nothing and is dropped
  // without failing the result.
  return std::vector<jsonvalue::Object>{};
}

// ---- the registry's shaping -------------------------------------------------

platform::Result<jsonvalue::Object> Registry::transformToolResult(std::string_view projectRoot,
                                                                  std::string_view server, std::string_view tool,
                                                                  const jsonvalue::Value& raw) const {
  // Anything that can't be read as a map ends up null here and is refused together with an empty
  // map.
  jsonvalue::Object result = jsonvalue::AnyMap(raw).value_or(jsonvalue::Object());
  if (result.IsNull() || result.empty()) return std::unexpected(unexpectedResultFormat(server, tool));
  // Checked first, so "toolResult" outranks "content" and "structuredContent" when they appear
  // together. The object built here has no schema, which later makes it count as plain text.
  if (result.Has("toolResult")) {
    auto text = stringifyAny(result.Get("toolResult"));
    return jsonvalue::Object{{"content", jsonvalue::Object{{"text", text ? *text : std::string()}}}};
  }
  const jsonvalue::Value& content = result.Get("content");
  const jsonvalue::Value& structured = result.Get("structuredContent");
  if (content.IsList() && !content.empty()) {
    jsonvalue::List blocks = jsonvalue::List::New(content.size());
    for (size_t i = 0; i < content.size(); ++i) {
      auto out = transformResultContent(projectRoot, server, i, jsonvalue::MapValue(content.At(i)));
      // One block that fails ends the whole transformation, and the blocks already shaped are not
      // returned.
      if (!out) return std::unexpected(out.error());
      for (auto& block : *out) blocks.Append(std::move(block));
    }
    jsonvalue::Value list(blocks);
    // The schema describes the shaped blocks rather than the server's own. If every block was
    // dropped, the list is empty and the schema is "[]".
    jsonvalue::Object normalized{{"content", list}, {"schema", inferCompactSchema(list, kSchemaDepth)}};
    if (!structured.IsAbsent()) normalized.Set("structuredContent", structured);
    return normalized;
  }
  if (!structured.IsAbsent()) {
    auto text = stringifyAny(structured);
    if (!text) {
      return std::unexpected(
          platform::Error("mcp: encode structured content failed: " + text.error().message(), text.error()));
    }
    // The structured value is also given as text, so code that reads just "content" sees the same
    // data. The schema is drawn from the value itself, not from the text wrapper.
    return jsonvalue::Object{{"content", jsonvalue::Object{{"text", *text}}},
                             {"structuredContent", structured},
                             {"schema", inferCompactSchema(structured, kSchemaDepth)}};
  }
  // Reached when "content" is an empty list or not a list and nothing structured came with it. The
  // result is passed on with all its keys, unlike the objects built above, which carry just the
  // chosen ones.
  if (result.Has("content")) return jsonvalue::CloneMap(result);
  return std::unexpected(unexpectedResultFormat(server, tool));
}

// Returns the normalized result unchanged when it fits, and otherwise a small object that points
// to the stored copy. An empty input gives an empty object.
platform::Result<jsonvalue::Object> Registry::ProcessToolResultScoped(std::string_view projectRoot,
                                                                      std::string_view /*server*/,
                                                                      std::string_view owner, std::string_view session,
                                                                      const jsonvalue::Object& normalized) const {
  if (normalized.IsNull() || normalized.empty()) return jsonvalue::Object::New();
  const jsonvalue::Value& content = normalized.Get("content");
  std::optional<int64_t> estimate;
  // Content with an image block gets no estimate and so stays inline whatever its size, since
  // storing it would replace the picture with text.
  if (!content.IsAbsent() && !containsImageBlocks(content)) estimate = estimateContentSize(content);
  // A size equal to the limit still stays inline; storing begins one byte above it.
  if (!estimate || *estimate <= kInlineResultLimit) return jsonvalue::CloneMap(normalized);
  std::string description = mcpResultFormatDescription(normalized);
  auto record = persistResult(projectRoot, owner, session, mcpResultPersistContent(normalized), description);
  // If storing fails, the call fails too; the oversized content is not sent inline as a fallback.
  if (!record) return std::unexpected(record.error());
  std::string expires = platform::FormatRFC3339(record->ExpiresAt.UTC());
  // Built afresh rather than from normalized, so the large "structuredContent" doesn't travel
  // along. The key is used again for the reference, digest, format, size and expiry in
  // machine-readable form.
  return jsonvalue::Object{
      {"content", jsonvalue::Object{{"text", mcpLargeOutputInstructions(*estimate, description, *record)}}},
      {"externalized", true},
      {"result_ref", record->ResultRef},
      {"sha256", record->SHA256},
      {"expires_at", expires},
      {"structuredContent", jsonvalue::Object{{"result_ref", record->ResultRef},
                                              {"sha256", record->SHA256},
                                              {"format", record->Format},
                                              {"size_bytes", record->SizeBytes},
                                              {"expires_at", expires}}},
  };
}

platform::Result<jsonvalue::Object> Registry::NormalizeToolResultScoped(std::string_view projectRoot,
                                                                        std::string_view server, std::string_view tool,
                                                                        const jsonvalue::Value& raw,
                                                                        std::string_view owner,
                                                                        std::string_view session) const {
  // Blobs may already have been written to disk by this step when a later block or the store
  // fails.
  auto normalized = transformToolResult(projectRoot, server, tool, raw);
  if (!normalized) return std::unexpected(normalized.error());
  return ProcessToolResultScoped(projectRoot, server, owner, session, *normalized);
}

}  // namespace quarn::mcpclient
