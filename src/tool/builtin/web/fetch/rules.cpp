/*
 * Decides which URLs may be fetched, which hosts need no question, which permission rule covers a
 * URL and which redirects may be followed. A URL first passes ValidateFetchURL; FetchRuleContent
 * then turns its host into a "domain:" text that FetchRuleMatches compares with a stored rule. For
 * redirects, ResolveFetchLocation makes the Location absolute, IsPermittedFetchRedirect compares
 * both ends, and CheckFetchRedirect or CrossHostRedirectURL acts on the answer. Hosts are compared
 * in canonical or www-less form and paths without dot segments. The functions keep no state
 * between calls apart from constant tables and compiled patterns.
 */
#include "tool/builtin/web/fetch/rules.h"

#include <array>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/regex/regex.h"
#include "platform/text/text.h"
#include "platform/url/host.h"
#include "tool/builtin/web/fetch/internal.h"

namespace quarn::webfetch {

namespace {

constexpr std::string_view kDomainPrefix = "domain:";
constexpr std::string_view kWWW = "www.";

// Documentation sites whose pages are fetched without a question and whose
// Markdown is returned as it is. The one false row is a code-hosting site
// that counts only under its path prefixes below.
constexpr std::array<std::pair<std::string_view, bool>, 87> kPreapprovedHosts = {{
    // language references
    {"docs.python.org", true},
    {"en.cppreference.com", true},
    {"docs.oracle.com", true},
    {"learn.microsoft.com", true},
    {"developer.mozilla.org", true},
    {"go.dev", true},
    {"pkg.go.dev", true},
    {"www.php.net", true},
    {"docs.swift.org", true},
    {"kotlinlang.org", true},
    {"ruby-doc.org", true},
    {"doc.rust-lang.org", true},
    {"www.typescriptlang.org", true},
    {"www.lua.org", true},
    {"docs.julialang.org", true},
    // web and application frameworks
    {"react.dev", true},
    {"docs.djangoproject.com", true},
    {"flask.palletsprojects.com", true},
    {"fastapi.tiangolo.com", true},
    {"nextjs.org", true},
    {"vuejs.org", true},
    {"angular.dev", true},
    {"laravel.com", true},
    {"expressjs.com", true},
    {"nodejs.org", true},
    {"svelte.dev", true},
    {"guides.rubyonrails.org", true},
    {"docs.spring.io", true},
    {"nuxt.com", true},
    {"docs.nestjs.com", true},
    {"reactnative.dev", true},
    {"docs.flutter.dev", true},
    {"developer.android.com", true},
    {"developer.apple.com", true},
    // front-end libraries
    {"tailwindcss.com", true},
    {"getbootstrap.com", true},
    {"api.jquery.com", true},
    {"d3js.org", true},
    {"threejs.org", true},
    // data science
    {"numpy.org", true},
    {"pandas.pydata.org", true},
    {"scikit-learn.org", true},
    {"pytorch.org", true},
    {"www.tensorflow.org", true},
    {"matplotlib.org", true},
    {"docs.scipy.org", true},
    {"keras.io", true},
    {"jupyter.org", true},
    // build and packaging
    {"docs.npmjs.com", true},
    {"pypi.org", true},
    {"docs.gradle.org", true},
    {"maven.apache.org", true},
    {"cmake.org", true},
    {"webpack.js.org", true},
    {"vite.dev", true},
    {"babeljs.io", true},
    {"jestjs.io", true},
    {"docs.pytest.org", true},
    {"eslint.org", true},
    {"prettier.io", true},
    {"pnpm.io", true},
    {"git-scm.com", true},
    // databases
    {"www.postgresql.org", true},
    {"dev.mysql.com", true},
    {"www.mongodb.com", true},
    {"redis.io", true},
    {"www.sqlite.org", true},
    {"graphql.org", true},
    {"docs.sqlalchemy.org", true},
    // web servers
    {"nginx.org", true},
    {"httpd.apache.org", true},
    // containers and infrastructure
    {"docs.docker.com", true},
    {"kubernetes.io", true},
    {"developer.hashicorp.com", true},
    {"helm.sh", true},
    {"docs.ansible.com", true},
    // cloud and hosting
    {"docs.aws.amazon.com", true},
    {"cloud.google.com", true},
    {"firebase.google.com", true},
    {"devcenter.heroku.com", true},
    {"docs.netlify.com", true},
    // protocol and skills sites
    {"modelcontextprotocol.io", true},
    {"agentskills.io", true},
    // the model provider's documentation
    {"docs.diredizar.com", true},
    {"platform.diredizar.com", true},
    {"support.diredizar.com", true},
    // code hosting: only through its path prefixes
    {"github.com", false},
}};

// Allocated once and not freed, so it stays usable while other static objects are being destroyed.
// A host listed here needs no row among the whole-host entries; vercel.com has none.
const std::map<std::string_view, std::vector<std::string_view>, std::less<>>& preapprovedPathPrefixes() {
  static const auto* table = new std::map<std::string_view, std::vector<std::string_view>, std::less<>>{
      {"github.com", {"/diredizars"}},
      {"vercel.com", {"/docs"}},
  };
  return *table;
}

// Works on lowercased text from FetchRuleMatches, which is why "DOMAIN:" is recognized too. Text
// without the prefix is taken as a bare host.
std::string withoutDomainPrefix(std::string text) {
  if (text.starts_with(kDomainPrefix)) text.erase(0, kDomainPrefix.size());
  return text;
}

bool isAddressLiteral(const std::string& host) { return platform::CanonicalIPAddress(host).has_value(); }

// A rule's or a target's host in the form the resolver reads it; a "*."
// in front stays.
std::string canonicalRuleHost(std::string_view host) {
  // The wildcard is cut off first and put back afterwards, because "*." is rule syntax and not
  // part of a host name.
  if (host.starts_with("*.")) return "*." + platform::CanonicalHost(host.substr(2));
  return platform::CanonicalHost(host);
}

// An "@" with nothing before it yields an empty string and does not count as user information.
bool hasUserInfo(const platform::URL& u) { return u.user && !u.user->String().empty(); }

// RFC 3986 section 5.2.4 on an escaped path; "%2e" counts as ".".
std::string removeDotSegments(std::string_view path) {
  // Segments are kept on a stack: "." adds nothing and ".." removes the last one, with no effect
  // at the root. "/a/b/../c" gives "/a/c", and "/../x" gives "/x". Empty segments are kept, so
  // "/a//b" stays as it is.
  std::vector<std::string> out;
  std::string segment;
  // Lowercases the segment and turns each "%2e" into a dot before comparing, so "%2E.", ".%2e" and
  // ".." are all the same. The segment itself is stored unchanged if it turns out to be neither.
  auto isDot = [](std::string_view s, int dots) {
    std::string lowered = platform::ToLower(s);
    std::string want;
    for (int i = 0; i < dots; ++i) want += ".";
    // Every spelling of "." and ".." with escapes.
    std::string decoded;
    for (size_t i = 0; i < lowered.size();) {
      if (lowered.compare(i, 3, "%2e") == 0) {
        decoded += '.';
        i += 3;
      } else {
        decoded += lowered[i++];
      }
    }
    return decoded == want;
  };
  size_t start = 0;
  const bool absolute = path.starts_with('/');
  if (absolute) start = 1;
  bool trailingSlash = false;
  // Runs while start equals the size too, so the empty piece after a final slash is stored: "/a/"
  // splits into "a" and "" and is joined back with its slash.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    std::string_view seg = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const bool last = end == std::string_view::npos;
    if (isDot(seg, 1)) {
      // A dot segment at the very end stands for a directory, so the slash is owed afterwards:
      // "/a/b/.." gives "/a/", not "/a".
      trailingSlash = last;
    } else if (isDot(seg, 2)) {
      if (!out.empty()) out.pop_back();
      trailingSlash = last;
    } else {
      out.emplace_back(seg);
      trailingSlash = false;
    }
    if (last) break;
    start = end + 1;
  }
  std::string result = absolute ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  if (trailingSlash && !result.ends_with('/')) result += '/';
  return result;
}

const platform::Regex& stripScriptPattern() {
  // The flags make it ignore case and let "." cross line ends; the lazy match stops at the first
  // closing tag, so text between two scripts survives. Compiled on first use and kept.
  static const platform::Regex re = platform::Regex::MustCompile("(?is)<script.*?</script>");
  return re;
}
const platform::Regex& stripStylePattern() {
  static const platform::Regex re = platform::Regex::MustCompile("(?is)<style.*?</style>");
  return re;
}
const platform::Regex& stripTagPattern() {
  // Needs at least one character between the brackets, so a bare "<>" stays in the text. [^>]
  // would cross line ends in any case.
  static const platform::Regex re = platform::Regex::MustCompile("(?s)<[^>]+>");
  return re;
}

// The search goes on behind the inserted text, so a replacement is not scanned again within the
// same call: "&amp;amp;" becomes "&amp;". The searched text must not be empty, or the loop would
// not end.
std::string replaceAllText(std::string text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

}  // namespace

// Returns the parsed URL or nothing, without a reason; FetchRuleContent turns nothing into
// "invalid url". Only http and https with a host pass, within the length limit and without user
// information.
std::optional<platform::URL> ValidateFetchURL(std::string_view raw) {
  std::string url = platform::TrimSpace(raw);
  if (url.empty() || url.size() > kMaxFetchURLLength) return std::nullopt;
  auto parsed = platform::ParseURL(url);
  if (!parsed) return std::nullopt;
  if (parsed->scheme.empty() || parsed->host.empty()) return std::nullopt;
  if (parsed->scheme != "http" && parsed->scheme != "https") return std::nullopt;
  // With "name@host" a reader may take the name for the host, so such URLs are refused outright.
  if (hasUserInfo(*parsed)) return std::nullopt;
  const std::string host = parsed->Hostname();
  if (host.empty()) return std::nullopt;
  // A zone id ("[::1%25lo]") or an escaped byte names a host other than
  // the one the rules and the address checks would judge; the URL standard
  // reads no such host either.
  if (host.find('%') != std::string::npos) return std::nullopt;
  // A name without a dot, such as "intranet", is refused unless it is local or an address. IPv6
  // literals have no dot, which is why the address test stands on its own.
  if (IsLocalFetchHost(host) || isAddressLiteral(host) || host.find('.') != std::string::npos) return *parsed;
  return std::nullopt;
}

bool IsLocalFetchHost(std::string_view host) {
  // Brackets at both ends are dropped, so "[::1]" from a URL and "::1" from a rule are judged
  // alike. The rest is put in canonical form before it is compared.
  std::string h = platform::ToLower(host);
  size_t b = 0;
  size_t e = h.size();
  while (b < e && (h[b] == '[' || h[b] == ']')) ++b;
  while (e > b && (h[e - 1] == '[' || h[e - 1] == ']')) --e;
  const std::string name = platform::CanonicalHost(std::string_view(h).substr(b, e - b));
  return name == "localhost" || name == "::1" || name.starts_with("127.");
}

// True when the host is listed as a whole, or when its path lies under one of the host's prefixes.
// The path is expected in escaped form.
bool IsPreapprovedFetchHost(std::string_view hostText, std::string_view pathText) {
  const std::string host = platform::ToLower(platform::TrimSpace(hostText));
  // Leading slashes are reduced to one and dot segments resolved before the prefix test:
  // "//docs/x" counts as "/docs/x", while "/docs/../other" becomes "/other" and no longer lies
  // under "/docs".
  size_t slashes = 0;
  while (slashes < pathText.size() && pathText[slashes] == '/') ++slashes;
  const std::string path = removeDotSegments("/" + std::string(pathText.substr(slashes)));
  for (const auto& [name, whole] : kPreapprovedHosts) {
    // A false row does not match here and leaves the decision to the prefix table.
    if (name == host && whole) return true;
  }
  const auto& prefixes = preapprovedPathPrefixes();
  auto row = prefixes.find(host);
  if (row == prefixes.end()) return false;
  for (std::string_view prefix : row->second) {
    // The added slash keeps the match on a segment border: "/docs" and "/docs/x" match, "/docsfoo"
    // does not.
    if (path == prefix || path.starts_with(std::string(prefix) + "/")) return true;
  }
  return false;
}

// Derives the permission rule for a URL. The rule names the host alone, without scheme, port or
// path, while the preapproved flag also depends on the path, so two URLs with the same rule can
// differ in it.
platform::Result<FetchRule> FetchRuleContent(std::string_view url) {
  auto parsed = ValidateFetchURL(url);
  if (!parsed) return platform::Fail("invalid url");
  std::string host = platform::CanonicalHost(parsed->Hostname());
  if (host.empty()) return platform::Fail("missing host");
  const bool preapproved = IsPreapprovedFetchHost(host, parsed->EscapedPath());
  return FetchRule{std::string(kDomainPrefix) + host, preapproved};
}

// Either side may come with or without the "domain:" prefix. Equal texts match at once; otherwise
// both hosts are made canonical, and a blank on either side matches nothing.
bool FetchRuleMatches(std::string_view urlContent, std::string_view ruleContent) {
  std::string content = platform::ToLower(platform::TrimSpace(urlContent));
  std::string rule = platform::ToLower(platform::TrimSpace(ruleContent));
  if (content.empty() || rule.empty()) return false;
  if (content == rule) return true;
  // Both hosts as the resolver reads them: "127.1", "LOCALHOST." and
  // "[::ffff:7f00:1]" meet the rules that name them in any other spelling.
  std::string host = canonicalRuleHost(withoutDomainPrefix(std::move(content)));
  rule = canonicalRuleHost(withoutDomainPrefix(std::move(rule)));
  if (host.empty() || rule.empty()) return false;
  if (rule.starts_with("*.")) {
    std::string_view domain = std::string_view(rule).substr(2);
    // The dot in front keeps the match on a label border: "*.example.com" takes "a.example.com"
    // and "a.b.example.com", but neither "example.com" nor "badexample.com".
    return host != domain && host.ends_with("." + std::string(domain));
  }
  return host == rule;
}

std::string stripWebFetchWWW(std::string_view host) {
  std::string h = platform::ToLower(platform::TrimSpace(host));
  if (h.starts_with(kWWW)) h.erase(0, kWWW.size());
  return h;
}

// Ignores scheme, port and path; IsPermittedFetchRedirect checks scheme and port itself before
// calling this.
bool SameFetchHost(const platform::URL* a, const platform::URL* b) {
  if (a == nullptr || b == nullptr) return false;
  return platform::EqualFold(stripWebFetchWWW(a->Hostname()), stripWebFetchWWW(b->Hostname()));
}

bool IsPermittedFetchRedirect(std::string_view original, std::string_view redirect) {
  auto from = platform::ParseURL(original);
  auto to = platform::ParseURL(redirect);
  if (!from || !to) return false;
  if (!platform::EqualFold(from->scheme, to->scheme)) return false;
  // An absent port differs from an explicit one, even the scheme's default.
  auto portPart = [](const platform::URL& u) {
    const std::string& host = u.host;
    // The last colon starts a port only when it stands behind any closing bracket: "[::1]:8080"
    // gives ":8080", while "[::1]" gives an empty string although it is full of colons.
    const size_t colon = host.rfind(':');
    const size_t bracket = host.rfind(']');
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) return std::string();
    return host.substr(colon);
  };
  if (!platform::EqualFold(portPart(*from), portPart(*to))) return false;
  if (hasUserInfo(*to)) return false;
  return SameFetchHost(&*from, &*to);
}

