/*
 * Turns URL text into a URL value and back, escapes and unescapes its parts, masks secrets for
 * display, and handles query values and wildcard URL patterns. ParseURL cuts off the fragment,
 * then parse peels scheme, query, authority and path from what is left; host, user info, path and
 * fragment are decoded by unescape under the Encoding of their part, while the query stays encoded
 * until ParseQuery reads it. urlString goes the other way through escape, and reuses the written
 * path or fragment where the default escaping would lose its spelling. Redaction prints a parsed
 * URL with its secrets replaced, or falls back to the shape of the text. Pattern matching works on
 * the plain text and parses nothing.
 */
#include "platform/url/url.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/text/text.h"

namespace quarn::platform {
namespace {

// Which part of a URL a text belongs to; each allows different characters
// unescaped.
enum class Encoding {
  kPath,
  // One segment on its own: '/' is escaped here, so "a/b" becomes "a%2Fb", while kPath leaves it
  // as a separator.
  kPathSegment,
  kHost,
  // The zone of a bracketed IPv6 literal, from "%25" up to the ']'.
  kZone,
  kUserPassword,
  // The one mode in which a space is written as '+' and a '+' is read as a space.
  kQueryComponent,
  kFragment
};

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Gives 0 for a character that is not a hex digit, so callers check with isHex first.
unsigned char unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  return 0;
}

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool oneOf(unsigned char c, std::string_view set) {
  return set.find(static_cast<char>(c)) != set.npos;
}

// Whether |c| must be %-escaped in the given part (RFC 3986; in paths and
// fragments the sub-delimiters stay literal).
bool shouldEscape(unsigned char c, Encoding mode) {
  if (isAlnum(c)) return false;
  // Sub-delims of a reg-name, ':' for the port, brackets for IPv6, and the
  // few characters a host could not %-escape anyway.
  if ((mode == Encoding::kHost || mode == Encoding::kZone) && oneOf(c, "!$&'()*+,;=:[]<>\"")) {
    return false;
  }
  if (oneOf(c, "-_.~")) return false;
  if (oneOf(c, "$&+,/:;=?@")) {
    switch (mode) {
      case Encoding::kPath:
        // A literal '?' would end the path and start the query.
        return c == '?';
      case Encoding::kPathSegment:
        return oneOf(c, "/;,?");
      case Encoding::kUserPassword:
        // These would end the user name or the whole user info when the text is parsed again.
        return oneOf(c, "@/?:");
      case Encoding::kQueryComponent:
        return true;
      case Encoding::kFragment:
        return false;
      default:
        // For a host or zone only '/', '?' and '@' get this far, the others having returned above;
        // they fall through and are escaped.
        break;
    }
  }
  // Fragments keep the sub-delims that older escaping left alone.
  if (mode == Encoding::kFragment && oneOf(c, "!()*")) return false;
  // What remains is escaped, including space, '%', '#', control characters and bytes from 0x80 up,
  // so UTF-8 text is escaped byte by byte.
  return true;
}

std::string escape(std::string_view s, Encoding mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  size_t extra = 0;
  // Kept apart from the extra size: "a b" as a query component needs no more room, since the space
  // becomes '+', but it still has to be rewritten.
  bool any = false;
  for (unsigned char c : s) {
    if (shouldEscape(c, mode)) {
      any = true;
      if (!(c == ' ' && mode == Encoding::kQueryComponent)) extra += 2;
    }
  }
  if (!any) return std::string(s);
  std::string out;
  out.reserve(s.size() + extra);
  for (unsigned char c : s) {
    if (!shouldEscape(c, mode)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && mode == Encoding::kQueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    }
  }
  return out;
}

Error escapeError(std::string_view s) { return Error("invalid URL escape " + Quote(s)); }

// Works in two passes: the first checks the input and counts the escapes, the second builds the
// result and relies on those checks. The first bad escape or host character ends the call with an
// error.
Result<std::string> unescape(std::string_view s, Encoding mode) {
  // Check every escape first, so nothing is built for bad input.
  size_t n = 0;
  bool hasPlus = false;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      ++n;
      // An escape needs two more bytes: "%41" has size 3 and passes at i = 0, "%4" has size 2 and
      // fails. The substr in the error is clamped to the end of the text.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return Fail(escapeError(s.substr(i, 3)));
      }
      const std::string_view triple = s.substr(i, 3);
      // A host may %-escape only non-ASCII bytes, and "%25" for the zone
      // introducer of an IPv6 literal.
      if (mode == Encoding::kHost && unhex(s[i + 1]) < 8 && triple != "%25") {
        return Fail(escapeError(triple));
      }
      if (mode == Encoding::kZone) {
        // Escapes in a zone may only spell bytes that could stand there as they are.
        const auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        // "%20" passes by the exception for space and "%41" because 'A' may stand in a host, but
        // "%2F" is refused.
        if (triple != "%25" && v != ' ' && shouldEscape(v, Encoding::kHost)) {
          return Fail(escapeError(triple));
        }
      }
      i += 3;
    } else if (c == '+') {
      // Outside a query component '+' is an ordinary character and forces no rewrite.
      hasPlus = mode == Encoding::kQueryComponent;
      ++i;
    } else {
      // Bytes from 0x80 up are let through unescaped; only ASCII is held to the host's character
      // set.
      if ((mode == Encoding::kHost || mode == Encoding::kZone) && c < 0x80 &&
          shouldEscape(c, mode)) {
        return Fail(Error("invalid character " + Quote(s.substr(i, 1)) + " in host name"));
      }
      ++i;
    }
  }
  if (n == 0 && !hasPlus) return std::string(s);
  std::string out;
  // Each escape shrinks from three bytes to one, hence two bytes less for every one counted.
  out.reserve(s.size() - 2 * n);
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Reading two bytes ahead stays in range because the first pass refused truncated escapes.
      out.push_back(static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
      i += 2;
    } else if (c == '+' && mode == Encoding::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Whether |s| is an acceptable encoded path or fragment as written. '[' and
// ']' are not in RFC 3986 but browsers leave them alone.
bool validEncoded(std::string_view s, Encoding mode) {
  for (unsigned char c : s) {
    // A '%' is accepted without looking at its digits; EscapedPath and EscapedFragment run
    // unescape afterwards, which checks them.
    if (!oneOf(c, "!$&'()*+,;=:@[]%") && shouldEscape(c, mode)) return false;
  }
  return true;
}

// Takes the port with its colon: "", ":" and ":80" pass, "80" and ":8a" do not. Only digits are
// checked, not the size of the number.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool containsCTLByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < ' ' || c == 0x7F) return true;
  }
  return false;
}

