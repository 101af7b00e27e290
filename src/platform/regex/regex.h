#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"

namespace quarn::platform {

// A compiled regular expression in RE2 syntax with these semantics: UTF-8, leftmost-first matching, "^"/"$" at the text's ends
// unless "(?m)", "(?i)" "(?s)" "(?U)" flags, lazy "*?", ASCII "\s" "\b" "\d".
// Named groups are written "(?P<name>re)" or "(?<name>re)".
// Copies share one compiled program; all methods are safe across threads.
class Regex {
 public:
  // [begin, end) byte offsets into the searched text.
  using Span = std::pair<size_t, size_t>;

  // Errors read "regexp: error parsing regexp: missing closing ): `(a`".
  static Result<Regex> Compile(std::string_view pattern);
  // The same with the compiled program and its match caches held to about
  // |maxMemory| bytes (0: the library's default), for patterns from outside:
  // a larger program fails as "expression too large".
  static Result<Regex> Compile(std::string_view pattern, int64_t maxMemory);
  // For patterns written in the code: a bad one aborts with a message.
  static Regex MustCompile(std::string_view pattern);

  // The text with every metacharacter escaped, so it matches literally.
  static std::string QuoteMeta(std::string_view text);

  // The source pattern.
  const std::string& String() const;
  // Capturing groups, not counting the whole match.
  int NumSubexp() const;
  // One name per group, index 0 (the whole match) and unnamed groups "".
  const std::vector<std::string>& SubexpNames() const;
  // The index of the group called |name|, or -1.
  int SubexpIndex(std::string_view name) const;

  // True when the pattern matches anywhere in |s|.
  bool Match(std::string_view s) const;

  // The leftmost match, or "" (use FindStringIndex to tell "" from none).
  std::string FindString(std::string_view s) const;
  std::optional<Span> FindStringIndex(std::string_view s) const;
  // The match and its groups (unmatched groups ""); empty when no match.
  std::vector<std::string> FindStringSubmatch(std::string_view s) const;
  // Offsets in pairs per group, -1 for an unmatched group; empty when no match.
  std::vector<ptrdiff_t> FindStringSubmatchIndex(std::string_view s) const;

  // Successive non-overlapping matches, at most |n| (n < 0: all). An empty
  // match right after a previous match is skipped.
  std::vector<std::string> FindAllString(std::string_view s, int n = -1) const;
  std::vector<Span> FindAllStringIndex(std::string_view s, int n = -1) const;
  std::vector<std::vector<std::string>> FindAllStringSubmatch(std::string_view s, int n = -1) const;
  std::vector<std::vector<ptrdiff_t>> FindAllStringSubmatchIndex(std::string_view s,
                                                                 int n = -1) const;

  // Replaces every match with |repl| in which "$1", "${1}", "$name" and
  // "${name}" stand for groups ("$$" is "$"; "$1x" means the group "1x").
  std::string ReplaceAll(std::string_view s, std::string_view repl) const;
  // Replaces every match with |repl| taken as is.
  std::string ReplaceAllLiteral(std::string_view s, std::string_view repl) const;
  // Replaces every match with what |fn| returns for the matched text.
  std::string ReplaceAllFunc(std::string_view s,
                             const std::function<std::string(std::string_view)>& fn) const;

  // The pieces of |s| between matches, at most |n| (n < 0: all, n == 0: none).
  std::vector<std::string> Split(std::string_view s, int n = -1) const;

  struct Impl;

 private:
  explicit Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Several expressions of the same syntax searched in one pass over a text,
// for tables whose first matching row decides. Copies share one program;
// safe across threads.
class RegexSet {
 public:
  // Fails with the first pattern's error, as Regex::Compile words it.
  static Result<RegexSet> Compile(const std::vector<std::string_view>& patterns);
  static RegexSet MustCompile(const std::vector<std::string_view>& patterns);

  size_t size() const;
  // The lowest index of a pattern that matches anywhere in |s|.
  std::optional<size_t> FirstMatch(std::string_view s) const;

  struct Impl;

 private:
  explicit RegexSet(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace quarn::platform
