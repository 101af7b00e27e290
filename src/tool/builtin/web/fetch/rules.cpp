#include "tool/builtin/web/fetch/rules.h"

#include "platform/text/text.h"
#include "platform/url/url.h"

namespace quarn::webfetch {

namespace {

constexpr std::string_view kDomainPrefix = "domain:";

std::string withoutDomainPrefix(std::string text) {
  if (text.starts_with(kDomainPrefix)) text.erase(0, kDomainPrefix.size());
  return text;
}

}  // namespace

platform::Result<FetchTarget> ValidateFetchURL(std::string_view raw) {
  std::string url = platform::TrimSpace(raw);
  platform::Error invalid("invalid url");
  if (url.empty() || url.size() > kMaxFetchURLLength) return std::unexpected(invalid);
  auto parsed = platform::ParseURL(url);
  if (!parsed) return std::unexpected(invalid);
  if (parsed->scheme != "http" && parsed->scheme != "https") return std::unexpected(invalid);
  if (parsed->user) return std::unexpected(invalid);
  std::string host = platform::ToLower(parsed->Hostname());
  if (host.empty()) return std::unexpected(platform::Error("missing host"));
  return FetchTarget{std::move(host), parsed->path};
}

platform::Result<FetchRule> FetchRuleContent(std::string_view url) {
  auto target = ValidateFetchURL(url);
  if (!target) return std::unexpected(target.error());
  return FetchRule{std::string(kDomainPrefix) + target->Host,
                   IsPreapprovedFetchHost(target->Host, target->Path)};
}

bool FetchRuleMatches(std::string_view urlContent, std::string_view ruleContent) {
  std::string content = platform::ToLower(platform::TrimSpace(urlContent));
  std::string rule = platform::ToLower(platform::TrimSpace(ruleContent));
  if (content.empty() || rule.empty()) return false;
  if (content == rule) return true;
  std::string host = withoutDomainPrefix(std::move(content));
  rule = withoutDomainPrefix(std::move(rule));
  if (rule.starts_with("*.")) {
    std::string_view domain = std::string_view(rule).substr(1);  // ".example.com"
    return host.size() > domain.size() && host.ends_with(domain);
  }
  return host == rule;
}

bool IsPreapprovedFetchHost(std::string_view, std::string_view) { return false; }

}  // namespace quarn::webfetch