// Splits "scheme:rest"; no scheme when the text does not start with one.
Result<std::pair<std::string_view, std::string_view>> getScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme cannot start with a digit or '+', '-', '.', so the whole text is returned as the
      // rest.
      if (i == 0) return std::pair{std::string_view(), raw};
      continue;
    }
    if (c == ':') {
      // ":x" has an empty scheme, which is an error and not a relative reference.
      if (i == 0) return Fail("missing protocol scheme");
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    // Any other character: there is no scheme.
    return std::pair{std::string_view(), raw};
  }
  return std::pair{std::string_view(), raw};
}

Result<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    // An IP literal, "[fe80::1%25en0]:80".
    const size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Fail("missing ']' in host");
    const std::string_view colonPort = host.substr(i + 1);
    if (!validOptionalPort(colonPort)) {
      return Fail("invalid port " + Quote(colonPort) + " after host");
    }
    // "%25" starts the zone, which may use escapes the host itself may not.
    const size_t zone = host.substr(0, i).find("%25");
    // "[fe80::1%25en0]:80" is cut into "[fe80::1", "%25en0" and "]:80"; the middle piece decodes
    // to "%en0", giving "[fe80::1%en0]:80".
    if (zone != std::string_view::npos) {
      auto host1 = unescape(host.substr(0, zone), Encoding::kHost);
      if (!host1) return host1;
      auto host2 = unescape(host.substr(zone, i - zone), Encoding::kZone);
      if (!host2) return host2;
      auto host3 = unescape(host.substr(i), Encoding::kHost);
      if (!host3) return host3;
      return *host1 + *host2 + *host3;
    }
  } else if (const size_t i = host.rfind(':'); i != std::string_view::npos) {
    const std::string_view colonPort = host.substr(i);
    if (!validOptionalPort(colonPort)) {
      return Fail("invalid port " + Quote(colonPort) + " after host");
    }
  }
  // Also reached by a bracketed literal without a zone, whose brackets and colons the host mode
  // allows.
  return unescape(host, Encoding::kHost);
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    // '%' is let in here, and unescape later checks the digits after it. Bytes outside ASCII are
    // refused, so they must come escaped.
    if (!isAlnum(c) && !oneOf(c, "-._:~!$&'()*+,;=%@")) return false;
  }
  return true;
}