// Resolves a Location against the URL that was requested. A location with a scheme stands alone,
// one starting with "//" borrows the scheme, and the rest borrow host and scheme from the base.
// Nothing is returned if a parse or the unescaping fails.
std::optional<platform::URL> ResolveFetchLocation(const platform::URL& base, std::string_view location) {
  auto ref = platform::ParseURL(location);
  if (!ref) return std::nullopt;
  platform::URL target;
  std::string path;
  if (!ref->scheme.empty()) {
    target = *ref;
    path = target.EscapedPath();
  } else if (!ref->host.empty() || location.starts_with("//")) {
    target = *ref;
    target.scheme = base.scheme;
    path = target.EscapedPath();
  } else {
    target = base;
    target.fragment = ref->fragment;
    target.rawFragment = ref->rawFragment;
    const std::string refPath = ref->EscapedPath();
    if (refPath.empty()) {
      // A location with neither path nor query, such as "#top", keeps the base's query; "?b=2"
      // replaces it. The base's path stays in both cases.
      if (!ref->rawQuery.empty() || ref->forceQuery) {
        target.rawQuery = ref->rawQuery;
        target.forceQuery = ref->forceQuery;
      }
      return target;
    }
    target.rawQuery = ref->rawQuery;
    target.forceQuery = ref->forceQuery;
    if (refPath.starts_with('/')) {
      path = refPath;
    } else {
      std::string dir = base.EscapedPath();
      // Keeps the base path up to and including its last slash. From "/docs/a/b" and "../c" comes
      // "/docs/a/../c", which removeDotSegments turns into "/docs/c". A missing slash makes rfind
      // + 1 wrap to 0, hence the check for an empty directory.
      dir = dir.substr(0, dir.rfind('/') + 1);
      if (dir.empty()) dir = "/";
      path = dir + refPath;
    }
  }
  // An opaque URL has no path to clean up, so it is returned before the path steps.
  if (!target.opaque.empty()) return target;
  // Works on the escaped path, before unescaping, so an escaped slash inside a segment does not
  // split it.
  path = removeDotSegments(path);
  auto decoded = platform::PathUnescape(path);
  if (!decoded) return std::nullopt;
  target.path = *decoded;
  target.rawPath = path;
  // Written back and parsed again, so the raw path stays only where needed.
  auto reparsed = platform::ParseURL(target.String());
  if (!reparsed) return std::nullopt;
  return *reparsed;
}

