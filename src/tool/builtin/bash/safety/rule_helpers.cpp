/*
 * Reduces a shell command to the text that permission rules compare, and tells whether a command
 * runs git. stripSafeWrappers peels comment lines, then listed environment assignments, then
 * wrappers such as nohup, repeating each stage until the text stops changing. Rules are then
 * compared by a prefix taken from ":*" or by a wildcard turned into an anchored regular
 * expression. The git check works on split words instead of text, so quoting and wrapper options
 * do not hide the program name. The functions keep no state apart from patterns compiled on first
 * use.
 */
#include "tool/builtin/bash/safety/rule_helpers.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <set>
#include <vector>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "platform/regex/regex.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/safety/command_parse.h"
#include "tool/builtin/bash/safety/wrapper_scans.h"

namespace quarn::bash {

namespace {

// An assignment is dropped before rule matching only when its name is here. With any other name,
// such as PATH, it stays in the text, so a rule for the bare command does not match. Adding a name
// therefore widens what existing rules cover.
constexpr std::array<std::string_view, 32> kSafeEnvVarNames = {
    "GOEXPERIMENT", "GOOS",        "GOARCH",      "CGO_ENABLED",      "GO111MODULE", "RUST_BACKTRACE",
    "RUST_LOG",     "NODE_ENV",    "PYTHONUNBUFFERED", "PYTHONDONTWRITEBYTECODE",
    "PYTEST_DISABLE_PLUGIN_AUTOLOAD", "PYTEST_DEBUG", "DIREDIZAR_API_KEY", "LANG", "LANGUAGE", "LC_ALL",
    "LC_CTYPE",     "LC_TIME",     "CHARSET",     "TERM",             "COLORTERM",   "NO_COLOR",
    "FORCE_COLOR",  "TZ",          "LS_COLORS",   "LSCOLORS",         "GREP_COLOR",  "GREP_COLORS",
    "GCC_COLORS",   "TIME_STYLE",  "BLOCK_SIZE",  "BLOCKSIZE"};

bool isSafeEnvVarName(std::string_view name) {
  for (auto n : kSafeEnvVarNames) {
    if (n == name) return true;
  }
  return false;
}

const platform::Regex& safeAssignmentPattern() {
  // The value must be non-empty and free of quotes, "$" and other shell syntax, and a blank must
  // follow it. "LANG=C ls" matches its first seven bytes; "LANG=C" alone does not match, so a lone
  // assignment is never reduced to nothing.
  static const platform::Regex re = platform::Regex::MustCompile("^[A-Za-z_][A-Za-z0-9_]*=[A-Za-z0-9_./:-]+[ \t]+");
  return re;
}

// Each pattern also consumes the blanks before the wrapped command, so what remains starts with
// that command: "timeout -k 5 10s ls" leaves "ls". An option that a pattern does not list makes it
// fail, and the wrapper then stays in the text.
const std::array<platform::Regex, 5>& wrapperPatterns() {
  static const std::array<platform::Regex, 5> res = {
      platform::Regex::MustCompile(
          "^timeout[ \t]+(?:(?:--(?:foreground|preserve-status|verbose)|--(?:kill-after|signal)=[A-Za-z0-9_.+-]+|"
          "--(?:kill-after|signal)[ \t]+[A-Za-z0-9_.+-]+|-v|-[ks][ \t]+[A-Za-z0-9_.+-]+|-[ks][A-Za-z0-9_.+-]+)[ "
          "\t]+)*(?:--[ \t]+)?\\d+(?:\\.\\d+)?[smhd]?[ \t]+"),
      platform::Regex::MustCompile("^time[ \t]+(?:--[ \t]+)?"),
      platform::Regex::MustCompile("^nice(?:[ \t]+-n[ \t]+-?\\d+|[ \t]+-\\d+)?[ \t]+(?:--[ \t]+)?"),
      platform::Regex::MustCompile("^stdbuf(?:[ \t]+-[ioe][LN0-9]+)+[ \t]+(?:--[ \t]+)?"),
      platform::Regex::MustCompile("^nohup[ \t]+(?:--[ \t]+)?"),
  };
  return res;
}

bool isIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isIdentPart(char c) { return isIdentStart(c) || (c >= '0' && c <= '9'); }

std::string stripLeadingMatch(const platform::Regex& re, std::string_view text) {
  auto span = re.FindStringIndex(text);
  if (!span || span->first != 0) return std::string(text);
  return std::string(text.substr(span->second));
}

}  // namespace

// Drops blank lines and "#" lines, except where an open quote or a trailing escape carries over
// from the line before, since there "#" is data. If no line is kept, the text comes back unchanged
// instead of empty.
std::string stripCommentLines(std::string_view text) {
  std::vector<std::string_view> kept;
  QuoteState state;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    std::string trimmed = platform::TrimSpace(line);
    const bool carried = state.InSingle || state.InDouble || state.Escaped;
    if (carried || (!trimmed.empty() && trimmed[0] != '#')) {
      kept.push_back(line);
      // Only kept lines move the quote state, so the apostrophe in "# don't" cannot open a quote
      // that would swallow the next lines.
      state = shellStateAfterLine(line, state);
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  if (kept.empty()) return std::string(text);
  return fmt::format("{}", fmt::join(kept, "\n"));
}

// Returns how many bytes the first assignment and the blanks after it take, or 0 if the text does
// not start with one that can be read literally. Expansions, separators and line breaks in the
// value give 0. For A[0]+="x y" ls the name part ends at 6, the value at 11, and the result is 12,
// where ls begins.
size_t leadingEnvAssignmentPrefixLength(std::string_view t) {
  size_t i = 0;
  if (t.empty() || !isIdentStart(t[0])) return 0;
  while (i < t.size() && isIdentPart(t[i])) ++i;
  if (i < t.size() && t[i] == '[') {
    size_t close = t.find(']', i);
    if (close == std::string_view::npos) return 0;
    for (size_t k = i; k < close; ++k) {
      if (t[k] == '\n' || t[k] == '\r') return 0;
    }
    i = close + 1;
  }
  if (i < t.size() && t[i] == '+') ++i;
  if (i >= t.size() || t[i] != '=') return 0;
  ++i;
  while (i < t.size() && t[i] != ' ' && t[i] != '\t') {
    const char c = t[i];
    switch (c) {
      case '\n': case '\r': case '`': case '$': case '&': case '(': case ')': case ';': case '<': case '>':
      case '|':
        return 0;
      case '"': {
        ++i;
        for (;; ++i) {
          if (i >= t.size()) return 0;
          const char d = t[i];
          if (d == '"') break;
          if (d == '\n' || d == '\r' || d == '$' || d == '`') return 0;
          // Steps over the escaped byte, so that \" does not end the value early.
          if (d == '\\') ++i;
        }
        ++i;
        break;
      }
      case '\'': {
        size_t close = t.find('\'', i + 1);
        if (close == std::string_view::npos) return 0;
        for (size_t k = i + 1; k < close; ++k) {
          if (t[k] == '\n' || t[k] == '\r') return 0;
        }
        i = close + 1;
        break;
      }
      case '\\':
        if (i + 1 >= t.size() || t[i + 1] == '\n' || t[i + 1] == '\r') return 0;
        i += 2;
        break;
      default:
        ++i;
    }
  }
  if (i >= t.size()) return 0;  // an assignment with nothing after it
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
  return i;
}

// Removes assignments one at a time from the front. With anyName false it stops at the first
// unlisted name: "LANG=C FOO=1 ls" becomes "FOO=1 ls". Each round with a non-zero length shortens
// the text, so the loop ends.
std::string stripLeadingEnvVars(std::string_view text, bool anyName) {
  std::string t = platform::TrimSpace(text);
  for (;;) {
    size_t n = 0;
    if (anyName) {
      n = leadingEnvAssignmentPrefixLength(t);
    } else if (auto span = safeAssignmentPattern().FindStringIndex(t); span && span->first == 0) {
      if (isSafeEnvVarName(std::string_view(t).substr(0, t.find('=')))) n = span->second;
    }
    if (n == 0) return t;
    t = platform::TrimSpace(std::string_view(t).substr(n));
  }
}

// The two loops must stay separate and in this order. Once a wrapper is gone, assignments are no
// longer stripped, because in "nohup LANG=C ls" nohup would take LANG=C as the program to run.
std::string stripSafeWrappers(std::string_view command) {
  std::string t = platform::TrimSpace(stripCommentLines(command));
  for (;;) {
    std::string next = stripLeadingEnvVars(stripCommentLines(t), false);
    if (next == t) break;
    t = std::move(next);
  }
  for (;;) {
    std::string next = stripCommentLines(t);
    // One pass tries the patterns in array order, so "nohup timeout 5 ls" loses nohup first and
    // timeout only in the next pass.
    for (const auto& re : wrapperPatterns()) next = stripLeadingMatch(re, next);
    next = platform::TrimSpace(next);
    if (next == t) break;
    t = std::move(next);
  }
  return t;
}

// "npm run:*" gives "npm run". An empty result means that the rule is not a prefix rule, or that
// nothing stands before ":*".
std::string permissionRuleExtractPrefix(std::string_view rule) {
  std::string r = platform::TrimSpace(rule);
  if (r.size() < 2 || !r.ends_with(":*")) return {};
  return platform::TrimSpace(std::string_view(r).substr(0, r.size() - 2));
}

// A star matches any run of bytes, line feeds included, while "\*" and "\\" stand for a literal
// star and backslash. The match covers the whole text. Only the pattern is trimmed, and a pattern
// that does not compile matches nothing.
bool wildcardMatch(std::string_view pattern, std::string_view text) {
  const std::string p = platform::TrimSpace(pattern);
  std::string expr = "(?s)^";
  int stars = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size() && (p[i + 1] == '*' || p[i + 1] == '\\')) {
      expr += p[i + 1] == '*' ? "\\*" : "\\\\";
      ++i;
    } else if (c == '*') {
      ++stars;
      expr += ".*";
    } else {
      expr += platform::Regex::QuoteMeta(std::string_view(&p[i], 1));
    }
  }
  // With a single star at the end after a space, the arguments become optional: "git *" matches
  // "git" as well as "git status", but not "gitk". A pattern with two stars keeps the space
  // mandatory.
  if (stars == 1 && expr.ends_with(" .*")) expr.replace(expr.size() - 3, 3, "( .*)?");
  expr += "$";
  auto re = platform::Regex::Compile(expr);
  return re && re->Match(text);
}