Result<void> parseAuthority(std::string_view authority, URL& url) {
  // The last '@' separates the host, so an earlier one belongs to the user info.
  const size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return Fail(host.error());
  url.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return Fail("net/url: invalid userinfo");
  URLUser user;
  // The first ':' ends the name, so in "u:a:b@h" the password is "a:b".
  const size_t colon = userinfo.find(':');
  auto name = unescape(userinfo.substr(0, colon), Encoding::kUserPassword);
  if (!name) return Fail(name.error());
  user.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = unescape(userinfo.substr(colon + 1), Encoding::kUserPassword);
    if (!password) return Fail(password.error());
    user.password = std::move(*password);
    // Tells "u:@h", with an empty password, from "u@h", with none, so that each prints as it was
    // written.
    user.hasPassword = true;
  }
  url.user = std::move(user);
  return {};
}

// Stores the decoded path and, where needed, its spelling. "/a%20b" decodes to "/a b" and escapes
// back to the same text, so rawPath stays empty; "/a%2Fb" decodes to "/a/b", which would print
// differently, so rawPath keeps "/a%2Fb".
Result<void> setPath(URL& url, std::string_view p) {
  auto path = unescape(p, Encoding::kPath);
  if (!path) return Fail(path.error());
  url.path = std::move(*path);
  // Keep the written form only when the default encoding would differ.
  if (escape(url.path, Encoding::kPath) == p) {
    url.rawPath.clear();
  } else {
    url.rawPath = std::string(p);
  }
  return {};
}

Result<void> setFragment(URL& url, std::string_view f) {
  auto fragment = unescape(f, Encoding::kFragment);
  if (!fragment) return Fail(fragment.error());
  url.fragment = std::move(*fragment);
  if (escape(url.fragment, Encoding::kFragment) == f) {
    url.rawFragment.clear();
  } else {
    url.rawFragment = std::string(f);
  }
  return {};
}

// Expects text whose fragment is already cut off. The query must come off before the path and
// authority are split, or a '/' inside it would be taken for the start of the path.
Result<URL> parse(std::string_view raw) {
  if (containsCTLByte(raw)) return Fail("net/url: invalid control character in URL");
  URL url;
  if (raw == "*") {
    url.path = "*";
    return url;
  }
  auto split = getScheme(raw);
  if (!split) return Fail(split.error());
  url.scheme = std::string(split->first);
  for (char& c : url.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view rest = split->second;

  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    url.forceQuery = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      // A rootless path after a scheme is opaque.
      url.opaque = std::string(rest);
      return url;
    }
    // A relative reference's first segment cannot hold a colon, or it would
    // read as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }

  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto r = parseAuthority(authority, url); !r) return Fail(r.error());
  } else if (!url.scheme.empty() && rest.starts_with('/')) {
    url.omitHost = true;
  }
  if (auto r = setPath(url, rest); !r) return Fail(r.error());
  return url;
}

constexpr std::string_view kHidden = "***";

