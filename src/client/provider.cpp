/*
 * Turns the session's options and environment map into the client that talks to a model server. A
 * mode string selects a family, the family selects a provider, and applyProvider fills each
 * setting from the provider's options first and the environment second before it builds the
 * client. The same path serves the main model and, with its own variables, a separate vision
 * model. Helpers choose the models, merge headers and report where credentials come from without
 * giving their values. ProviderClientRef holds the current client behind a lock, so it can be
 * replaced while requests run.
 */
#include "client/provider.h"

#include <algorithm>
#include <mutex>

#include "platform/env/env.h"
#include "platform/text/secrets.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/value.h"
#include "client/normalize.h"
#include "provider/diredizar/client.h"
#include "provider/diredizar/options.h"
#include "provider/httpclient/httpclient.h"
#include "provider/model_alias.h"
#include "provider/openai/client.h"

namespace quarn::client {
namespace {

constexpr std::string_view kEnvModelProvider = "QUARN_MODEL_PROVIDER";
constexpr std::string_view kEnvOpenAIProtocol = "QUARN_OPENAI_PROTOCOL";
constexpr std::string_view kEnvPlanModel = "QUARN_PLAN_MODEL";
constexpr std::string_view kEnvAdditionalProtection = "QUARN_ADDITIONAL_PROTECTION";
constexpr std::string_view kEnvDisableLegacyModelRemap = "QUARN_DISABLE_LEGACY_MODEL_REMAP";
constexpr std::string_view kEnvDiredizarCustomHeaders = "DIREDIZAR_CUSTOM_HEADERS";
constexpr std::string_view kEnvOpenAICustomHeaders = "OPENAI_CUSTOM_HEADERS";
constexpr std::string_view kEnvOpenAIModel = "OPENAI_MODEL";
constexpr std::string_view kHeaderAdditionalProtection = "x-diredizar-additional-protection";
constexpr std::string_view kHeaderAuthorization = "Authorization";
// Must stay in lower case, because resolveRuntimeModelSelection lowers the requested name before
// comparing.
constexpr std::string_view kLargePlanModel = "largeplan";

// The mode families; every other mode is unsupported.
enum class Family { kDiredizar, kOpenAIChat, kOpenAIResponses, kUnsupported };

// Compares exactly, so callers lower the mode first: "OpenAI" passed unchanged would be
// unsupported. An empty mode, meaning nothing was configured, selects Diredizar.
Family familyOf(std::string_view mode) {
  if (mode.empty() || mode == "diredizar" || mode == "diredizar-compatible") return Family::kDiredizar;
  if (mode == "openai" || mode == "chat-completions" || mode == "chat_completions" || mode == "openai-compatible") {
    return Family::kOpenAIChat;
  }
  if (mode == "responses" || mode == "openai-responses" || mode == "openai_responses") {
    return Family::kOpenAIResponses;
  }
  return Family::kUnsupported;
}

std::string firstNonEmpty(const env::Map& env, std::initializer_list<std::string_view> names) {
  return env::FirstNonEmpty(env, names);
}

// Trimming only decides whether the option counts as set. A blank option falls through to the
// environment, while " abc " is returned with its spaces.
std::string optionOr(std::string_view option, const env::Map& env, std::initializer_list<std::string_view> names) {
  std::string trimmed = platform::TrimSpace(option);
  return trimmed.empty() ? firstNonEmpty(env, names) : std::string(option);
}

// A credential of the session's environment: one its children never see
// whose name speaks of a key, a token or a secret.
bool isCredentialVariable(std::string_view name) {
  if (!env::ShouldScrubSubprocessEnvKey(name)) return false;
  const std::string upper = platform::ToUpper(name);
  // A name can contain TOKEN or KEY and still hold an address, as one ending in "_TOKEN_URL"
  // would; such a value is not treated as a secret. The check runs on the upper-cased name, so the
  // letter case of the variable does not matter.
  if (upper.ends_with("_URL")) return false;
  return upper.find("KEY") != std::string::npos || upper.find("TOKEN") != std::string::npos ||
         upper.find("SECRET") != std::string::npos;
}

// The session's keys and tokens, those the provider does not send too (the
// web search key, a token of another service): a model server's error text
// shows none of them.
void rememberSessionCredentials(const env::Map& env) {
  for (const auto& [name, value] : env) {
    if (isCredentialVariable(name)) platform::RememberSecret(value);
  }
  // The process environment is scanned as well, since it can hold credentials that the session's
  // map does not.
  for (const std::string& entry : platform::Environ()) {
    const std::string_view name = env::EnvEntryKey(entry);
    // A key shorter than the entry means a separator follows it, which keeps the substr below in
    // range. For "A=" the key has length 1 and the entry 2, so substr(2) gives an empty value
    // instead of throwing.
    if (name.size() < entry.size() && isCredentialVariable(name)) {
      platform::RememberSecret(std::string_view(entry).substr(name.size() + 1));
    }
  }
}

// A client given in the options is used as it is; env and diagnostics matter only when a new one
// has to be made.
std::shared_ptr<platform::http::Client> httpClientFor(const std::shared_ptr<platform::http::Client>& given,
                                                      const env::Map& env,
                                                      const observability::DiagnosticHandler& diagnostics) {
  return given ? given : httpclient::New(env, diagnostics);
}

// Holds nothing but its options and reads the environment anew on each call, so one provider can
// be applied again after the environment changes.
class DiredizarProviderImpl final : public Provider {
 public:
  explicit DiredizarProviderImpl(DiredizarProviderOptions options) : options_(std::move(options)) {}

