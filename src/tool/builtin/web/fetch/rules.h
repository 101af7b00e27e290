#pragma once

// The URL rules every WebFetch call and permission decision rests on: which
// URLs the tool accepts, which hosts are local or preapproved documentation
// sites, how a URL meets the WebFetch permission rules, which redirects the
// page request follows by itself, and the texts for the redirects and proxy
// refusals it hands back to the model.

#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/http/headers.h"
#include "platform/url/url.h"

namespace quarn::webfetch {

inline constexpr size_t kMaxFetchURLLength = 2000;
inline constexpr int kMaxFetchRedirects = 10;

struct FetchRule {
  std::string Content;  // "domain:<host>"
  bool Preapproved = false;
};

// The trimmed URL parsed when it is at most 2000 bytes, http or https (any
// case), has a host and no user information, and its host is local, an
// address literal or holds a dot. Address ranges are not checked.
std::optional<platform::URL> ValidateFetchURL(std::string_view url);

// "localhost", "::1" (brackets or not) and every name beginning "127.".
bool IsLocalFetchHost(std::string_view host);

// |path| is the URL's escaped path; dot segments ("..", ".", "%2e") are
// resolved before a prefix is compared, so a path cannot climb out of one.
bool IsPreapprovedFetchHost(std::string_view host, std::string_view path);

// "invalid url" or "missing host" for a URL that cannot be fetched.
platform::Result<FetchRule> FetchRuleContent(std::string_view url);

// Both trimmed and lower-cased; "domain:" dropped from each; "*.d" covers the
// hosts below d at any depth, not d itself; anything else must be equal.
bool FetchRuleMatches(std::string_view urlContent, std::string_view ruleContent);

// The host without port, trimmed, lower-cased and without one leading "www.".
bool SameFetchHost(const platform::URL* a, const platform::URL* b);

// Same scheme and port part (case-insensitive), no user information on the
// redirect, and the same host up to "www.".
bool IsPermittedFetchRedirect(std::string_view original, std::string_view redirect);

// |location| resolved against |base| (RFC 3986, dot segments removed).
std::optional<platform::URL> ResolveFetchLocation(const platform::URL& base, std::string_view location);

// What the redirect and refusal texts need of a response: its status, its
// headers and the URL of the request it answered (empty when unknown).
struct FetchResponseHead {
  int StatusCode = 0;
  platform::http::Headers Header;
  std::string RequestURL;
};

bool IsFetchRedirectStatus(int code);  // 301, 302, 307, 308

// A 301, 302, 307 or 308 with a Location whose target the page request may
// not follow by itself: that target written back.
std::optional<std::string> CrossHostRedirectURL(const FetchResponseHead& response);

// "Request failed with status code %d" for any other 3xx status; else "".
std::string FetchUnsupportedRedirectMessage(int statusCode);

// The JSON refusal of an egress proxy's 403 "blocked-by-allowlist"; else "".
std::string FetchEgressBlockedMessage(const FetchResponseHead& response);

std::string FormatFetchRedirectMessage(std::string_view originalURL, std::string_view redirectURL, int statusCode,
                                       std::string_view prompt);

// The visible words of an HTML fragment, separated by single spaces.
std::string StripFetchHTML(std::string_view html);

// The check the page request runs before following a redirect. |made| is
// the number of requests already made in the exchange, the first of which
// went to |original|.
enum class RedirectVerdict { kFollow, kStop };
platform::Result<RedirectVerdict> CheckFetchRedirect(int statusCode, std::string_view original,
                                                     std::string_view next, int made);

}  // namespace quarn::webfetch
