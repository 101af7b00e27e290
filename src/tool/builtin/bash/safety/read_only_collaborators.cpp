// What the read-only judgement needs of the shell preflight, the wrapper
// stripping and the sed allow-list. The last two in their most cautious
// form: each refuses or leaves alone whatever it does not model, so a
// command it does not understand is never read-only.

#include <string>
#include <vector>

#include "platform/regex/regex.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/safety/command_parse.h"
#include "tool/builtin/bash/safety/read_only_internal.h"
#include "tool/builtin/bash/safety/security.h"

namespace quarn::bash {

bool readOnlyPreflightRefuses(std::string_view command) { return !parseCommandSecurity(command).has_value(); }

// Wrappers are left in place: a wrapped command then starts with the
// wrapper's name, which has no read-only row.
std::string readOnlyStripExecutionWrappers(std::string_view segment) { return std::string(segment); }

namespace {

// First word of each segment, wrappers stripped; |git| also looks past xargs.
bool readOnlyAnySegmentStartsWith(std::string_view command, bool git) {
  for (const auto& segment : splitCommandSegments(command)) {
    const std::string stripped = readOnlyStripExecutionWrappers(segment);
    const auto [words, ok] = shellFields(stripped);
    if (!ok || words.empty()) {
      if (git && (stripped == "git" || stripped.starts_with("git "))) return true;
      continue;
    }
    const std::string& first = words[0];
    if (!git && (first == "cd" || first == "pushd" || first == "popd")) return true;
    if (git && first == "git") return true;
    if (git && first == "xargs") {
      for (size_t i = 1; i < words.size(); ++i) {
        if (words[i] == "git") return true;
      }
    }
  }
  return false;
}

}  // namespace

bool readOnlyCommandHasAnyCd(std::string_view command) { return readOnlyAnySegmentStartsWith(command, false); }
bool readOnlyCommandHasNormalizedGit(std::string_view command) { return readOnlyAnySegmentStartsWith(command, true); }

// Only the line-printing shape: "sed" with a quiet option among the
// line-printing options and expressions made of numeric print commands.
bool readOnlySedAllowed(std::string_view segment) {
  static const platform::Regex printCommand = platform::Regex::MustCompile(R"(^(?:\d+|\d+,\d+)?p$)");
  static const platform::Regex rejectedOptions = platform::Regex::MustCompile(R"(-e[wWe]|-w[eE])");
  const std::string text = platform::TrimSpace(segment);
  if (!text.starts_with("sed ")) return false;
  const std::string_view rest = std::string_view(text).substr(3);
  if (rejectedOptions.Match(rest)) return false;
  const auto [args, ok] = shellFields(rest);
  if (!ok || args.empty()) return false;
  static constexpr std::string_view kOptions[] = {"-n", "--quiet", "--silent", "-E", "--regexp-extended",
                                                  "-r", "-z", "--zero-terminated", "--posix"};
  auto allowed = [](std::string_view option) {
    for (auto o : kOptions) {
      if (o == option) return true;
    }
    return false;
  };
  std::vector<std::string> expressions;
  bool script = false;
  bool quiet = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w.empty() || w == "--") return false;
    if (w.starts_with("-")) {
      if (w.size() > 2 && !w.starts_with("--")) {
        for (size_t c = 1; c < w.size(); ++c) {
          if (!allowed(std::string{'-', w[c]})) return false;
          quiet = quiet || w[c] == 'n';
        }
        continue;
      }
      if (!allowed(w)) return false;
      quiet = quiet || w == "-n" || w == "--quiet" || w == "--silent";
      continue;
    }
    if (script) continue;  // a file operand
    expressions.push_back(w);
    script = true;
  }
  if (!quiet || expressions.empty()) return false;
  for (const auto& expression : expressions) {
    std::string_view e = expression;
    while (true) {
      const size_t semicolon = e.find(';');
      if (!printCommand.Match(platform::TrimSpace(e.substr(0, semicolon)))) return false;
      if (semicolon == std::string_view::npos) break;
      e.remove_prefix(semicolon + 1);
    }
  }
  return true;
}

}  // namespace quarn::bash
