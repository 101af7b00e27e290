#pragma once

// Choosing the model provider of a session, configuring its client from the
// options and the environment, the models it implies, and the one client
// reference the session hands to its runtime.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "config/env/env.h"
#include "environment/media/vision.h"
#include "observability/diagnostics.h"
#include "platform/error/error.h"
#include "provider/client.h"
#include "quarn/client/options.h"
#include "quarn/client/results.h"

namespace quarn::client {

inline constexpr std::string_view kErrProviderNotConfigured = "client: provider is not configured";

// By "QUARN_API_PROVIDER", then "QUARN_MODEL_PROVIDER", lower-cased; a mode
// that names no provider gives one whose build fails with
// `client: provider mode "<mode>" is not implemented`.
std::shared_ptr<Provider> defaultProvider(const env::Map& env);

// Fills or replaces Model and FallbackModel from the provider (the options'
// own, else the environment's) and resolves their aliases.
void applyProviderModelDefaults(Options& options, bool forceModel, bool forceFallback);
// An OpenAI provider with a model of its own or "OPENAI_MODEL".
bool providerRuntimeModelOverridesRequest(const Provider& provider, const env::Map& env);

struct ModelSelection {
  std::string Model;
  std::string PlanModel;
};
// "largeplan": the medium default planned by the large default; otherwise
// the alias resolution of |model| and of "QUARN_PLAN_MODEL".
ModelSelection resolveRuntimeModelSelection(std::string_view model, const env::Map& env);

// The account facts of the options' provider (else of the default one for
// their environment): the provider's name and where its credentials come
// from, never the credentials themselves.
AccountInfo providerAccountInfo(const Options& options);
// A copy of an OpenAI provider with |model| as its own model; null for any
// other provider.
std::shared_ptr<Provider> openAIProviderWithModel(const Provider& p, std::string_view model);

using HeaderMap = std::map<std::string, std::string>;
// The string members of the JSON object in |name|; nullopt when blank or not
// an object.
std::optional<HeaderMap> providerCustomHeaders(const env::Map& env, std::string_view name);
HeaderMap diredizarProviderHeaders(const env::Map& env, const HeaderMap& headers);
platform::Result<std::string> resolveDiredizarToolDiscoveryTransport(std::string_view configured,
                                                                     const env::Map& env,
                                                                     std::string_view baseURL);
std::string defaultDiredizarToolDiscoveryTransport(std::string_view baseURL);

// The client diagnostics handler as the provider layer's type; empty for none.
observability::DiagnosticHandler toObservability(const DiagnosticHandler& handler);

// Forwards every call to the latest client. The lock guards only |current_|
// and is never held across a call, so a slow stream neither blocks a
// replacement nor is interrupted by one.
class ProviderClientRef final : public provider::Client,
                                public provider::NonStreamingClient,
                                public provider::MultimodalTransportClient,
                                public provider::ToolDiscoveryClient {
 public:
  platform::Result<void> Stream(const platform::Context& ctx, const provider::Request& request,
                                const provider::EventHandler& handler) override;
  platform::Result<std::vector<provider::StreamEvent>> Complete(const platform::Context& ctx,
                                                                const provider::Request& request) override;
  provider::MultimodalTransportCapabilities MultimodalTransportCapabilities() const override;
  provider::ToolDiscoveryTransport ToolDiscoveryTransport() const override;

  void replace(std::shared_ptr<provider::Client> client);
  std::shared_ptr<provider::Client> current() const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<provider::Client> current_;
};

// The session map without the main multimodal switches, the vision ones
// stored under their names without "VISION_".
env::Map visionProviderEnv(const env::Map& env);
// The vision pre-processor of a session; an auxiliary client only when
// "QUARN_VISION_MODEL" is set in the session map.
platform::Result<std::shared_ptr<vision::Runtime>> buildVisionRuntime(const env::Map& env,
                                                                      std::shared_ptr<provider::Client> main,
                                                                      const DiagnosticHandler& diagnostics);

}  // namespace quarn::client
