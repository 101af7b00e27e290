/*
 * Turns client options into the values a request needs and routes each call to the Chat
 * Completions or the Responses implementation. The free functions derive the endpoint, the model
 * id, the system prompt, the effort and the kind of host from their arguments. Only the capability
 * lookup also reads the process environment, after the options' own map. NewClient fills in a
 * missing HTTP client before the options are moved into the Client, whose methods then only read
 * them.
 */
#include "provider/openai/client.h"

#include <array>
#include <utility>

#include "config/env/env.h"
#include "platform/env/env.h"
#include "platform/text/text.h"
#include "platform/url/url.h"
#include "provider/httpclient/httpclient.h"
#include "provider/model_alias.h"
#include "provider/openai/internal.h"

namespace quarn::openai {
namespace {

constexpr std::string_view kChatCompletionsSuffix = "/chat/completions";
constexpr std::string_view kDefaultChatCompletionsPath = "/v1/chat/completions";
constexpr std::string_view kErrStreamHandlerRequired = "provider: stream handler is required";

// Model ids of the default models (exact, case-sensitive) and the OpenAI
// models they stand for.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kModelTable = {{
    {"zadivo-mezzo-4-20250514", "gpt-4o"},
    {"zadivo-mezzo-4-5-20250929", "gpt-4o"},
    {"zadivo-mezzo-4-6", "gpt-4o"},
    {"zadivo-grando-4-20250514", "o3"},
    {"zadivo-grando-4-1-20250805", "o3"},
    {"zadivo-grando-4-5-20251101", "o3"},
    {"zadivo-grando-4-6", "o3"},
    {"zadivo-brevo-4-5-20251001", "gpt-4o-mini"},
    {"zadivo-3-5-brevo-20241022", "gpt-4o-mini"},
    {"zadivo-3-7-mezzo-20250219", "gpt-4o"},
    {"zadivo-3-5-mezzo-20241022", "gpt-4o"},
}};

// Exact match, so callers trim first. The result points into the constexpr table and stays valid;
// null means no entry.
const std::string_view* modelTableValue(std::string_view id) {
  for (const auto& [key, value] : kModelTable) {
    if (key == id) return &value;
  }
  return nullptr;
}

}  // namespace

platform::Result<std::string> chatCompletionsEndpoint(std::string_view baseURL) {
  std::string_view trimmed = platform::TrimSpaceView(baseURL);
  if (trimmed.empty()) trimmed = kFirstPartyBaseURL;
  platform::Result<platform::URL> u = platform::ParseURL(trimmed);
  if (!u) {
    return platform::Fail(platform::Error("provider: invalid openai base url: " + u.error().message(), u.error()));
  }
  while (!u->path.empty() && u->path.back() == '/') u->path.pop_back();
  if (u->path.empty()) {
    u->path = kDefaultChatCompletionsPath;
  } else if (!u->path.ends_with(kChatCompletionsSuffix)) {
    u->path += kChatCompletionsSuffix;
  }
  // The path may differ from the parsed one by now, so the raw form kept from parsing must not
  // reach the rebuilt URL.
  u->rawPath.clear();
  return u->String();
}

std::string mapOpenAIModelAlias(std::string_view model) {
  const std::string_view trimmed = platform::TrimSpaceView(model);
  if (const std::string_view* mapped = modelTableValue(trimmed)) return std::string(*mapped);
  return std::string(trimmed);
}

// A configured model wins over the requested one and goes through alias resolution without the
// suffix removal below. Both routes resolve the alias first and consult the table second, so an
// alias that resolves to a table key ends as the mapped model.
std::string resolveModel(std::string_view configured, std::string_view requested, const env::Map& env) {
  if (!platform::IsBlank(configured)) return mapOpenAIModelAlias(provider::ResolveModelAlias(configured, env));
  std::string_view stripped = platform::TrimSpaceView(requested);
  if (stripped.ends_with(provider::kOneMillionContextSuffix)) {
    stripped.remove_suffix(provider::kOneMillionContextSuffix.size());
  }
  if (std::string model = mapOpenAIModelAlias(provider::ResolveModelAlias(stripped, env)); !model.empty()) {
    return model;
  }
  // Reached only when alias resolution left nothing; the stripped request is then looked up
  // directly, or returned as it is.
  if (const std::string_view* mapped = modelTableValue(stripped)) return std::string(*mapped);
  return std::string(stripped);
}