  platform::Result<std::shared_ptr<provider::Client>> applyProvider(const ProviderApplyContext& ctx) const override {
    const env::Map& env = ctx.Env;
    // Done before the client exists, so the secrets are known by the time a server can answer with
    // an error.
    rememberSessionCredentials(env);
    std::string baseURL = optionOr(options_.BaseURL, env, {kEnvDiredizarBaseURL});
    // The default transport depends on the base URL, so this must run before baseURL is moved into
    // the client options. A bad transport name ends the call here, before any client is built.
    auto transport = resolveDiredizarToolDiscoveryTransport(options_.Capabilities.ToolDiscoveryTransport, env, baseURL);
    if (!transport) return platform::Fail(transport.error());
    observability::DiagnosticHandler diagnostics = toObservability(ctx.Diagnostics);
    diredizar::Options o;
    o.APIKey = optionOr(options_.APIKey, env, {diredizar::kEnvAPIKey});
    o.BaseURL = std::move(baseURL);
    o.Version = optionOr(options_.Version, env, {"DIREDIZAR_VERSION"});
    o.Betas = options_.Betas;
    o.Headers = diredizarProviderHeaders(env, options_.Headers);
    o.HTTPClient = httpClientFor(options_.HTTPClient, env, diagnostics);
    o.Env = env;
    o.DefaultLargeModel = firstNonEmpty(env, {provider::kEnvDefaultLargeModel});
    o.DisableLegacyModelRemap = env::Truthy(firstNonEmpty(env, {kEnvDisableLegacyModelRemap}));
    // Moved only now, because httpClientFor above still needed the handler.
    o.Diagnostics = std::move(diagnostics);
    o.ToolDiscoveryTransport = std::move(*transport);
    return std::shared_ptr<provider::Client>(diredizar::NewClient(std::move(o)));
  }
  std::string runtimeFallbackModel(const env::Map& env) const override {
    return firstNonEmpty(env, {"DIREDIZAR_FALLBACK_MODEL", "QUARN_FALLBACK_MODEL"});
  }
  // The provider's own variable wins over the shared names. These options carry no model, so the
  // environment is the one source here.
  std::string runtimeModel(const env::Map& env) const override {
    return firstNonEmpty(env, {"DIREDIZAR_MODEL", "QUARN_MODEL", "MODEL"});
  }
  const DiredizarProviderOptions& options() const { return options_; }

 private:
  DiredizarProviderOptions options_;
};

}  // namespace

// Serves both OpenAI protocols. Other functions in this code find it with dynamic_cast, since the
// rules for a configured model apply to this provider alone.
class OpenAIProviderImpl final : public Provider {
 public:
  explicit OpenAIProviderImpl(OpenAIProviderOptions options) : options_(std::move(options)) {}