// RedactURL's rule by the text's shape alone, for text that does not parse:
// everything before the last '@' ahead of the query is taken for user info,
// so a password holding a '/' is hidden too.
std::string redactText(std::string_view raw) {
  const size_t scheme = raw.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  // With no '?' or '#', find_first_of gives npos and the minimum turns it into the end of the
  // text.
  const size_t end = std::min(raw.find_first_of("?#", start), raw.size());
  const size_t at = raw.substr(0, end).rfind('@');
  std::string out(raw.substr(0, start));
  if (at != std::string_view::npos && at >= start) {
    out += kHidden;
    out += raw.substr(at, end - at);
  } else {
    out += raw.substr(start, end - start);
  }
  if (end < raw.size()) {
    out.push_back(raw[end]);
    out += kHidden;
  }
  return out;
}

// Parse errors quote the text with its secrets hidden: they reach logs and
// replies.
std::string parseError(std::string_view raw, const Error& cause) {
  return "parse " + Quote(redactText(raw)) + ": " + cause.message();
}

// How much of the user info, query and fragment a written URL shows.
enum class Shown { kAll, kNoPassword, kNoSecrets };

// Joins the parts in the order they are parsed. The mode changes only how user info, query and
// fragment appear; an opaque part is written as it stands in every mode.
std::string urlString(const URL& u, Shown shown) {
  std::string out;
  if (!u.scheme.empty()) {
    out += u.scheme;
    out.push_back(':');
  }
  if (!u.opaque.empty()) {
    out += u.opaque;
  } else {
    if (!u.scheme.empty() || !u.host.empty() || u.user) {
      if (!(u.omitHost && u.host.empty() && !u.user)) {
        if (!u.host.empty() || !u.path.empty() || u.user) out += "//";
        if (u.user) {
          if (shown == Shown::kNoSecrets) {
            out += kHidden;
          } else if (shown == Shown::kNoPassword && u.user->hasPassword) {
            // The mask has a fixed length, so it does not give away how long the password is.
            out += escape(u.user->username, Encoding::kUserPassword) + ":xxxxx";
          } else {
            out += u.user->String();
          }
          out.push_back('@');
        }
        // The '%' before a decoded zone becomes "%25" again, so "[fe80::1%en0]" prints in a form
        // that parses back.
        if (!u.host.empty()) out += escape(u.host, Encoding::kHost);
      }
    }
    const std::string path = u.EscapedPath();
    // Without the slash a path "a" after host "h" would read as the host "ha".
    if (!path.empty() && path[0] != '/' && !u.host.empty()) out.push_back('/');
    if (out.empty()) {
      // A colon in the first segment of a relative path would read as a
      // scheme: "./" keeps it a path.
      if (path.substr(0, path.find('/')).find(':') != std::string::npos) out += "./";
    }
    out += path;
  }
  if (u.forceQuery || !u.rawQuery.empty()) {
    out.push_back('?');
    // A bare '?' from forceQuery has nothing to hide and prints without the mask.
    out += shown == Shown::kNoSecrets && !u.rawQuery.empty() ? std::string(kHidden) : u.rawQuery;
  }
  if (!u.fragment.empty()) {
    out.push_back('#');
    out += shown == Shown::kNoSecrets ? std::string(kHidden) : u.EscapedFragment();
  }
  return out;
}

// Splits host:port; the port is taken only when it is all digits.
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view hostPort) {
  std::string_view host = hostPort;
  std::string_view port;
  // "[::1]:80" gives "::1" and "80". In "[::1]" the text from the last colon is ":1]", which is
  // not a port, so only the brackets come off.
  if (const size_t colon = host.rfind(':');
      colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, port};
}

}  // namespace

std::string URLUser::String() const {
  // A ':' in the name is written as "%3A", so the first literal colon still marks the password.
  std::string out = escape(username, Encoding::kUserPassword);
  if (hasPassword) {
    out.push_back(':');
    out += escape(password, Encoding::kUserPassword);
  }
  return out;
}

std::string URL::Hostname() const { return std::string(splitHostPort(host).first); }
std::string URL::Port() const { return std::string(splitHostPort(host).second); }

// rawPath counts only while it still decodes to path. If path was changed afterwards, the old
// spelling is ignored and the path is escaped afresh.
std::string URL::EscapedPath() const {
  if (!rawPath.empty() && validEncoded(rawPath, Encoding::kPath)) {
    auto p = unescape(rawPath, Encoding::kPath);
    if (p && *p == path) return rawPath;
  }
  // The default escaping would turn the special path "*" into "%2A".
  if (path == "*") return "*";
  return escape(path, Encoding::kPath);
}

