// The safety preflight of PowerShell commands: structured checks over the
// segments, then a table of patterns over the raw text, first hit decides.

#include <algorithm>
#include <array>
#include <span>

#include "platform/regex/regex.h"
#include "platform/text/text.h"
#include "tool/builtin/powershell/judgement.h"
#include "tool/builtin/powershell/judgement_internal.h"

namespace quarn::powershell {

namespace {

using namespace std::string_view_literals;

constexpr std::string_view kPreflightPrefix = "Command rejected by PowerShell safety preflight: ";
constexpr std::string_view kRemoteSessions = "Invoke-Command or remote sessions cannot be statically validated";
constexpr std::string_view kRunAs = "Start-Process -Verb RunAs requests elevation";
constexpr std::string_view kNestedStart = "Start-Process launches a nested PowerShell process which cannot be validated";
constexpr std::string_view kComObject = "New-Object -ComObject exposes COM automation";
constexpr std::string_view kScriptBlock = " contains script block that may execute arbitrary code";

struct PreflightRule {
  std::string_view pattern;
  std::string_view reason;
};

// In order: the first row whose pattern occurs anywhere in the raw text
// decides. The encoded-command row takes every abbreviation of
// -EncodedCommand that PowerShell accepts.
constexpr std::array<PreflightRule, 32> kPreflightRules = {{
    {R"((?i)\b(?:Invoke-Expression|iex)\b)", "Invoke-Expression can execute arbitrary code"},
    {R"(\$\()", "subexpressions can hide command execution"},
    {R"("(?:[^"`]|`(?s:.))*\$(?:\(|[\pL_][\w:.-]*))", "expandable strings can interpolate variables or commands"},
    {R"((?:^|[^\w.])@\w+)", "PowerShell splatting obscures arguments"},
    {R"(--%)", "PowerShell stop-parsing token prevents static validation"},
    {R"(\.\w+\s*\()", ".NET member invocation cannot be statically validated"},
    {R"((?i)(?:^|\s)[-/\x{2013}\x{2014}\x{2015}](?:e|ec|en|enc(?:o(?:d(?:e(?:d(?:c(?:o(?:m(?:m(?:a(?:nd?)?)?)?)?)?)?)?)?)?)?)\b)",
     "encoded command parameter obscures intent"},
    {R"((?i)\bStart-BitsTransfer\b)", "PowerShell download utility can fetch remote files"},
    {R"((?is)\bcertutil(?:\.exe)?\b[^\r\n;|]*[-/]urlcache\b)", "certutil URL cache can download remote files"},
    {R"((?is)\bbitsadmin(?:\.exe)?\b[^\r\n;|]*[/\-]transfer\b)", "bitsadmin transfer can download remote files"},
    {R"((?is)\bStart-Process\b[^\r\n;|]*[-/\x{2013}\x{2014}\x{2015}]Verb(?:\s+|:\s*['"]?)RunAs\b)", kRunAs},
    {R"((?is)\bStart-Process\b[^\r\n;|]*\b(?:pwsh|powershell)(?:\.exe)?\b)", kNestedStart},
    {R"((?i)\b(?:Invoke-Command|Enter-PSSession|New-PSSession)\b)", kRemoteSessions},
    {R"((?is)\bNew-Object\b.*(?:^|\s)[-/\x{2013}\x{2014}\x{2015}]ComObject\b)", kComObject},
    {R"((?is)\bNew-Object\b[^\r\n;|]*(?:System\.)?(?:Reflection|Diagnostics\.Process|Runtime\.InteropServices|IO\.Pipes|Net\.WebClient|Management\.Automation\.Runspaces|DirectoryServices|Management)\b)",
     "New-Object instantiates a .NET type outside the constrained-language allowlist"},
    {R"((?i)\bAdd-Type\b)", "Add-Type can compile and load arbitrary code"},
    {R"((?i)(?:^|[;&|]\s*)(?:pwsh|powershell)(?:\.exe)?\b)", "nested PowerShell process cannot be statically validated"},
    {R"((?is)\b(?:Start-Job|Start-ThreadJob|Register-ScheduledJob)\b[^\r\n;|]*(?:[-/\x{2013}\x{2014}\x{2015}]FilePath|[-/\x{2013}\x{2014}\x{2015}]LiteralPath|\s[^-\s][^\r\n;|]*\.ps1\b))",
     "script file execution via -FilePath cannot be statically validated"},
    {R"((?is)(?:\b(?:ForEach-Object|foreach)\b|(?:^|[|;]\s*)%)[^\r\n;|]*[-/\x{2013}\x{2014}\x{2015}]MemberName\b)",
     "ForEach-Object -MemberName invokes methods by string name"},
    {R"(&\s*(?:\(|\$|\{))", "dynamic command invocation cannot be statically validated"},
    {R"((?i)\[(?:System\.)?(?:Reflection|Diagnostics\.Process|Runtime\.InteropServices|IO\.Pipes|Net\.WebClient|Management\.Automation\.Runspaces|DirectoryServices|Management)\b)",
     "dangerous .NET type access is not allowed"},
    {R"((?i)\[(?:adsi|adsisearcher|wmi|wmiclass|wmisearcher|cimsession)\])",
     "Active Directory or WMI type accelerator can perform remote binds"},
    {R"((?i)\[(?:scriptblock|System\.Management\.Automation\.ScriptBlock)\]\s*::\s*Create)",
     "ScriptBlock creation can execute dynamic PowerShell code"},
    {R"((?i)\bSet-ExecutionPolicy\b)", "ExecutionPolicy changes are not allowed from the SDK shell"},
    {R"((?i)\b(?:Read-Host|Get-Credential|Out-GridView|PromptForChoice|pause)\b)",
     "PowerShell interactive prompts cannot run non-interactively"},
    {R"((?i)\b(?:Invoke-Item|ii)\b)", "Invoke-Item opens files with the default handler and may execute code"},
    {R"((?i)\b(?:Register-ScheduledTask|New-ScheduledTask|New-ScheduledTaskAction|Set-ScheduledTask)\b)",
     "scheduled task creation or modification is a persistence primitive"},
    {R"((?is)\bschtasks(?:\.exe)?\b[^\r\n;|]*(?:/|-)(?:create|change)\b)",
     "schtasks create/change modifies scheduled tasks"},
    {R"((?i)\b(?:Import-Module|ipmo|Install-Module|Save-Module|Update-Module|Install-Script|Save-Script)\b)",
     "module or script loading can execute arbitrary code"},
    {R"((?i)\b(?:Set-Alias|sal|New-Alias|nal|Set-Variable|sv|New-Variable|nv)\b)",
     "alias or variable mutation can affect future command resolution"},
    {R"((?i)\b(?:Invoke-WmiMethod|iwmi|Invoke-CimMethod)\b)", "WMI/CIM method invocation can spawn arbitrary processes"},
    {R"((?is)(?:\$env:[\w.-]+\s*(?:[+\-*/%]|\?\?)?=|\b(?:Set-Item|si|New-Item|ni|Remove-Item|ri|del|rm|Clear-Item|cli|Set-Content|Add-Content|ac)\b[^\r\n;|]*(?:env:|variable:)))",
     "PowerShell environment variable mutation is not allowed"},
}};

const platform::RegexSet& preflightPatterns() {
  static const platform::RegexSet set = [] {
    std::vector<std::string_view> patterns;
    for (const PreflightRule& r : kPreflightRules) patterns.push_back(r.pattern);
    return platform::RegexSet::MustCompile(patterns);
  }();
  return set;
}

platform::Error preflightFailure(std::string_view reason) {
  return platform::Error(std::string(kPreflightPrefix) + std::string(reason));
}

// The structured checks look at readable segments only: the command word
// is the first field, the arguments are the rest.
using preflightSegments = std::vector<PowerShellSegment>;

std::span<const std::string> argsOf(const PowerShellSegment& s) { return std::span(s.Fields.Fields).subspan(1); }
const std::string& wordOf(const PowerShellSegment& s) { return s.Fields.Fields[0]; }

char32_t firstRune(std::string_view s) {
  size_t width = 0;
  return s.empty() ? 0 : platform::DecodeRune(s, 0, &width);
}

bool isScriptBlockArg(const std::string& a) { return platform::TrimSpaceView(a).starts_with('{'); }

bool isPositionalArg(const std::string& a) {
  std::string_view t = platform::TrimSpaceView(a);
  return !t.empty() && !IsPowerShellDashLike(firstRune(t));
}

bool powerShellArgsContainScriptBlock(std::span<const std::string> args) {
  return std::any_of(args.begin(), args.end(), isScriptBlockArg);
}

bool powerShellArgsContainFilePathExecution(std::span<const std::string> args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) {
    const std::string name = normalizedPowerShellParameter(a).Name;
    if (powerShellParameterAbbreviationMatches(name, "-filepath") ||
        powerShellParameterAbbreviationMatches(name, "-literalpath")) {
      return true;
    }
    return isPositionalArg(a) && !isScriptBlockArg(a);
  });
}

