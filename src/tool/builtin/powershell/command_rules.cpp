// Permission rules, the accept-edits mode, the read-only class and the
// meaning of exit codes of PowerShell commands.

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/regex/regex.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/safety/permissions.h"
#include "tool/builtin/powershell/judgement.h"
#include "tool/builtin/powershell/judgement_internal.h"

namespace quarn::powershell {

namespace {

// A segment with one of these names still has to pass powerShellReadCommandHasUnsafeFlag. Names
// are compared byte for byte with the segment's Canonical name, so an entry with a capital letter
// would not match. The size is part of the type: raising it without adding a name leaves an empty
// entry at the end.
constexpr std::array<std::string_view, 44> kReadOnlyCmdlets = {
    "compare-object", "convert-path",     "convertfrom-csv", "convertfrom-json", "convertto-csv",
    "convertto-html", "convertto-json",   "convertto-xml",   "findstr",          "format-hex",
    "get-acl",        "get-alias",        "get-childitem",   "get-content",      "get-culture",
    "get-date",       "get-filehash",     "get-history",     "get-host",         "get-hotfix",
    "get-item",       "get-itemproperty", "get-itempropertyvalue", "get-location", "get-member",
    "get-module",     "get-netadapter",   "get-process",     "get-psdrive",      "get-psprovider",
    "get-random",     "get-service",      "get-timezone",    "get-uiculture",    "get-unique",
    "get-uptime",     "join-path",        "join-string",     "pop-location",     "push-location",
    "resolve-path",   "select-string",    "split-path",      "test-path"};

// These print, shape or wait, but their arguments can carry script blocks and expressions, as in
// Where-Object { ... }. IsReadOnlyPowerShellCommand therefore checks each argument with
// powerShellOutputArgumentUnsafe and not just the name.
constexpr std::array<std::string_view, 15> kOutputCmdlets = {
    "format-custom", "format-list", "format-table",  "format-wide",  "group-object",
    "measure-object", "out-host",   "out-null",      "out-string",   "select-object",
    "sort-object",   "start-sleep", "where-object",  "write-host",   "write-output"};

// The file changes that the accept-edits mode lets through. One segment with another name is
// enough to send the whole command back.
constexpr std::array<std::string_view, 4> kAcceptEditsCmdlets = {"add-content", "clear-content", "remove-item",
                                                                 "set-content"};

constexpr std::array<std::string_view, 4> kReadOnlyFlagWords = {"-ov", "-outbuffer", "-outvariable",
                                                                "-pipelinevariable"};

template <size_t N>
bool inTable(const std::array<std::string_view, N>& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

// Wildcard rules compiled once per thread and rule text; the few rules a
// session has are asked about again and again.
const std::optional<platform::Regex>& wildcardFor(const std::string& rule) {
  // One table per thread, so no lock is needed. The returned reference points into the table;
  // adding entries to an unordered_map does not move the existing ones.
  thread_local std::unordered_map<std::string, std::optional<platform::Regex>> compiled;
  if (auto it = compiled.find(rule); it != compiled.end()) return it->second;
  // Keeps the table bounded at 256 rules. Clearing destroys the entries that earlier references
  // point to, so a PowerShellRule must not be kept while other rules are built; the functions
  // below use theirs as short-lived locals.
  if (compiled.size() >= 256) compiled.clear();
  std::optional<platform::Regex> re;
  // A rule that does not compile is stored as an empty optional. It is then not compiled again on
  // each question, and matches() treats it as matching nothing.
  if (auto r = bash::wildcardRegex(rule, true)) re = std::move(*r);
  return compiled.emplace(rule, std::move(re)).first->second;
}

bool isAscii(std::string_view s) {
  // The cast is needed because char may be signed: a byte such as 0xC3 would be negative and pass
  // the comparison.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A rule content read once for all forms of a command.
class PowerShellRule {
 public:
  // The suffix is tested before the search for a star, since ":*" contains one. "git:*" is a
  // prefix rule for "git", "git *" is a wildcard rule, and "git status" is compared as a whole. A
  // star inside the part before ":*" is plain text.
  explicit PowerShellRule(std::string_view content) : text_(platform::TrimSpace(content)) {
    if (text_.size() >= 2 && text_.ends_with(":*")) {
      kind_ = kind::prefix;
      prefix_ = platform::ToLower(platform::TrimSpaceView(std::string_view(text_).substr(0, text_.size() - 2)));
      prefixBlank_ = prefix_ + " ";
    } else if (text_.find('*') != std::string::npos) {
      kind_ = kind::wildcard;
      // Nothing but stars: any run of anything.
      matchesAll_ = text_.find_first_not_of('*') == std::string::npos;
      // For a rule made of stars alone the pointer stays null, and no expression is compiled.
      if (!matchesAll_) wildcard_ = &wildcardFor(text_);
    }
    lowerText_ = platform::ToLower(text_);
    ascii_ = isAscii(text_) && isAscii(prefix_);
  }

  // "x:*" covers "x" and "x " followed by more, letters in any case.
  bool matches(const PowerShellForm& form) const {
    // A blank rule matches nothing at this level. That a blank rule covers every command is
    // decided in PowerShellRuleMatchesCommand, before a rule is built.
    if (text_.empty() || form.Text.empty()) return false;
    // When both sides are ASCII, comparing the stored lower-case texts byte for byte is enough.
    // Otherwise the slower comparison that knows other letters is used.
    const bool ascii = ascii_ && form.Ascii;
    switch (kind_) {
      case kind::prefix:
        // The bare rule ":*" ends up here and matches nothing.
        if (prefix_.empty()) return false;
        // The blank at the end of prefixBlank_ keeps the prefix to whole words: "git:*" covers
        // "git" and "git push", but not "gitk".
        if (ascii) return form.Lower == prefix_ || form.Lower.starts_with(prefixBlank_);
        return platform::EqualFold(form.Text, prefix_) || platform::ToLower(form.Text).starts_with(prefixBlank_);
      case kind::wildcard:
        // matchesAll_ has to be tested first, because wildcard_ is null in that case.
        return matchesAll_ || (*wildcard_ && (*wildcard_)->Match(form.Text));
      case kind::exact:
        return ascii ? form.Lower == lowerText_ : platform::EqualFold(form.Text, text_);
    }
    return false;
  }

 private:
  enum class kind { exact, prefix, wildcard };
  std::string text_, lowerText_;
  kind kind_ = kind::exact;
  bool ascii_ = false, matchesAll_ = false;
  std::string prefix_, prefixBlank_;
  const std::optional<platform::Regex>* wildcard_ = nullptr;
};

// The forms of one readable segment a rule is compared with, besides the
// text as written.
bool segmentFormMatches(const PowerShellRule& rule, const PowerShellSegment& s, bool includeRaw) {
  return (s.CanonicalForm && rule.matches(*s.CanonicalForm)) || (includeRaw && rule.matches(s.RawForm));
}

// One unreadable or dynamic segment marks the whole command. An empty list of segments gives
// false.
bool anyUnreadable(const PowerShellCommand& c) {
  return std::any_of(c.Segments.begin(), c.Segments.end(),
                     [](const PowerShellSegment& s) { return !s.readable() || s.Dynamic; });
}

}  // namespace

// Lists the texts under which a command may be looked up: the whole command first, then for each
// readable segment its canonical form and, if asked for, its raw form. Repeats that differ only in
// case are dropped; the first spelling and the order of discovery are kept. A blank command gives
// an empty list.
std::vector<std::string> powerShellPermissionCandidates(std::string_view command, bool includeRaw) {
  const auto read = readPowerShellCommand(command);
  if (read->Whole.Text.empty()) return {};
  std::vector<std::string> out, folded;
  auto add = [&](const PowerShellForm& candidate) {
    if (candidate.Text.empty()) return;
    std::string f = platform::ToLower(candidate.Text);
    if (std::find(folded.begin(), folded.end(), f) != folded.end()) return;
    folded.push_back(std::move(f));
    out.push_back(candidate.Text);
  };
  add(read->Whole);
  for (const PowerShellSegment& s : read->Segments) {
    if (!s.readable()) continue;
    if (s.CanonicalForm) add(*s.CanonicalForm);
    if (includeRaw) add(s.RawForm);
  }
  return out;
}

// Compares a single text with a single rule, without splitting it into segments. A blank rule
// gives false here, whereas PowerShellRuleMatchesCommand answers true for one.
bool powerShellRuleMatchesCandidate(std::string_view candidate, std::string_view rule) {
  return PowerShellRule(rule).matches(powerShellFormOf(platform::TrimSpace(candidate)));
}

bool PowerShellRuleMatchesCommand(std::string_view command, std::string_view content, bool includeRaw) {
  // A rule without content applies to the tool as a whole, so it matches before the command is
  // even read.
  if (platform::IsBlank(content)) return true;
  const auto read = readPowerShellCommand(command);
  if (read->Whole.Text.empty()) return false;
  // What cannot be read may run anything: no allow rule proves it, every
  // deny rule covers it.
  if (anyUnreadable(*read)) return includeRaw;
  const PowerShellRule rule(content);
  const auto& segments = read->Segments;
  // With includeRaw, the way deny rules ask, one matching segment is enough. For "Get-Date;
  // Remove-Item x" read as two segments, the rule "Remove-Item:*" therefore matches. Without
  // includeRaw the same rule fails below, because it does not cover Get-Date. A command of one
  // segment needs no such distinction.
  if (includeRaw || segments.size() <= 1) {
    return rule.matches(read->Whole) || std::any_of(segments.begin(), segments.end(), [&](const PowerShellSegment& s) {
             return segmentFormMatches(rule, s, includeRaw);
           });
  }
  // The whole text is deliberately not compared here. "git status; Remove-Item x" starts with "git
  // ", so the rule "git:*" would otherwise cover the second command too. Each segment must match
  // by itself, either as written or in canonical form.
  return std::all_of(segments.begin(), segments.end(), [&](const PowerShellSegment& s) {
    return rule.matches(s.Written) || segmentFormMatches(rule, s, false);
  });
}

bool PermissionModeAllowsPowerShellCommand(std::string_view command, std::string_view mode) {
  if (mode != "acceptEdits") return false;
  const auto read = readPowerShellCommand(command);
  const auto& segments = read->Segments;
  // all_of is true for an empty range, so without this test a command with no segments would be
  // allowed.
  if (segments.empty()) return false;
  return std::all_of(segments.begin(), segments.end(), [](const PowerShellSegment& s) {
    return s.readable() && !s.Dynamic && inTable(kAcceptEditsCmdlets, s.Canonical);
  });
}

// Looks at the raw text and not at the segments, so a match inside a quoted string counts too. A
// true answer means no more than that the command is not classed as read-only.
bool hasPowerShellSyncSecurityConcerns(std::string_view command) {
  std::string_view text = platform::TrimSpaceView(command);
  if (text.empty()) return false;
  // In PowerShell these are a subexpression, the stop-parsing token, the start of a network path
  // and access to a static member.
  for (std::string_view literal : {"$(", "--%", "\\\\", "::"}) {
    if (text.find(literal) != std::string_view::npos) return true;
  }
  // Splatting, member invocation, variable assignment, and "//" not after ":".
  static const auto concerns = platform::Regex::MustCompile(
      R"((?:^|[^\w.])@\w+|\.\w+\s*\(|\$\w+\s*[+\-*/]?=|(?:^|[^:])//)");
  return concerns.Match(text);
}

// Answers true when an argument to an output cmdlet could hold more than a plain value. "Name" is
// accepted, "-Property:Name" is reduced to "Name" and accepted, and "{ $_.Length }" is not.
bool powerShellOutputArgumentUnsafe(std::string_view argument) {
  std::string value(platform::TrimSpaceView(argument));
  // A parameter is judged by its attached value, however deeply attached.
  for (;;) {
    if (value.empty()) return false;
    auto p = ParsePowerShellParameterToken(value);
    if (!p) break;
    // A switch without an attached value has nothing to judge; a value given as a separate
    // argument is checked on its own turn.
    if (!p->HasValue) return false;
    value = platform::TrimSpace(p->Value);
  }
  // Searched for anywhere in the value, because variables, escapes, script blocks and index or
  // type expressions can stand in the middle of a word.
  for (std::string_view bad : {"$", "`", "@{", "@(", "{", "}", "[", "]"}) {
    if (value.find(bad) != std::string::npos) return true;
  }
  return false;
}

bool powerShellReadCommandHasUnsafeFlag(std::string_view name, const std::vector<std::string>& args) {
  if (name == "get-childitem") {
    for (const std::string& a : args) {
      if (platform::EqualFold(a, "-Recurse")) return false;
    }
  }
  for (const std::string& a : args) {
    if (inTable(kReadOnlyFlagWords, platform::ToLower(a))) return true;
  }
  return false;
}

// Every segment has to qualify, and anything doubtful gives false. The two scans of the raw text
// come first, so a command that fails them is not split into segments.
bool IsReadOnlyPowerShellCommand(std::string_view command) {
  if (hasPowerShellSyncSecurityConcerns(command) || HasPowerShellOutputRedirection(command)) return false;
  const auto read = readPowerShellCommand(command);
  // Without this test a command with no segments would skip the loop and count as read-only.
  if (read->Segments.empty()) return false;
  for (const PowerShellSegment& s : read->Segments) {
    if (!s.readable() || s.Dynamic) return false;
    const std::vector<std::string>& f = s.Fields.Fields;
    const std::string& name = s.Canonical;
    // Drops the command name. A readable segment must hold at least that one field, since begin()
    // + 1 on an empty vector is undefined.
    const std::vector<std::string> args(f.begin() + 1, f.end());
    // The two tables have different checks: output cmdlets are judged by the content of their
    // arguments, the reading ones by a short list of flags. A name in neither table ends the test
    // with false.
    if (inTable(kOutputCmdlets, name)) {
      if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return powerShellOutputArgumentUnsafe(a); })) {
        return false;
      }
    } else if (!inTable(kReadOnlyCmdlets, name) || powerShellReadCommandHasUnsafeFlag(name, args)) {
      return false;
    }
  }
  return true;
}

