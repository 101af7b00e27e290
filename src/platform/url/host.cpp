#include "platform/url/host.h"

#include <arpa/inet.h>
#include <utf8proc.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/text/text.h"

namespace quarn::platform {

namespace {

// One part of an IPv4 address as the URL standard reads it: "0x" or "0X"
// hexadecimal (nothing after it is 0), a leading "0" octal, else decimal;
// any number of leading zeros. Values past 32 bits are kept as "too large".
constexpr uint64_t kTooLarge = uint64_t{1} << 33;

std::optional<uint64_t> ipv4Part(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char c : part) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (radix == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (radix == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = std::min(kTooLarge, value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit));
  }
  return value;
}

// The parts of |text| split at every ".", the empty last one of a trailing
// dot dropped when others remain.
std::vector<std::string_view> ipv4Parts(std::string_view text) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// The URL standard's test of whether a host is meant as an IPv4 address:
// its last part (a trailing dot aside) is a number.
bool endsInANumber(std::string_view text) {
  const std::vector<std::string_view> parts = ipv4Parts(text);
  const std::string_view last = parts.back();
  if (last.empty()) return false;
  if (last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4Part(last).has_value();
}

// One to four parts; the last fills the bytes the others leave.
std::optional<std::array<uint8_t, 4>> parseIPv4(std::string_view text) {
  const std::vector<std::string_view> texts = ipv4Parts(text);
  if (texts.size() > 4) return std::nullopt;
  std::vector<uint64_t> parts;
  for (std::string_view t : texts) {
    auto part = ipv4Part(t);
    if (!part) return std::nullopt;
    parts.push_back(*part);
  }
  const size_t leading = parts.size() - 1;
  uint32_t address = 0;
  for (size_t i = 0; i < leading; ++i) {
    if (parts[i] > 255) return std::nullopt;
    address |= static_cast<uint32_t>(parts[i]) << (24 - 8 * i);
  }
  const uint64_t lastLimit = leading == 0 ? 0xFFFFFFFFull : (1ull << (8 * (4 - leading))) - 1;
  if (parts.back() > lastLimit) return std::nullopt;
  address |= static_cast<uint32_t>(parts.back());
  return std::array<uint8_t, 4>{static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
                                static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
}

std::string formatIPv4(const uint8_t* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

// A zone id ("%lo", "%25lo" as a URL spells it) only picks the interface
// the address is reached through: the address judged is the one before it.
std::optional<std::string> canonicalIPv6(std::string_view text) {
  std::string address(text.substr(0, text.find('%')));
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return std::nullopt;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(v6.s6_addr, kMapped, sizeof kMapped) == 0) return formatIPv4(v6.s6_addr + 12);
  char buf[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET6, &v6, buf, sizeof buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// Compatibility composition with full case folding: the mapping a name gets
// before it is looked up.
std::string foldName(std::string_view name) {
  const std::string valid = RepairUTF8(name);
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t n = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(valid.data()), static_cast<utf8proc_ssize_t>(valid.size()), &out,
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT | UTF8PROC_CASEFOLD));
  if (n < 0) {
    std::free(out);
    return ToLower(valid);
  }
  std::string folded(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  std::free(out);
  return folded;
}

constexpr uint32_t kPunyBase = 36;
constexpr uint32_t kPunyTMin = 1;
constexpr uint32_t kPunyTMax = 26;

uint32_t punyAdapt(uint64_t delta, uint64_t points, bool first) {
  delta = first ? delta / 700 : delta / 2;
  delta += delta / points;
  uint32_t k = 0;
  while (delta > ((kPunyBase - kPunyTMin) * kPunyTMax) / 2) {
    delta /= kPunyBase - kPunyTMin;
    k += kPunyBase;
  }
  return static_cast<uint32_t>(k + (kPunyBase - kPunyTMin + 1) * delta / (delta + 38));
}

char punyDigit(uint64_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// One label in punycode, "xn--" in front; ASCII labels stay as they are.
std::string punycodeLabel(std::string_view label) {
  std::vector<uint32_t> points;
  bool ascii = true;
  for (size_t i = 0; i < label.size();) {
    size_t size = 0;
    const char32_t r = DecodeRune(label, i, &size);
    points.push_back(static_cast<uint32_t>(r));
    ascii = ascii && r < 0x80;
    i += size == 0 ? 1 : size;
  }
  if (ascii || points.size() > 1024) return std::string(label);
  std::string out;
  for (uint32_t c : points) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
  }
  const uint64_t basic = out.size();
  if (basic > 0) out.push_back('-');
  uint64_t handled = basic;
  uint64_t n = 128;
  uint64_t delta = 0;
  uint32_t bias = 72;
  while (handled < points.size()) {
    uint64_t m = UINT64_MAX;
    for (uint32_t c : points) {
      if (c >= n && c < m) m = c;
    }
    delta += (m - n) * (handled + 1);
    n = m;
    for (uint32_t c : points) {
      if (c < n) ++delta;
      if (c != n) continue;
      uint64_t q = delta;
      for (uint32_t k = kPunyBase;; k += kPunyBase) {
        const uint32_t t = k <= bias ? kPunyTMin : k >= bias + kPunyTMax ? kPunyTMax : k - bias;
        if (q < t) break;
        out.push_back(punyDigit(t + (q - t) % (kPunyBase - t)));
        q = (q - t) / (kPunyBase - t);
      }
      out.push_back(punyDigit(q));
      bias = punyAdapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return "xn--" + out;
}

std::string withoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

}  // namespace

std::optional<std::string> CanonicalIPAddress(std::string_view hostText) {
  std::string host = withoutBrackets(hostText);
  if (host.find(':') != std::string::npos) return canonicalIPv6(host);
  if (host.empty() || !endsInANumber(host)) return std::nullopt;
  if (auto v4 = parseIPv4(host)) return formatIPv4(v4->data());
  return std::nullopt;
}

namespace {

// A name without its trailing dots, unless what remains would read as an
// address ("3.." is a name, "3" an address): then as it stands.
std::string withoutTrailingDots(std::string name) {
  size_t end = name.size();
  while (end > 0 && name[end - 1] == '.') --end;
  if (end == name.size() || end == 0) return name;
  const std::string_view stripped = std::string_view(name).substr(0, end);
  if (endsInANumber(stripped) || CanonicalIPAddress(stripped)) return name;
  name.resize(end);
  return name;
}

std::string canonicalHostOnce(std::string_view hostText) {
  if (auto address = CanonicalIPAddress(hostText)) return *address;
  std::string host = withoutBrackets(hostText);
  bool ascii = true;
  for (unsigned char c : host) ascii = ascii && c < 0x80;
  if (!ascii) {
    host = foldName(host);
    // The ideographic and full-width full stops separate labels too.
    for (std::string_view stop : {"\u3002", "\uFF0E", "\uFF61"}) {
      for (size_t at; (at = host.find(stop)) != std::string::npos;) host.replace(at, stop.size(), ".");
    }
  } else {
    for (char& c : host) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  // Folding may have made an address of it ("１２７.０.０.１").
  if (!ascii) {
    if (auto address = CanonicalIPAddress(host)) return *address;
  }
  host = withoutTrailingDots(std::move(host));
  if (ascii) return host;
  std::string out;
  for (size_t start = 0;;) {
    const size_t dot = host.find('.', start);
    out += punycodeLabel(std::string_view(host).substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    out.push_back('.');
    start = dot + 1;
  }
  return out;
}

}  // namespace

std::string CanonicalHost(std::string_view hostText) {
  // Read again until nothing changes, so the form is its own canonical one.
  std::string host = canonicalHostOnce(hostText);
  for (int i = 0; i < 4; ++i) {
    std::string again = canonicalHostOnce(host);
    if (again == host) break;
    host = std::move(again);
  }
  return host;
}

}  // namespace quarn::platform
