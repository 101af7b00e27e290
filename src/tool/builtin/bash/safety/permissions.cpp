/*
 * Decides whether a Bash permission rule covers a command, and proposes an allow rule for one.
 * Matching peels assignments, wrappers and output redirections off the command to get candidate
 * spellings, then compares them with the rule as exact text, prefix or wildcard. The two
 * directions lean opposite ways: deny matching looks past assignments of any name, follows
 * launchers and nested scripts, and answers yes where it cannot read the command. Allow matching
 * peels only listed variables and a few wrappers, and drops to exact text for compound commands. A
 * change to a shared stripping step therefore moves both.
 */
#include "tool/builtin/bash/safety/permissions.h"

#include <array>
#include <span>
#include <tuple>
#include <unordered_set>

#include "platform/path/path.h"
#include "platform/regex/regex.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/safety/command_parse.h"
#include "tool/builtin/bash/safety/command_parse_internal.h"
#include "tool/builtin/bash/safety/inner_commands.h"
#include "tool/builtin/bash/safety/inner_commands_internal.h"
#include "tool/builtin/bash/safety/known_programs_internal.h"
#include "tool/builtin/bash/safety/parsed_command.h"
#include "tool/builtin/bash/safety/path_validation.h"
#include "tool/builtin/bash/safety/path_validation_internal.h"
#include "tool/builtin/bash/safety/permissions_internal.h"
#include "tool/builtin/bash/safety/security.h"
#include "tool/builtin/bash/safety/wrapper_scans.h"