namespace {

// The rule for programs without a convention of their own: zero is success, and any other code,
// negative ones included, is a failure named in the message.
bash::CommandInterpretation failedWithCode(int exitCode) {
  if (exitCode == 0) return {false, ""};
  return {true, fmt::format("Command failed with exit code {}", exitCode)};
}

// Searches: 1 is "nothing found"; 2 and above, and a run killed or never
// started (below 0), failed.
bash::CommandInterpretation searchResult(int exitCode) {
  if (exitCode == 1) return {false, "No matches found"};
  return {exitCode >= 2 || exitCode < 0, ""};
}

}  // namespace

// Some programs use a nonzero code for an ordinary outcome, so the base command selects how the
// number is read. Whatever is not listed falls through to failedWithCode.
bash::CommandInterpretation InterpretPowerShellExitCode(std::string_view command, int exitCode) {
  const std::string base = PowerShellExternalBaseCommand(command);
  if (base == "git") {
    const std::string sub = PowerShellGitSubcommand(command);
    if (sub == "diff") {
      // Git can report differences with 1, so this is a result and not an error. Other nonzero
      // codes, such as 128, are failures.
      if (exitCode == 1) return {false, "Differences found"};
      return failedWithCode(exitCode);
    }
    if (sub == "grep") return searchResult(exitCode);
    return failedWithCode(exitCode);
  }
  if (base == "rg" || base == "grep" || base == "egrep" || base == "fgrep" || base == "findstr") {
    return searchResult(exitCode);
  }
  // Robocopy's code is a set of bits, and the lowest bit means that files were copied. So 1 and 3
  // are reported as copied, while 2, 4 and 6 are completed runs without that bit. From 8 on, and
  // below 0, the run failed.
  if (base == "robocopy") {
    if (exitCode == 0) return {false, "No files copied (already in sync)"};
    if (exitCode >= 1 && exitCode <= 7) {
      return {false, exitCode % 2 == 1 ? "Files copied successfully" : "Robocopy completed (no errors)"};
    }
    return {true, ""};
  }
  return failedWithCode(exitCode);
}

}  // namespace quarn::powershell
