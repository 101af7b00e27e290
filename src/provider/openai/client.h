#pragma once

// The client of OpenAI-compatible services: the Chat Completions API (and
// the services that accept its wire format) and, by its protocol option, the
// Responses API. Every answer reaches the caller as Diredizar-style stream
// events. What both protocols share lives here: the options, the capability
// answers, the endpoint, the model id, the system prompt, the effort and the
// classification of the configured host.

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/env/env.h"
#include "observability/diagnostics.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "provider/client.h"
#include "provider/openai/protocol.h"

namespace quarn::platform::http {
class Client;
}  // namespace quarn::platform::http

namespace quarn::openai {

inline constexpr std::string_view kProviderName = "openai";
inline constexpr std::string_view kDiagnosticComponent = "provider.openai";

// The first-party service: a blank base URL means this one.
inline constexpr std::string_view kFirstPartyHost = "api.openai.com";
inline constexpr std::string_view kFirstPartyBaseURL = "https://api.openai.com";
// Host suffixes of the Azure OpenAI resources, Cognitive Services and AI
// Services.
inline constexpr std::string_view kAzureHostSuffixes[] = {".openai.azure.com", ".cognitiveservices.azure.com",
                                                          ".services.ai.azure.com"};

inline constexpr std::string_view kEnvAPIKey = "OPENAI_API_KEY";
inline constexpr std::string_view kEnvModel = "OPENAI_MODEL";
inline constexpr std::string_view kEnvOrgID = "OPENAI_ORG_ID";
inline constexpr std::string_view kEnvProjectID = "OPENAI_PROJECT_ID";
inline constexpr std::string_view kEnvMultimodalUserContent = "QUARN_MULTIMODAL_USER_CONTENT";
inline constexpr std::string_view kEnvMultimodalToolResult = "QUARN_MULTIMODAL_TOOL_RESULT";
inline constexpr std::string_view kEnvRemoteImageURL = "QUARN_REMOTE_IMAGE_URL";

struct Options {
  std::string APIKey;   // blank: OPENAI_API_KEY of the process environment at request time
  std::string BaseURL;  // blank: the first-party base URL
  std::string Model;    // when set, replaces the model of every request
  openai::Protocol Protocol = openai::Protocol::kChatCompletions;
  std::string OrgID;
  std::string ProjectID;
  std::map<std::string, std::string> Headers;  // extra request headers
  std::shared_ptr<platform::http::Client> HTTPClient;
  env::Map Env;  // consulted before the process environment
  observability::DiagnosticHandler Diagnostics;  // empty: no diagnostics, no captured bodies
};

// Nothing changes after construction, so one client serves concurrent calls.
class Client final : public provider::Client,
                     public provider::NonStreamingClient,
                     public provider::MultimodalTransportClient,
                     public provider::ToolDiscoveryClient {
 public:
  explicit Client(Options options) : options_(std::move(options)) {}

  // Fails at once with "provider: stream handler is required" without a
  // handler. The protocol "responses" is the Responses API; every other value
  // is Chat Completions.
  platform::Result<void> Stream(const platform::Context& ctx, const provider::Request& request,
                                const provider::EventHandler& handler) override;
  platform::Result<std::vector<provider::StreamEvent>> Complete(
      const platform::Context& ctx, const provider::Request& request) override;
  provider::MultimodalTransportCapabilities MultimodalTransportCapabilities() const override;
  // Always "schema_promotion".
  provider::ToolDiscoveryTransport ToolDiscoveryTransport() const override;

  const Options& options() const { return options_; }

 private:
  platform::Result<void> streamChat(const platform::Context& ctx, const provider::Request& request,
                                    const provider::EventHandler& handler) const;
  platform::Result<std::vector<provider::StreamEvent>> completeChat(const platform::Context& ctx,
                                                                    const provider::Request& request) const;
  platform::Result<void> streamResponses(const platform::Context& ctx, const provider::Request& request,
                                         const provider::EventHandler& handler) const;
  platform::Result<std::vector<provider::StreamEvent>> completeResponses(const platform::Context& ctx,
                                                                         const provider::Request& request) const;

  Options options_;
};

// Never fails: HTTPClient defaults to the provider transport of Env.
std::shared_ptr<Client> NewClient(Options options);

}  // namespace quarn::openai