namespace {

bool isAssignmentWord(const std::string& w) {
  const size_t eq = w.find('=');
  if (eq == std::string::npos || eq == 0 || !isIdentStart(w[0])) return false;
  for (size_t k = 1; k < eq; ++k) {
    // A "+" is accepted only directly before "=", so A+=1 counts as an assignment and A+B=1 does
    // not.
    if (!isIdentPart(w[k]) && !(k + 1 == eq && w[k] == '+')) return false;
  }
  return true;
}

bool isExecutionWrapper(std::string_view w) {
  return w == "env" || w == "nice" || w == "time" || w == "nohup" || w == "stdbuf" || w == "timeout";
}

// The words left once leading assignments and the execution wrappers with
// their options are removed; nullopt when a wrapper's options cannot be read.
std::optional<std::vector<std::string>> stripExecutionWrapperWords(std::vector<std::string> words) {
  // Assignments are skipped again after each wrapper, so chains such as A=1 nice env B=2 git are
  // followed to the end. The words are taken by value, which leaves the caller its full list for
  // when this gives nullopt.
  size_t i = 0;
  for (;;) {
    while (i < words.size() && isAssignmentWord(words[i])) ++i;
    if (i >= words.size() || !isExecutionWrapper(words[i])) break;
    const int next = executionWrapperCommandIndex(std::span(words).subspan(i));
    if (next < 0) return std::nullopt;
    i += static_cast<size_t>(next);
  }
  words.erase(words.begin(), words.begin() + static_cast<ptrdiff_t>(std::min(i, words.size())));
  return words;
}

}  // namespace

bool commandHasNormalizedGit(std::string_view command) {
  for (const auto& segment : splitCommandSegments(command)) {
    const std::string text = platform::TrimSpace(stripCommentLines(segment));
    auto [words, ok] = shellFields(text);
    if (!ok || words.empty()) {
      // When the segment cannot be split into words, only its plain text is left to judge by.
      if (text == "git" || text.starts_with("git ")) return true;
      continue;
    }
    auto stripped = stripExecutionWrapperWords(words);
    if (!stripped) {
      // A wrapper whose options cannot be read may still run git.
      if (std::find(words.begin(), words.end(), "git") != words.end()) return true;
      continue;
    }
    words = std::move(*stripped);
    if (words.empty()) continue;
    if (words[0] == "git") return true;
    // The options of xargs are not interpreted: any later word "git" counts, so "xargs echo git"
    // also gives true.
    if (words[0] == "xargs") {
      for (size_t k = 1; k < words.size(); ++k) {
        if (words[k] == "git") return true;
      }
    }
  }
  return false;
}

}  // namespace quarn::bash
