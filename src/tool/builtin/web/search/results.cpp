// Search results cleaned, checked and filtered before the model sees them,
// and the Markdown text of a WebSearch result.

#include <set>

#include <fmt/format.h>

#include "platform/text/text.h"
#include "tool/builtin/web/fetch/rules.h"
#include "tool/builtin/web/search/internal.h"

namespace quarn::websearch {

namespace {

constexpr size_t kTitleRunes = 512;
constexpr size_t kSnippetRunes = 4000;

// At most |limit| code points, "..." after a cut.
std::string cutRunes(std::string text, size_t limit) {
  // The cut is measured in bytes of the kept prefix, so an equal size means nothing was dropped.
  // The dots come on top of the limit: 600 ASCII letters with a limit of 512 give 515 characters.
  const size_t kept = platform::FirstRunes(text, limit).size();
  if (kept == text.size()) return text;
  return text.substr(0, kept) + "...";
}

// Trimming comes before the cut, so outer blanks left by the HTML stripping don't use up the
// limit.
std::string cleanText(std::string_view html, size_t limit) {
  return cutRunes(platform::TrimSpace(webfetch::StripFetchHTML(html)), limit);
}

// An absent value reads as "", which lets callers treat a missing key and an empty string alike.
// Values of other types are turned into text rather than refused.
std::string mapText(const jsonvalue::Object& m, std::string_view key) {
  const jsonvalue::Value& v = m.Get(key);
  if (v.IsString()) return std::string(v.AsString());
  if (v.IsAbsent()) return "";
  return jsonvalue::StringValueLenient(v);
}

// Builds a new object from the top-level members, so a later Set on the result does not reach the
// source. Null and empty metadata both come back as a default-constructed Object.
jsonvalue::Object copyMetadata(const jsonvalue::Object& metadata) {
  if (metadata.IsNull() || metadata.empty()) return {};
  auto out = jsonvalue::Object::New();
  for (const jsonvalue::Member& m : metadata.Members()) out.Set(std::string(m.key), m.value);
  return out;
}

}  // namespace

// An empty return means the URL is refused; normalizeServiceResults drops the result on it. The
// host must be present, carry no user info, use http or https and not count as private or local.
std::string normalizeSearchResultURL(std::string_view raw) {
  auto u = platform::ParseURL(platform::TrimSpace(raw));
  if (!u || u->Hostname().empty() || (u->user && !u->user->String().empty())) return "";
  if (u->scheme != "http" && u->scheme != "https") return "";
  if (isPrivateOrLocalHost(u->Hostname())) return "";
  // The fragment goes so that links to two sections of one page, such as /a#x and /a#y, become the
  // same URL and are caught as duplicates.
  u->fragment.clear();
  u->rawFragment.clear();
  return u->String();
}

std::string resultHost(std::string_view url) {
  auto u = platform::ParseURL(platform::TrimSpace(url));
  if (!u) return "";
  return platform::ToLower(u->Hostname());
}

bool domainMatches(std::string_view hostText, const std::vector<std::string>& domains) {
  const std::string host = platform::ToLower(hostText);
  for (const std::string& entry : domains) {
    const std::string domain = platform::ToLower(platform::TrimSpace(entry));
    // A blank entry has to be skipped: it would equal an empty host, and its suffix "." would
    // match a host that ends in a dot.
    if (domain.empty()) continue;
    // The added dot keeps the match on label borders: "example.com" covers "docs.example.com" but
    // not "notexample.com".
    if (host == domain || host.ends_with("." + domain)) return true;
  }
  return false;
}

std::vector<protocol::WebSearchResult> normalizeServiceResults(const std::vector<protocol::WebSearchResult>& results,
                                                               std::string_view providerID) {
  std::vector<protocol::WebSearchResult> out;
  std::set<std::string> seen;
  int64_t position = 0;
  for (const protocol::WebSearchResult& in : results) {
    // Counts dropped results too, so a fallback rank reflects the provider's order: if the first
    // two results are skipped, the third still gets rank 3.
    ++position;
    protocol::WebSearchResult r = in;
    r.Title = cleanText(r.Title, kTitleRunes);
    r.URL = normalizeSearchResultURL(r.URL);
    if (r.Title.empty() || r.URL.empty()) continue;
    // Runs on the normalized URL and ignores letter case; the first occurrence wins. It follows
    // the check for empty fields, so a result without a title does not block a later one with the
    // same URL.
    if (!seen.insert(platform::ToLower(r.URL)).second) continue;
    r.Snippet = cleanText(r.Snippet, kSnippetRunes);
    if (r.Rank < 1) r.Rank = position;
    if (platform::IsBlank(r.Provider)) r.Provider = std::string(providerID);
    if (platform::IsBlank(r.SiteName)) r.SiteName = resultHost(r.URL);
    r.Metadata = copyMetadata(r.Metadata);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<protocol::WebSearchResult> filterTypedSearchResults(std::vector<protocol::WebSearchResult> results,
                                                                const std::vector<std::string>& allowed,
                                                                const std::vector<std::string>& blocked) {
  std::vector<protocol::WebSearchResult> out;
  for (auto& r : results) {
    const std::string host = resultHost(r.URL);
    // A URL that gives no host is dropped even when both lists are empty.
    if (host.empty()) continue;
    if (!allowed.empty() && !domainMatches(host, allowed)) continue;
    if (!blocked.empty() && domainMatches(host, blocked)) continue;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<jsonvalue::Object> filterSearchResults(std::vector<jsonvalue::Object> results,
                                                   const std::vector<std::string>& allowed,
                                                   const std::vector<std::string>& blocked) {
  std::vector<jsonvalue::Object> out;
  for (auto& r : results) {
    const std::string host = resultHost(mapText(r, "url"));
    if (host.empty()) continue;
    if (!allowed.empty() && !domainMatches(host, allowed)) continue;
    if (!blocked.empty() && domainMatches(host, blocked)) continue;
    out.push_back(std::move(r));
  }
  return out;
}

// Takes results from the host's adapter as well as from the service, so titles and URLs are
// trimmed and checked here again. A result lacking either is left out, but still counts toward the
// fallback rank.
std::vector<jsonvalue::Object> normalizeAdapterSearchResults(const std::vector<protocol::WebSearchResult>& results) {
  std::vector<jsonvalue::Object> out;
  int64_t position = 0;
  for (const protocol::WebSearchResult& r : results) {
    ++position;
    const std::string title = platform::TrimSpace(r.Title);
    const std::string url = platform::TrimSpace(r.URL);
    if (title.empty() || url.empty()) continue;
    auto m = jsonvalue::Object::New();
    m.Set("title", title);
    m.Set("url", url);
    m.Set("rank", r.Rank > 0 ? r.Rank : position);
    // Blank fields get no key at all, so readers must expect these keys to be missing.
    auto optional = [&](std::string_view key, std::string_view value) {
      std::string trimmed = platform::TrimSpace(value);
      if (!trimmed.empty()) m.Set(key, std::move(trimmed));
    };
    optional("snippet", r.Snippet);
    optional("provider", r.Provider);
    optional("site_name", r.SiteName);
    optional("published_at", r.PublishedAt);
    if (!r.Metadata.IsNull() && !r.Metadata.empty()) m.Set("metadata", r.Metadata);
    out.push_back(std::move(m));
  }
  return out;
}

std::string formatWebSearchText(std::string_view query, const std::vector<jsonvalue::Object>& results) {
  std::string text = fmt::format("Web search results for query: \"{}\"\n\n", query);
  if (results.empty()) {
    text += "No search results found.\n";
  } else {
    text += "Links:\n";
    for (const jsonvalue::Object& r : results) {
      text += fmt::format("  - [{}]({})", mapText(r, "title"), mapText(r, "url"));
      if (std::string snippet = platform::TrimSpace(mapText(r, "snippet")); !snippet.empty()) text += ": " + snippet;
      text += "\n";
    }
  }
  text += "\nREMINDER: You MUST include the sources above in your response to the user using markdown hyperlinks.";
  return platform::TrimSpace(text);
}

std::vector<std::string> normalizeSearchDomains(const std::vector<std::string>& domains) {
  std::vector<std::string> out;
  for (const std::string& entry : domains) {
    std::string d = platform::ToLower(platform::TrimSpace(entry));
    if (d.starts_with("www.")) d.erase(0, 4);
    // Keeps the first occurrence and the given order. The order counts, because the service writes
    // these lists into its cache key as they stand.
    if (d.empty() || std::find(out.begin(), out.end(), d) != out.end()) continue;
    out.push_back(std::move(d));
  }
  return out;
}

jsonvalue::List jsonStringList(const std::vector<std::string>& items) {
  auto list = jsonvalue::List::New();
  for (const std::string& s : items) list.Append(s);
  return list;
}

}  // namespace quarn::websearch