// Blank parts add no separator: " A ", "" and "B" give A and B with one blank line between them.
std::string openAISystemPrompt(std::string_view system, const std::vector<provider::SystemBlock>& blocks) {
  std::string out;
  auto add = [&](std::string_view part) {
    part = platform::TrimSpaceView(part);
    if (part.empty()) return;
    if (!out.empty()) out += "\n\n";
    out += part;
  };
  add(system);
  for (const provider::SystemBlock& block : blocks) add(block.Text);
  return out;
}

// Levels above "high" collapse into it; an empty result means the effort was blank or not
// recognised.
std::string openAINormalizedEffort(std::string_view effort) {
  const std::string e = platform::ToLower(platform::TrimSpaceView(effort));
  if (e == "low" || e == "medium") return e;
  if (e == "high" || e == "xhigh" || e == "max") return "high";
  return "";
}

// Compares the whole host name, ignoring case, so a subdomain does not count. A URL that fails to
// parse is not first-party.
bool isFirstPartyOpenAIBaseURL(std::string_view baseURL, std::string_view firstPartyHost) {
  const std::string_view trimmed = platform::TrimSpaceView(baseURL);
  if (trimmed.empty()) return true;
  platform::Result<platform::URL> u = platform::ParseURL(trimmed);
  if (!u) return false;
  return platform::ToLower(u->Hostname()) == platform::ToLower(firstPartyHost);
}

bool isAzureOpenAIBaseURL(std::string_view baseURL) {
  const std::string_view trimmed = platform::TrimSpaceView(baseURL);
  // Blank stands for the first-party service, hence not Azure.
  if (trimmed.empty()) return false;
  platform::Result<platform::URL> u = platform::ParseURL(trimmed);
  return u && isAzureOpenAIHost(u->Hostname());
}

// Only the host is lowercased, so suffixes must be given in lower case. With a leading dot in the
// suffix, the bare domain itself does not match.
bool isAzureOpenAIHost(std::string_view host, std::span<const std::string_view> suffixes) {
  const std::string h = platform::ToLower(platform::TrimSpaceView(host));
  for (std::string_view suffix : suffixes) {
    if (h.ends_with(suffix)) return true;
  }
  return false;
}

// The first place that defines the name decides, even with a value that is not truthy, so a
// setting can switch a capability off for the first-party host or on for another.
bool openAIMultimodalCapability(std::string_view name, const Options& options) {
  if (auto it = options.Env.find(name); it != options.Env.end()) return env::Truthy(it->second);
  if (std::optional<std::string> value = platform::Getenv(name)) return env::Truthy(*value);
  return isFirstPartyOpenAIBaseURL(options.BaseURL);
}

provider::MultimodalTransportCapabilities Client::MultimodalTransportCapabilities() const {
  return {.UserImageInput = openAIMultimodalCapability(kEnvMultimodalUserContent, options_),
          .ToolResultImageInput = openAIMultimodalCapability(kEnvMultimodalToolResult, options_),
          .RemoteImageURL = openAIMultimodalCapability(kEnvRemoteImageURL, options_)};
}

provider::ToolDiscoveryTransport Client::ToolDiscoveryTransport() const {
  return std::string(provider::kToolDiscoverySchemaPromotion);
}

platform::Result<void> Client::Stream(const platform::Context& ctx, const provider::Request& request,
                                      const provider::EventHandler& handler) {
  if (!handler) return platform::Fail(std::string(kErrStreamHandlerRequired));
  if (options_.Protocol == Protocol::kResponses) return streamResponses(ctx, request, handler);
  return streamChat(ctx, request, handler);
}

platform::Result<std::vector<provider::StreamEvent>> Client::Complete(const platform::Context& ctx,
                                                                      const provider::Request& request) {
  if (options_.Protocol == Protocol::kResponses) return completeResponses(ctx, request);
  return completeChat(ctx, request);
}

std::shared_ptr<Client> NewClient(Options options) {
  // Must precede the move below, which gives away the Env and Diagnostics read here.
  if (!options.HTTPClient) options.HTTPClient = httpclient::New(options.Env, options.Diagnostics);
  return std::make_shared<Client>(std::move(options));
}

}  // namespace quarn::openai
