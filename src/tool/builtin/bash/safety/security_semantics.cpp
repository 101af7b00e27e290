/*
 * Judges what each parsed command would run once leading wrappers such as `env`, `nohup` and
 * `timeout` are peeled off. `validateParsedCommandSemantics` goes through the commands in order
 * and returns the first refusal. The checks on the command's name and operands use the peeled
 * words, whereas the `/proc` and network-device checks use the whole parsed command, wrappers and
 * redirections included. Wrappers whose arguments cannot be resolved are refused or left for the
 * name checks to judge.
 */
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/regex/regex.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/safety/security.h"
#include "tool/builtin/bash/safety/security_internal.h"
#include "tool/builtin/bash/safety/wrapper_scans.h"

namespace quarn::bash {
namespace {

constexpr std::array<std::string_view, 15> kShellKeywords = {"case", "do",       "done", "elif",   "else",
                                                             "esac", "fi",       "for",  "function", "if",
                                                             "in",   "select",   "then", "until",  "while"};

constexpr std::array<std::string_view, 18> kZshDangerousCommands = {
    "zmodload", "emulate", "sysopen", "sysread", "syswrite", "sysseek", "zpty",     "ztcp",     "zsocket",
    "mapfile",  "zf_rm",   "zf_mv",   "zf_ln",   "zf_chmod", "zf_chown", "zf_mkdir", "zf_rmdir", "zf_chgrp"};

constexpr std::array<std::string_view, 20> kEvalLikeBuiltins = {
    ".",       "alias", "bind",     "builtin",  "command",   "complete", "compgen", "coproc", "enable", "eval",
    "exec",    "fc",    "hash",     "let",      "mapfile",   "nocorrect", "noglob", "readarray", "source", "trap"};

template <size_t N>
bool inSemanticSet(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// The options of a command whose operand names a variable.
std::vector<std::string_view> variableNameOptions(std::string_view name) {
  // These options are checked in both spellings, with the operand as its own word or glued on, by
  // `validateParsedSubscriptNameSemantics`.
  if (name == "test" || name == "[" || name == "[[") return {"-v", "-R"};
  if (name == "printf") return {"-v"};
  if (name == "read") return {"-a"};
  if (name == "unset") return {"-v"};
  if (name == "wait") return {"-p"};
  return {};
}

platform::Result<void> semanticRefusal(std::string_view reason) { return std::unexpected(preflightRejection(reason)); }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// A later word that is a short option holding one of |letters|.
bool shortOptionWith(const std::vector<std::string>& words, std::string_view letters) {
  // Starts at 1 to leave out the command name. Letters may sit anywhere in a cluster, so `fc -ne`
  // matches on `e`, while long options are passed over.
  for (size_t i = 1; i < words.size(); ++i) {
    const auto& w = words[i];
    if (w.starts_with("-") && !w.starts_with("--") && w.find_first_of(letters) != std::string::npos) return true;
  }
  return false;
}

// Names in the set are refused outright, except for three with harmless-looking query forms that
// are judged by their options: `fc` without `e` or `s`, `command` with `-v` or `-V` as its first
// argument, and `compgen` without `C`, `F` or `W`. So `command -v git` passes this check and
// `command git` does not.
platform::Result<void> validateEvalLikeCommand(const std::string& name, const std::vector<std::string>& words) {
  if (!inSemanticSet(kEvalLikeBuiltins, name)) return {};
  const auto refusal = fmt::format("{}{} evaluates arguments as shell code", kPreflightRejectPrefix, name);
  if (name == "fc") {
    if (shortOptionWith(words, "es")) return platform::Fail(refusal);
    return {};
  }
  if (name == "command") {
    if (words.size() > 1 && (words[1] == "-v" || words[1] == "-V")) return {};
    return platform::Fail(refusal);
  }
  if (name == "compgen") {
    if (shortOptionWith(words, "CFW")) {
      return platform::Fail(std::string(kPreflightRejectPrefix) + "compgen can execute completion commands");
    }
    return {};
  }
  return platform::Fail(refusal);
}

// Bash evaluates an array subscript as arithmetic, and a command substitution inside it runs even
// when the word was quoted, as in `test -v 'a[$(id)]'`. A `[` in a place where a variable name or
// arithmetic operand is expected is therefore enough for a refusal.
platform::Result<void> validateParsedSubscriptNameSemantics(const std::string& name,
                                                            const std::vector<std::string>& words) {
  const auto options = variableNameOptions(name);
  for (size_t i = 1; i < words.size(); ++i) {
    const auto& w = words[i];
    for (auto o : options) {
      // `separate` covers `-v a[0]` and `glued` covers `-va[0]`.
      const bool separate = w == o && i + 1 < words.size() && contains(words[i + 1], "[");
      const bool glued = w.starts_with(o) && w.size() > o.size() && contains(w, "[");
      if (separate || glued) return semanticRefusal(name + " operand contains array subscript");
    }
  }
  if (name == "[[") {
    static constexpr std::array<std::string_view, 6> kArith = {"-eq", "-ge", "-gt", "-le", "-lt", "-ne"};
    // Starts at 2 because word 0 is `[[` and the operator needs a left operand, which also keeps
    // `words[i - 1]` off the command name.
    for (size_t i = 2; i < words.size(); ++i) {
      if (!inSemanticSet(kArith, words[i])) continue;
      if (contains(words[i - 1], "[") || (i + 1 < words.size() && contains(words[i + 1], "["))) {
        return semanticRefusal("[[ arithmetic comparison contains array subscript");
      }
    }
  }
  if (name == "read" || name == "unset") {
    bool skip = false;
    for (size_t i = 1; i < words.size(); ++i) {
      const auto& w = words[i];
      if (skip) {
        skip = false;
        continue;
      }
      if (w.starts_with("-")) {
        // These `read` options take a value that is not a variable name, so the next word is
        // skipped: in `read -p 'Pick [y]' ans` the prompt's bracket must not count as a subscript.
        // `unset` has no such options here and skips nothing.
        skip = name == "read" && (w == "-p" || w == "-d" || w == "-n" || w == "-N" || w == "-t" || w == "-u" ||
                                  w == "-i");
        continue;
      }
      if (contains(w, "[")) return semanticRefusal(name + " positional name contains array subscript");
    }
  }
  return {};
}

// Looks at every word, whether filter, option or file name. File options are matched both alone
// and with a value after `=`, so `--from-file` and `--from-file=x` are both refused.
platform::Result<void> validateParsedJqCommand(const std::vector<std::string>& words) {
  static const platform::Regex systemCall = platform::Regex::MustCompile(R"(\bsystem\s*\()");
  static const platform::Regex fileOption =
      platform::Regex::MustCompile(R"(^(?:-[fL](?:$|[^A-Za-z])|--(?:from-file|rawfile|slurpfile|library-path)(?:$|=)))");
  for (const auto& w : words) {
    if (systemCall.Match(w)) return semanticRefusal("jq system() function");
    if (fileOption.Match(w)) return semanticRefusal("jq file/library argument");
  }
  return {};
}

platform::Result<void> validateParsedProcEnviron(const ParsedShellCommand& command) {
  static const platform::Regex environ = platform::Regex::MustCompile(R"(/proc/.*/environ)");
  // The plain substring test comes first so that the pattern runs only on words that mention
  // `/proc/`.
  const auto touches = [&](const std::string& s) { return contains(s, "/proc/") && environ.Match(s); };
  for (const auto& w : command.Argv) {
    if (touches(w)) return semanticRefusal("process environment access");
  }
  for (const auto& r : command.Redirects) {
    if (touches(r.Target)) return semanticRefusal("process environment access");
  }
  return {};
}

// Bash itself opens a socket for a redirection to `/dev/tcp/host/port`. Arguments and assigned
// values are checked as well as redirect targets, since a path may be handed on through them.
platform::Result<void> validateParsedNetworkPseudoDevice(const ParsedShellCommand& command) {
  for (const auto& w : command.Argv) {
    if (isNetworkPseudoDevicePath(w)) return semanticRefusal("network pseudo-device path");
  }
  for (const auto& e : command.EnvVars) {
    if (isNetworkPseudoDevicePath(e.Value)) return semanticRefusal("network pseudo-device path in environment");
  }
  for (const auto& r : command.Redirects) {
    if (isNetworkPseudoDevicePath(r.Target)) return semanticRefusal("network pseudo-device redirection");
  }
  return {};
}

}  // namespace

// Normalises the text before searching: lower case, then backslash pairs to slashes, then runs of
// slashes to one. `//DEV//tcp/host/80` becomes `/dev/tcp/host/80`; after `/dev/` the rest starts
// with `tcp` followed by `/`, so the result is true.
bool isNetworkPseudoDevicePath(std::string_view text) {
  std::string s = platform::ToLower(text);
  for (size_t at = s.find("\\\\"); at != std::string::npos; at = s.find("\\\\", at + 1)) s.replace(at, 2, "/");
  // Searches from the start after each replacement because a replacement can leave a new pair:
  // `///` becomes `//` and then `/`.
  for (size_t at = s.find("//"); at != std::string::npos; at = s.find("//")) s.replace(at, 2, "/");
  for (size_t at = s.find("/dev/"); at != std::string::npos; at = s.find("/dev/", at + 5)) {
    if (at > 0) {
      // A letter, digit or underscore before the slash means a longer path, so `/mnt/dev/tcp` is
      // passed over, while `if=/dev/tcp/h/1` is still examined.
      const char b = s[at - 1];
      if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_') continue;
    }
    const std::string_view rest = std::string_view(s).substr(at + 5);
    for (std::string_view proto : {"tcp", "udp"}) {
      if (rest == proto) return true;
      // The character after the protocol must be `/` or `:`, which keeps a name such as
      // `/dev/tcpdump` from matching.
      if (rest.starts_with(proto) && rest.size() > 3 && (rest[3] == '/' || rest[3] == ':')) return true;
    }
  }
  return false;
}

// Peels one wrapper per pass until the first word is not a wrapper, so wrappers may be nested:
// `nohup timeout 5 ls` loses `nohup`, then `timeout 5`, and leaves `ls`. Each `continue` follows a
// removal, so the loop ends. The result can be empty, as for `timeout 5`, and callers must test
// for that before reading the first word.
platform::Result<std::vector<std::string>> semanticArgsAfterWrappers(const std::vector<std::string>& argv) {
  std::vector<std::string> words = argv;
  const auto dropFront = [&](size_t n) { words.erase(words.begin(), words.begin() + static_cast<ptrdiff_t>(n)); };
  while (!words.empty()) {
    const std::string first = words[0];
    const size_t n = words.size();
    if (first == "env") {
      const int p = envWrappedCommandIndex(words);
      if (p > 0 && static_cast<size_t>(p) < n) {
        dropFront(static_cast<size_t>(p));
        continue;
      }
      // A bare `env` runs nothing else and stays as the command itself; with arguments but no
      // usable index, what it would run is unknown.
      if (n > 1) return std::unexpected(preflightRejection("env arguments cannot be statically analyzed"));
      break;
    }
    if (first == "nice") {
      const int p = executionWrapperCommandIndex(words);
      if (p > 0 && static_cast<size_t>(p) < n) {
        dropFront(static_cast<size_t>(p));
        continue;
      }
      if (n > 1 && words[1].find_first_of("$(`") != std::string::npos) {
        return std::unexpected(preflightRejection("nice argument contains expansion"));
      }
      // Only `nice` itself is dropped here, so the next word is treated as the command. If that is
      // an unresolved option such as `-x`, the caller refuses it for its leading dash.
      if (n > 1) {
        dropFront(1);
        continue;
      }
      break;
    }
    if (first == "time" || first == "nohup") {
      if (n == 1) break;
      if (words[1] == "--") {
        if (n == 2) break;
        dropFront(2);
        continue;
      }
      dropFront(1);
      continue;
    }
    if (first == "stdbuf") {
      const int p = stdbufWrappedCommandIndex(words);
      if (p > 0 && static_cast<size_t>(p) < n) {
        dropFront(static_cast<size_t>(p));
        continue;
      }
      if (n > 1) return std::unexpected(preflightRejection("stdbuf arguments cannot be statically analyzed"));
      break;
    }
    if (first == "timeout") {
      const int p = timeoutWrappedCommandIndex(words);
      if (p >= 1 && static_cast<size_t>(p) < n && timeoutDurationPattern().Match(words[static_cast<size_t>(p)])) {
        // Here the index is that of the duration, which must match the pattern, so one more word
        // is removed to reach the command.
        dropFront(static_cast<size_t>(p) + 1);
        continue;
      }
      if (n > 1) return std::unexpected(preflightRejection("timeout arguments cannot be statically analyzed"));
      break;
    }
    break;
  }
  return words;
}

platform::Result<void> validateParsedCommandSemantics(const std::vector<ParsedShellCommand>& commands) {
  for (const auto& command : commands) {
    auto remaining = semanticArgsAfterWrappers(command.Argv);
    if (!remaining) return std::unexpected(remaining.error());
    const auto& words = *remaining;
    if (words.empty()) continue;
    const std::string& name = words[0];
    // The name is judged before its operands: an empty or placeholder name says nothing about what
    // will run, so the later comparisons by name would have nothing to go on.
    if (name.empty()) return semanticRefusal("empty command name");
    if (containsASTPlaceholder(name)) return semanticRefusal("runtime-determined command name");
    if (name.starts_with("-") || name.starts_with("|") || name.starts_with("&")) {
      return semanticRefusal("incomplete fragment starts with operator or flags");
    }
    if (inSemanticSet(kShellKeywords, name)) return semanticRefusal("shell control flow requires approval");
    if (inSemanticSet(kZshDangerousCommands, name)) return semanticRefusal("Zsh dangerous module or builtin");
    if (auto r = validateEvalLikeCommand(name, words); !r) return r;
    if (auto r = validateParsedSubscriptNameSemantics(name, words); !r) return r;
    if (name == "jq") {
      if (auto r = validateParsedJqCommand(words); !r) return r;
    }
    // Takes the original command, not `words`, so that arguments consumed with a wrapper are
    // examined too.
    if (auto r = validateParsedProcEnviron(command); !r) return r;
    if (auto r = validateParsedNetworkPseudoDevice(command); !r) return r;
  }
  return {};
}

bool containsASTPlaceholder(std::string_view text) {
  // A placeholder may sit anywhere in the text, so a name that is only partly determined at run
  // time also counts.
  return text.find(kCmdSubstPlaceholder) != std::string_view::npos ||
         text.find(kTrackedVarPlaceholder) != std::string_view::npos;
}

}  // namespace quarn::bash
