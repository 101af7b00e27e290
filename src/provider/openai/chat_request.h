#pragma once

// The body of a Chat Completions call, built from one provider request: the
// model, the conversation as Chat messages, the tools as functions and the
// optional members the service accepts. Objects keep their keys in byte
// order at every depth; only a tool's raw schema keeps its author's order.
// The content converters are shared with the Responses request.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "provider/openai/client.h"
#include "provider/request.h"

namespace quarn::openai {

struct ChatPayload {
  jsonvalue::Object Body;
  std::string Model;  // the resolved model
};

// Fails only with "provider: model is required".
platform::Result<ChatPayload> buildPayloadWithStream(const Options& options, bool stream,
                                                     const provider::Request& request);

// The body as JSON text: keys in byte order, "<", ">" and "&" unescaped, raw
// schemas spliced as they are (compacted). Fails with "provider: marshal
// <operation> failed: <cause>", a raw schema that is not JSON among the
// causes.
platform::Result<std::string> marshalOpenAIBody(const jsonvalue::Object& body,
                                                std::string_view operation = "openai request");

jsonvalue::List openAIMessages(const std::vector<provider::Message>& messages, std::string_view systemPrompt);
// Appends the messages of one user content (possibly none).
void openAIUserMessages(const jsonvalue::Value& content, jsonvalue::List& out);
jsonvalue::Object openAIAssistantMessage(const jsonvalue::Value& content);

// The text of a tool result's content, the texts of its blocks joined by
// "\n", and the image parts found in it.
std::pair<std::string, std::vector<jsonvalue::Object>> openAIToolResultContent(const jsonvalue::Value& content);
// {"type": "image_url", "image_url": {"url": …}} for an image block with a
// usable URL or Base64 data; a null object otherwise.
jsonvalue::Object openAIImagePart(const jsonvalue::Object& block);
// "data:<media type or image/png>;base64,<data>" for padded standard Base64,
// data already in "data:" form unchanged, "" for anything else.
std::string openAIDataURL(std::string_view data, std::string_view mediaType);
// A text input as it is, anything else as JSON ("null" when absent, "{}"
// when it cannot be written).
std::string toolInputString(const jsonvalue::Value& input);
// The object elements of a content list; nothing for other content.
std::vector<jsonvalue::Object> contentBlocks(const jsonvalue::Value& content);

jsonvalue::List openAITools(const std::vector<provider::ToolDefinition>& tools);
// The raw schema when there is one (a record that the body writer splices),
// else the schema object ({"type": "object", "properties": {}} when empty)
// with every null "properties" made an empty object.
jsonvalue::Value openAIToolParameters(const provider::ToolDefinition& tool);
// Whether a null "properties" was replaced anywhere in |schema|.
bool normalizeOpenAIToolSchema(jsonvalue::Object& schema);
// The raw schema normalised: unchanged bytes when nothing changed or it is
// no JSON object, else the normalised object written with sorted keys.
std::string normalizeOpenAIToolRawSchema(std::string_view raw);

}  // namespace quarn::openai
