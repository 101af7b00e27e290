#include "tool/builtin/bash/safety/inner_commands.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "platform/path/path.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/safety/wrapper_scans.h"

namespace quarn::bash {
namespace {

bool innerNameIn(std::string_view w, std::initializer_list<std::string_view> set) {
  for (auto s : set) {
    if (s == w) return true;
  }
  return false;
}

// The value of option |word| among |names|: "-c X", "--command X",
// "--command=X" or an attached short "-cX". |i| moves past what it used.
std::optional<std::string> optionValueAt(std::span<const std::string> words, size_t& i,
                                         std::initializer_list<std::string_view> shortNames,
                                         std::initializer_list<std::string_view> longNames) {
  const std::string& w = words[i];
  for (auto n : longNames) {
    if (w == n) return i + 1 < words.size() ? std::optional(words[++i]) : std::optional(std::string());
    if (w.size() > n.size() && w.starts_with(n) && w[n.size()] == '=') return w.substr(n.size() + 1);
  }
  for (auto n : shortNames) {
    if (w == n) return i + 1 < words.size() ? std::optional(words[++i]) : std::optional(std::string());
    if (w.size() > n.size() && w.starts_with(n)) return w.substr(n.size());
  }
  return std::nullopt;
}

// sh, bash and their kin: the script after a "-c" among the options, or
// opaque when the shell reads its script from standard input.
InnerCommands shellScript(std::span<const std::string> words) {
  InnerCommands out;
  bool dashC = false;
  bool readsStdin = false;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--" || w == "-") {
      if (i + 1 < words.size() && dashC) out.Scripts.push_back(words[i + 1]);
      return out;
    }
    if ((w.starts_with("-") || w.starts_with("+")) && w.size() > 1 && !w.starts_with("--")) {
      if (w.find('c') != std::string::npos && w[0] == '-') dashC = true;
      if (w.find('s') != std::string::npos && w[0] == '-') readsStdin = true;
      if (w == "-o" || w == "+o" || w == "-O" || w == "+O") ++i;
      continue;
    }
    if (w.starts_with("--")) {
      if (w == "--rcfile" || w == "--init-file") ++i;
      continue;
    }
    // The first operand: the script of -c, or a script file.
    if (dashC) out.Scripts.push_back(w);
    out.Opaque = out.Opaque || (readsStdin && !dashC);
    return out;
  }
  out.Opaque = !dashC || readsStdin;
  return out;
}

// The script given by option -c/--command (su, flock, script).
InnerCommands commandOptionScript(std::span<const std::string> words) {
  InnerCommands out;
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "--") break;
    if (auto v = optionValueAt(words, i, {"-c"}, {"--command"})) out.Scripts.push_back(*v);
  }
  return out;
}

InnerCommands findActions(std::span<const std::string> words) {
  InnerCommands out;
  for (size_t i = 1; i < words.size(); ++i) {
    if (!innerNameIn(words[i], {"-exec", "-execdir", "-ok", "-okdir"})) continue;
    size_t end = i + 1;
    while (end < words.size() && words[end] != ";" && words[end] != "+") ++end;
    out.Scripts.push_back(joinShellWords(words.subspan(i + 1, end - i - 1)));
    i = end;
  }
  return out;
}

// An awk program that calls system() or pipes to or from a command.
InnerCommands awkProgram(std::span<const std::string> words) {
  InnerCommands out;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-f" || w == "--file" || w.starts_with("--file=") || w == "-E" || w == "--exec") out.Opaque = true;
    if (w.find("system") != std::string::npos || w.find('|') != std::string::npos) out.Opaque = true;
  }
  return out;
}

