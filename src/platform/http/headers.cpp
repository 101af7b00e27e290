/*
 * Keeps HTTP header fields as a flat vector of name and value pairs and finds names by a linear
 * scan that ignores ASCII letter case. New names go through CanonicalHeaderKey before they are
 * stored, but lookups do not rely on that form: SameName folds both sides, so a name kept
 * unchanged because of an odd byte is still found. Insertion order survives, and one name may
 * occur several times. A separate table maps status codes to reason phrases.
 */
#include "platform/http/headers.h"

#include <algorithm>

namespace quarn::platform::http {
namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// ASCII only and independent of the locale, unlike std::tolower; other bytes pass through. 'G' is
// 71, so 71 - 65 + 97 gives 103, which is 'g'.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The sizes must be compared first: this form of std::equal takes no end for |b| and would read
// past a shorter one.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  // The whole name is checked before any letter changes, so a name is either converted completely
  // or returned as it came.
  for (char c : out) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return out;
  }
  bool upper = true;
  for (char& c : out) {
    c = upper ? Upper(c) : Lower(c);
    // Looks at the byte just written to decide the case of the next one: "x-request-ID" becomes
    // "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

// The views point at string literals and stay valid for the life of the process. Gaps in the
// numbering, such as 306, reach the default.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

void Headers::Set(std::string_view name, std::string value) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return SameName(e.first, name); });
  if (it == entries_.end()) {
    entries_.emplace_back(CanonicalHeaderKey(name), std::move(value));
    return;
  }
  // The first match keeps its place and stored name, and later matches are dropped. With X-A: 1,
  // Host: h, X-A: 2, setting "x-a" to 9 leaves X-A: 9, Host: h.
  it->second = std::move(value);
  entries_.erase(std::remove_if(std::next(it), entries_.end(),
                                [&](const Entry& e) { return SameName(e.first, name); }),
                 entries_.end());
}

// Leaves entries of the same name alone, so repeated fields such as Set-Cookie stay separate; Get
// then sees the oldest, Values all of them.
void Headers::Add(std::string_view name, std::string value) {
  entries_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return SameName(e.first, name); });
}

// An absent field and one with an empty value look the same here; Has tells them apart.
std::string Headers::Get(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (SameName(e.first, name)) return e.second;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return SameName(e.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Entry& e : entries_) {
    if (SameName(e.first, name)) out.push_back(e.second);
  }
  return out;
}

}  // namespace quarn::platform::http
