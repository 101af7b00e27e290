/*
 * Translates a provider request into the JSON body of a Responses call and works out the URL to
 * post it to. The payload builder resolves the model, turns each message into input items, then
 * adds the optional members that apply. Message content is walked in order: texts and images
 * gather in a pending list, which is flushed as one message before an item of another kind, so the
 * input keeps the order of the conversation. Reasoning and message metadata from earlier answers
 * come back through the signatures of their blocks.
 */
#include "provider/openai/responses_request.h"

#include <algorithm>

#include "platform/env/env.h"
#include "platform/text/text.h"
#include "platform/url/url.h"
#include "provider/openai/chat_request.h"
#include "provider/openai/compat.h"
#include "provider/openai/internal.h"
#include "provider/openai/responses_ids.h"

namespace quarn::openai {
namespace {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

constexpr std::string_view kErrResponsesModelRequired = "provider: model is required";
constexpr std::string_view kErrAzureOperationURL =
    "provider: Azure Responses base URL cannot use /deployments, /images/generations, or /chat/completions "
    "operation URLs; use the Azure resource root, /openai, or /openai/v1";
constexpr std::string_view kResponsesPathEnd = "/responses";
constexpr std::string_view kChatCompletionsPathEnd = "/chat/completions";
constexpr std::string_view kMinOutputTokensName = "max_output_tokens";
constexpr int64_t kMinOutputTokens = 16;

Object inputText(std::string_view text) { return Object{{"type", "input_text"}, {"text", text}}; }
Object outputText(std::string_view text) { return Object{{"type", "output_text"}, {"text", text}}; }

// Takes the content by value, so callers can move their list in.
Object responsesMessageItem(std::string_view role, List content) {
  return Object{{"type", "message"}, {"role", role}, {"content", std::move(content)}};
}

// Closes the pending message. Nothing is written when no parts are waiting, so two flushes in a
// row do no harm; the list is made anew because its content was moved away.
void flushParts(std::string_view role, List& parts, List& out) {
  if (parts.empty()) return;
  out.Append(responsesMessageItem(role, std::move(parts)));
  parts = List::New();
}

// Returns a view into the block, so the block must outlive it. Text that is missing or not a
// string reads as empty; text made of spaces is not empty and is kept, whereas blank string
// content is dropped.
std::string_view nonEmptyText(const Object& block) {
  const Value& t = block.Get("text");
  return t.IsString() ? t.AsString() : std::string_view();
}

}  // namespace

// Builds on the chat format, where the URL sits in a nested object, and lifts it out, since here
// "image_url" is the string itself.
std::optional<Object> responsesImagePart(const Object& block) {
  const Object image = openAIImagePart(block);
  const Object url = jsonvalue::MapValue(image.Get("image_url"));
  std::string text = jsonvalue::StringValue(url.Get("url"));
  if (text.empty()) return std::nullopt;
  return Object{{"type", "input_image"}, {"image_url", std::move(text)}};
}

// Only the call half of the tool-use id is used: "call_1|fc_9" gives "call_1", the same call_id
// that responsesFunctionCallItem writes for that id. Both must normalise alike, or the output
// loses its call.
Object responsesToolOutputItem(const Object& block) {
  const std::string callID =
      normalizedResponsesCallID(splitResponsesToolID(jsonvalue::StringValue(block.Get("tool_use_id"))).first);
  auto [text, images] = openAIToolResultContent(block.Get("content"));
  Value output;
  if (images.empty()) {
    output = text.empty() ? std::string(kNoToolOutput) : std::move(text);
  } else {
    List parts = List::New();
    if (!text.empty()) parts.Append(inputText(text));
    for (const Object& image : images) {
      std::string url = jsonvalue::StringValue(jsonvalue::MapValue(image.Get("image_url")).Get("url"));
      if (!url.empty()) parts.Append(Object{{"type", "input_image"}, {"image_url", std::move(url)}});
    }
    // Reached when there was no text and no image had a URL; the placeholder keeps the output from
    // being an empty list.
    if (parts.empty()) parts.Append(inputText(kNoToolOutput));
    output = std::move(parts);
  }
  return Object{{"type", "function_call_output"}, {"call_id", callID}, {"output", std::move(output)}};
}

Object responsesFunctionCallItem(const Object& block) {
  auto [callPart, itemPart] = splitResponsesToolID(jsonvalue::StringValue(block.Get("id")));
  std::string callID = normalizedResponsesCallID(callPart);
  // Without an item half the id is derived from the normalised call id, so a given call gets the
  // same item id each time the history is sent.
  std::string itemID = normalizedResponsesFunctionItemID(itemPart, callID);
  return Object{{"type", "function_call"},
                {"id", std::move(itemID)},
                {"call_id", std::move(callID)},
                {"name", jsonvalue::StringValue(block.Get("name"))},
                {"arguments", toolInputString(block.Get("input"))}};
}

// The signature of a thinking block holds a whole reasoning item as JSON, which is sent back as
// decoded. Signatures that are not such JSON, or that carry no encrypted content, yield nothing,
// and the block is left out of the input.
std::optional<Object> responsesReasoningHistoryItem(const Object& block) {
  const std::string signature = jsonvalue::TrimmedStringValue(block.Get("signature"));
  if (signature.empty()) return std::nullopt;
  platform::Result<Value> decoded = jsonvalue::DecodeStrict(signature);
  if (!decoded || !decoded->IsObject()) return std::nullopt;
  Object item = decoded->AsObject();
  if (jsonvalue::StringValue(item.Get("type")) != "reasoning" ||
      platform::IsBlank(jsonvalue::StringValue(item.Get("encrypted_content")))) {
    return std::nullopt;
  }
  return item;
}

// Text, image, tool result, text becomes three items: a message with two parts, a
// function_call_output, and a message with the last text. Blocks of other types are skipped.
void responsesUserItems(const Value& content, List& out) {
  if (content.IsString()) {
    if (!platform::IsBlank(content.AsString())) {
      out.Append(responsesMessageItem("user", List{Value(inputText(content.AsString()))}));
    }
    return;
  }
  List parts = List::New();
  for (const Object& block : contentBlocks(content)) {
    const std::string type = jsonvalue::StringValue(block.Get("type"));
    if (type == "text") {
      if (std::string_view text = nonEmptyText(block); !text.empty()) parts.Append(inputText(text));
    } else if (type == "image") {
      if (std::optional<Object> part = responsesImagePart(block)) parts.Append(std::move(*part));
    } else if (type == "tool_result") {
      // Must come before the output is appended, or the earlier texts would end up after it.
      flushParts("user", parts, out);
      out.Append(responsesToolOutputItem(block));
    }
  }
  flushParts("user", parts, out);
}

void responsesAssistantItems(const Value& content, List& out) {
  if (content.IsString()) {
    if (!platform::IsBlank(content.AsString())) {
      out.Append(responsesMessageItem("assistant", List{Value(outputText(content.AsString()))}));
    }
    return;
  }
  List parts = List::New();
  for (const Object& block : contentBlocks(content)) {
    const std::string type = jsonvalue::StringValue(block.Get("type"));
    if (type == "text") {
      const std::string_view text = nonEmptyText(block);
      if (text.empty()) continue;
      std::optional<ResponsesReplayMetadata> meta =
          responsesMessageReplayMetadataFromSignature(jsonvalue::StringValue(block.Get("signature")));
      // Plain text joins the pending message; text with metadata gets a message of its own below,
      // since id, status and phase describe a single message.
      if (!meta) {
        parts.Append(outputText(text));
        continue;
      }
      flushParts("assistant", parts, out);
      Object own = responsesMessageItem("assistant", List{Value(outputText(text))});
      if (!meta->ID.empty()) own.Set("id", meta->ID);
      if (!meta->Status.empty()) own.Set("status", meta->Status);
      if (!meta->Phase.empty()) own.Set("phase", meta->Phase);
      out.Append(std::move(own));
    } else if (type == "thinking" || type == "redacted_thinking") {
      // Flushes even if the block then yields no item, so the texts on either side of a dropped
      // thinking block stay separate messages.
      flushParts("assistant", parts, out);
      if (std::optional<Object> item = responsesReasoningHistoryItem(block)) out.Append(std::move(*item));
    } else if (type == "tool_use") {
      flushParts("assistant", parts, out);
      out.Append(responsesFunctionCallItem(block));
    }
  }
  flushParts("assistant", parts, out);
}

// Messages with a role other than "user" or "assistant" add nothing. The role is trimmed but not
// lower-cased, so "User" is skipped as well.
List responsesInput(const std::vector<provider::Message>& messages) {
  List out = List::New(messages.size());
  for (const provider::Message& m : messages) {
    const std::string_view role = platform::TrimSpaceView(m.Role);
    if (role == "user") {
      responsesUserItems(m.Content, out);
    } else if (role == "assistant") {
      responsesAssistantItems(m.Content, out);
    }
  }
  return out;
}

List responsesTools(const std::vector<provider::ToolDefinition>& tools) {
  List out = List::New(tools.size());
  for (const provider::ToolDefinition& tool : tools) {
    std::string name = platform::TrimSpace(tool.Name);
    if (name.empty()) continue;
    out.Append(Object{{"type", "function"},
                      {"name", std::move(name)},
                      {"description", tool.Description},
                      {"parameters", openAIToolParameters(tool)},
                      {"strict", tool.Strict}});
  }
  return out;
}

Object responsesReasoning(const provider::Request& request) {
  std::string effort = platform::ToLower(platform::TrimSpaceView(request.Effort));
  // An unknown word counts as no effort: "turbo" without thinking settings gives a null object.
  if (effort != "low" && effort != "medium" && effort != "high" && effort != "xhigh" && effort != "max") effort.clear();
  // Disabled thinking wins over any effort. Thinking that is present and not disabled, without an
  // effort, asks for the summary alone.
  if (request.Thinking && platform::ToLower(platform::TrimSpaceView(request.Thinking->Type)) == "disabled") return {};
  if (effort.empty() && !request.Thinking) return {};
  Object reasoning{{"summary", "auto"}};
  // The service knows three levels; the larger words ask for the most.
  if (!effort.empty()) reasoning.Set("effort", openAINormalizedEffort(effort));
  return reasoning;
}

Object responsesTextFormat(const std::optional<provider::OutputFormat>& format) {
  // A null object, which the payload builder tests with IsPresent, leaves "text" out of the body.
  if (!format || format->Schema.empty()) return {};
  std::string type = platform::TrimSpace(format->Type);
  if (type.empty()) type = "json_schema";
  return Object{{"format", Object{{"type", std::move(type)},
                                  {"name", "quarn_output"},
                                  {"schema", format->Schema},
                                  {"strict", true}}}};
}

platform::Result<ResponsesPayload> buildResponsesPayload(const Options& options, bool stream,
                                                         const provider::Request& request) {
  std::string configured = platform::TrimSpace(options.Model);
  // The process variable is read only when the options name no model; either of them then takes
  // precedence over the requested one.
  if (configured.empty()) configured = platform::TrimSpace(platform::GetenvOr(kEnvModel, ""));
  std::string model = resolveModel(configured, request.Model, options.Env);
  if (model.empty()) return platform::Fail(std::string(kErrResponsesModelRequired));

  List input = responsesInput(request.Messages);
  bool cacheItemMade = false;
  // Without a cache mode there is no developer item, even when the cache applies, and the system
  // text goes into "instructions".
  if (responsesPromptCacheApplies(request.PromptCache, options) && !responsesPromptCacheMode(options).empty()) {
    if (std::optional<Object> item = responsesPromptCacheSystemItem(request.System, request.SystemBlocks)) {
      // The list is rebuilt because the developer item has to stand before the whole conversation.
      List withItem = List::New(input.size() + 1);
      withItem.Append(std::move(*item));
      for (const Value& v : input) withItem.Append(v);
      input = std::move(withItem);
      cacheItemMade = true;
    }
  }
  // With "store" false the service keeps no response to refer back to, so the input carries the
  // full history.
  Object body{{"model", model}, {"input", std::move(input)}, {"store", false}};
  if (stream) body.Set("stream", true);
  // The developer item already holds the system text and the blocks; sending "instructions" as
  // well would repeat them.
  if (std::string system = openAISystemPrompt(request.System, request.SystemBlocks);
      !system.empty() && !cacheItemMade) {
    body.Set("instructions", std::move(system));
  }
  if (!request.Tools.empty()) body.Set("tools", responsesTools(request.Tools));
  // Small limits are raised: 5 becomes 16, while 4096 stays. Zero or less leaves the member out.
  if (request.MaxTokens > 0) body.Set(kMinOutputTokensName, std::max(request.MaxTokens, kMinOutputTokens));
  if (Object reasoning = responsesReasoning(request); reasoning.IsPresent()) {
    body.Set("reasoning", std::move(reasoning));
    // Asks for the encrypted content that responsesReasoningHistoryItem requires when the
    // reasoning is replayed in a later request.
    body.Set("include", List{Value("reasoning.encrypted_content")});
  }
  if (Object text = responsesTextFormat(request.OutputFormat); text.IsPresent()) body.Set("text", std::move(text));
  if (!request.Metadata.empty() && openAICompatibleSupportsMetadata(options.BaseURL, options.Env)) {
    body.Set("metadata", request.Metadata);
  }
  applyResponsesPromptCache(body, request.PromptCache, options);
  // The body holds its own copy of the model, so the string can be moved out here.
  return ResponsesPayload{std::move(body), std::move(model)};
}

platform::Result<std::string> responsesEndpoint(std::string_view baseURL,
                                                std::span<const std::string_view> azureSuffixes,
                                                std::string_view aiServicesSuffix) {
  std::string_view trimmed = platform::TrimSpaceView(baseURL);
  if (trimmed.empty()) trimmed = kFirstPartyBaseURL;
  platform::Result<platform::URL> u = platform::ParseURL(trimmed);
  if (!u) {
    return platform::Fail(platform::Error("provider: invalid openai base url: " + u.error().message(), u.error()));
  }
  // Trailing slashes go first, so "/" counts as an empty path and "/v1/" as "/v1".
  std::string path = u->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  const std::string host = u->Hostname();
  if (isAzureOpenAIHost(host, azureSuffixes)) {
    // Used for the tests only; the path itself keeps its case. The tests for other hosts below are
    // case-sensitive.
    const std::string lower = platform::ToLower(path);
    // These paths name a deployment or another operation, so they are refused instead of being
    // extended.
    if (lower.find("/deployments/") != std::string::npos || lower.ends_with("/images/generations") ||
        lower.ends_with(kChatCompletionsPathEnd)) {
      return platform::Fail(std::string(kErrAzureOperationURL));
    }
    // Has to be tested first, or the branch for other non-empty paths would append a second
    // "/responses".
    if (lower.ends_with(kResponsesPathEnd)) {
      // kept as it is
    } else if (lower.ends_with("/openai/v1")) {
      path += kResponsesPathEnd;
    } else if (lower.ends_with("/openai")) {
      path += "/v1/responses";
    } else if (!path.empty()) {
      // "/proj" becomes "/proj/openai/v1/responses" on a host with the AI services suffix and
      // "/proj/responses" on other Azure hosts.
      path += platform::ToLower(host).ends_with(aiServicesSuffix) ? "/openai/v1/responses" : "/responses";
    } else {
      path = "/openai/v1/responses";
    }
  } else if (path.ends_with(kResponsesPathEnd)) {
    // kept as it is
  } else if (path.ends_with(kChatCompletionsPathEnd)) {
    // Lets a base URL written for chat completions serve here: "/v1/chat/completions" becomes
    // "/v1/responses".
    path.replace(path.size() - kChatCompletionsPathEnd.size(), kChatCompletionsPathEnd.size(), kResponsesPathEnd);
  } else if (!path.empty()) {
    path += kResponsesPathEnd;
  } else {
    path = "/v1/responses";
  }
  u->path = std::move(path);
  // The raw form belongs to the old path, so it is cleared along with the change. Only the path is
  // altered; a query stays in the URL.
  u->rawPath.clear();
  return u->String();
}

}  // namespace quarn::openai
