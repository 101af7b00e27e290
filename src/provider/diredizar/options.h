#pragma once

// The foundation of the Diredizar Messages API client: its options, the
// client record, the environment switches shared by the body builder, the
// beta choice and the prompt-cache code, and the official-endpoint test.

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/env/env.h"
#include "observability/diagnostics.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "provider/client.h"
#include "provider/diredizar/prompt_cache_diagnostics.h"
#include "provider/request.h"

namespace quarn::platform::http {
class Client;
}  // namespace quarn::platform::http

namespace quarn::diredizar {

class BodyTextCache;
struct RequestBody;

// The official API base URL; a blank base URL means this one. Its host is the
// official API host.
inline constexpr std::string_view kOfficialBaseURL = "https://api.diredizar.com";
// The DeepSeek API host; its Diredizar-compatible endpoint lives under
// "/diredizar" on it.
inline constexpr std::string_view kDeepSeekAPIHost = "api.deepseek.com";
// The GLM open platform: its API host and the domain of its other hosts.
inline constexpr std::string_view kGLMAPIHost = "open.bigmodel.cn";
inline constexpr std::string_view kGLMDomain = "bigmodel.cn";

inline constexpr std::string_view kEnvIsFirstParty = "QUARN_IS_FIRSTPARTY";
inline constexpr std::string_view kEnvDisableExperimentalBetas = "QUARN_DISABLE_EXPERIMENTAL_BETAS";
inline constexpr std::string_view kEnvBaseURL = "DIREDIZAR_BASE_URL";

struct Options {
  std::string APIKey;   // blank: DIREDIZAR_API_KEY of the process environment
  std::string BaseURL;  // blank: kOfficialBaseURL
  std::string Version;  // diredizar-version header; blank: "2023-06-01"
  std::vector<std::string> Betas;               // offered with every request
  std::map<std::string, std::string> Headers;   // custom request headers
  std::shared_ptr<platform::http::Client> HTTPClient;
  env::Map Env;  // consulted before the process environment
  std::string DefaultLargeModel;  // replacement of the legacy-model remap
  bool DisableLegacyModelRemap = false;
  observability::DiagnosticHandler Diagnostics;  // empty: none
  provider::ToolDiscoveryTransport ToolDiscoveryTransport;
};

// The request body of |request| (payload.cpp); fails only with
// "provider: model is required".
platform::Result<jsonvalue::Object> buildPayloadWithStream(const Options& options,
                                                           const provider::Request& request,
                                                           bool stream);

// The cache observations of a client with |options| and |tracker|
// (prompt_cache_diagnostics.cpp). Without a diagnostics handler each does
// nothing and returns a null object.
jsonvalue::Object observePromptCachePayloadWithConfig(
    const Options& options, PromptCacheTracker& tracker, const jsonvalue::Object& payload,
    const std::optional<provider::PromptCacheConfig>& settings,
    std::span<const std::vector<std::string>> betaLists);
// Forgets the read baseline when the settings say PostCompaction.
void observePromptCachePostCompactionWithConfig(
    const Options& options, PromptCacheTracker& tracker,
    const std::optional<provider::PromptCacheConfig>& settings);
jsonvalue::Object observePromptCacheResponseWithConfig(
    const Options& options, PromptCacheTracker& tracker, const PromptCacheUsage& usage,
    const std::optional<provider::PromptCacheConfig>& settings);
// A diagnostics handler is present and the debug switch is on.
bool promptCacheSegmentsEnabled(const Options& options);

// The Diredizar Messages API client: the options as NewClient normalised them,
// the prompt-cache tracker and the bodies it wrote last. Nothing but those two
// changes after construction, and each guards itself, so calls may run at
// once.
//
// The call path (construction, Stream, Complete, headers, endpoint) lives in
// client.cpp; the other members forward to the free functions above, so the
// body and cache code builds and tests without the call path.
class Client final : public provider::Client,
                     public provider::NonStreamingClient,
                     public provider::MultimodalTransportClient,
                     public provider::ToolDiscoveryClient {
 public:
  // |options| as normalised by NewClient.
  explicit Client(Options options);
  ~Client() override;

  platform::Result<void> Stream(const platform::Context& ctx, const provider::Request& request,
                                const provider::EventHandler& handler) override;
  platform::Result<std::vector<provider::StreamEvent>> Complete(
      const platform::Context& ctx, const provider::Request& request) override;
  provider::MultimodalTransportCapabilities MultimodalTransportCapabilities() const override;
  provider::ToolDiscoveryTransport ToolDiscoveryTransport() const override;

  const Options& options() const { return options_; }

  // The request body.
  platform::Result<jsonvalue::Object> buildPayloadWithStream(const provider::Request& request,
                                                             bool stream) const {
    return diredizar::buildPayloadWithStream(options_, request, stream);
  }

  // Prompt-cache observations; each does nothing (and returns a null object)
  // without a diagnostics handler.
  jsonvalue::Object observePromptCachePayloadWithConfig(
      const jsonvalue::Object& payload, const std::optional<provider::PromptCacheConfig>& settings,
      std::span<const std::vector<std::string>> betaLists) const {
    return diredizar::observePromptCachePayloadWithConfig(options_, promptCache_, payload, settings,
                                                          betaLists);
  }
  void observePromptCachePostCompactionWithConfig(
      const std::optional<provider::PromptCacheConfig>& settings) const {
    diredizar::observePromptCachePostCompactionWithConfig(options_, promptCache_, settings);
  }
  jsonvalue::Object observePromptCacheResponseWithConfig(
      const PromptCacheUsage& usage, const std::optional<provider::PromptCacheConfig>& settings) const {
    return diredizar::observePromptCacheResponseWithConfig(options_, promptCache_, usage, settings);
  }
  bool promptCacheSegmentsEnabled() const { return diredizar::promptCacheSegmentsEnabled(options_); }

  // The body bytes and betas of a call for |transport| (request_body.h):
  // without a diagnostics handler, the unchanged messages of the
  // conversation's previous body are copied from it.
  platform::Result<RequestBody> requestBody(const provider::Request& request, bool stream,
                                            std::string_view transport) const;

 private:
  Options options_;
  mutable PromptCacheTracker promptCache_;
  std::unique_ptr<BodyTextCache> bodyTexts_;
};

// Never fails: HTTPClient defaults to the provider transport of Env, and the
// tool discovery transport is normalised.
std::shared_ptr<Client> NewClient(Options options);

// ---- Environment switches ---------------------------------------------------
// Truthy: "1", "on", "yes", "true"; falsy: "0", "no", "off", "false"; both
// trimmed and in any case. Any other text, the empty one included, is neither.

struct DefinedBool {
  bool Value = false;
  bool Defined = false;
  bool operator==(const DefinedBool&) const = default;
};

// Whether the trimmed base URL (blank: the official one) parses and its host
// without port equals the official API host, ignoring case.
bool isFirstPartyDiredizarBaseURL(std::string_view baseURL);

}  // namespace quarn::diredizar