std::string URL::EscapedFragment() const {
  if (!rawFragment.empty() && validEncoded(rawFragment, Encoding::kFragment)) {
    auto f = unescape(rawFragment, Encoding::kFragment);
    if (f && *f == fragment) return rawFragment;
  }
  return escape(fragment, Encoding::kFragment);
}

std::string URL::String() const { return urlString(*this, Shown::kAll); }
std::string URL::Redacted() const { return urlString(*this, Shown::kNoPassword); }

// Copies the text and passes each stretch around a "://" to RedactURL. Everything before done has
// already been written to the output, in order.
std::string RedactURLsIn(std::string_view text) {
  std::string out;
  size_t done = 0;
  for (size_t mark = text.find("://"); mark != std::string_view::npos; mark = text.find("://", mark + 3)) {
    // This "://" lies inside a stretch already handled, such as a URL carried in another one's
    // query.
    if (mark < done) continue;
    const auto delimiter = [](char c) {
      // The cast matters because isspace is undefined for negative char values, which bytes from
      // 0x80 up can be.
      return std::isspace(static_cast<unsigned char>(c)) != 0 || c == '"' || c == '\'' || c == '<' || c == '>';
    };
    // Walks back over the scheme to the nearest delimiter, but not into text already written.
    size_t begin = mark;
    while (begin > done && !delimiter(text[begin - 1])) --begin;
    size_t end = mark + 3;
    while (end < text.size() && !delimiter(text[end])) ++end;
    out += text.substr(done, begin - done);
    out += RedactURL(text.substr(begin, end - begin));
    done = end;
  }
  out += text.substr(done);
  return out;
}

std::string RedactURL(std::string_view text) {
  // An opaque form ("user:pass@host" read as scheme "user") is judged by
  // its shape: its opaque part may hold the password.
  Result<URL> parsed = ParseURL(text);
  return parsed && parsed->opaque.empty() ? urlString(*parsed, Shown::kNoSecrets) : redactText(text);
}

Result<URL> ParseURL(std::string_view raw) {
  // The first '#' is cut before anything else, so a '?' or '/' in the fragment is not taken for a
  // query or path.
  const size_t hash = raw.find('#');
  const std::string_view withoutFragment = raw.substr(0, hash);
  auto url = parse(withoutFragment);
  if (!url) return Fail(parseError(withoutFragment, url.error()));
  if (hash == std::string_view::npos) return url;
  const std::string_view fragment = raw.substr(hash + 1);
  if (fragment.empty()) return url;
  if (auto r = setFragment(*url, fragment); !r) return Fail(parseError(raw, r.error()));
  return url;
}

std::string QueryEscape(std::string_view s) { return escape(s, Encoding::kQueryComponent); }
Result<std::string> QueryUnescape(std::string_view s) {
  return unescape(s, Encoding::kQueryComponent);
}
std::string PathEscape(std::string_view s) { return escape(s, Encoding::kPathSegment); }
Result<std::string> PathUnescape(std::string_view s) { return unescape(s, Encoding::kPathSegment); }

// ---- query values ------------------------------------------------------------

std::string QueryValues::Get(std::string_view key) const {
  const auto it = values_.find(key);
  if (it == values_.end() || it->second.empty()) return "";
  return it->second.front();
}

