/*
 * Decides whether the `sed` commands in a parsed command line may run without asking.
 * `validateSedConstraints` picks out the pieces whose first word is `sed` and puts each through an
 * allowlist with two accepted shapes: quiet printing of numbered lines, and a single `s/…/…/`
 * substitution. An expression that fits a shape must then also get past a list of refused
 * patterns. Arguments are split once by `sedArgs`, and the helpers read that shared result;
 * whatever cannot be split or parsed is refused. In-place editing is accepted only when the caller
 * allows edits.
 */
#include "tool/builtin/bash/safety/sed_validation.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "platform/regex/regex.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/safety/command_parse.h"
#include "tool/builtin/bash/safety/command_parse_internal.h"
#include "tool/builtin/bash/safety/permissions.h"

namespace quarn::bash {
namespace {

struct SedArguments {
  // Holds the words after `sed` itself. `Present` tells a failed split or a different command from
  // a `sed` that was split properly.
  std::vector<std::string> Words;
  bool Present = false;
};

SedArguments sedArgs(std::string_view command) {
  const std::string t = platform::TrimSpace(command);
  // The trailing space is required after trimming, so a bare `sed` yields no arguments and is
  // refused later on.
  if (!t.starts_with("sed ")) return {};
  auto words = shellFields(std::string_view(t).substr(3));
  if (!words) return {};
  return {std::move(*words), true};
}

// Some `sed` versions take the backup suffix of `-i` as a separate word, possibly empty. Skipping
// it keeps `.bak` in `sed -i .bak s/a/b/ f` from being mistaken for the script.
bool isSedInPlaceSuffix(std::string_view word) { return word.empty() || word.starts_with("."); }

bool isExpressionOption(std::string_view w) { return w == "-e" || w == "--expression"; }
bool isInPlaceOption(std::string_view w) { return w == "-i" || w == "--in-place"; }

// Gathers the scripts: operands of the expression options, or else the first bare word, so `sed -n
// 1p a.txt` gives `1p`. No value means the caller must refuse, for instance when `-e` is the last
// word.
std::optional<std::vector<std::string>> extractSedExpressions(std::string_view command, const SedArguments& args) {
  static const platform::Regex rejected = platform::Regex::MustCompile(R"(-e[wWe]|-w[eE])");
  if (!args.Present || args.Words.empty()) return std::nullopt;
  std::string_view rest = platform::TrimSpaceView(command);
  if (rest.starts_with("sed")) rest.remove_prefix(3);
  // Tested on the raw text rather than the split words, so these letter pairs are refused wherever
  // they stand.
  if (rejected.Match(platform::TrimSpaceView(rest))) return std::nullopt;
  std::vector<std::string> out;
  bool script = false;
  const auto& w = args.Words;
  for (size_t i = 0; i < w.size(); ++i) {
    if (isExpressionOption(w[i])) {
      if (i + 1 >= w.size()) return std::nullopt;
      out.push_back(w[++i]);
      script = true;
    } else if (w[i].starts_with("--expression=") || w[i].starts_with("-e=")) {
      out.push_back(w[i].substr(w[i].find('=') + 1));
      script = true;
    } else if (isInPlaceOption(w[i])) {
      if (i + 1 < w.size() && isSedInPlaceSuffix(w[i + 1])) ++i;
    } else if (w[i].starts_with("-")) {
      continue;
    } else {
      if (script) break;
      out.push_back(w[i]);
      script = true;
    }
  }
  return out;
}

// The first bare word counts as the script unless an expression option already gave one; a further
// bare word is a file. A script file named with `-f` also counts, and absent arguments give true,
// the stricter answer.
bool hasSedFileArgs(const SedArguments& args) {
  if (!args.Present) return true;
  bool script = false;
  const auto& w = args.Words;
  for (size_t i = 0; i < w.size(); ++i) {
    if (isExpressionOption(w[i]) && i + 1 < w.size()) {
      script = true;
      ++i;
    } else if ((w[i] == "-f" || w[i] == "--file") && i + 1 < w.size()) {
      return true;
    } else if (w[i].starts_with("--expression=") || w[i].starts_with("-e=")) {
      script = true;
    } else if (isInPlaceOption(w[i])) {
      if (i + 1 < w.size() && isSedInPlaceSuffix(w[i + 1])) ++i;
    } else if (w[i].starts_with("-")) {
      continue;
    } else {
      if (script) return true;
      script = true;
    }
  }
  return false;
}

std::vector<std::string> sedFlags(const SedArguments& args) {
  std::vector<std::string> out;
  for (const auto& w : args.Words) {
    // A lone `-` is collected too, and it then fails the allowlist because it matches no listed
    // option.
    if (!w.empty() && w != "--" && w.starts_with("-")) out.push_back(w);
  }
  return out;
}

// Checks a cluster letter by letter, so `-nE` needs both `-n` and `-E`. Only the first `count`
// entries of `allowed` are consulted.
template <size_t N>
bool validateSedFlags(const std::vector<std::string>& flags, const std::array<std::string_view, N>& allowed,
                      size_t count) {
  auto has = [&](std::string_view f) {
    for (size_t i = 0; i < count; ++i) {
      if (allowed[i] == f) return true;
    }
    return false;
  };
  for (const std::string& f : flags) {
    // Text glued to `-i` is a backup suffix, so `-i.bak` is judged as `-i` alone and not as a
    // cluster of letters.
    if (f.starts_with("-i") && f.size() > 2) {
      if (!has("-i")) return false;
    } else if (!f.starts_with("--") && f.size() > 2) {
      for (size_t i = 1; i < f.size(); ++i) {
        if (!has(std::string("-") + f[i])) return false;
      }
    } else if (!has(f)) {
      return false;
    }
  }
  return true;
}

constexpr std::array<std::string_view, 9> kLinePrintingOptions = {
    "-n", "--quiet", "--silent", "-E", "--regexp-extended", "-r", "-z", "--zero-terminated", "--posix"};
// Order matters: without in-place editing only the first four entries are used, so the in-place
// options must stay last, and the counts in `isSedSubstitutionCommand` must change along with this
// list.
constexpr std::array<std::string_view, 6> kSubstitutionOptions = {"-E", "--regexp-extended", "-r", "--posix",
                                                                   "-i", "--in-place"};

bool isPrintSedCommand(std::string_view piece) {
  // Accepts `p`, `5p` and `1,5p`; other addresses, such as `$p` or `/x/p`, do not match.
  static const platform::Regex print = platform::Regex::MustCompile(R"(^(?:\d+|\d+,\d+)?p$)");
  return print.Match(piece);
}

// Requires a quiet option, alone or in a cluster such as `-nE`, and then splits each expression at
// semicolons. `1p;3,5p` passes as two print commands, while `1p;` fails because the piece after
// the last semicolon is empty.
bool isLinePrintingSedCommand(const SedArguments& args, const std::vector<std::string>& expressions) {
  if (!args.Present || args.Words.empty() || expressions.empty()) return false;
  const auto flags = sedFlags(args);
  if (!validateSedFlags(flags, kLinePrintingOptions, kLinePrintingOptions.size())) return false;
  bool quiet = false;
  for (const std::string& f : flags) {
    if (f == "-n" || f == "--quiet" || f == "--silent" ||
        (!f.starts_with("--") && f.find('n') != std::string::npos)) {
      quiet = true;
    }
  }
  if (!quiet) return false;
  for (const std::string& e : expressions) {
    size_t start = 0;
    while (true) {
      const size_t end = e.find(';', start);
      // With no further semicolon `end` is `npos`, and the oversized length makes `substr` take
      // everything up to the end.
      const std::string piece = platform::TrimSpace(std::string_view(e).substr(start, end - start));
      if (!isPrintSedCommand(piece)) return false;
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return true;
}

struct SedSubstitution {
  std::string Pattern, Replacement, Flags;
};

// Splits at unescaped slashes and keeps escapes as written: `s/a\/b/c/g` gives the pattern `a\/b`,
// the replacement `c` and the flags `g`. A missing closing slash, a further one after the flags or
// a trailing backslash gives no value.
std::optional<SedSubstitution> parseSedSubstitutionExpression(std::string_view e) {
  if (!e.starts_with("s/")) return std::nullopt;
  std::array<std::string, 3> parts;
  size_t part = 0;
  for (size_t i = 2; i < e.size(); ++i) {
    if (e[i] == '\\') {
      if (i + 1 >= e.size()) return std::nullopt;
      parts[part] += e[i];
      parts[part] += e[++i];
    } else if (e[i] == '/') {
      if (++part > 2) return std::nullopt;
    } else {
      parts[part] += e[i];
    }
  }
  if (part < 2) return std::nullopt;
  return SedSubstitution{parts[0], parts[1], parts[2]};
}

// File arguments are accepted only along with in-place editing; otherwise the substitution may
// work on standard input alone. The flags may hold at most one digit, from 1 to 9, so `2g` passes,
// while `10` and the write flag `w` do not.
bool isSedSubstitutionCommand(const SedArguments& args, const std::vector<std::string>& expressions, bool fileArgs,
                              bool inPlace) {
  static const platform::Regex flagsPattern = platform::Regex::MustCompile(R"(^[gpimIM]*[1-9]?[gpimIM]*$)");
  if (!inPlace && fileArgs) return false;
  if (!args.Present || args.Words.empty()) return false;
  if (!validateSedFlags(sedFlags(args), kSubstitutionOptions, inPlace ? 6 : 4)) return false;
  if (expressions.size() != 1) return false;
  const std::string e = platform::TrimSpace(expressions[0]);
  if (!e.starts_with("s")) return false;
  auto parsed = parseSedSubstitutionExpression(e);
  return parsed && flagsPattern.Match(parsed->Flags);
}

// A second screen on the text of each expression, applied even after a shape was accepted. It is
// deliberately broad: it looks for forms that could write files or execute commands, as well as
// notation it does not try to interpret.
bool containsDangerousSedOperations(std::string_view expression) {
  static const platform::Regex nonAscii = platform::Regex::MustCompile(R"([^\x01-\x7F])");
  static const platform::Regex negated = platform::Regex::MustCompile(R"(^!|[/\d$]!)");
  static const std::vector<platform::Regex> patterns = [] {
    std::vector<platform::Regex> out;
    for (std::string_view p : {
             R"(\d\s*~\s*\d|,\s*~\s*\d|\$\s*~\s*\d)", R"(^,)", R"(,\s*[+-])", R"(s\\)", R"(\\[|#%@])",
             R"(\\\/.*[wW])", R"(/[^/]*\s+[wWeE])", R"(^[wW]\s*\S+)", R"(^\d+\s*[wW]\s*\S+)",
             R"(^\$\s*[wW]\s*\S+)", R"(^/[^/]*/[IMim]*\s*[wW]\s*\S+)", R"(^\d+,\d+\s*[wW]\s*\S+)",
             R"(^\d+,\$\s*[wW]\s*\S+)", R"(^e)", R"(^\d+\s*e)", R"(^\$\s*e)", R"(^/[^/]*/[IMim]*\s*e)",
             R"(^\d+,\d+\s*e)", R"(^\d+,\$\s*e)"}) {
      out.push_back(platform::Regex::MustCompile(p));
    }
    return out;
  }();
  static const platform::Regex otherDelimiter = platform::Regex::MustCompile(R"(^s.)");
  static const platform::Regex writeOrExecEnd = platform::Regex::MustCompile(R"([wWeE]$)");
  static const platform::Regex transliterate = platform::Regex::MustCompile(R"(y([^\\\n]))");
  static const platform::Regex writeOrExec = platform::Regex::MustCompile(R"([wWeE])");

  const std::string e = platform::TrimSpace(expression);
  if (e.empty()) return false;
  if (nonAscii.Match(e) || e.find_first_of("{}\n") != std::string::npos) return true;
  // The first `#` passes only straight after an `s`, where it would be a delimiter; elsewhere it
  // could begin a comment, so `s/a#b/c/` is refused.
  if (const size_t hash = e.find('#'); hash != std::string::npos && (hash == 0 || e[hash - 1] != 's')) return true;
  if (negated.Match(e)) return true;
  for (const platform::Regex& re : patterns) {
    if (re.Match(e)) return true;
  }
  if (otherDelimiter.Match(e) && writeOrExecEnd.Match(e) && !e.starts_with("s/")) return true;
  if (e.starts_with("s/")) {
    // Parsing separates the flags from the rest, so the letters `w` and `e` are refused here as
    // flags and not merely for occurring in the pattern or replacement.
    auto parsed = parseSedSubstitutionExpression(e);
    if (!parsed || parsed->Flags.find_first_of("wWeE") != std::string::npos) return true;
  }
  // Both tests cover the whole text, so a `y` with a character after it and one of the four
  // letters anywhere is enough, as in `y/abc/wxy/`.
  return transliterate.Match(e) && writeOrExec.Match(e);
}

}  // namespace

bool SedCommandIsAllowedByAllowlist(std::string_view command, bool inPlace) {
  const SedArguments args = sedArgs(command);
  auto expressions = extractSedExpressions(command, args);
  if (!expressions) return false;
  const bool fileArgs = hasSedFileArgs(args);
  const bool substitution = isSedSubstitutionCommand(args, *expressions, fileArgs, inPlace);
  // Printing is not considered when in-place editing is allowed, so only the substitution shape
  // can pass in that mode.
  const bool printing = !inPlace && isLinePrintingSedCommand(args, *expressions);
  if (!substitution && !printing) return false;
  for (const std::string& e : *expressions) {
    if (containsDangerousSedOperations(e)) return false;
    // Semicolons separate print commands, but in a substitution one could introduce a second
    // command, so it is refused even inside the pattern.
    if (substitution && e.find(';') != std::string::npos) return false;
  }
  return true;
}

platform::Result<void> validateSedConstraints(const ParsedCommand& command, bool acceptEdits) {
  for (const CommandPiece& piece : command.Pieces()) {
    const std::string& stripped = piece.Stripped;
    // `acceptEdits` becomes the in-place permission. The first refused `sed` piece settles the
    // result, and pieces that start with another command are left to other checks.
    if (firstShellWord(stripped) == "sed" && !SedCommandIsAllowedByAllowlist(stripped, acceptEdits)) {
      return std::unexpected(platform::Error(std::string(kSedNeedsApproval)));
    }
  }
  return {};
}

}  // namespace quarn::bash