bool powerShellRunAsValue(std::string_view word) {
  std::string w = removeBackticks(platform::TrimSpaceView(word));
  std::string_view v = w;
  auto edge = [](char c) { return c == '\'' || c == '"' || c == ' '; };
  while (!v.empty() && edge(v.front())) v.remove_prefix(1);
  while (!v.empty() && edge(v.back())) v.remove_suffix(1);
  return platform::EqualFold(v, "runas");
}

bool isPowerShellExecutableToken(std::string_view word) {
  std::string w = platform::ToLower(trimPowerShellQuotes(removeBackticks(platform::TrimSpaceView(word))));
  if (w.empty()) return false;
  std::string_view base = w;
  if (size_t slash = base.rfind('/'); slash != std::string_view::npos) base = base.substr(slash + 1);
  if (size_t back = base.rfind('\\'); back != std::string_view::npos) base = base.substr(back + 1);
  return base == "pwsh" || base == "pwsh.exe" || base == "powershell" || base == "powershell.exe";
}

// The word as typed, not its canonical name.
bool isPowerShellStartProcessCommand(std::string_view word) {
  std::string_view w = trimPowerShellQuotes(word);
  return platform::EqualFold(w, "start-process") || platform::EqualFold(w, "saps") || platform::EqualFold(w, "start");
}

