#pragma once

// What the WebFetch tool's files share: the process-wide page and
// allowed-host caches, the domain preflight, the summarizers and the shaping
// of results. Private to the module and its tests.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/time/time.h"
#include "quarn/protocol/host_callbacks.h"
#include "tool/builtin/web/fetch/address_guard.h"
#include "tool/builtin/web/fetch/rules.h"
#include "tool/builtin/web/fetch/run.h"
#include "tool/tool.h"

namespace quarn::provider {
class Client;
}

namespace quarn::webfetch {

// ---- caches (shared by every session of the process)

inline constexpr int64_t kWebFetchCacheBudget = 52428800;  // bytes, also the largest entry
inline constexpr int64_t kWebFetchAllowedHostsKept = 128;
inline constexpr platform::Duration kWebFetchCacheLifetime{std::chrono::nanoseconds(std::chrono::minutes(15))};
inline constexpr platform::Duration kWebFetchAllowedHostLifetime{std::chrono::nanoseconds(std::chrono::minutes(5))};

struct WebFetchCacheEntry {
  std::string Bytes;
  int Code = 0;
  std::string CodeText;
  std::string ContentType;
  platform::Time ExpiresAt;
  int64_t Size = 0;
};

// A fresh entry (with its own copy of the body), or nothing.
std::optional<WebFetchCacheEntry> lookupWebFetchCacheEntry(std::string_view key, platform::Time now);
void putWebFetchCacheEntry(std::string_view key, platform::Time now, const WebFetchCacheEntry& entry);
// |key| names the checker and the host: an answer of one checker never
// stands for another's.
bool cachedWebFetchAllowedDomain(std::string_view key, platform::Time now);
void putWebFetchAllowedDomain(std::string_view key, platform::Time now);
// Both caches emptied, for tests.
void resetWebFetchCachesForTest();
int64_t webFetchCacheTotalForTest();

// ---- domain preflight

// Where the built-in domain checker answers.
inline constexpr std::string_view kBuiltinDomainCheckBase = "https://api.diredizar.com";

// Nothing when the fetch may go on; else the text for the model. Without a
// checker or an operator's endpoint the built-in checker at |builtinBase|
// answers.
std::optional<std::string> runWebFetchDomainPreflight(const platform::Context& ctx, std::string_view fetchURL,
                                                      std::string_view host, const WebFetchDomainChecker& checker,
                                                      std::string_view settings, std::string_view builtinBase);
bool shouldRunWebFetchDomainPreflight(std::string_view settings);
// The status word of an operator's reply, or "" when the text is none.
std::string normalizeWebFetchDomainCheckStatus(std::string_view text);
protocol::WebFetchDomainCheckResult parseWebFetchDomainCheckEndpointResponse(std::string_view body);
platform::Result<protocol::WebFetchDomainCheckResult> callWebFetchDomainCheckEndpoint(
    const platform::Context& ctx, std::string_view endpoint, std::string_view method, std::string_view host,
    std::string_view fetchURL);
protocol::WebFetchDomainCheckResult defaultWebFetchDomainChecker(const platform::Context& ctx,
                                                                 const protocol::WebFetchDomainCheckRequest& request,
                                                                 std::string_view base);

// ---- the run

// What a fetch's own requests reach: with |AddressCheck| each page request
// resolves its host through |Resolver| (the system's when empty) and is
// refused before connecting when the check refuses an address it reaches;
// the domain preflight's built-in checker answers at |DomainCheckBase|.
struct FetchNetwork {
  FetchAddressCheck AddressCheck;
  HostResolver Resolver;
  std::string DomainCheckBase = std::string(kBuiltinDomainCheckBase);
};

// RunFetchWithService with the whole of |network| given.
platform::Result<tool::Result> runFetchThrough(const platform::Context& ctx, int64_t contentLimit,
                                               const WebFetchAdapter& adapter,
                                               const std::shared_ptr<web::Provider>& service,
                                               const WebFetchDomainChecker& domainChecker,
                                               const WebFetchSummarizer& summarizer, const tool::Request& request,
                                               const std::string& workingDirectory, const std::string& settings,
                                               const FetchNetwork& network);

// ---- summarizers

// The endpoint summarizer when QUARN_WEBFETCH_SUMMARIZER_ENDPOINT is set.
WebFetchSummarizer envWebFetchSummarizer();
std::string providerTextFromEvents(const std::vector<jsonvalue::Object>& raws);

// ---- results

struct RawWebFetchPage {
  tool::Request Request;
  int64_t Limit = 0;
  std::string WorkingDirectory;
  int Code = 0;
  std::string CodeText;
  std::string ContentType;
  std::string Body;
  WebFetchSummarizer Summarizer;
};

platform::Result<tool::Result> formatRawWebFetchResult(const platform::Context& ctx, platform::Time start,
                                                       std::string_view requestURL, std::string_view prompt,
                                                       const RawWebFetchPage& page);
tool::Result formatAdapterWebFetchResult(platform::Time start, std::string_view requestURL, std::string_view prompt,
                                         const protocol::WebFetchResponse& response);
bool isBinaryWebFetchContent(std::string_view contentType, std::string_view body);
std::string webFetchExtension(std::string_view contentType);
std::string webFetchFormatFileSize(int64_t bytes);
std::string webFetchMarkdownContent(std::string_view body, std::string_view contentType);
platform::Result<std::string> persistWebFetchBinary(std::string_view workingDirectory, std::string_view toolUseID,
                                                    std::string_view contentType, std::string_view body);

std::string stripWebFetchWWW(std::string_view host);

}  // namespace quarn::webfetch
