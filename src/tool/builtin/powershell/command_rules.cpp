// Permission rules, the accept-edits mode, the read-only class and the
// meaning of exit codes of PowerShell commands.

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "platform/regex/regex.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/safety/permissions.h"
#include "tool/builtin/powershell/judgement.h"
#include "tool/builtin/powershell/judgement_internal.h"

namespace quarn::powershell {

namespace {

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

constexpr std::array<std::string_view, 15> kOutputCmdlets = {
    "format-custom", "format-list", "format-table",  "format-wide",  "group-object",
    "measure-object", "out-host",   "out-null",      "out-string",   "select-object",
    "sort-object",   "start-sleep", "where-object",  "write-host",   "write-output"};

constexpr std::array<std::string_view, 4> kAcceptEditsCmdlets = {"add-content", "clear-content", "remove-item",
                                                                 "set-content"};

constexpr std::array<std::string_view, 4> kReadOnlyFlagWords = {"-ov", "-outbuffer", "-outvariable",
                                                                "-pipelinevariable"};

template <size_t N>
bool inTable(const std::array<std::string_view, N>& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

// One segment read for rules and classes.
struct ruleSegment {
  std::string_view Text;
  PowerShellFields Fields;
  bool readable() const { return Fields.OK && !Fields.Fields.empty(); }
};

std::vector<ruleSegment> ruleSegments(std::string_view command) {
  std::vector<ruleSegment> out;
  for (std::string_view s : SplitPowerShellSegments(command)) out.push_back({s, SplitPowerShellFields(s)});
  return out;
}

std::string joinFields(std::string_view first, const std::vector<std::string>& fields, size_t from) {
  std::string out(first);
  for (size_t i = from; i < fields.size(); ++i) {
    out += ' ';
    out += fields[i];
  }
  return platform::TrimSpace(out);
}

// Adds the forms of one readable segment to |out|.
class candidateList {
 public:
  void add(std::string candidate) {
    if (platform::IsBlank(candidate)) return;
    std::string folded = platform::ToLower(candidate);
    if (std::find(folded_.begin(), folded_.end(), folded) != folded_.end()) return;
    folded_.push_back(std::move(folded));
    items_.push_back(std::move(candidate));
  }
  void addSegment(const PowerShellFields& fields, bool includeRaw) {
    if (!fields.OK || fields.Fields.empty()) return;
    const std::string& first = fields.Fields[0];
    std::string canonical = CanonicalPowerShellCommand(first);
    if (canonical != first) add(joinFields(canonical, fields.Fields, 1));
    if (includeRaw) add(joinFields(first, fields.Fields, 1));
  }
  std::vector<std::string>& items() { return items_; }

 private:
  std::vector<std::string> items_;
  std::vector<std::string> folded_;
};

// A rule content read once for all candidates.
class powerShellRule {
 public:
  explicit powerShellRule(std::string_view content) : text_(platform::TrimSpace(content)) {
    if (text_.size() >= 2 && text_.ends_with(":*")) {
      kind_ = kind::prefix;
      prefix_ = platform::ToLower(platform::TrimSpaceView(std::string_view(text_).substr(0, text_.size() - 2)));
    } else if (text_.find('*') != std::string::npos) {
      kind_ = kind::wildcard;
      if (auto re = bash::wildcardRegex(text_, true)) wildcard_ = std::move(*re);
    }
  }

  bool matches(std::string_view rawCandidate) const {
    std::string_view candidate = platform::TrimSpaceView(rawCandidate);
    if (text_.empty() || candidate.empty()) return false;
    switch (kind_) {
      case kind::prefix: {
        if (prefix_.empty()) return false;
        std::string lower = platform::ToLower(candidate);
        return lower == prefix_ || (lower.size() > prefix_.size() && lower.starts_with(prefix_) &&
                                    lower[prefix_.size()] == ' ');
      }
      case kind::wildcard:
        return wildcard_ && wildcard_->Match(candidate);
      case kind::exact:
        return platform::EqualFold(candidate, text_);
    }
    return false;
  }

 private:
  enum class kind { exact, prefix, wildcard };
  std::string text_;
  kind kind_ = kind::exact;
  std::string prefix_;
  std::optional<platform::Regex> wildcard_;
};

bool anyCandidateMatches(const powerShellRule& rule, const std::vector<std::string>& candidates) {
  return std::any_of(candidates.begin(), candidates.end(),
                     [&](const std::string& c) { return rule.matches(c); });
}

}  // namespace

std::vector<std::string> powerShellPermissionCandidates(std::string_view command, bool includeRaw) {
  std::string_view trimmed = platform::TrimSpaceView(command);
  if (trimmed.empty()) return {};
  candidateList list;
  list.add(std::string(trimmed));
  for (std::string_view s : SplitPowerShellSegments(trimmed)) list.addSegment(SplitPowerShellFields(s), includeRaw);
  return std::move(list.items());
}

bool powerShellRuleMatchesCandidate(std::string_view candidate, std::string_view rule) {
  return powerShellRule(rule).matches(candidate);
}

bool PowerShellRuleMatchesCommand(std::string_view command, std::string_view content, bool includeRaw) {
  if (platform::IsBlank(content)) return true;
  std::string_view trimmed = platform::TrimSpaceView(command);
  if (trimmed.empty()) return false;
  const std::vector<ruleSegment> segments = ruleSegments(trimmed);
  // What cannot be read may run anything: no allow rule proves it, every
  // deny rule covers it.
  for (const ruleSegment& s : segments) {
    if (!s.readable()) return includeRaw;
  }
  const powerShellRule rule(content);
  if (includeRaw || segments.size() <= 1) {
    candidateList list;
    list.add(std::string(trimmed));
    for (const ruleSegment& s : segments) list.addSegment(s.Fields, includeRaw);
    return anyCandidateMatches(rule, list.items());
  }
  return std::all_of(segments.begin(), segments.end(), [&](const ruleSegment& s) {
    candidateList list;
    list.add(std::string(s.Text));
    list.addSegment(s.Fields, false);
    return anyCandidateMatches(rule, list.items());
  });
}

bool PermissionModeAllowsPowerShellCommand(std::string_view command, std::string_view mode) {
  if (mode != "acceptEdits") return false;
  const std::vector<ruleSegment> segments = ruleSegments(command);
  if (segments.empty()) return false;
  return std::all_of(segments.begin(), segments.end(), [](const ruleSegment& s) {
    return s.readable() && inTable(kAcceptEditsCmdlets, CanonicalPowerShellCommand(s.Fields.Fields[0]));
  });
}

bool hasPowerShellSyncSecurityConcerns(std::string_view command) {
  std::string_view text = platform::TrimSpaceView(command);
  if (text.empty()) return false;
  for (std::string_view literal : {"$(", "--%", "\\\\", "::"}) {
    if (text.find(literal) != std::string_view::npos) return true;
  }
  // Splatting, member invocation, variable assignment, and "//" not after ":".
  static const auto concerns = platform::Regex::MustCompile(
      R"((?:^|[^\w.])@\w+|\.\w+\s*\(|\$\w+\s*[+\-*/]?=|(?:^|[^:])//)");
  return concerns.Match(text);
}

bool powerShellOutputArgumentUnsafe(std::string_view argument) {
  std::string value(platform::TrimSpaceView(argument));
  // A parameter is judged by its attached value, however deeply attached.
  for (;;) {
    if (value.empty()) return false;
    auto p = ParsePowerShellParameterToken(value);
    if (!p) break;
    if (!p->HasValue) return false;
    value = platform::TrimSpace(p->Value);
  }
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

bool IsReadOnlyPowerShellCommand(std::string_view command) {
  if (hasPowerShellSyncSecurityConcerns(command) || HasPowerShellOutputRedirection(command)) return false;
  const std::vector<ruleSegment> segments = ruleSegments(command);
  if (segments.empty()) return false;
  for (const ruleSegment& s : segments) {
    if (!s.readable()) return false;
    const std::vector<std::string>& f = s.Fields.Fields;
    const std::string name = CanonicalPowerShellCommand(f[0]);
    const std::vector<std::string> args(f.begin() + 1, f.end());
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

bash::CommandInterpretation InterpretPowerShellExitCode(std::string_view command, int exitCode) {
  const std::string base = PowerShellExternalBaseCommand(command);
  if (base == "git") {
    const std::string sub = PowerShellGitSubcommand(command);
    if (sub == "diff") {
      if (exitCode == 1) return {false, "Differences found"};
      return failedWithCode(exitCode);
    }
    if (sub == "grep") return searchResult(exitCode);
    return failedWithCode(exitCode);
  }
  if (base == "rg" || base == "grep" || base == "egrep" || base == "fgrep" || base == "findstr") {
    return searchResult(exitCode);
  }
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