bool powerShellStartProcessHasRunAsVerb(std::span<const std::string> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const PowerShellParameter p = normalizedPowerShellParameter(args[i]);
    if (!powerShellParameterAbbreviationMatches(p.Name, "-verb")) continue;
    if (p.HasValue && powerShellRunAsValue(p.Value)) return true;
    if (std::any_of(args.begin() + static_cast<ptrdiff_t>(i) + 1, args.end(),
                    [](const std::string& a) { return powerShellRunAsValue(a); })) {
      return true;
    }
  }
  return false;
}

std::string_view powerShellStartProcessSecurityMessage(const preflightSegments& segments) {
  for (const PowerShellSegment& s : segments) {
    if (!s.readable()) continue;
    if (s.Fields.Fields.size() < 2 || !isPowerShellStartProcessCommand(wordOf(s))) continue;
    if (powerShellStartProcessHasRunAsVerb(argsOf(s))) return kRunAs;
    const auto args = argsOf(s);
    if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return isPowerShellExecutableToken(a); })) {
      return kNestedStart;
    }
  }
  return {};
}

bool hasPowerShellForEachObjectPositionalMember(const preflightSegments& segments) {
  for (const PowerShellSegment& s : segments) {
    if (!s.readable()) continue;
    if (s.Fields.Fields.size() < 2 || s.Canonical != "foreach-object"sv) continue;
    const auto args = argsOf(s);
    if (!powerShellArgsContainScriptBlock(args) && std::any_of(args.begin(), args.end(), isPositionalArg)) return true;
  }
  return false;
}

bool hasPowerShellNewObjectComObject(const preflightSegments& segments) {
  for (const PowerShellSegment& s : segments) {
    if (!s.readable()) continue;
    if (s.Fields.Fields.size() < 2 || s.Canonical != "new-object"sv) continue;
    for (const std::string& a : argsOf(s)) {
      const std::string name = normalizedPowerShellParameter(a).Name;
      if (name.size() >= 4 && name.size() <= 10 && std::string_view("-comobject").starts_with(name)) return true;
    }
  }
  return false;
}

std::string powerShellDangerousScriptExecutionSecurityMessage(const preflightSegments& segments) {
  for (const PowerShellSegment& s : segments) {
    if (!s.readable()) continue;
    const std::string& name = s.Canonical;
    const auto args = argsOf(s);
    if (name == "invoke-command"sv || name == "new-pssession"sv || name == "enter-pssession"sv) {
      return std::string(kRemoteSessions);
    }
    const bool job = name == "start-job"sv || name == "start-threadjob"sv || name == "register-scheduledjob"sv;
    const bool event = name == "register-wmievent"sv || name == "register-engineevent"sv || name == "register-objectevent"sv;
    if ((job || event) && powerShellArgsContainScriptBlock(args)) return wordOf(s) + std::string(kScriptBlock);
    if (job && powerShellArgsContainFilePathExecution(args)) {
      return wordOf(s) + " with positional string or -FilePath executes an arbitrary script file";
    }
  }
  return "";
}

}  // namespace

PowerShellParameter normalizedPowerShellParameter(std::string_view word) {
  PowerShellParameter p;
  std::string w = removeBackticks(platform::TrimSpaceView(word));
  if (w.empty()) return p;
  size_t width = 0;
  if (!IsPowerShellDashLike(platform::DecodeRune(w, 0, &width))) return p;
  std::string_view rest = std::string_view(w).substr(width);
  if (size_t colon = rest.find(':'); colon != std::string_view::npos) {
    p.Name = "-" + platform::ToLower(rest.substr(0, colon));
    p.Value = std::string(rest.substr(colon + 1));
    p.HasValue = true;
  } else {
    p.Name = "-" + platform::ToLower(rest);
  }
  return p;
}

bool powerShellParameterAbbreviationMatches(std::string_view name, std::string_view full) {
  if (name.size() < 2) return false;
  return platform::ToLower(full).starts_with(platform::ToLower(name));
}

platform::Result<void> ValidatePowerShell(std::string_view command) {
  const auto read = readPowerShellCommand(command);
  const preflightSegments& segments = read->Segments;
  if (hasPowerShellForEachObjectPositionalMember(segments)) {
    return std::unexpected(
        preflightFailure("ForEach-Object positional string argument binds to -MemberName and invokes methods by name"));
  }
  if (std::string_view reason = powerShellStartProcessSecurityMessage(segments); !reason.empty()) {
    return std::unexpected(preflightFailure(reason));
  }
  if (hasPowerShellNewObjectComObject(segments)) return std::unexpected(preflightFailure(kComObject));
  if (std::string reason = powerShellDangerousScriptExecutionSecurityMessage(segments); !reason.empty()) {
    return std::unexpected(preflightFailure(reason));
  }
  if (auto row = preflightPatterns().FirstMatch(command)) {
    return std::unexpected(preflightFailure(kPreflightRules[*row].reason));
  }
  return {};
}

}  // namespace quarn::powershell
