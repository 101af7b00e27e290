#pragma once

// The body and endpoint of a Responses call, built from one provider
// request. The body carries the whole conversation as input items and
// "store" false, so the service keeps nothing between calls: what it needs
// again (encrypted reasoning, message ids and phases, call ids) comes back
// from the blocks' signatures and tool-use ids.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "provider/openai/client.h"
#include "provider/request.h"

namespace quarn::openai {

// The Azure AI Services suffix among kAzureHostSuffixes: its resource root
// takes the "/openai/v1" path below any path.
inline constexpr std::string_view kAzureAIServicesHostSuffix = ".services.ai.azure.com";

inline constexpr std::string_view kNoToolOutput = "(no tool output)";

struct ResponsesPayload {
  jsonvalue::Object Body;
  std::string Model;  // the resolved model
};

// Fails only with "provider: model is required".
platform::Result<ResponsesPayload> buildResponsesPayload(const Options& options, bool stream,
                                                         const provider::Request& request);

// The Responses URL of a base URL (blank: the first-party root); the Azure
// rows apply to hosts ending in one of |azureSuffixes|. Fails with
// "provider: invalid openai base url: <cause>", or for an Azure operation
// URL.
platform::Result<std::string> responsesEndpoint(std::string_view baseURL,
                                                std::span<const std::string_view> azureSuffixes = kAzureHostSuffixes,
                                                std::string_view aiServicesSuffix = kAzureAIServicesHostSuffix);

jsonvalue::List responsesInput(const std::vector<provider::Message>& messages);
void responsesUserItems(const jsonvalue::Value& content, jsonvalue::List& out);
void responsesAssistantItems(const jsonvalue::Value& content, jsonvalue::List& out);
// {"type": "input_image", "image_url": URL} of an image block.
std::optional<jsonvalue::Object> responsesImagePart(const jsonvalue::Object& block);
jsonvalue::Object responsesToolOutputItem(const jsonvalue::Object& block);
jsonvalue::Object responsesFunctionCallItem(const jsonvalue::Object& block);
// The reasoning item a thinking block's signature holds, as it was received.
std::optional<jsonvalue::Object> responsesReasoningHistoryItem(const jsonvalue::Object& block);

jsonvalue::List responsesTools(const std::vector<provider::ToolDefinition>& tools);
// {"summary": "auto", "effort": …} or a null object.
jsonvalue::Object responsesReasoning(const provider::Request& request);
// {"format": {…}} or a null object.
jsonvalue::Object responsesTextFormat(const std::optional<provider::OutputFormat>& format);

}  // namespace quarn::openai