  platform::Result<std::shared_ptr<provider::Client>> applyProvider(const ProviderApplyContext& ctx) const override {
    const env::Map& env = ctx.Env;
    rememberSessionCredentials(env);
    std::string requested = platform::TrimSpace(options_.Protocol);
    // A protocol from the options hides the variable. With neither set, ParseProtocol receives an
    // empty string and settles the outcome.
    if (requested.empty()) requested = firstNonEmpty(env, {kEnvOpenAIProtocol});
    auto protocol = openai::ParseProtocol(requested);
    if (!protocol) {
      return platform::Fail(platform::Error::Wrap("client: configure OpenAI provider protocol: ", protocol.error()));
    }
    observability::DiagnosticHandler diagnostics = toObservability(ctx.Diagnostics);
    openai::Options o;
    o.APIKey = optionOr(options_.APIKey, env, {openai::kEnvAPIKey});
    o.BaseURL = optionOr(options_.BaseURL, env, {kEnvOpenAIBaseURL, "OPENAI_API_BASE"});
    o.Model = optionOr(options_.Model, env, {kEnvOpenAIModel});
    o.Protocol = std::move(*protocol);
    o.OrgID = optionOr(options_.OrgID, env, {"OPENAI_ORG_ID", "OPENAI_ORGANIZATION"});
    o.ProjectID = optionOr(options_.ProjectID, env, {"OPENAI_PROJECT_ID", "OPENAI_PROJECT"});
    o.Headers = options_.Headers;
    if (auto custom = providerCustomHeaders(env, kEnvOpenAICustomHeaders)) {
      // Headers from the environment replace configured ones of the same name: with "X: 1" in the
      // options and "X: 2" in the variable, 2 is sent on to the client.
      for (auto& [k, v] : *custom) o.Headers[k] = v;
    }
    o.HTTPClient = httpClientFor(options_.HTTPClient, env, diagnostics);
    o.Env = env;
    o.Diagnostics = std::move(diagnostics);
    return std::shared_ptr<provider::Client>(openai::NewClient(std::move(o)));
  }
  std::string runtimeFallbackModel(const env::Map& env) const override {
    return firstNonEmpty(env, {"OPENAI_FALLBACK_MODEL", "QUARN_FALLBACK_MODEL"});
  }
  // The configured model comes before every variable, the reverse of a request-level default;
  // providerRuntimeModelOverridesRequest relies on hasOwnModel to reflect the same choice.
  std::string runtimeModel(const env::Map& env) const override {
    if (std::string own = platform::TrimSpace(options_.Model); !own.empty()) return own;
    return firstNonEmpty(env, {kEnvOpenAIModel, "QUARN_MODEL", "MODEL"});
  }
  bool hasOwnModel() const { return !platform::IsBlank(options_.Model); }
  const OpenAIProviderOptions& options() const { return options_; }

