/*
 * Runs one WebFetch call from raw input to tool result. The input is parsed and its URL checked,
 * then the first source that answers wins: a caller's adapter, a provider service, the page cache,
 * and last a direct request. The service and the direct request both lie behind the domain
 * preflight, and so does the cache. A direct request walks its redirects one by one, with the
 * address check repeated on each hop, and redirects it may not follow become a text result for the
 * model. Pages from the service, the cache and the direct request pass through the same formatter
 * with the caller's prompt.
 */
#include "tool/builtin/web/fetch/run.h"

#include <fmt/format.h>

#include "platform/http/client.h"
#include "platform/http/proxy.h"
#include "platform/io/io.h"
#include "platform/scope/scope_exit.h"
#include "platform/text/text.h"
#include "platform/url/host.h"
#include "tool/builtin/web/fetch/address_guard.h"
#include "tool/builtin/web/fetch/internal.h"
#include "tool/builtin/web/fetch/rules.h"

namespace quarn::webfetch {

namespace {

// Counts body bytes: exactly 10485760 is accepted, and 10485761 fails the whole fetch instead of
// being cut short.
constexpr int64_t kWebFetchBodyLimit = 10485760;
// One budget for the whole chain of redirects, not for each request.
const auto kWebFetchPageTimeout = std::chrono::seconds(60);
constexpr std::string_view kWebFetchAccept = "text/markdown, text/html, */*";
constexpr std::string_view kWebFetchUserAgent = "Quarn-User (quarn-agent-sdk-core)";

struct FetchInput {
  std::string Prompt;
  std::string URL;
};

// Unknown fields are refused before missing ones are looked for, so an input with url, prompt and
// an extra "max" fails on "max". Names are compared exactly, so "URL" is unknown too. Empty
// strings pass here; an empty url is refused later by ValidateFetchURL.
platform::Result<FetchInput> parseWebFetchInput(const jsonvalue::Object& input) {
  for (const jsonvalue::Member& m : input.Members()) {
    const std::string_view key = m.key;
    if (key != "url" && key != "prompt") {
      return platform::Fail(fmt::format("unrecognized input field {}", platform::Quote(key)));
    }
  }
  const jsonvalue::Value* url = input.Find("url");
  if (url == nullptr) return platform::Fail("missing required url");
  if (!url->IsString()) return platform::Fail("url must be a string");
  const jsonvalue::Value* prompt = input.Find("prompt");
  if (prompt == nullptr) return platform::Fail("missing required prompt");
  if (!prompt->IsString()) return platform::Fail("prompt must be a string");
  return FetchInput{std::string(prompt->AsString()), std::string(url->AsString())};
}

// The standard text for the code wins over the server's own wording, which is used only for a code
// without one.
std::string statusTextOf(int code, std::string_view statusLine) {
  std::string_view text = platform::http::StatusText(code);
  return text.empty() ? std::string(statusLine) : std::string(text);
}

// The last response of the page request and the URL it answered.
struct PageResponse {
  platform::http::Response Response;
  std::string URL;
};

// The request for |url| sent where the address check allows: every address
// the host reaches is judged before any connection, and the request is
// pinned to the first of them (unless a proxy connects for it, which then
// resolves the name itself).
platform::Result<void> guardPageRequest(const platform::Context& ctx, const FetchNetwork& network,
                                        const platform::http::ProxyConfig& proxies, platform::http::Request& request) {
  auto url = platform::ParseURL(request.URL);
  if (!url) return platform::Fail(url.error());
  auto addresses = ResolveHostAddresses(ctx, url->Hostname(), network.Resolver);
  if (!addresses) return platform::Fail(addresses.error());
  // A single refused address refuses the request, even if the host's other addresses would pass.
  // The loop stands before the proxy lookup, so a proxied request is judged by the same rule.
  for (const std::string& address : *addresses) {
    for (const std::string& reached : AddressesReachedBy(address)) {
      if (auto refused = network.AddressCheck(reached)) return platform::Fail(*refused);
    }
  }
  auto proxy = proxies.ProxyFor(*url);
  if (proxy && !proxy->empty()) {
    request.URL = WithCanonicalHost(*url);
    return {};
  }
  // Without the pin the client would look the name up again when connecting and could get an
  // address that was never judged.
  PinRequestAddress(request, *url, addresses->front());
  return {};
}

// Follows the redirects the redirect check permits, one request each.
platform::Result<PageResponse> requestPage(const platform::Context& ctx, const std::string& fetchURL,
                                           const FetchNetwork& network) {
  // The loop below has to see every redirect response itself, because each hop needs its own
  // address check and redirect check before anything is sent.
  platform::http::Client client(platform::http::ClientOptions{.MaxRedirects = 0});
  const platform::http::ProxyConfig proxies = platform::http::ProxyConfig::FromEnvironment();
  std::string current = fetchURL;
  // made counts the request being sent in this pass: it is 1 when the first response is judged and
  // 2 after one followed redirect. The loop has no bound of its own and ends only through a
  // return, so it relies on CheckFetchRedirect to stop a long chain.
  for (int made = 1;; ++made) {
    platform::http::Request request;
    request.URL = current;
    request.Header.Set("Accept", std::string(kWebFetchAccept));
    request.Header.Set("User-Agent", std::string(kWebFetchUserAgent));
    // With no address check set, the request goes out unpinned and the host is not resolved here
    // beforehand.
    if (network.AddressCheck) {
      if (auto guarded = guardPageRequest(ctx, network, proxies, request); !guarded) {
        return platform::Fail(guarded.error());
      }
    }
    auto response = client.Do(ctx, request);
    if (!response) return platform::Fail(response.error());
    const int code = response->StatusCode;
    const std::string location = platform::TrimSpace(response->Header.Get("Location"));
    // A redirect status without a Location is handed back as the final response, like an ordinary
    // page.
    if (!IsFetchRedirectStatus(code) || location.empty()) return PageResponse{std::move(*response), current};
    auto base = platform::ParseURL(current);
    auto next = base ? ResolveFetchLocation(*base, location) : std::nullopt;
    if (!next) return PageResponse{std::move(*response), current};
    // The target is compared with the first URL, not with the hop just answered, so a chain cannot
    // drift away from its starting host in small steps.
    auto verdict = CheckFetchRedirect(code, fetchURL, next->String(), made);
    if (!verdict) return platform::Fail(verdict.error());
    // A stopped redirect is not an error: the response goes back with the URL that gave it, and
    // the caller turns it into the redirect text.
    if (*verdict == RedirectVerdict::kStop) return PageResponse{std::move(*response), current};
    current = next->String();
  }
}

// Here bytes is the length of the message, not of a page body. The message is copied into the
// result field first and moved into the content block last; swapping the two would leave the field
// without its text.
tool::Result redirectResult(platform::Time start, std::string_view requestURL, int code, std::string codeText,
                            std::string message) {
  auto out = jsonvalue::Object::New();
  out.Set("bytes", static_cast<int64_t>(message.size()));
  out.Set("code", code);
  out.Set("codeText", std::move(codeText));
  out.Set("durationMs", platform::Now().Sub(start).Milliseconds());
  out.Set("result", message);
  out.Set("url", std::string(requestURL));
  tool::Result r;
  r.Content.push_back(protocol::ResultContentBlock{.Text = std::move(message), .Type = "text"});
  r.StructuredOutput = std::move(out);
  return r;
}

}  // namespace

// Failures met in this function come back as error results the model can read, not as a failed
// platform::Result.
platform::Result<tool::Result> runFetchThrough(const platform::Context& ctx, int64_t limit,
                                               const WebFetchAdapter& adapter,
                                               const std::shared_ptr<web::Provider>& service,
                                               const WebFetchDomainChecker& checker,
                                               const WebFetchSummarizer& summarizer, const tool::Request& request,
                                               const std::string& workingDirectory, const std::string& settings,
                                               const FetchNetwork& network) {
  const platform::Time start = platform::Now();
  auto input = parseWebFetchInput(request.Input);
  if (!input) return tool::ErrorResult(input.error().message());
  auto parsed = ValidateFetchURL(input->URL);
  if (!parsed) {
    return tool::ErrorResult(fmt::format("Error: Invalid URL {}. The URL provided could not be parsed.",
                                         platform::Quote(input->URL)));
  }
  const std::string requestURL = parsed->String();
  // Checked as the resolver reads it, like the permission rules.
  const std::string host = platform::CanonicalHost(parsed->Hostname());
  platform::URL upgraded = *parsed;
  if (upgraded.scheme == "http" && !IsLocalFetchHost(host)) upgraded.scheme = "https";
  const std::string fetchURL = upgraded.String();
  auto failedToFetch = [&](std::string_view why) {
    return tool::ErrorResult(fmt::format("failed to fetch {}: {}", fetchURL, why));
  };
  const protocol::WebFetchRequest pageRequest{.Prompt = input->Prompt, .URL = fetchURL};

  if (adapter) {
    // An adapter's answer is final: neither the preflight nor the cache is consulted, and a
    // failure does not fall through to another source.
    auto response = adapter(ctx, pageRequest);
    if (!response) return failedToFetch(response.error().message());
    return formatAdapterWebFetchResult(start, requestURL, input->Prompt, *response);
  }

  RawWebFetchPage page{.Request = request,
                       .Limit = limit,
                       .WorkingDirectory = workingDirectory,
                       .Code = 0,
                       .CodeText = {},
                       .ContentType = {},
                       .Body = {},
                       .Summarizer = summarizer};
  if (service) {
    if (auto refused = runWebFetchDomainPreflight(ctx, fetchURL, host, checker, settings, network.DomainCheckBase)) {
      return tool::ErrorResult(*refused);
    }
    auto fetched = service->Fetch(ctx, pageRequest);
    if (!fetched) return failedToFetch(fetched.error().message());
    // A successful but empty answer means the service has no page, and control goes on to the
    // cache and the direct request. A page it does return is not put in the cache here.
    if (*fetched) {
      const protocol::WebFetchResponse& response = **fetched;
      page.Body = response.Content;
      page.Code = static_cast<int>(response.Code);
      page.CodeText = response.CodeText;
      page.ContentType = response.ContentType;
      auto result = formatRawWebFetchResult(ctx, start, requestURL, input->Prompt, page);
      if (!result) return tool::ErrorResult(result.error().message());
      if (!response.Provider.empty()) result->StructuredOutput.Set("provider", response.Provider);
      for (const jsonvalue::Member& m : response.Metadata.Members()) {
        // Metadata is added last, after the formatter's own fields and the provider; blank keys
        // are skipped.
        if (!platform::IsBlank(m.key)) {
          result->StructuredOutput.Set(std::string(m.key), jsonvalue::CloneValuePreserveTypedSlices(m.value));
        }
      }
      return std::move(*result);
    }
  }

  // The preflight runs before the cache too: a page another session fetched
  // with the preflight off, or under another checker, is no answer here.
  if (auto refused = runWebFetchDomainPreflight(ctx, fetchURL, host, checker, settings, network.DomainCheckBase)) {
    return tool::ErrorResult(*refused);
  }
  // The cache holds the raw page, not the answer, so a second call with another prompt is
  // formatted afresh from the same bytes.
  if (auto cached = lookupWebFetchCacheEntry(requestURL, start)) {
    page.Body = std::move(cached->Bytes);
    page.Code = cached->Code;
    page.CodeText = std::move(cached->CodeText);
    page.ContentType = std::move(cached->ContentType);
    auto result = formatRawWebFetchResult(ctx, start, requestURL, input->Prompt, page);
    if (!result) return tool::ErrorResult(result.error().message());
    return std::move(*result);
  }

  auto limited = platform::WithTimeout(ctx, kWebFetchPageTimeout);
  // Cancelling waits until the function returns because the body is still to be read under this
  // context. Formatting uses the outer ctx, so the 60 seconds do not limit the summarizer.
  platform::ScopeExit release([&] { limited.cancel(); });
  auto fetched = requestPage(limited.ctx, fetchURL, network);
  if (!fetched) return failedToFetch(fetched.error().message());
  platform::http::Response& response = fetched->Response;
  const FetchResponseHead head{response.StatusCode, response.Header, fetched->URL};
  if (std::string blocked = FetchEgressBlockedMessage(head); !blocked.empty()) return tool::ErrorResult(blocked);
  // Catches statuses such as 300, 303 and 304, which would otherwise be read as pages. It yields
  // nothing for 301, 302, 307 and 308, which go on to the redirect test below.
  if (std::string unsupported = FetchUnsupportedRedirectMessage(response.StatusCode); !unsupported.empty()) {
    return failedToFetch(unsupported);
  }
  const std::string codeText = statusTextOf(response.StatusCode, response.Status);
  if (auto target = CrossHostRedirectURL(head)) {
    // The text names the hop that sent the redirect, which after followed redirects may differ
    // from the URL first requested.
    const std::string original = fetched->URL.empty() ? fetchURL : fetched->URL;
    return redirectResult(start, requestURL, response.StatusCode, codeText,
                          FormatFetchRedirectMessage(original, *target, response.StatusCode, input->Prompt));
  }
  // The one extra byte tells a body exactly at the limit from a longer one without reading the
  // rest.
  auto body = platform::ReadAtMost(*response.Body, static_cast<size_t>(kWebFetchBodyLimit + 1));
  if (!body) return tool::ErrorResult("failed to read response: " + body.error().message());
  if (static_cast<int64_t>(body->size()) > kWebFetchBodyLimit) {
    return failedToFetch(fmt::format("response exceeded {} byte limit", kWebFetchBodyLimit));
  }
  page.Body = std::move(*body);
  page.Code = response.StatusCode;
  page.CodeText = codeText;
  page.ContentType = platform::TrimSpace(response.Header.Get("Content-Type"));
  auto result = formatRawWebFetchResult(ctx, start, requestURL, input->Prompt, page);
  if (!result) return tool::ErrorResult(result.error().message());
  // Stored only after formatting succeeded, and only below 400, so a 404 or 500 is requested again
  // on the next call. The key must stay the same requestURL the lookup uses.
  if (page.Code < 400) {
    putWebFetchCacheEntry(requestURL, platform::Now(),
                          WebFetchCacheEntry{.Bytes = page.Body,
                                             .Code = page.Code,
                                             .CodeText = page.CodeText,
                                             .ContentType = page.ContentType,
                                             .ExpiresAt = {},
                                             .Size = 0});
  }
  return std::move(*result);
}

// Sets only the address check and leaves the other network settings at their defaults. The check
// acts on direct page requests; an adapter or service receives the URL without it.
platform::Result<tool::Result> RunFetchWithService(const platform::Context& ctx, int64_t contentLimit,
                                                   const WebFetchAdapter& adapter,
                                                   const std::shared_ptr<web::Provider>& service,
                                                   const WebFetchDomainChecker& domainChecker,
                                                   const WebFetchSummarizer& summarizer, const tool::Request& request,
                                                   const std::string& workingDirectory, const std::string& settings,
                                                   const FetchAddressCheck& addressCheck) {
  return runFetchThrough(ctx, contentLimit, adapter, service, domainChecker, summarizer, request, workingDirectory,
                         settings, FetchNetwork{.AddressCheck = addressCheck});
}

}  // namespace quarn::webfetch