namespace quarn::bash {
namespace {

// Allow matching and suggestions look past a leading assignment only when its name is listed here.
// Any other name stays in the text, so a rule for the bare command does not match it. Adding a
// name widens the existing allow rules.
constexpr std::array<std::string_view, 32> kSafeEnvVarNames = {
    "GOEXPERIMENT", "GOOS", "GOARCH", "CGO_ENABLED", "GO111MODULE", "RUST_BACKTRACE", "RUST_LOG", "NODE_ENV",
    "PYTHONUNBUFFERED", "PYTHONDONTWRITEBYTECODE", "PYTEST_DISABLE_PLUGIN_AUTOLOAD", "PYTEST_DEBUG",
    "DIREDIZAR_API_KEY", "LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_TIME", "CHARSET", "TERM", "COLORTERM",
    "NO_COLOR", "FORCE_COLOR", "TZ", "LS_COLORS", "LSCOLORS", "GREP_COLOR", "GREP_COLORS", "GCC_COLORS",
    "TIME_STYLE", "BLOCK_SIZE", "BLOCKSIZE"};

bool isSafeEnvVarForPermission(std::string_view name) {
  for (auto n : kSafeEnvVarNames) {
    if (n == name) return true;
  }
  return false;
}

bool isShellIdentifierStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isShellIdentifierPart(char c) { return isShellIdentifierStart(c) || (c >= '0' && c <= '9'); }
bool isPermissionBlank(char c) { return c == ' ' || c == '\t'; }

// The value must be non-empty and made of plain characters, and a blank must follow. `LANG=C ls`
// matches up to the "l"; `LANG="C" ls` and `LANG=$X ls` do not match, so allow matching keeps
// their assignments.
const platform::Regex& safeAssignmentPattern() {
  static const platform::Regex re = platform::Regex::MustCompile(R"(^[A-Za-z_][A-Za-z0-9_]*=[A-Za-z0-9_./:-]+[ \t]+)");
  return re;
}

// A match takes in the wrapper, its options and the blank after them, so what is left starts at
// the wrapped command. In `timeout -k 5 10s make` the option part takes "-k 5 ", the duration part
// "10s ", and "make" remains. An option not spelled out here makes the match fail and leaves the
// wrapper in place.
const std::array<platform::Regex, 5>& safeWrapperPatterns() {
  static const std::array<platform::Regex, 5> patterns = {
      platform::Regex::MustCompile(
          R"(^timeout[ \t]+(?:(?:--(?:foreground|preserve-status|verbose)|--(?:kill-after|signal)=[A-Za-z0-9_.+-]+|--(?:kill-after|signal)[ \t]+[A-Za-z0-9_.+-]+|-v|-[ks][ \t]+[A-Za-z0-9_.+-]+|-[ks][A-Za-z0-9_.+-]+)[ \t]+)*(?:--[ \t]+)?\d+(?:\.\d+)?[smhd]?[ \t]+)"),
      platform::Regex::MustCompile(R"(^time[ \t]+(?:--[ \t]+)?)"),
      platform::Regex::MustCompile(R"(^nice(?:[ \t]+-n[ \t]+-?\d+|[ \t]+-\d+)?[ \t]+(?:--[ \t]+)?)"),
      platform::Regex::MustCompile(R"(^stdbuf(?:[ \t]+-[ioe][LN0-9]+)+[ \t]+(?:--[ \t]+)?)"),
      platform::Regex::MustCompile(R"(^nohup[ \t]+(?:--[ \t]+)?)"),
  };
  return patterns;
}

std::vector<std::string> whitespaceFields(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && platform::IsSpace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !platform::IsSpace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

// ---- segments and candidates

std::vector<std::string> commandSegmentsForPermission(const ParsedCommand& command) {
  std::vector<std::string> out;
  const auto& parsed = command.Preflight();
  // An unparsed command stands as one segment holding its whole text, so
  // CompoundCommandAllowedByRules, which needs at least two, refuses it.
  if (!parsed) {
    std::string trimmed = platform::TrimSpace(command.Text());
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
    return out;
  }
  for (const ParsedShellCommand& c : *parsed) {
    std::string text = platform::TrimSpace(c.Text);
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

// The list grows while it is walked, so the three strippings are applied to each other's results
// in any order until nothing new appears; `seen` keeps repeats out and so ends the loop.
// `NODE_ENV=test nohup npm test > log` yields, among others, "nohup npm test > log", "npm test >
// log" and "npm test". The command as written comes first; blank input gives no candidates.
std::vector<std::string> permissionMatchCandidates(std::string_view command, bool anyName) {
  std::vector<std::string> list;
  std::string trimmed = platform::TrimSpace(command);
  if (trimmed.empty()) return list;
  std::unordered_set<std::string> seen{trimmed};
  list.push_back(std::move(trimmed));
  for (size_t i = 0; i < list.size(); ++i) {
    // Copied, not referenced: the push_back below may reallocate the list.
    const std::string entry = list[i];
    for (std::string next : {stripOutputRedirections(entry), stripSafeWrappers(entry), stripLeadingEnvVars(entry, anyName)}) {
      next = platform::TrimSpace(next);
      if (!next.empty() && seen.insert(next).second) list.push_back(std::move(next));
    }
  }
  return list;
}

// The rule's form is settled in order: a ":*" prefix, then any "*", then plain text. With
// exactOnly set, the first two forms never match. The prefix has to end at a blank or at the
// command's end: "git status:*" covers "git status" and "git status -s", but not "git statusx".
bool bashPermissionRuleMatches(std::string_view candidate, std::string_view content, bool exactOnly) {
  const std::string_view cand = platform::TrimSpaceView(candidate);
  const std::string_view rule = platform::TrimSpaceView(content);
  if (cand.empty() || rule.empty()) return false;
  const std::string prefix = permissionRuleExtractPrefix(rule);
  if (!prefix.empty()) {
    if (exactOnly) return false;
    return cand == prefix || (cand.size() > prefix.size() && cand.starts_with(prefix) && cand[prefix.size()] == ' ');
  }
  if (rule.find('*') != std::string_view::npos) return !exactOnly && wildcardMatch(rule, cand);
  return cand == rule;
}

bool ruleMatchesCommandCandidates(std::string_view command, std::string_view content, bool anyName, bool exactOnly) {
  for (const std::string& c : permissionMatchCandidates(command, anyName)) {
    if (bashPermissionRuleMatches(c, content, exactOnly)) return true;
  }
  return false;
}

// ---- what deny matching looks at besides the segments' texts

// The words as the shell reads them, and again with the command name cut to
// its last path element (wrappers and assignments looked past); behind a
// launcher (sudo, setsid, xargs, exec...) each command it may start.
void appendShellReadings(std::string_view text, std::vector<std::string>& out) {
  auto add = [&](std::string_view stripped) {
    const std::optional<std::vector<std::string>> fields = shellFields(stripped);
    // Text that does not split into words adds no reading here; denyRuleMatches still tests the
    // call's own text.
    if (!fields || fields->empty()) return;
    const std::vector<std::string>& words = *fields;
    out.push_back(joinShellWords(words));
    for (size_t start : commandStartPositions(words)) {
      std::vector<std::string> tail(words.begin() + static_cast<ptrdiff_t>(start), words.end());
      tail[0] = platform::Base(tail[0]);
      out.push_back(joinShellWords(tail));
    }
  };
  add(text);
  add(stripLeadingEnvVars(text, true));
  add(stripExecutionWrappers(text));
}

// Nested shell texts deeper than this match every deny and ask rule.
constexpr int kMaxInnerDepth = 4;

// Declared ahead because innerScriptsMatch and denyRuleMatches call each other.
bool denyRuleMatches(const ParsedCommand& command, std::string_view rule, int depth);

// The program a rule names: the first word of its prefix or of its text
// before the first "*".
std::string ruleProgram(std::string_view content) {
  std::string literal = permissionRuleExtractPrefix(content);
  if (literal.empty()) {
    const std::string_view rule = platform::TrimSpaceView(content);
    literal = platform::TrimSpace(rule.substr(0, rule.find('*')));
  }
  // For "/usr/bin/git push:*" the literal is "/usr/bin/git push"; cutting at the blank and taking
  // the last path element gives "git", the same form callMayHideRuleWords brings the call's words
  // to.
  return platform::Base(literal.substr(0, literal.find_first_of(" \t")));
}

// A call of the rule's program with an argument the shell decides at run
// time: the rule's further words may stand in it.
bool callMayHideRuleWords(const ProgramCall& call, std::string_view program) {
  if (program.empty()) return false;
  for (size_t start : commandStartPositions(call.Words)) {
    if (start >= call.Words.size() || platform::Base(call.Words[start]) != program) continue;
    // Kinds runs parallel to Words. The scan starts after the program's name, so only arguments
    // count: under a deny rule "git push:*", `git $x` matches because $x may turn out to be
    // "push".
    for (size_t i = start + 1; i < call.Kinds.size(); ++i) {
      if (call.Kinds[i] == ProgramWordKind::Dynamic || call.Kinds[i] == ProgramWordKind::Pattern) return true;
    }
  }
  return false;
}

// A shell text one of the call's commands runs (a shell's -c script, a git
// program setting...) matches |rule| as the command it is.
bool innerScriptsMatch(const ProgramCall& call, std::string_view rule, const ParsedCommand& outer, int depth) {
  for (size_t start : commandStartPositions(call.Words)) {
    if (start >= call.Words.size()) continue;
    std::vector<std::string> tail(call.Words.begin() + static_cast<ptrdiff_t>(start), call.Words.end());
    for (const std::string& script : innerCommandTexts(tail).Scripts) {
      // The depth test comes first, so recursion ends with a match instead of another parse. The
      // outer command is judged at depth 0 and scripts at depths 1 to 4; a script found inside one
      // at depth 4 matches unread. The outer command's scope is handed on to the nested parse.
      if (depth >= kMaxInnerDepth || denyRuleMatches(ParsedCommand(script, outer.Scope()), rule, depth + 1)) {
        return true;
      }
    }
  }
  return false;
}

// ---- launchers and PATH/IFS assignments, for the fail-closed allow

bool isPathOrIfsAssignment(std::string_view word) {
  // What follows the name decides: "PATH=", "PATH+=" and "IFS[0]=" count, while "PATHEXT=x" leaves
  // "EXT=x" and does not.
  for (std::string_view name : {"PATH", "IFS"}) {
    if (word.starts_with(name)) {
      const std::string_view rest = word.substr(name.size());
      if (rest.starts_with("=") || rest.starts_with("+=") || rest.starts_with("[")) return true;
    }
  }
  return false;
}

// Walks from the first word after the assignments through nested wrappers: a launcher's name, a
// PATH or IFS declaration or an inner script ends it with true, a word that is no listed wrapper
// with false. In `nice timeout 5 sudo ls` the walk can step over nice and timeout and still meet
// sudo.
bool wordsRunLauncher(std::span<const std::string> words) {
  static constexpr std::array<std::string_view, 11> kLaunchers = {
      "command", "builtin", "exec", "eval", "xargs", "sudo", "doas", "su", "parallel", "unbuffer", "setsid"};
  static constexpr std::array<std::string_view, 5> kDeclarations = {"export", "declare", "local", "readonly", "typeset"};
  static constexpr std::array<std::string_view, 5> kSafeWrappers = {"timeout", "time", "nice", "stdbuf", "nohup"};
  auto in = [](const auto& set, std::string_view w) {
    for (auto s : set) {
      if (s == w) return true;
    }
    return false;
  };
  size_t idx = 0;
  if (wordsAssignProgramVariable(words)) return true;
  while (idx < words.size() && isShellAssignmentWord(words[idx])) ++idx;
  while (idx < words.size()) {
    const std::string name = platform::Base(words[idx]);
    const auto rest = words.subspan(idx);
    if (in(kLaunchers, name)) return true;
    if (in(kDeclarations, name) || name == "env") {
      for (const auto& w : rest.subspan(1)) {
        if (isPathOrIfsAssignment(w)) return true;
      }
    }
    if (name == "env") {
      // `env` counts as a launcher only when a command follows it.
      const int j = executionWrapperCommandIndex(rest);
      return j > 0 && static_cast<size_t>(j) < rest.size();
    }
    // Behind any wrapper (ionice, chrt, taskset...) too.
    for (size_t start : commandStartPositions(rest)) {
      if (!innerCommandTexts(rest.subspan(start)).empty()) return true;
    }
    if (!in(kSafeWrappers, name)) return false;
    const int j = executionWrapperCommandIndex(rest);
    // Without a positive index there is no command to step to, and idx would not advance.
    if (j <= 0) return false;
    idx += static_cast<size_t>(j);
  }
  return false;
}

// True narrows approval: RuleMatchesCommand then refuses prefix and wildcard rules, and
// CompoundCommandAllowedByRules refuses the command altogether.
bool runsLauncherOrSetsPathIfs(const ParsedCommand& command) {
  // A walk that stopped (at a program variable's assignment, a function...)
  // leaves the rest unread.
  if (!command.Programs().Readable) return true;
  for (const ProgramCall& call : command.Programs().Calls) {
    if (wordsRunLauncher(call.Words)) return true;
  }
  return false;
}


// ---- suggestions

const platform::Regex& assignmentWordPattern() {
  static const platform::Regex re = platform::Regex::MustCompile(R"(^[A-Za-z_]\w*=)");
  return re;
}

// Returns how many leading words are listed assignments, or -1 once an unlisted name appears. The
// callers turn -1 into "no prefix", so `FOO=1 npm test` is suggested as its exact text and not as
// "npm test:*".
int skipSafeEnvAssignmentTokens(const std::vector<std::string>& words) {
  int k = 0;
  for (const std::string& w : words) {
    if (!assignmentWordPattern().Match(w)) break;
    if (!isSafeEnvVarForPermission(std::string_view(w).substr(0, w.find('=')))) return -1;
    ++k;
  }
  return k;
}

// Gives two words only when the second looks like a subcommand: lower-case letters and digits,
// with single hyphens between parts. `git status -s` gives "git status", while `ls -la` and `cat
// a.txt` give nothing. Listed assignments are counted past and left out, which fits because allow
// matching peels plain ones too.
std::string simpleCommandPrefix(std::string_view text) {
  static const platform::Regex subcommand = platform::Regex::MustCompile(R"(^[a-z][a-z0-9]*(?:-[a-z0-9]+)*$)");
  const auto words = whitespaceFields(text);
  const int k = skipSafeEnvAssignmentTokens(words);
  if (k < 0 || words.size() < static_cast<size_t>(k) + 2 || !subcommand.Match(words[k + 1])) return "";
  return words[k] + " " + words[k + 1];
}

// Takes the words before "<<" so that the rule does not carry the heredoc's body. `cat <<EOF` has
// one word before it and gives "cat"; otherwise the first two words are used, even when the second
// is an option. The search is plain text, so "<<<" takes this path as well.
std::string extractPrefixBeforeHeredoc(std::string_view command) {
  const size_t at = command.find("<<");
  if (at == std::string_view::npos || at == 0) return "";
  const std::string before = platform::TrimSpace(command.substr(0, at));
  if (before.empty()) return "";
  if (std::string p = simpleCommandPrefix(before); !p.empty()) return p;
  const auto words = whitespaceFields(before);
  const int k = skipSafeEnvAssignmentTokens(words);
  if (k < 0 || static_cast<size_t>(k) >= words.size()) return "";
  if (static_cast<size_t>(k) + 1 == words.size()) return words[k];
  return words[k] + " " + words[k + 1];
}

// The heredoc test goes before the newline test, since a heredoc spans lines too and its first
// line would put the "<<EOF" part in the rule. The last resort is the whole command without ":*",
// which matches exactly.
std::string permissionSuggestionRuleContent(std::string_view command) {
  if (std::string p = extractPrefixBeforeHeredoc(command); !p.empty()) return p + ":*";
  if (const size_t nl = command.find('\n'); nl != std::string_view::npos) {
    const std::string first = platform::TrimSpace(command.substr(0, nl));
    if (!first.empty()) return first + ":*";
  }
  if (std::string p = simpleCommandPrefix(command); !p.empty()) return p + ":*";
  return std::string(command);
}

}  // namespace

// ---- exported

std::string stripCommentLines(std::string_view text) {
  std::string out;
  bool any = false;
  QuoteState state;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    const std::string_view trimmed = platform::TrimSpaceView(line);
    // Inside an open quote, or after a line ending in a backslash, a leading "#" is data and not a
    // comment, so such lines are kept, blank ones included.
    const bool inQuote = state.InSingle || state.InDouble || state.Escaped;
    if (inQuote || (!trimmed.empty() && !trimmed.starts_with("#"))) {
      if (any) out += '\n';
      out += line;
      any = true;
      // The state moves on over kept lines only: the apostrophe in a dropped "# don't" must not
      // open a quote.
      state = shellStateAfterLine(line, state);
    }
    start = end + 1;
  }
  // Text with nothing but comments and blank lines comes back unchanged, not empty.
  return any ? out : std::string(text);
}

// Returns the length of one leading assignment with the blanks after it, or 0 when there is none
// to strip. `A[0]+="x y" ls` gives 12, leaving "ls". A bare `A=1` gives 0, as no command follows.
// Values with expansions, operators or line breaks outside quotes also give 0, so they stay in the
// text.
size_t leadingEnvAssignmentPrefixLength(std::string_view text) {
  if (text.empty() || !isShellIdentifierStart(text[0])) return 0;
  size_t i = 1;
  while (i < text.size() && isShellIdentifierPart(text[i])) ++i;
  if (i < text.size() && text[i] == '[') {
    while (i < text.size() && text[i] != ']') {
      if (text[i] == '\n' || text[i] == '\r') return 0;
      ++i;
    }
    if (i == text.size()) return 0;
    ++i;
  }
  if (i < text.size() && text[i] == '+') ++i;
  if (i >= text.size() || text[i] != '=') return 0;
  ++i;
  while (true) {
    if (i >= text.size()) return 0;
    const char c = text[i];
    if (isPermissionBlank(c)) break;
    if (std::string_view("\n\r`$&();<>|").find(c) != std::string_view::npos) return 0;
    if (c == '"') {
      ++i;
      while (true) {
        if (i >= text.size()) return 0;
        const char d = text[i];
        if (d == '"') break;
        // Double quotes still let "$" and backticks expand, so they end the attempt here; in
        // single quotes only a line break or a missing close does. The backslash step below keeps
        // an escaped quote from closing the string.
        if (d == '\n' || d == '\r' || d == '$' || d == '`') return 0;
        if (d == '\\') ++i;
        ++i;
      }
      ++i;
      continue;
    }
    if (c == '\'') {
      ++i;
      while (true) {
        if (i >= text.size()) return 0;
        if (text[i] == '\'') break;
        if (text[i] == '\n' || text[i] == '\r') return 0;
        ++i;
      }
      ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= text.size() || text[i + 1] == '\n' || text[i + 1] == '\r') return 0;
      i += 2;
      continue;
    }
    ++i;
  }
  while (i < text.size() && isPermissionBlank(text[i])) ++i;
  return i;
}

// Peels assignments one at a time until none is left; each round shortens the text, so the loop
// ends. With anyName, used for deny rules, `FOO=1 rm x` becomes "rm x". Without it, the name must
// be listed and the value plain, and the first assignment that fails stops the peeling.
std::string stripLeadingEnvVars(std::string_view text, bool anyName) {
  std::string_view t = platform::TrimSpaceView(text);
  while (true) {
    size_t n = 0;
    if (anyName) {
      n = leadingEnvAssignmentPrefixLength(t);
    } else if (auto m = safeAssignmentPattern().FindStringIndex(t)) {
      if (isSafeEnvVarForPermission(t.substr(0, t.find('=')))) n = static_cast<size_t>(m->second);
    }
    if (n == 0) return std::string(t);
    t = platform::TrimSpaceView(t.substr(n));
  }
}

std::string stripSafeWrappers(std::string_view command) {
  std::string t = platform::TrimSpace(stripCommentLines(command));
  while (true) {
    std::string next = stripLeadingEnvVars(stripCommentLines(t), false);
    if (next == t) break;
    t = std::move(next);
  }
  // Wrappers may nest in an order other than the patterns', so passes repeat until one changes
  // nothing. `nohup nice -n 5 make` loses nohup in the first pass, nice in the second, and the
  // third leaves "make" as it is.
  while (true) {
    std::string next = stripCommentLines(t);
    for (const platform::Regex& re : safeWrapperPatterns()) {
      if (auto m = re.FindStringIndex(next)) next = next.substr(static_cast<size_t>(m->second));
    }
    next = platform::TrimSpace(next);
    if (next == t) break;
    t = std::move(next);
  }
  return t;
}

// Drops each output operator together with the token after it and joins the rest with single
// blanks: `make test > out.log` becomes "make test". Input redirections stay. Text that yields no
// tokens is returned as it came.
std::string stripOutputRedirections(std::string_view text) {
  const auto tokens = splitCommandWithOperators(text);
  if (tokens.empty()) return std::string(text);
  std::string out;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    if (t == ">" || t == ">>" || t == ">|" || t == ">&" || t == "&>" || t == "&>>") {
      ++i;
      continue;
    }
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

// An empty result means "no prefix". A bare ":*" gives that too, so bashPermissionRuleMatches goes
// on to treat it as a wildcard.
std::string permissionRuleExtractPrefix(std::string_view content) {
  const std::string_view rule = platform::TrimSpaceView(content);
  if (rule.size() < 2 || !rule.ends_with(":*")) return "";
  return platform::TrimSpace(rule.substr(0, rule.size() - 2));
}

platform::Result<platform::Regex> wildcardRegex(std::string_view pattern, bool foldCase) {
  const std::string_view p = platform::TrimSpaceView(pattern);
  // Literal runs between unescaped stars; a backslash before "*" or "\\" makes it literal.
  std::vector<std::string> runs(1);
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\' && i + 1 < p.size() && (p[i + 1] == '*' || p[i + 1] == '\\')) {
      runs.back() += p[++i];
    } else if (p[i] == '*') {
      runs.emplace_back();
    } else {
      runs.back() += p[i];
    }
  }
  // One star after a final blank: the blank and the rest may be missing.
  const bool optionalTail = runs.size() == 2 && runs[1].empty() && runs[0].ends_with(' ');
  // The blank moves from the literal into the optional group: "git *" becomes "git( .*)?", which
  // matches "git" and "git push" but not "gitk". With a second star, or text after the star, the
  // blank stays required.
  if (optionalTail) runs[0].pop_back();
  // (?s) lets a star run across line breaks in a multi-line command; the anchors make the pattern
  // cover the whole text.
  std::string expr = foldCase ? "(?s)(?i)^" : "(?s)^";
  for (size_t i = 0; i < runs.size(); ++i) {
    if (i > 0) expr += optionalTail ? "( .*)?" : ".*";
    expr += platform::Regex::QuoteMeta(runs[i]);
  }
  expr += "$";
  return platform::Regex::Compile(expr);
}

bool wildcardMatch(std::string_view pattern, std::string_view text, bool foldCase) {
  auto re = wildcardRegex(pattern, foldCase);
  return re && re->Match(text);
}

// Built on first use under call_once, so concurrent callers share one result. There is one piece
// per segment, in the same order; a segment that does not split into words still gets its piece,
// with Ok false and no Words, so check Ok before reading them.
const std::vector<CommandPiece>& ParsedCommand::Pieces() const {
  std::call_once(piecesOnce_, [this] {
    pieces_.reserve(segments_.size());
    for (const std::string& segment : segments_) {
      CommandPiece piece{stripExecutionWrappers(segment), {}, false};
      if (std::optional<std::vector<std::string>> words = shellFields(piece.Stripped)) {
        piece.Words = std::move(*words);
        piece.Ok = true;
      }
      pieces_.push_back(std::move(piece));
    }
  });
  return pieces_;
}

// Each round peels assignments of any name, then cuts the words at the index where the wrapped
// command starts; for `timeout 5 rm x`, index 2 leaves "rm x". The rest is joined back into shell
// text because the next round parses it again. It stops when the words cannot be split or no
// wrapped command is found.
std::string stripExecutionWrappers(std::string_view command) {
  std::string t = platform::TrimSpace(stripCommentLines(command));
  while (true) {
    const std::string s = stripLeadingEnvVars(stripCommentLines(t), true);
    const std::optional<std::vector<std::string>> fields = shellFields(s);
    if (!fields || fields->empty()) return platform::TrimSpace(s);
    const std::vector<std::string>& words = *fields;
    const int i = executionWrapperCommandIndex(words);
    if (i <= 0 || static_cast<size_t>(i) >= words.size()) return platform::TrimSpace(s);
    std::string next = joinShellWords(std::span(words).subspan(static_cast<size_t>(i)));
    // A round that changes nothing would repeat forever.
    if (next == t) return platform::TrimSpace(t);
    t = std::move(next);
  }
}

namespace {

bool denyRuleMatches(const ParsedCommand& parse, std::string_view rule, int depth) {
  // Code no rule can read may do what the rule names.
  if (depth == 0 && !parse.ProgramsKnown()) return true;
  const std::string_view command = parse.Text();
  const std::string trimmed = platform::TrimSpace(command);
  if (ruleMatchesCommandCandidates(command, rule, true, false)) return true;
  // Deny matching is never weaker than what the shell will run: every
  // simple command, substitutions' included, as written and as its words.
  const std::string program = ruleProgram(rule);
  std::vector<std::string> texts;
  for (const ProgramCall& call : parse.Programs().Calls) {
    if (callMayHideRuleWords(call, program) || innerScriptsMatch(call, rule, parse, depth)) return true;
    texts.push_back(call.Text);
    appendShellReadings(call.Text, texts);
    appendShellReadings(joinShellWords(call.Words), texts);
  }
  for (const std::string& text : texts) {
    // The whole command was already tested above with the same candidates.
    if (text.empty() || text == trimmed) continue;
    if (ruleMatchesCommandCandidates(text, rule, true, false)) return true;
  }
  return false;
}

}  // namespace

bool RuleMatchesCommand(std::string_view command, std::string_view content, bool deny) {
  return RuleMatchesCommand(ParsedCommand(command), content, deny);
}

// An empty rule covers any command, in both directions. For allow, a prefix or wildcard is tested
// on the whole text, so with several segments only exact text counts: "npm test:*" does not cover
// `npm test && rm x`, although the text starts with the prefix.
bool RuleMatchesCommand(const ParsedCommand& command, std::string_view content, bool deny) {
  const std::string rule = platform::TrimSpace(content);
  if (rule.empty()) return true;
  if (deny) return denyRuleMatches(command, rule, 0);
  const auto segments = commandSegmentsForPermission(command);
  bool exactOnly = segments.size() > 1;
  if (IsPatternRuleContent(rule) && runsLauncherOrSetsPathIfs(command)) exactOnly = true;
  return ruleMatchesCommandCandidates(command.Text(), rule, false, exactOnly);
}

// Approves a compound command piece by piece: different rules may cover different segments, but
// one uncovered segment refuses the whole. `npm test && git status` passes with "npm test:*" and
// "git status" together. Patterns are allowed here because each is tested against a single
// segment.
bool CompoundCommandAllowedByRules(const ParsedCommand& command, const std::vector<std::string>& contents) {
  const auto segments = commandSegmentsForPermission(command);
  if (segments.size() < 2 || runsLauncherOrSetsPathIfs(command)) return false;
  for (const std::string& segment : segments) {
    bool matched = false;
    for (const std::string& content : contents) {
      if (platform::TrimSpaceView(content).empty() || ruleMatchesCommandCandidates(segment, content, false, false)) {
        matched = true;
        break;
      }
    }
    if (!matched) return false;
  }
  return true;
}

bool IsPatternRuleContent(std::string_view content) {
  return !permissionRuleExtractPrefix(content).empty() || content.find('*') != std::string_view::npos;
}

// Offers at most one update, an allow rule for Bash kept in the local settings, and none for a
// blank command. `git commit -m x` is offered as "git commit:*".
std::vector<permission::Update> PermissionSuggestions(std::string_view command) {
  const std::string trimmed = platform::TrimSpace(command);
  if (trimmed.empty()) return {};
  // No pattern rule covers a command whose programs are not known: only
  // the exact command can be offered.
  std::string content = ParsedCommand(trimmed).ProgramsKnown() ? permissionSuggestionRuleContent(trimmed) : trimmed;
  if (platform::TrimSpaceView(content).empty()) return {};
  permission::Update u;
  u.Type = std::string(permission::kUpdateAddRules);
  u.Rules.push_back({"Bash", std::move(content)});
  u.Behavior = std::string(permission::kBehaviorAllow);
  u.Destination = std::string(permission::kDestinationLocalSettings);
  return {u};
}

}  // namespace quarn::bash