 private:
  OpenAIProviderOptions options_;
};

namespace {

// Stands in for a mode that familyOf does not know. Choosing a provider thus succeeds, and the
// error appears when applyProvider is called. The empty model names make
// applyProviderModelDefaults keep what the options hold.
class UnsupportedProvider final : public Provider {
 public:
  explicit UnsupportedProvider(std::string name) : name_(std::move(name)) {}
  platform::Result<std::shared_ptr<provider::Client>> applyProvider(const ProviderApplyContext&) const override {
    return platform::Fail("client: provider mode " + platform::Quote(name_) + " is not implemented");
  }
  std::string runtimeFallbackModel(const env::Map&) const override { return ""; }
  std::string runtimeModel(const env::Map&) const override { return ""; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// Empty arguments are meaningful: applyProvider sees them as unset and reads the environment
// instead. The mode is used only to name an unsupported provider, and the model is used only by
// the OpenAI families.
std::shared_ptr<Provider> providerFor(Family family, std::string_view mode, std::string key, std::string baseURL,
                                      std::string model) {
  switch (family) {
    case Family::kDiredizar:
      return DiredizarProvider({.APIKey = std::move(key), .BaseURL = std::move(baseURL)});
    case Family::kOpenAIChat:
    case Family::kOpenAIResponses:
      // The responses family fixes the protocol. The chat family passes an empty one, which still
      // lets QUARN_OPENAI_PROTOCOL decide in applyProvider.
      return OpenAIProvider({.APIKey = std::move(key),
                             .BaseURL = std::move(baseURL),
                             .Model = std::move(model),
                             .Protocol = family == Family::kOpenAIResponses ? "responses" : ""});
    case Family::kUnsupported:
      break;
  }
  return std::make_shared<UnsupportedProvider>(std::string(mode));
}

}  // namespace

std::shared_ptr<Provider> DiredizarProvider(DiredizarProviderOptions options) {
  return std::make_shared<DiredizarProviderImpl>(std::move(options));
}

std::shared_ptr<Provider> OpenAIProvider(OpenAIProviderOptions options) {
  return std::make_shared<OpenAIProviderImpl>(std::move(options));
}

// Does not return null: an unknown mode gives an UnsupportedProvider carrying the lower-cased
// name, and no mode at all gives Diredizar.
std::shared_ptr<Provider> defaultProvider(const env::Map& env) {
  std::string mode = platform::ToLower(firstNonEmpty(env, {kEnvAPIProvider, kEnvModelProvider}));
  return providerFor(familyOf(mode), mode, "", "", "");
}

// Only a model tied to OpenAI overrides the request, either from the provider's options or from
// OPENAI_MODEL. The shared QUARN_MODEL and MODEL merely fill a gap.
bool providerRuntimeModelOverridesRequest(const Provider& p, const env::Map& env) {
  const auto* openAI = dynamic_cast<const OpenAIProviderImpl*>(&p);
  return openAI != nullptr && (openAI->hasOwnModel() || !firstNonEmpty(env, {kEnvOpenAIModel}).empty());
}

// Fills the model and the fallback model from the provider. Say the request asks for "a" with an
// OpenAI provider that has no model of its own: OPENAI_MODEL="b" changes it to "b", whereas
// QUARN_MODEL="b" leaves "a" unless forceModel is set.
void applyProviderModelDefaults(Options& options, bool forceModel, bool forceFallback) {
  std::shared_ptr<Provider> p = options.Provider ? options.Provider : defaultProvider(options.Env);
  if (forceModel || platform::IsBlank(options.Model) || providerRuntimeModelOverridesRequest(*p, options.Env)) {
    // A blank answer leaves the present model in place, even when forceModel is set.
    if (std::string m = p->runtimeModel(options.Env); !platform::IsBlank(m)) options.Model = std::move(m);
  }
  if (forceFallback || platform::IsBlank(options.FallbackModel)) {
    if (std::string m = p->runtimeFallbackModel(options.Env); !platform::IsBlank(m)) {
      options.FallbackModel = std::move(m);
    }
  }
  // Aliases are resolved last, so a name from the request and one from the environment are treated
  // alike.
  options.Model = provider::ResolveModelAlias(options.Model, options.Env);
  options.FallbackModel = provider::ResolveModelAlias(options.FallbackModel, options.Env);
}

// Returns the working model first and the planning model second. " LargePlan " therefore gives the
// medium default for work and the large default for planning, and QUARN_PLAN_MODEL is not
// consulted. For other names that variable supplies the second value.
ModelSelection resolveRuntimeModelSelection(std::string_view model, const env::Map& env) {
  if (platform::ToLower(platform::TrimSpaceView(model)) == kLargePlanModel) {
    return {provider::DefaultMediumModel(env), provider::DefaultLargeModel(env)};
  }
  return {provider::ResolveModelAlias(model, env),
          provider::ResolveModelAlias(firstNonEmpty(env, {kEnvPlanModel}), env)};
}

namespace {

// Where a credential comes from: "options" for a configured value, else "fd"
// when a descriptor variable is set, else "env" when a variable is set, else
// "". Only the session's map is read; the values never leave here.
std::string credentialSource(std::string_view configured, const env::Map& env,
                             std::initializer_list<std::string_view> descriptorNames,
                             std::initializer_list<std::string_view> names) {
  auto anySet = [&](std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys) {
      // A variable that is present but blank counts as unset, so the search moves on to the next
      // source.
      if (auto it = env.find(key); it != env.end() && !platform::IsBlank(it->second)) return true;
    }
    return false;
  };
  if (!platform::IsBlank(configured)) return "options";
  if (anySet(descriptorNames)) return "fd";
  if (anySet(names)) return "env";
  return "";
}

// Returns the trimmed value. With OPENAI_ORG_ID=" " and OPENAI_ORGANIZATION=" team-1 " the result
// is "team-1".
std::string firstOptionEnv(const env::Map& env, std::initializer_list<std::string_view> names) {
  for (std::string_view key : names) {
    if (auto it = env.find(key); it != env.end() && !platform::IsBlank(it->second)) {
      return platform::TrimSpace(it->second);
    }
  }
  return "";
}

}  // namespace

// Reports on the provider that would be used, without building a client. The concrete type decides
// which fields are filled; a provider of some other type leaves them at their defaults.
AccountInfo providerAccountInfo(const Options& options) {
  std::shared_ptr<Provider> p = options.Provider ? options.Provider : defaultProvider(options.Env);
  AccountInfo info;
  if (!p) return info;
  const env::Map& env = options.Env;
  if (const auto* d = dynamic_cast<const DiredizarProviderImpl*>(p.get())) {
    info.APIProvider = "diredizar";
    info.APIKeySource = credentialSource(d->options().APIKey, env, {"QUARN_API_KEY_FILE_DESCRIPTOR"},
                                         {diredizar::kEnvAPIKey});
    // The Diredizar options have no token passed here, so this source can be "fd", "env" or empty,
    // but not "options".
    info.TokenSource = credentialSource("", env, {"QUARN_OAUTH_TOKEN_FILE_DESCRIPTOR"},
                                        {"QUARN_OAUTH_TOKEN", "DIREDIZAR_AUTH_TOKEN"});
  } else if (const auto* o = dynamic_cast<const OpenAIProviderImpl*>(p.get())) {
    info.APIProvider = "openai";
    // No descriptor variables are listed for OpenAI, so "fd" cannot result.
    info.APIKeySource = credentialSource(o->options().APIKey, env, {}, {openai::kEnvAPIKey});
    info.Organization = platform::IsBlank(o->options().OrgID)
                            ? firstOptionEnv(env, {"OPENAI_ORG_ID", "OPENAI_ORGANIZATION"})
                            : o->options().OrgID;
  } else if (const auto* u = dynamic_cast<const UnsupportedProvider*>(p.get())) {
    info.APIProvider = u->name();
  }
  return info;
}

// Works on a copy of the options, so the given provider keeps its model. Returns null for a
// provider that is not OpenAI. A non-blank model also makes hasOwnModel true, and with that the
// new provider overrides the model of a request.
std::shared_ptr<Provider> openAIProviderWithModel(const Provider& p, std::string_view model) {
  const auto* openAI = dynamic_cast<const OpenAIProviderImpl*>(&p);
  if (!openAI) return nullptr;
  OpenAIProviderOptions options = openAI->options();
  options.Model = std::string(model);
  return OpenAIProvider(std::move(options));
}

// Reads a JSON object of header names and values. Members that are not strings are skipped:
// {"a":"1","b":2} gives only a. An unset variable, invalid JSON and a value that is not an object
// all give nullopt, while {} gives an empty map.
std::optional<HeaderMap> providerCustomHeaders(const env::Map& env, std::string_view name) {
  std::string value = firstNonEmpty(env, {name});
  if (value.empty()) return std::nullopt;
  auto decoded = jsonvalue::DecodeStrict(value);
  if (!decoded || !decoded->IsObject()) return std::nullopt;
  HeaderMap out;
  for (const jsonvalue::Member& m : decoded->Members()) {
    if (m.value.IsString()) out[std::string(m.key)] = std::string(m.value.AsString());
  }
  return out;
}

// Layers the headers in order: configured ones, then custom ones from the environment, then the
// protection header, then authorization. The order matters, since the last step looks at what the
// earlier ones have set.
HeaderMap diredizarProviderHeaders(const env::Map& env, const HeaderMap& headers) {
  HeaderMap out = headers;
  if (auto custom = providerCustomHeaders(env, kEnvDiredizarCustomHeaders)) {
    for (auto& [k, v] : *custom) out[k] = v;
  }
  if (env::Truthy(firstNonEmpty(env, {kEnvAdditionalProtection}))) {
    out[std::string(kHeaderAdditionalProtection)] = "true";
  }
  std::string token = firstNonEmpty(env, {"DIREDIZAR_AUTH_TOKEN"});
  auto auth = out.find(std::string(kHeaderAuthorization));
  // The token fills in only when no Authorization value is there yet, so an explicit header from
  // the options or the custom variable wins. A blank header counts as missing and is overwritten.
  if (!token.empty() && (auth == out.end() || platform::IsBlank(auth->second))) {
    out[std::string(kHeaderAuthorization)] = "Bearer " + token;
  }
  return out;
}

std::string defaultDiredizarToolDiscoveryTransport(std::string_view baseURL) {
  return std::string(diredizar::isFirstPartyDiredizarBaseURL(baseURL) ? provider::kToolDiscoveryNativeReferences
                                                                      : provider::kToolDiscoverySchemaPromotion);
}

// The configured name comes first, then the variable, then the default for the base URL. A name
// that cannot be parsed is an error, not a reason to fall back to the default.
platform::Result<std::string> resolveDiredizarToolDiscoveryTransport(std::string_view configured,
                                                                     const env::Map& env,
                                                                     std::string_view baseURL) {
  std::string requested = platform::TrimSpace(configured);
  if (requested.empty()) requested = firstNonEmpty(env, {kEnvToolDiscoveryTransport});
  std::string transport;
  if (!requested.empty()) {
    auto parsed = provider::ParseToolDiscoveryTransport(requested);
    if (!parsed) {
      return platform::Fail(platform::Error::Wrap("client: configure Diredizar provider capability: ", parsed.error()));
    }
    transport = std::move(*parsed);
  } else {
    transport = defaultDiredizarToolDiscoveryTransport(baseURL);
  }
  // Checked last so that it overrides even an explicitly configured transport. An invalid name has
  // already failed above, whatever this switch says.
  if (env::Truthy(firstNonEmpty(env, {diredizar::kEnvDisableExperimentalBetas}))) {
    transport = provider::kToolDiscoverySchemaPromotion;
  }
  return transport;
}

// An empty handler stays empty, so the receiver can still test whether diagnostics are wanted.
// Otherwise the lambda keeps its own copy of the handler and may outlive the argument.
observability::DiagnosticHandler toObservability(const DiagnosticHandler& handler) {
  if (!handler) return {};
  return [handler](observability::DiagnosticEvent e) {
    handler(DiagnosticEvent{std::move(e.Component), std::move(e.Event), std::move(e.Attributes)});
  };
}

// Returns a shared copy, so the lock is held only for the copying. The caller's copy keeps the
// client alive even if replace runs right after.
std::shared_ptr<provider::Client> ProviderClientRef::current() const {
  std::shared_lock lock(mu_);
  return current_;
}

// Affects later calls only; a request already running goes on with the client it took from
// current.
void ProviderClientRef::replace(std::shared_ptr<provider::Client> client) {
  std::unique_lock lock(mu_);
  current_ = std::move(client);
}

// Takes the client once and uses it for the whole stream, with no lock held meanwhile; a long
// stream therefore does not block replace.
platform::Result<void> ProviderClientRef::Stream(const platform::Context& ctx, const provider::Request& request,
                                                 const provider::EventHandler& handler) {
  std::shared_ptr<provider::Client> client = current();
  if (!client) return platform::Fail(std::string(kErrProviderNotConfigured));
  return client->Stream(ctx, request, handler);
}

platform::Result<std::vector<provider::StreamEvent>> ProviderClientRef::Complete(const platform::Context& ctx,
                                                                                 const provider::Request& request) {
  std::shared_ptr<provider::Client> client = current();
  if (!client) return platform::Fail(std::string(kErrProviderNotConfigured));
  // Non-streaming requests are an optional ability, found by the cast. A client without it gives
  // an error of its own, distinct from having no client.
  auto* completer = dynamic_cast<provider::NonStreamingClient*>(client.get());
  if (completer == nullptr) return platform::Fail(provider::ErrNonStreamingUnsupported());
  return completer->Complete(ctx, request);
}

// The temporary from current lives until the full expression ends, so the raw pointer stays valid
// during the call. It is null while no client is set. The answer describes the client of this
// moment and may change after replace.
provider::MultimodalTransportCapabilities ProviderClientRef::MultimodalTransportCapabilities() const {
  return provider::MultimodalCapabilitiesOf(current().get());
}

provider::ToolDiscoveryTransport ProviderClientRef::ToolDiscoveryTransport() const {
  return provider::ResolveToolDiscoveryTransport(current().get());
}

// Gives the vision client its own multimodal switches. The main model's switches are removed
// first, so one that has no vision counterpart set ends up absent rather than inherited. The
// caller's map is not changed.
env::Map visionProviderEnv(const env::Map& env) {
  static constexpr std::pair<std::string_view, std::string_view> kSwitches[] = {
      {"QUARN_VISION_MULTIMODAL_USER_CONTENT", diredizar::kEnvMultimodalUserContent},
      {"QUARN_VISION_MULTIMODAL_TOOL_RESULT", diredizar::kEnvMultimodalToolResult},
      {"QUARN_VISION_REMOTE_IMAGE_URL", diredizar::kEnvRemoteImageURL},
  };
  env::Map out = env;
  for (const auto& [vision, main] : kSwitches) {
    if (auto it = out.find(main); it != out.end()) out.erase(it);
  }
  for (const auto& [vision, main] : kSwitches) {
    if (auto it = env.find(vision); it != env.end()) out[std::string(main)] = it->second;
  }
  return out;
}

// Without a vision model the runtime gets just the environment and the main client. With one, a
// second client is built through the same providers as the main one, and the main client is handed
// over as well.
platform::Result<std::shared_ptr<vision::Runtime>> buildVisionRuntime(const env::Map& env,
                                                                      std::shared_ptr<provider::Client> main,
                                                                      const DiagnosticHandler& diagnostics) {
  auto mapValue = [&](std::string_view name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : platform::TrimSpace(it->second);
  };
  std::string model = mapValue(kEnvVisionModel);
  if (model.empty()) return vision::New({.Env = env, .Main = std::move(main)});
  std::string mode = platform::ToLower(mapValue("QUARN_VISION_API_PROVIDER"));
  // Without a vision mode of its own, the vision model follows the main API provider setting; if
  // that is empty too, familyOf selects Diredizar.
  if (mode.empty()) mode = platform::ToLower(mapValue(kEnvAPIProvider));
  Family family = familyOf(mode);
  // Checked here so that the message names the vision mode instead of coming from
  // UnsupportedProvider.
  if (family == Family::kUnsupported) {
    return platform::Fail("client: vision provider mode " + platform::Quote(mode) + " is not implemented");
  }
  // A missing vision key or base URL is passed as an empty string, so applyProvider falls back to
  // the variables of the chosen family. The model is copied, because it is still needed for the
  // runtime below.
  std::shared_ptr<Provider> auxiliary =
      providerFor(family, mode, mapValue("QUARN_VISION_API_KEY"), mapValue("QUARN_VISION_BASE_URL"), model);
  auto client = auxiliary->applyProvider({visionProviderEnv(env), diagnostics});
  if (!client) return platform::Fail(platform::Error::Wrap("client: configure vision provider: ", client.error()));
  // The runtime receives the original environment; the map with the swapped switches was meant for
  // the vision client alone.
  return vision::New({std::move(*client), std::move(model), env, nullptr, std::move(main)});
}

}  // namespace quarn::client