// 303 and the other 3xx codes are not followed; FetchUnsupportedRedirectMessage reports those as
// failed requests.
bool IsFetchRedirectStatus(int code) { return code == 301 || code == 302 || code == 307 || code == 308; }

// Gives the absolute target only when the redirect may not be followed silently. An empty result
// covers several cases alike: no redirect status, no Location, an address that cannot be resolved,
// and a redirect that is permitted.
std::optional<std::string> CrossHostRedirectURL(const FetchResponseHead& response) {
  if (!IsFetchRedirectStatus(response.StatusCode)) return std::nullopt;
  const std::string location = platform::TrimSpace(response.Header.Get("Location"));
  if (location.empty() || response.RequestURL.empty()) return std::nullopt;
  auto base = platform::ParseURL(response.RequestURL);
  if (!base) return std::nullopt;
  auto resolved = ResolveFetchLocation(*base, location);
  if (!resolved) return std::nullopt;
  std::string target = resolved->String();
  if (IsPermittedFetchRedirect(base->String(), target)) return std::nullopt;
  return target;
}

// An empty string means there is nothing to report: 200 and 301 give "", while 303 gives "Request
// failed with status code 303".
std::string FetchUnsupportedRedirectMessage(int statusCode) {
  if (statusCode < 300 || statusCode > 399 || IsFetchRedirectStatus(statusCode)) return "";
  return fmt::format("Request failed with status code {}", statusCode);
}

