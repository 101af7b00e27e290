#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace quarn::platform {

// The user-information part of a URL, decoded.
struct URLUser {
  std::string username;
  std::string password;
  bool hasPassword = false;  // "u:@h" has an empty password, "u@h" none

  // Escaped form, "user:pass".
  std::string String() const;
  bool operator==(const URLUser&) const = default;
};

// A parsed URL, [scheme:][//[user@]host][/]path[?query][#fragment], or
// scheme:opaque[?query][#fragment] when nothing follows the colon but a
// path without a leading slash ("mailto:a@b", "data:text/plain,x").
struct URL {
  std::string scheme;  // lower-cased
  std::string opaque;  // encoded
  std::optional<URLUser> user;
  std::string host;         // host or host:port, "[::1]:80" keeps its brackets
  std::string path;         // decoded
  std::string rawPath;      // encoded path, only when it differs from the default encoding
  bool omitHost = false;    // "scheme:/path": no "//" when written back
  bool forceQuery = false;  // a '?' with nothing after it
  std::string rawQuery;     // encoded, without '?'
  std::string fragment;     // decoded, without '#'
  std::string rawFragment;  // encoded, only when it differs from the default encoding

  // The host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The digits after the host's last ':' (may be ""), or "" without one.
  std::string Port() const;
  bool IsAbs() const { return !scheme.empty(); }
  // The path as written when that is a valid encoding of |path|, else the
  // default encoding.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The URL text; parsing it gives this URL back.
  std::string String() const;
  // String() with the password, when there is one, written as "xxxxx".
  std::string Redacted() const;

  bool operator==(const URL&) const = default;
};

// Whole-URL match of an allow-list pattern, case-sensitive: "*" matches any
// run of characters. When the pattern holds "://", a "*" inside its
// authority (up to the next "/") matches no "/", "?", "#" or "@", so
// "https://*.example.com/*" cannot be met by another host; a "*" that ends
// the pattern still matches any rest ("https://*" admits every https URL).
bool URLPatternMatches(std::string_view url, std::string_view pattern);
// The URL text safe to show in an error, a diagnostic or a log: the user
// information, the query and the fragment, when present, each become "***"
// ("http://***@host:8080/path?***"); scheme, host, port and path stay. Text
// that does not parse is cut the same way by its shape.
std::string RedactURL(std::string_view text);
// |text| with every URL in it ("scheme://" up to a blank or a quote) shown by
// RedactURL, for messages of other libraries that may quote one.
std::string RedactURLsIn(std::string_view text);

// Parses a URL or a relative URL reference (RFC 3986).
// Errors read `parse "<url>": <reason>`, the URL shown by RedactURL's rule,
// with reasons such as "missing protocol scheme", `invalid character " " in host name`, `invalid port
// ":x" after host`, `invalid URL escape "%zz"`, "net/url: invalid control
// character in URL", "net/url: invalid userinfo", "missing ']' in host",
// "first path segment in URL cannot contain colon".
Result<URL> ParseURL(std::string_view raw);

// Query component escaping: space becomes '+', everything but letters,
// digits and "-_.~" is %XX (upper-case hex).
std::string QueryEscape(std::string_view s);
// The inverse; '+' becomes a space. Bad escapes fail with
// `invalid URL escape "%zz"`.
Result<std::string> QueryUnescape(std::string_view s);
// Escaping for one path segment: '/' and ';' and ',' and '?' are escaped,
// space becomes %20.
std::string PathEscape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

// Query parameters: keys in byte order, each with its values in the order
// they were added.
class QueryValues {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value of |key|, or "".
  std::string Get(std::string_view key) const;
  const std::vector<std::string>* GetAll(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Set(std::string key, std::string value);
  void Add(std::string key, std::string value);
  void Del(std::string_view key);

  // "a=1&a=2&b=x+y": keys sorted, both sides QueryEscape'd.
  std::string Encode() const;

  const Map& map() const { return values_; }
  bool empty() const { return values_.empty(); }
  size_t size() const { return values_.size(); }
  Map::const_iterator begin() const { return values_.begin(); }
  Map::const_iterator end() const { return values_.end(); }

  bool operator==(const QueryValues&) const = default;

 private:
  Map values_;
};

// Parses "a=1&b=x+y". Fails on the first bad pair: a bad escape
// (`invalid URL escape "%zz"`) or a ';' in a pair ("invalid semicolon
// separator in query").
Result<QueryValues> ParseQuery(std::string_view raw);
// The pairs that parse, the bad ones skipped.
QueryValues ParseQueryLenient(std::string_view raw);
std::string EncodeQuery(const QueryValues& values);

}  // namespace quarn::platform