// The pointer leads into this object's own storage, so it must not be used after the key is
// deleted or the object is gone.
const std::vector<std::string>* QueryValues::GetAll(std::string_view key) const {
  const auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

bool QueryValues::Has(std::string_view key) const { return values_.find(key) != values_.end(); }

// Replaces all values of the key, while Add appends to them.
void QueryValues::Set(std::string key, std::string value) {
  auto& list = values_[std::move(key)];
  list.clear();
  list.push_back(std::move(value));
}

void QueryValues::Add(std::string key, std::string value) {
  values_[std::move(key)].push_back(std::move(value));
}

void QueryValues::Del(std::string_view key) {
  if (const auto it = values_.find(key); it != values_.end()) values_.erase(it);
}

std::string QueryValues::Encode() const {
  std::string out;
  for (const auto& [key, list] : values_) {
    const std::string escapedKey = QueryEscape(key);
    for (const std::string& v : list) {
      // Each written pair holds at least '=', so an empty output means that this is the first. A
      // key with the values 1 and 2 is written as "a=1&a=2".
      if (!out.empty()) out.push_back('&');
      out += escapedKey;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

std::string EncodeQuery(const QueryValues& values) { return values.Encode(); }

namespace {

// Fills |values| with the good pairs and reports one error: the last
// semicolon error, else the first escape error.
std::optional<Error> parseQueryInto(std::string_view query, QueryValues& values) {
  std::optional<Error> err;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Moves past the pair before it is judged, so that the continue statements below cannot loop
    // on it.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      err = Error("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    // Only the first '=' splits: "a=b=c" has the value "b=c", and "a" alone has an empty value.
    const size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) {
      if (!err) err = key.error();
      continue;
    }
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) {
      if (!err) err = value.error();
      continue;
    }
    values.Add(std::move(*key), std::move(*value));
  }
  return err;
}

}  // namespace

Result<QueryValues> ParseQuery(std::string_view raw) {
  QueryValues values;
  // One bad pair fails the whole query, and the good pairs are dropped with it; ParseQueryLenient
  // keeps them and ignores the error.
  if (auto err = parseQueryInto(raw, values)) return Fail(*err);
  return values;
}

QueryValues ParseQueryLenient(std::string_view raw) {
  QueryValues values;
  parseQueryInto(raw, values);
  return values;
}

// The whole URL must match: '*' stands for any run of characters, even none, and the rest is
// compared exactly. All pattern positions are tracked at once, so the work grows with URL length
// times pattern length and there is no backtracking.
bool URLPatternMatches(std::string_view url, std::string_view pattern) {
  // Which stars may not leave the authority.
  std::vector<bool> bounded(pattern.size(), false);
  if (size_t scheme = pattern.find("://"); scheme != std::string_view::npos) {
    size_t begin = scheme + 3;
    size_t end = pattern.find('/', begin);
    if (end == std::string_view::npos) end = pattern.size();
    for (size_t i = begin; i < end; ++i) bounded[i] = pattern[i] == '*' && i + 1 != pattern.size();
  }
  // '/', '?' and '#' end the authority, and '@' would turn what the star matched into user info in
  // front of another host.
  auto crossesAuthority = [](char c) { return c == '/' || c == '?' || c == '#' || c == '@'; };
  // reach[j]: the part of the URL read so far is matched by the first j
  // characters of the pattern. A star may always match nothing more.
  const size_t m = pattern.size();
  std::vector<char> reach(m + 1, 0), next(m + 1, 0);
  auto closeOverStars = [&](std::vector<char>& r) {
    // Going left to right lets one pass cross several stars in a row, since r[j + 1] is set before
    // it is visited.
    for (size_t j = 0; j < m; ++j) {
      if (r[j] && pattern[j] == '*') r[j + 1] = 1;
    }
  };
  reach[0] = 1;
  // Lets leading stars match nothing, so the pattern "*" accepts an empty URL.
  closeOverStars(reach);
  for (char c : url) {
    // After the swap this row still holds the positions from an earlier character.
    std::fill(next.begin(), next.end(), 0);
    for (size_t j = 0; j < m; ++j) {
      if (!reach[j]) continue;
      if (pattern[j] == '*') {
        // The star takes this character and stays active for the next one.
        if (!bounded[j] || !crossesAuthority(c)) next[j] = 1;
      } else if (pattern[j] == c) {
        next[j + 1] = 1;
      }
    }
    closeOverStars(next);
    reach.swap(next);
  }
  // For "a*" and "ab", 'a' reaches positions 1 and 2, and 'b' keeps the star at 1, which reaches 2
  // again: a match. Position m has no way onward, so a pattern used up too early drops out.
  return reach[m] != 0;
}

}  // namespace quarn::platform