// Recognizes the proxy's refusal by status 403 together with its header, so an ordinary 403 from
// the site gives "". If the request URL does not parse, the domain in the message stays empty.
std::string FetchEgressBlockedMessage(const FetchResponseHead& response) {
  if (response.StatusCode != 403 || response.Header.Get("X-Proxy-Error") != "blocked-by-allowlist") return "";
  std::string domain;
  if (auto u = platform::ParseURL(response.RequestURL)) domain = u->Hostname();
  // Written by hand: the keys keep this order and nothing is HTML-escaped.
  auto quoted = [](std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    return out + "\"";
  };
  return "{\"domain\":" + quoted(domain) + ",\"error_type\":\"EGRESS_BLOCKED\",\"message\":" +
         quoted(fmt::format("Access to {} is blocked by the network egress proxy.", domain)) + "}";
}

std::string FormatFetchRedirectMessage(std::string_view originalURL, std::string_view redirectURL, int statusCode,
                                       std::string_view prompt) {
  std::string message = fmt::format(
      "REDIRECT DETECTED: The URL redirects to a different host.\n\nOriginal URL: {}\nRedirect URL: {}\nStatus: {} "
      "{}\n\nTo complete your request, I need to fetch content from the redirected URL. Please use WebFetch again "
      "with these parameters:",
      originalURL, redirectURL, statusCode, platform::http::StatusText(statusCode));
  // A blank prompt leaves out both parameter lines, the URL included; the redirect URL is still
  // named above them.
  if (!platform::IsBlank(prompt)) {
    message += fmt::format("\n- url: {}\n- prompt: {}", platform::Quote(redirectURL), platform::Quote(prompt));
  }
  return message;
}