// One sed script: true when a command "e", "w" or "W", or an "e" or "w"
// flag of "s", may run a command or write a file; a script that does not
// read plainly counts as doing so.
bool sedScriptRunsCommands(std::string_view s) {
  size_t i = 0;
  auto skipBlanks = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ';' || s[i] == '\n')) ++i;
  };
  // Past a delimited part ending with |delim|, escapes honoured.
  auto skipDelimited = [&](char delim) {
    while (i < s.size() && s[i] != delim) {
      if (s[i] == '\\') ++i;
      if (s[i] == '\n') return false;
      ++i;
    }
    if (i >= s.size()) return false;
    ++i;
    return true;
  };
  while (true) {
    skipBlanks();
    if (i >= s.size()) return false;
    // Addresses: numbers, "$", "/re/", "\cREc", steps and ranges.
    while (i < s.size()) {
      const char c = s[i];
      if ((c >= '0' && c <= '9') || c == '$' || c == ',' || c == '~' || c == '+' || c == '!' || c == ' ') {
        ++i;
      } else if (c == '/') {
        ++i;
        if (!skipDelimited('/')) return true;
        while (i < s.size() && (s[i] == 'I' || s[i] == 'M')) ++i;
      } else if (c == '\\' && i + 1 < s.size()) {
        const char d = s[i + 1];
        i += 2;
        if (!skipDelimited(d)) return true;
      } else {
        break;
      }
    }
    if (i >= s.size()) return false;
    const char cmd = s[i++];
    switch (cmd) {
      case 'e': case 'w': case 'W': return true;
      case '{': case '}': case '=': case 'd': case 'D': case 'g': case 'G': case 'h': case 'H': case 'l':
      case 'n': case 'N': case 'p': case 'P': case 'x': case 'z': case 'F':
        break;
      case 'q': case 'Q': case 'L':
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        break;
      case 'b': case 't': case 'T': case ':': case 'r': case 'R': case 'a': case 'i': case 'c': case '#':
        // A label, a file to read or a text: to the end of the line.
        while (i < s.size() && s[i] != '\n') {
          if (s[i] == '\\') ++i;
          ++i;
        }
        break;
      case 's': case 'y': {
        if (i >= s.size() || s[i] == '\n' || s[i] == '\\') return true;
        const char delim = s[i++];
        if (!skipDelimited(delim) || !skipDelimited(delim)) return true;
        if (cmd == 'y') break;
        while (i < s.size() && s[i] != ';' && s[i] != '\n' && s[i] != '}') {
          if (s[i] == 'e' || s[i] == 'w' || s[i] == 'W') return true;
          ++i;
        }
        break;
      }
      default:
        return true;
    }
  }
}

InnerCommands sedScripts(std::span<const std::string> words) {
  InnerCommands out;
  bool script = false;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") break;
    if (w == "-f" || w == "--file" || w.starts_with("--file=") || (w.starts_with("-f") && w.size() > 2)) {
      out.Opaque = true;
      continue;
    }
    if (auto v = optionValueAt(words, i, {"-e"}, {"--expression"})) {
      script = true;
      out.Opaque = out.Opaque || sedScriptRunsCommands(*v);
      continue;
    }
    if (w.starts_with("-") && w.size() > 1) {
      // A cluster such as "-ne" takes its script next.
      if (!w.starts_with("--") && w.back() == 'e' && i + 1 < words.size()) {
        script = true;
        out.Opaque = out.Opaque || sedScriptRunsCommands(words[++i]);
      }
      continue;
    }
    if (!script) {
      script = true;
      out.Opaque = out.Opaque || sedScriptRunsCommands(w);
    }
  }
  return out;
}

InnerCommands gitPrograms(std::span<const std::string> words) {
  InnerCommands out;
  size_t i = 1;
  for (; i < words.size() && words[i].starts_with("-"); ++i) {
    const std::string& w = words[i];
    if (w == "-c" && i + 1 < words.size()) {
      const std::string& pair = words[++i];
      const size_t eq = pair.find('=');
      const std::string key = pair.substr(0, eq);
      const std::string value = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
      if (isGitProgramConfigKey(key, value)) {
        std::string_view script = platform::TrimSpaceView(value);
        if (script.starts_with("!")) script.remove_prefix(1);
        out.Scripts.emplace_back(script);
      }
    } else if (w.starts_with("--config-env") || w.starts_with("--exec-path=") || w == "--exec-path") {
      out.Opaque = true;
    } else if (innerNameIn(w, {"-C", "--git-dir", "--work-tree", "--namespace", "--super-prefix", "--list-cmds"})) {
      ++i;
    }
  }
  if (i >= words.size()) return out;
  const std::string& sub = words[i];
  const auto rest = words.subspan(i + 1);
  if (sub == "rebase") {
    for (size_t j = 0; j < rest.size(); ++j) {
      if (auto v = optionValueAt(rest, j, {"-x"}, {"--exec"})) out.Scripts.push_back(*v);
    }
  } else if ((sub == "bisect" && !rest.empty() && rest[0] == "run") ||
             (sub == "submodule" && !rest.empty() && rest[0] == "foreach")) {
    size_t from = 1;
    while (from < rest.size() && rest[from].starts_with("-")) ++from;
    out.Scripts.push_back(joinShellWords(rest.subspan(std::min(from, rest.size()))));
  } else if (sub == "filter-branch" || sub == "difftool" || sub == "mergetool") {
    for (const auto& w : rest) out.Opaque = out.Opaque || w.starts_with("-");
  }
  return out;
}

