#pragma once

// How a fetch URL meets the WebFetch permission rules: its rule content
// ("domain:" and the lower-case host) and the match of a rule's content.

#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace quarn::webfetch {

inline constexpr size_t kMaxFetchURLLength = 2000;

struct FetchRule {
  std::string Content;  // "domain:<host>"
  bool Preapproved = false;
};

// The trimmed URL parsed when it is at most 2000 characters, http or https,
// has a host and no user information: its lower-case host and path.
struct FetchTarget {
  std::string Host;
  std::string Path;
};
platform::Result<FetchTarget> ValidateFetchURL(std::string_view url);

// "invalid url" or "missing host" for a URL that cannot be fetched.
platform::Result<FetchRule> FetchRuleContent(std::string_view url);

// Both trimmed and lower-cased; "domain:" dropped from each; "*.d" covers the
// hosts below d, not d itself; anything else must be equal.
bool FetchRuleMatches(std::string_view urlContent, std::string_view ruleContent);

// No host is preapproved in this build.
bool IsPreapprovedFetchHost(std::string_view host, std::string_view path);

}  // namespace quarn::webfetch
