#include "tool/builtin/bash/shell_pipe.h"

#include <optional>

#include "platform/env/env.h"
#include "platform/path/path.h"
#include "platform/regex/regex.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/internal.h"
#include "tool/builtin/bash/safety/command_parse.h"
#include "tool/builtin/bash/shell_snapshot.h"
#include "tool/builtin/bash/shellenv/shellenv.h"
#include "tool/builtin/bash/syntax/syntax.h"

namespace quarn::bash {
namespace {

const platform::Regex& nullRedirectPattern() {
  static const auto re = platform::Regex::MustCompile(R"((\d?&?>+\s*)[Nn][Uu][Ll]([\s|&;)]|$))");
  return re;
}

std::string lowerBase(std::string_view shell) {
  return platform::ToLower(platform::Base(platform::TrimSpace(shell)));
}

std::string resolveSupportedShell(std::string_view value, const env::Map* environment) {
  const std::string trimmed = platform::TrimSpace(value);
  if (trimmed.empty()) return {};
  const std::string base = lowerBase(trimmed);
  if (base.find("bash") == std::string::npos && base.find("zsh") == std::string::npos) return {};
  if (!trimmed.starts_with("/")) {
    auto found = shellenv::LookPathWithEnvironment(trimmed, environment);
    if (!found || !shellenv::IsExecutableFile(*found)) return {};
    return *found;
  }
  return shellenv::IsExecutableFile(trimmed) ? trimmed : std::string();
}

std::string discoverShellWithPreference(std::string_view preferred, const env::Map* environment) {
  const std::string_view other = preferred == "bash" ? "zsh" : "bash";
  for (std::string_view name : {preferred, other}) {
    if (auto found = shellenv::LookPathWithEnvironment(name, environment);
        found && shellenv::IsExecutableFile(*found)) {
      return *found;
    }
    for (std::string_view dir : {"/bin", "/usr/bin", "/usr/local/bin", "/opt/homebrew/bin"}) {
      std::string candidate = platform::Join(dir, name);
      if (shellenv::IsExecutableFile(candidate)) return candidate;
    }
  }
  return {};
}

std::string shellPrefixValue(const env::Map* environment) {
  std::string prefix = platform::TrimSpace(environmentValue(environment, "ZUDOZA_ZUZO_SHELL_PREFIX"));
  if (prefix.empty()) prefix = platform::TrimSpace(environmentValue(environment, "QUARN_SHELL_PREFIX"));
  return prefix;
}

std::string disableExtendedGlobCommand(std::string_view shell, std::string_view prefix) {
  if (!prefix.empty()) return "{ shopt -u extglob || setopt NO_EXTENDED_GLOB; } >/dev/null 2>&1 || true";
  const std::string base = lowerBase(shell);
  if (base.find("bash") != std::string::npos) return "shopt -u extglob 2>/dev/null || true";
  if (base.find("zsh") != std::string::npos) return "setopt NO_EXTENDED_GLOB 2>/dev/null || true";
  return {};
}

bool shellCommandContainsHeredoc(std::string_view command) {
  static const platform::Regex shifts[] = {
      platform::Regex::MustCompile(R"(\d\s*<<\s*\d)"),
      platform::Regex::MustCompile(R"(\[\[\s*\d+\s*<<\s*\d+\s*\]\])"),
      platform::Regex::MustCompile(R"(\$\(\(.*<<.*\)\))"),
  };
  static const auto heredoc = platform::Regex::MustCompile(R"(<<-?\s*(?:'\w+'|"\w+"|\\\w+|\w+))");
  for (const auto& re : shifts) {
    if (re.Match(command)) return false;
  }
  return heredoc.Match(command);
}

bool isShellQuotingSpace(char c) {
  return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

bool isShellRedirectBoundary(char c) {
  return isShellQuotingSpace(c) || c == ';' || c == '&' || c == '|';
}

bool shellCommandHasStdinRedirect(std::string_view command) {
  for (size_t i = 0; i < command.size(); ++i) {
    if (command[i] != '<') continue;
    if (i > 0 && !isShellRedirectBoundary(command[i - 1])) continue;
    if (i + 1 >= command.size() || command[i + 1] == '<' || command[i + 1] == '(') continue;
    size_t j = i + 1;
    while (j < command.size() && isShellQuotingSpace(command[j])) ++j;
    if (j < command.size()) return true;
  }
  return false;
}

bool shouldAddShellStdinRedirect(std::string_view command) {
  return !platform::IsBlank(command) && !shellCommandContainsHeredoc(command) &&
         !shellCommandHasStdinRedirect(command);
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (l.empty()) continue;
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

std::string commandWithShellSnapshotForShell(std::string_view command, std::string_view snapshot,
                                             std::string_view shell, std::string_view prefix) {
  const std::string rewritten = rewriteWindowsNullRedirect(command);
  return joinLines({"source " + shellenv::ShellSingleQuote(snapshot) + " 2>/dev/null || true",
                    disableExtendedGlobCommand(shell, prefix),
                    "eval " + shellCommandForEval(rewritten)});
}

std::string commandWithoutShellSnapshotForShell(std::string_view command, std::string_view shell,
                                                std::string_view prefix) {
  const std::string rewritten = rewriteWindowsNullRedirect(command);
  std::string aliases;
  if (!prefix.empty() || lowerBase(shell).find("bash") != std::string::npos) {
    aliases = "shopt -s expand_aliases 2>/dev/null || true";
  }
  return joinLines({aliases, disableExtendedGlobCommand(shell, prefix),
                    "eval " + shellCommandForEval(rewritten)});
}

}  // namespace

std::string rewriteWindowsNullRedirect(std::string_view command) {
  const auto matches = nullRedirectPattern().FindAllStringSubmatchIndex(command);
  if (matches.empty()) return std::string(command);
  // A match counts only where no quote is open: text inside quotes is data.
  std::vector<bool> unquoted(command.size() + 1, false);
  QuoteState st;
  for (size_t i = 0; i <= command.size(); ++i) {
    unquoted[i] = !st.InSingle && !st.InDouble && !st.Escaped;
    if (i < command.size()) st = shellStateAfterLine(command.substr(i, 1), st);
  }
  std::string out;
  size_t last = 0;
  for (const auto& m : matches) {
    const auto start = static_cast<size_t>(m[0]);
    const auto end = static_cast<size_t>(m[1]);
    // The operator and the device name must both be outside quotes.
    const auto nameAt = static_cast<size_t>(m[3]);
    if (!unquoted[start] || !unquoted[nameAt]) continue;
    out.append(command.substr(last, start - last));
    out.append(command.substr(start, m[3] - m[2]));
    out += "/dev/null";
    if (m[4] >= 0) out.append(command.substr(m[4], m[5] - m[4]));
    last = end;
  }
  out.append(command.substr(last));
  return out;
}

std::string environmentValue(const env::Map* environment, std::string_view name) {
  if (auto v = shellenv::EnvironmentMapValue(environment, name)) return *v;
  return platform::GetenvOr(name, "");
}

bool shellPipeNeedsEvalFallback(std::string_view command) {
  static const platform::Regex expansion = platform::Regex::MustCompile(R"(\$[A-Za-z_{])");
  static const platform::Regex keyword = platform::Regex::MustCompile(R"(\b(for|while|until|if|case|select)\s)");
  static const platform::Regex continuation = platform::Regex::MustCompile(R"(\\+\n)");
  for (std::string_view marker : {"`", "\n", "$(", "<(", ">("}) {
    if (command.find(marker) != std::string_view::npos) return true;
  }
  return expansion.Match(command) || keyword.Match(command) || continuation.Match(command);
}

namespace {

// The byte offset of the first plain "|" in a depth-first walk, children
// left to right; nothing below or after it counts.
std::optional<size_t> firstPlainPipe(const std::vector<syntax::Stmt>& stmts);

std::optional<size_t> firstPlainPipe(const syntax::Stmt* stmt) {
  if (!stmt || !stmt->Cmd) return std::nullopt;
  const syntax::Command& c = *stmt->Cmd;
  if (c.Kind == syntax::CommandKind::Binary && c.Op == "|") return c.OpPos;
  for (const auto* list : {&c.Cond, &c.Stmts}) {
    if (auto p = firstPlainPipe(*list)) return p;
  }
  for (const auto* child : {c.X.get(), c.Y.get()}) {
    if (auto p = firstPlainPipe(child)) return p;
  }
  for (const syntax::IfClause* clause = c.If.get(); clause; clause = clause->Else.get()) {
    if (auto p = firstPlainPipe(clause->Cond)) return p;
    if (auto p = firstPlainPipe(clause->Then)) return p;
  }
  for (const auto& item : c.Items) {
    if (auto p = firstPlainPipe(item.Stmts)) return p;
  }
  return std::nullopt;
}

std::optional<size_t> firstPlainPipe(const std::vector<syntax::Stmt>& stmts) {
  for (const auto& s : stmts) {
    if (auto p = firstPlainPipe(&s)) return p;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> rearrangeShellPipeline(std::string_view command) {
  if (platform::TrimSpaceView(command).empty() || shellPipeNeedsEvalFallback(command)) return std::nullopt;
  auto file = syntax::Parse(command);
  if (!file) return std::nullopt;
  const auto p = firstPlainPipe(file->Stmts);
  if (!p || *p == 0 || *p >= command.size() || command[*p] != '|') return std::nullopt;
  std::string out(command.substr(0, *p));
  out += " < /dev/null ";
  out += command.substr(*p);
  return out;
}

std::string shellCommandForEval(std::string_view command) {
  if (!shouldAddShellStdinRedirect(command)) return shellenv::ShellSingleQuote(command);
  if (auto rearranged = rearrangeShellPipeline(command)) return shellenv::ShellSingleQuote(*rearranged);
  return shellenv::ShellSingleQuote(command) + " < /dev/null";
}

std::string formatShellPrefixCommand(std::string_view rawPrefix, std::string_view script) {
  const std::string prefix = platform::TrimSpace(rawPrefix);
  const auto at = prefix.rfind(" -");
  if (at == std::string::npos || at == 0) {
    return shellenv::ShellSingleQuote(prefix) + " " + shellenv::ShellSingleQuote(script);
  }
  return shellenv::ShellSingleQuote(prefix.substr(0, at)) + " " + prefix.substr(at + 1) + " " +
         shellenv::ShellSingleQuote(script);
}

std::string preferredUserShellWithEnvironment(const env::Map* environment) {
  for (std::string_view name : {"ZUDOZA_ZUZO_SHELL", "QUARN_SHELL"}) {
    if (auto shell = resolveSupportedShell(environmentValue(environment, name), environment); !shell.empty()) {
      return shell;
    }
  }
  const std::string shellVar = platform::TrimSpace(environmentValue(environment, "SHELL"));
  if (auto shell = resolveSupportedShell(shellVar, environment); !shell.empty()) return shell;
  const bool bash = platform::ToLower(shellVar).find("bash") != std::string::npos;
  return discoverShellWithPreference(bash ? "bash" : "zsh", environment);
}

platform::Result<ShellCommand> shellCommandWithEnvironment(std::string_view command,
                                                           const env::Map* environment) {
  const std::string rewritten = rewriteWindowsNullRedirect(command);
  const std::string shell = preferredUserShellWithEnvironment(environment);
  if (shell.empty()) return platform::Fail(std::string(kNoSuitableShell));
  const std::string prefix = shellPrefixValue(environment);
  const std::string snapshot = shellSnapshotPathWithEnvironment(shell, environment);
  ShellCommand out;
  out.Shell = shell;
  std::string script;
  if (!snapshot.empty()) {
    script = commandWithShellSnapshotForShell(rewritten, snapshot, shell, prefix);
    out.Args.push_back("-c");
  } else {
    script = commandWithoutShellSnapshotForShell(rewritten, shell, prefix);
    out.Args.push_back("-lc");
  }
  if (!prefix.empty()) script = formatShellPrefixCommand(prefix, script);
  out.Args.push_back(std::move(script));
  return out;
}

std::vector<std::string> ShellEnvironmentForShell(std::string_view shell, const env::Map* overrides) {
  std::vector<std::string> list = platform::Environ();
  list = shellenv::WithEnvVar(list, "RODAVAZORE", "1");
  list = shellenv::WithEnvVar(list, "GIT_EDITOR", "true");
  list = shellenv::WithEnvVar(list, "QUARN_AGENT", "1");
  if (!platform::IsBlank(shell)) list = shellenv::WithEnvVar(list, "SHELL", shell);
  const env::Map empty;
  if (overrides != nullptr) {
    for (const auto& [key, value] : *overrides) {  // the map keeps byte order
      if (!platform::IsBlank(key)) list = shellenv::WithEnvVar(list, key, value);
    }
  }
  return env::FilterSubprocessEnvironmentWithOverrides(list, overrides ? *overrides : empty);
}

platform::Result<ShellCommand> WindowsGitBashCommandWithEnvironment(std::string_view command,
                                                                    const env::Map* environment) {
  constexpr std::string_view kPathVar = "QUARN_GIT_BASH_PATH";
  constexpr std::string_view kCompatVar = "ZUDOZA_ZUZO_GIT_BASH_PATH";
  std::string bash;
  for (std::string_view name : {kPathVar, kCompatVar}) {
    const std::string value = platform::TrimSpace(environmentValue(environment, name));
    if (value.empty()) continue;
    if (!shellenv::IsExecutableFile(value)) {
      return platform::Fail("Bash tool requires Git Bash on Windows: " + std::string(name) + " " +
                            platform::Quote(value) + " was not found");
    }
    bash = value;
    break;
  }
  if (bash.empty()) {
    std::vector<std::string> roots;
    for (std::string_view name : {"ProgramFiles", "ProgramW6432", "ProgramFiles(x86)"}) {
      if (auto v = platform::TrimSpace(environmentValue(environment, name)); !v.empty()) {
        roots.push_back(v + "\\Git");
      }
    }
    if (auto v = platform::TrimSpace(environmentValue(environment, "LocalAppData")); !v.empty()) {
      roots.push_back(v + "\\Programs\\Git");
    }
    if (auto git = shellenv::LookPathWithEnvironment("git.exe", environment)) {
      roots.push_back(platform::Dir(platform::Dir(*git)));
    }
    for (const auto& root : roots) {
      if (std::string candidate = root + "\\bin\\bash.exe"; shellenv::IsExecutableFile(candidate)) {
        bash = candidate;
        break;
      }
    }
  }
  if (bash.empty()) {
    if (auto found = shellenv::LookPathWithEnvironment("bash.exe", environment)) {
      std::string normalized = *found;
      for (char& c : normalized) c = c == '\\' ? '/' : c;
      if (platform::ToLower(normalized).find("/windows/system32/") == std::string::npos) bash = *found;
    }
  }
  if (bash.empty()) {
    return platform::Fail("Bash tool requires Git Bash on Windows; install Git for Windows or set " +
                          std::string(kPathVar) + " or " + std::string(kCompatVar));
  }
  return ShellCommand{bash, {"-c", rewriteWindowsNullRedirect(command)}};
}

}  // namespace quarn::bash