// Reduces HTML to its words on one line. Script and style elements go first, since removing tags
// alone would leave their code behind as text. Entities are decoded after the tags are gone, so a
// decoded "&lt;b&gt;" stays visible as text.
std::string StripFetchHTML(std::string_view html) {
  std::string text = stripScriptPattern().ReplaceAllLiteral(html, "");
  text = stripStylePattern().ReplaceAllLiteral(text, "");
  // A space takes the place of a tag so that words on both sides stay apart: "<p>a</p><p>b</p>"
  // ends as "a b".
  text = stripTagPattern().ReplaceAllLiteral(text, " ");
  text = replaceAllText(std::move(text), "&nbsp;", " ");
  text = replaceAllText(std::move(text), "&amp;", "&");
  text = replaceAllText(std::move(text), "&lt;", "<");
  text = replaceAllText(std::move(text), "&gt;", ">");
  std::string out;
  size_t i = 0;
  // Copies the words one after another with a single space between them, which also drops blanks
  // at both ends. Whole code points are decoded, so spaces outside ASCII separate words as well.
  while (i < text.size()) {
    size_t size = 0;
    char32_t r = platform::DecodeRune(text, i, &size);
    if (platform::IsSpace(r)) {
      i += size;
      continue;
    }
    size_t start = i;
    while (i < text.size()) {
      r = platform::DecodeRune(text, i, &size);
      if (platform::IsSpace(r)) break;
      i += size;
    }
    if (!out.empty()) out += ' ';
    out.append(text, start, i - start);
  }
  return out;
}

// The count is tested first, so too many redirects is an error whatever the status is. A count
// equal to the limit still passes. kStop is not an error: it leaves the response at hand to the
// caller.
platform::Result<RedirectVerdict> CheckFetchRedirect(int statusCode, std::string_view original, std::string_view next,
                                                     int made) {
  if (made > kMaxFetchRedirects) {
    return platform::Fail(fmt::format("Too many redirects (exceeded {})", kMaxFetchRedirects));
  }
  if (!IsFetchRedirectStatus(statusCode)) return RedirectVerdict::kStop;
  if (!IsPermittedFetchRedirect(original, next)) return RedirectVerdict::kStop;
  return RedirectVerdict::kFollow;
}

}  // namespace quarn::webfetch