// watch runs its operands, joined, through a shell.
InnerCommands watchCommand(std::span<const std::string> words) {
  InnerCommands out;
  size_t i = 1;
  for (; i < words.size() && words[i].starts_with("-"); ++i) {
    if (words[i] == "--") {
      ++i;
      break;
    }
    if (innerNameIn(words[i], {"-n", "--interval", "-q", "--equexit", "-s", "--shell"})) ++i;
  }
  if (i < words.size()) out.Scripts.push_back(joinShellWords(words.subspan(i)));
  return out;
}

InnerCommands envSplitString(std::span<const std::string> words) {
  InnerCommands out;
  for (size_t i = 1; i < words.size(); ++i) {
    if (auto v = optionValueAt(words, i, {"-S"}, {"--split-string"})) out.Scripts.push_back(*v);
  }
  return out;
}

}  // namespace

std::string joinShellWords(std::span<const std::string> words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

bool isGitProgramConfigKey(std::string_view key, std::string_view value) {
  const size_t first = key.find('.');
  const size_t last = key.rfind('.');
  if (first == std::string_view::npos) return false;
  const std::string section = platform::ToLower(key.substr(0, first));
  const std::string name = platform::ToLower(key.substr(last + 1));
  const bool sub = first != last;
  if (section == "core") {
    return !sub && innerNameIn(name, {"fsmonitor", "pager", "editor", "sshcommand", "hookspath", "askpass",
                                      "gitproxy", "alternaterefscommand"});
  }
  if (section == "diff") return sub ? innerNameIn(name, {"textconv", "command"}) : name == "external";
  if (section == "filter") return sub && innerNameIn(name, {"clean", "smudge", "process"});
  if (section == "merge") return sub && name == "driver";
  if (section == "pager") return true;
  if (section == "alias") return platform::TrimSpaceView(value).starts_with("!");
  if (section == "credential") return name == "helper";
  if (section == "gpg") return name == "program";
  if (section == "sequence") return name == "editor";
  if (section == "uploadpack") return name == "packobjectshook";
  if (section == "remote") return sub && innerNameIn(name, {"uploadpack", "receivepack"});
  if (innerNameIn(section, {"difftool", "mergetool", "man", "browser"})) return sub && innerNameIn(name, {"cmd", "path"});
  return false;
}

InnerCommands innerCommandTexts(std::span<const std::string> words) {
  if (words.empty()) return {};
  const std::string name = platform::Base(words[0]);
  if (innerNameIn(name, {"sh", "bash", "zsh", "dash", "ksh", "ash", "mksh", "yash", "posh", "rbash"})) {
    return shellScript(words);
  }
  if (innerNameIn(name, {"su", "flock", "script"})) return commandOptionScript(words);
  if (name == "find") return findActions(words);
  if (innerNameIn(name, {"awk", "gawk", "mawk", "nawk"})) return awkProgram(words);
  if (name == "sed" || name == "gsed") return sedScripts(words);
  if (name == "git") return gitPrograms(words);
  if (name == "watch") return watchCommand(words);
  if (name == "env") return envSplitString(words);
  if (name == "eval" && words.size() > 1) return InnerCommands{{joinShellWords(words.subspan(1))}, false};
  return {};
}

std::vector<size_t> commandStartPositions(std::span<const std::string> words) {
  static constexpr std::array<std::string_view, 22> kLaunchers = {
      "command", "builtin", "exec",   "eval",    "xargs",  "sudo",   "doas",    "env",
      "nohup",   "nice",    "time",   "timeout", "stdbuf", "setsid", "chrt",    "ionice",
      "taskset", "flock",   "unbuffer", "parallel", "su", "watch"};
  std::vector<size_t> starts{0};
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t i = starts[k];
    if (i >= words.size()) continue;
    const std::string name = platform::Base(words[i]);
    bool launcher = false;
    for (auto l : kLaunchers) launcher = launcher || l == name;
    if (!launcher) continue;
    size_t operands = 0;
    for (size_t j = i + 1; j < words.size() && operands < 4; ++j) {
      if (words[j].starts_with("-")) continue;
      ++operands;
      bool seen = false;
      for (size_t s : starts) seen = seen || s == j;
      if (!seen) starts.push_back(j);
    }
  }
  return starts;
}

}  // namespace quarn::bash
