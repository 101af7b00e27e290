#pragma once

// HTTP header lists and status texts.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::platform::http {

// "content-type" -> "Content-Type": the first letter and every letter after a
// '-' upper-case, the rest lower-case. A name holding a byte that is not a
// token character (space, ':', control, non-ASCII) is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// The standard reason phrase of |code| ("Service Unavailable" for 503), or
// "" for a code without one.
std::string_view StatusText(int code);

// Header fields in the order they were added; names are matched without
// regard to letter case and kept in canonical form.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Replaces every value of |name| with |value|.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The first value of |name|, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace quarn::platform::http
