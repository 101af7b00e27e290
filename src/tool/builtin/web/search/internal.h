#pragma once

// What the WebSearch files share: the configuration and provider registry,
// the guarded HTTP exchange with a provider, the providers, the cleaning of
// results and the result text. Private to the module and its tests.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/env/env.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/client.h"
#include "platform/url/url.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/host_callbacks.h"
#include "tool/builtin/web/provider/provider.h"
#include "tool/builtin/web/search/definition.h"

namespace quarn::websearch {

using SearchProgress = std::function<void(const jsonvalue::Object&)>;

// ---- configuration

struct AnySearchConfig {
  std::string Domain;
  std::string Tag;
  std::vector<std::string> ContentTypes;
  jsonvalue::Object Params;
};

struct SearchServiceConfig {
  bool Enabled = false;
  std::string Provider;
  std::string BaseURL;
  bool AllowPrivateNetwork = false;
  bool UseProviderExtract = false;
  int64_t DefaultCount = 0;
  int64_t TimeoutSeconds = 0;
  int64_t CacheTTLSeconds = 0;
  std::string Country;
  std::string Language;
  std::string SearchLanguage;
  std::string Freshness;
  std::string SearchDepth;
  std::string ExtractDepth;
  AnySearchConfig AnySearch;
};

struct SearchProviderOptions;
class SearchProvider;

struct SearchProviderDescriptor {
  std::string ID;
  std::string DefaultBaseURL;
  bool RequiresAPIKey = false;
  bool SupportsExtract = false;
  std::function<platform::Result<std::shared_ptr<SearchProvider>>(const SearchProviderOptions&)> NewProvider;
};

struct SearchConfigRead {
  SearchServiceConfig Config;
  std::string APIKey;
};
platform::Result<SearchConfigRead> searchServiceConfigFromEnvironment(const env::Map& environment);
SearchServiceConfig normalizeSearchServiceConfig(SearchServiceConfig config);
std::vector<std::string> normalizeAnySearchContentTypes(const std::vector<std::string>& types);
platform::Result<void> validateSearchServiceConfig(std::string_view apiKey, const SearchServiceConfig& config);
std::string normalizeSearchDepth(std::string_view depth);
const SearchProviderDescriptor* lookupSearchProvider(std::string_view id);

// ---- the guarded exchange

// Every address a host name resolves to, in the resolver's order; an empty
// one stands for the system's resolver.
using HostResolver =
    std::function<platform::Result<std::vector<std::string>>(const platform::Context&, std::string_view host)>;

platform::Result<platform::URL> validateProviderBaseURL(std::string_view baseURL, bool allowPrivateNetwork);
bool isPrivateOrLocalHost(std::string_view host);
// |address| is an IPv4 or IPv6 literal; an empty or unparsable one is private.
bool isPrivateOrLocalIP(std::string_view address);
bool isCarrierGradeNAT(std::string_view address);
std::string sanitizeProviderText(std::string text, const std::vector<std::string>& secrets);
platform::Result<std::string> validateProviderExtractURL(const platform::Context& ctx, std::string_view url,
                                                         const HostResolver& resolver);

// A provider's client: the base URL's host for the redirect policy, the
// exchange's time limit, whether private networks may be reached and the
// resolver of its hosts.
class SearchHTTPClient {
 public:
  SearchHTTPClient(const platform::URL& base, std::chrono::seconds timeout, bool allowPrivateNetwork,
                   HostResolver resolver = {});
  // One JSON exchange; |body| absent sends none; the reply is decoded into
  // |result|. Errors never hold a secret.
  platform::Result<void> DoJSON(const platform::Context& ctx, std::string_view method, const std::string& url,
                                const std::vector<std::pair<std::string, std::string>>& headers,
                                const jsonvalue::Value* body, jsonvalue::Value* result,
                                const std::vector<std::string>& secrets) const;

 private:
  platform::Result<platform::http::Response> send(const platform::Context& ctx, platform::http::Request request) const;
  std::string host_;
  std::chrono::seconds timeout_;
  bool allowPrivate_;
  HostResolver resolver_;
  std::shared_ptr<platform::http::Client> client_;
};

// ---- providers

struct SearchProviderOptions {
  std::string APIKey;
  platform::URL BaseURL;
  std::shared_ptr<const SearchHTTPClient> Client;
  SearchServiceConfig Config;
  std::string ProviderID;
  std::string SearchDepth;
  std::string ExtractDepth;
};

class SearchProvider {
 public:
  virtual ~SearchProvider() = default;
  virtual platform::Result<std::vector<protocol::WebSearchResult>> Search(const platform::Context& ctx,
                                                                          const protocol::WebSearchRequest& request,
                                                                          const SearchProgress& progress) = 0;
  // False for a provider that only searches.
  virtual bool CanExtract() const { return false; }
  virtual platform::Result<protocol::WebFetchResponse> Extract(const platform::Context&,
                                                               const protocol::WebFetchRequest&) {
    return platform::Fail("extraction not supported");
  }
};

struct BuiltProvider {
  const SearchProviderDescriptor* Descriptor = nullptr;
  std::shared_ptr<SearchProvider> Provider;
};
platform::Result<BuiltProvider> buildSearchProvider(std::string_view apiKey, const SearchServiceConfig& config,
                                                    const HostResolver& resolver = {});

// NewSearchServiceFromEnv whose hosts resolve through |resolver|.
std::shared_ptr<web::Provider> newSearchService(const env::Map& environment, HostResolver resolver);
std::string providerEndpoint(const platform::URL& base, std::string_view path);
std::string addQuery(std::string_view url, const std::vector<std::pair<std::string, std::string>>& params);
std::string bearerToken(std::string_view key);
std::string anySearchZone(std::string_view country);

// ---- results

std::vector<protocol::WebSearchResult> normalizeServiceResults(const std::vector<protocol::WebSearchResult>& results,
                                                               std::string_view providerID);
std::string normalizeSearchResultURL(std::string_view url);
std::vector<protocol::WebSearchResult> filterTypedSearchResults(std::vector<protocol::WebSearchResult> results,
                                                                const std::vector<std::string>& allowed,
                                                                const std::vector<std::string>& blocked);
std::vector<jsonvalue::Object> filterSearchResults(std::vector<jsonvalue::Object> results,
                                                   const std::vector<std::string>& allowed,
                                                   const std::vector<std::string>& blocked);
std::string resultHost(std::string_view url);
bool domainMatches(std::string_view host, const std::vector<std::string>& domains);
std::vector<jsonvalue::Object> normalizeAdapterSearchResults(const std::vector<protocol::WebSearchResult>& results);
std::string formatWebSearchText(std::string_view query, const std::vector<jsonvalue::Object>& results);
std::vector<std::string> normalizeSearchDomains(const std::vector<std::string>& domains);

jsonvalue::List jsonStringList(const std::vector<std::string>& items);

// "March 2026": QUARN_OVERRIDE_DATE (a date or an RFC 3339 time) when set,
// else the local date; "Invalid Date" for an override of neither form.
std::string currentMonthYear();

}  // namespace quarn::websearch
