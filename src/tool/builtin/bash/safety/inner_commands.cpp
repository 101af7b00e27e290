#include "tool/builtin/bash/safety/inner_commands.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string_view>

#include "platform/path/path.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/safety/inner_commands_internal.h"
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
      if (i + 1 < words.size()) {
        (dashC ? out.Scripts : out.ScriptFiles).push_back(words[i + 1]);
      } else {
        out.Opaque = true;
      }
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
    if (dashC) {
      out.Scripts.push_back(w);
    } else {
      out.ScriptFiles.push_back(w);
    }
    out.Opaque = out.Opaque || (readsStdin && !dashC);
    return out;
  }
  // No operand: the script comes from standard input, or from whoever adds
  // the missing "-c" operand (xargs).
  out.Opaque = true;
  return out;
}

// The script given by option -c/--command (su, flock, script).
InnerCommands commandOptionScript(std::span<const std::string> words) {
  InnerCommands out;
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "--") break;
    if (auto v = optionValueAt(words, i, {"-c"}, {"--command"})) out.Scripts.push_back(*v);
  }
  // Without one, su and script start a shell that reads standard input.
  out.Opaque = out.Scripts.empty() && platform::Base(words[0]) != "flock";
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
      const std::string section = platform::ToLower(key.substr(0, key.find('.')));
      if (section == "include" || section == "includeif" || section == "protocol") {
        // A file of settings, or a transport that runs a command line.
        out.Opaque = out.Opaque || isGitProgramConfigKey(key, value);
      } else if (isGitProgramConfigKey(key, value)) {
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
  } else if (sub == "config") {
    // Setting a program key is a command run later by every git in the
    // repository.
    for (size_t j = 0; j + 1 < rest.size(); ++j) {
      if (!rest[j].starts_with("-") && isGitProgramConfigKey(rest[j], rest[j + 1])) out.Opaque = true;
    }
  } else {
    // Options that name a program to run: the remote side's helpers run
    // locally for a local or ssh remote, a pager for grep's matches.
    for (const auto& w : rest) {
      for (std::string_view o : {"--upload-pack", "--receive-pack", "--exec", "--open-files-in-pager", "--extcmd",
                                 "--smtp-server", "--to-cmd", "--cc-cmd", "--httpd", "--browser"}) {
        if (w == o || w.starts_with(std::string(o) + "=")) out.Opaque = true;
      }
      if ((sub == "clone" && w.starts_with("-u") && !w.starts_with("--")) ||
          (sub == "grep" && w.starts_with("-O") && !w.starts_with("--"))) {
        out.Opaque = true;
      }
      if (w.starts_with("ext::")) out.Opaque = true;
    }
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

// ---- interpreters: code from an option or from standard input

struct InterpreterRow {
  std::initializer_list<std::string_view> names;
  std::string_view codeLetters;                      // short options, in a cluster too, whose value is code
  std::string_view attachedLetters;                  // short options that end a cluster with their value
  std::initializer_list<std::string_view> codeWords;  // options or subcommands that give code
  std::initializer_list<std::string_view> valueOptions;  // options whose value is the next word
  std::initializer_list<std::string_view> scriptOptions;  // options naming a module that runs in place of a script
  std::string_view digitLetters = {};  // short options whose attached value is only digits ("-l0" then more letters)
};

// Every interpreter reads a program from standard input when it is given
// none, so a run without a script operand cannot be read either.
const std::array<InterpreterRow, 14>& interpreterRows() {
  static const std::array<InterpreterRow, 14> rows = {{
      {{"python", "python2", "python3", "pypy", "pypy3"}, "c", "WXm", {}, {"-W", "-X"}, {"-m"}},
      {{"perl", "perl5"}, "eE", "IMmDxiCd", {}, {}, {}, "l0"},
      {{"ruby", "jruby", "truffleruby"}, "e", "IrCExKFi", {}, {"-I", "-r", "-C", "-E"}, {}, "0WT"},
      {{"node", "nodejs"}, "ep", "rC", {"--eval", "--print", "-pe"},
       {"-r", "--require", "--import", "--loader", "--experimental-loader", "-C", "--conditions", "--input-type",
        "--env-file", "--title"}, {}},
      {{"deno", "bun"}, "ep", "", {"eval", "repl", "--eval", "--print", "x", "exec"}, {}, {}},
      {{"php", "php-cli"}, "rRBEFa", "cdzt", {"--run", "--process-begin", "--process-code", "--process-end",
                                             "--process-file", "--interactive"},
       {"-c", "-d", "-z", "-t", "-S"}, {}},
      {{"lua", "luajit", "lua5.1", "lua5.2", "lua5.3", "lua5.4"}, "ei", "l", {}, {"-l"}, {}},
      {{"tclsh", "wish", "jimsh", "tclsh8.6"}, "", "", {}, {"-encoding"}, {}},
      {{"Rscript"}, "e", "", {"--expr"}, {}, {}},
      {{"julia"}, "eE", "L", {"--eval", "--print"}, {"-L", "--load", "-J", "--sysimage", "-p", "--procs"}, {}},
      {{"osascript"}, "e", "", {}, {}, {}},
      {{"elixir", "iex"}, "", "", {"-e", "--eval", "-r", "-pr"}, {}, {}},
      {{"groovy", "scala", "kotlin", "jshell", "clojure", "clj"}, "e", "", {"-e", "--eval"}, {}, {}},
      {{"guile", "racket", "sbcl", "clisp", "ecl", "gosh", "csi", "chicken-csi"}, "ec", "",
       {"--eval", "-eval", "--eval-string", "-c", "-x"}, {}, {}},
  }};
  return rows;
}

const InterpreterRow* interpreterRowFor(std::string_view name) {
  for (const InterpreterRow& row : interpreterRows()) {
    for (auto n : row.names) {
      if (n == name) return &row;
    }
  }
  // Versioned names: python3.12, ruby3.2, perl5.36, php8.2, node18.
  for (std::string_view family : {"python", "ruby", "perl", "php", "node", "lua", "pypy"}) {
    if (name.size() > family.size() && name.starts_with(family) &&
        name.substr(family.size()).find_first_not_of("0123456789.") == std::string_view::npos) {
      return interpreterRowFor(family);
    }
  }
  return nullptr;
}

InnerCommands interpreterProgram(std::span<const std::string> words, const InterpreterRow& row) {
  InnerCommands out;
  bool informational = false;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-" || w.starts_with("/dev/") || w.starts_with("/proc/")) {
      out.Opaque = true;
      return out;
    }
    if (w == "--") {
      if (i + 1 < words.size() && words[i + 1] != "-") {
        out.ScriptFiles.push_back(words[i + 1]);
      } else {
        out.Opaque = true;
      }
      return out;
    }
    const std::string_view name = std::string_view(w).substr(0, w.find('='));
    if (innerNameIn(name, row.codeWords)) {
      out.Opaque = true;
      return out;
    }
    if (innerNameIn(name, row.scriptOptions)) {
      // A module found where the interpreter looks, the project among them.
      out.ScriptFiles.push_back(i + 1 < words.size() ? words[i + 1] : w);
      return out;
    }
    if (w.starts_with("--")) {
      informational = informational || name == "--version" || name == "--help";
      if (innerNameIn(name, row.valueOptions) && name.size() == w.size()) ++i;
      continue;
    }
    if (w.starts_with("-") && w.size() > 1) {
      if (innerNameIn(w, row.valueOptions)) {
        ++i;
        continue;
      }
      informational = informational || w == "-V" || w == "-h" || w == "-v";
      for (size_t k = 1; k < w.size(); ++k) {
        if (row.codeLetters.find(w[k]) != std::string_view::npos) {
          out.Opaque = true;
          return out;
        }
        if (row.digitLetters.find(w[k]) != std::string_view::npos) {
          // "-l" and "-0" take an octal number ("-0x" a hexadecimal one);
          // the letters after it are options of their own.
          const bool hex = w[k] == '0' && k + 1 < w.size() && w[k + 1] == 'x';
          if (hex) ++k;
          while (k + 1 < w.size() && std::isxdigit(static_cast<unsigned char>(w[k + 1])) &&
                 (hex || (w[k + 1] >= '0' && w[k + 1] <= '7'))) {
            ++k;
          }
          continue;
        }
        if (row.attachedLetters.find(w[k]) != std::string_view::npos) {
          if (innerNameIn(std::string("-") + w[k], row.scriptOptions)) {
            out.ScriptFiles.push_back(k + 1 < w.size() ? w.substr(k + 1) : (i + 1 < words.size() ? words[i + 1] : w));
            return out;
          }
          break;
        }
      }
      continue;
    }
    // The first operand: the script, or for a tool with subcommands the
    // subcommand ("run") before it.
    if (innerNameIn(w, {"run", "test"}) && innerNameIn(words[0], {"deno", "bun"})) continue;
    out.ScriptFiles.push_back(w);
    return out;
  }
  out.Opaque = !informational;
  return out;
}

// make: a makefile from standard input or a device, code given with
// --eval, and assignments that may replace what a recipe runs.
InnerCommands makeProgram(std::span<const std::string> words) {
  InnerCommands out;
  bool named = false;
  std::string directory;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    // It reports and stops before reading a makefile.
    if (innerNameIn(w, {"--version", "-v", "--help", "-h"})) {
      named = true;
      continue;
    }
    if (w.starts_with("--eval") || w == "-E" || (w.starts_with("-E") && !w.starts_with("--"))) {
      out.Opaque = true;
      return out;
    }
    if (auto v = optionValueAt(words, i, {"-f"}, {"--file", "--makefile"})) {
      if (v->empty() || *v == "-" || v->starts_with("/dev/") || v->starts_with("/proc/")) {
        out.Opaque = true;
        return out;
      }
      out.ScriptFiles.push_back(*v);
      named = true;
      continue;
    }
    if (auto v = optionValueAt(words, i, {"-C"}, {"--directory"})) {
      directory = *v;
      continue;
    }
    if (const size_t eq = w.find('='); eq != std::string::npos && !w.starts_with("-")) {
      std::string_view var = std::string_view(w).substr(0, eq);
      while (!var.empty() && (var.back() == ':' || var.back() == '+' || var.back() == '?' || var.back() == '!')) {
        var.remove_suffix(1);
      }
      const std::string_view value = std::string_view(w).substr(eq + 1);
      if (innerNameIn(var, {"SHELL", ".SHELLFLAGS", "MAKESHELL", "MAKEFLAGS", "MFLAGS", "MAKEFILES"}) ||
          value.find_first_of(" \t;|&$`()<>") != std::string_view::npos) {
        out.Opaque = true;
        return out;
      }
    }
  }
  if (!named) {
    for (std::string_view file : {"GNUmakefile", "makefile", "Makefile"}) {
      out.ScriptFiles.push_back(directory.empty() ? std::string(file) : platform::Join(directory, file));
    }
  }
  return out;
}

// Programs that start another from an option's value, a shell escape or
// an address: the option present makes the command unreadable.
bool runsProgramFromOption(std::string_view name, std::span<const std::string> words) {
  auto anyWord = [&](auto&& test) {
    for (size_t i = 1; i < words.size(); ++i) {
      if (test(std::string_view(words[i]), i)) return true;
    }
    return false;
  };
  // A long option or a unique abbreviation of it.
  auto longOption = [](std::string_view w, std::initializer_list<std::string_view> full) {
    if (!w.starts_with("--")) return false;
    const std::string_view n = w.substr(0, w.find('='));
    for (auto f : full) {
      if (n.size() >= 5 && f.starts_with(n)) return true;
    }
    return false;
  };
  if (name == "tar" || name == "gtar" || name == "bsdtar") {
    return anyWord([&](std::string_view w, size_t i) {
      if (longOption(w, {"--use-compress-program", "--to-command", "--checkpoint-action", "--info-script",
                         "--new-volume-script", "--rsh-command", "--rmt-command"})) {
        return true;
      }
      // Short clusters, and the first word in the old style without a dash.
      const bool cluster = (w.starts_with("-") && !w.starts_with("--")) || (i == 1 && !w.starts_with("-"));
      return cluster && w.find_first_of("IF") != std::string_view::npos;
    });
  }
  if (name == "zip") {
    return anyWord([&](std::string_view w, size_t) { return w.starts_with("-TT") || longOption(w, {"--unzip-command"}); });
  }
  if (name == "socat") {
    return anyWord([](std::string_view w, size_t) {
      const std::string lower = platform::ToLower(w);
      return lower.find("exec") != std::string::npos || lower.find("system") != std::string::npos;
    });
  }
  if (innerNameIn(name, {"nc", "ncat", "netcat", "nc.traditional", "nc.openbsd"})) {
    return anyWord([&](std::string_view w, size_t) {
      return w.starts_with("-e") || w.starts_with("-c") || longOption(w, {"--exec", "--sh-exec", "--lua-exec"}) ||
             (w.starts_with("-") && !w.starts_with("--") && w.find_first_of("ec") != std::string_view::npos);
    });
  }
  if (innerNameIn(name, {"ssh", "scp", "sshfs", "autossh", "mosh", "rsync", "git-upload-pack"})) {
    return anyWord([&](std::string_view w, size_t i) {
      const bool rsync = name == "rsync";
      if (rsync && (longOption(w, {"--rsh", "--rsync-path"}) ||
                    (w.starts_with("-") && !w.starts_with("--") && w.find('e') != std::string_view::npos))) {
        return true;
      }
      if (name == "mosh" && longOption(w, {"--ssh", "--server"})) return true;
      if (!rsync && (w == "-F" || (w.starts_with("-F") && !w.starts_with("--")))) return true;
      if (name == "scp" && w.starts_with("-S")) return true;
      std::string option;
      if (w == "-o" && i + 1 < words.size()) option = words[i + 1];
      if (w.starts_with("-o") && w.size() > 2) option = std::string(w.substr(2));
      const std::string lower = platform::ToLower(option);
      for (std::string_view key : {"proxycommand", "localcommand", "permitlocalcommand", "knownhostscommand", "match"}) {
        if (lower.starts_with(key)) return true;
      }
      return false;
    });
  }
  if (innerNameIn(name, {"less", "more", "most", "pg"})) {
    return anyWord([&](std::string_view w, size_t) {
      return w.starts_with("+") || w.starts_with("-k") || longOption(w, {"--lesskey-file", "--lesskey-src", "--lesskey-content"});
    });
  }
  if (name == "man") {
    return anyWord([&](std::string_view w, size_t) {
      return w.starts_with("-P") || w.starts_with("-H") || longOption(w, {"--pager", "--html"});
    });
  }
  if (innerNameIn(name, {"sort", "sdiff", "diff3"})) {
    return anyWord([&](std::string_view w, size_t) { return longOption(w, {"--compress-program", "--diff-program"}); });
  }
  if (innerNameIn(name, {"sqlite3", "psql", "mysql", "mariadb"})) {
    // The clients' own escapes (".shell", ".system", "\\!", "system") run
    // commands; without a statement they read statements from standard input.
    size_t operands = 0;
    bool statement = false;
    const bool escape = anyWord([&](std::string_view w, size_t) {
      if (!w.starts_with("-")) ++operands;
      statement = statement || w == "-c" || w == "-e" || longOption(w, {"--command", "--execute"});
      const std::string lower = platform::ToLower(w);
      return lower.find("shell") != std::string::npos || lower.find("system") != std::string::npos ||
             lower.find('!') != std::string::npos || lower.find(".load") != std::string::npos || w == "-f" ||
             w == "-init" || longOption(w, {"--file", "--init"});
    });
    return escape || !(statement || (name == "sqlite3" && operands >= 2));
  }
  return false;
}

// Programs whose whole purpose is to run what they are given, from words,
// a file, standard input or a terminal session: what they run is never
// read here.
bool runsWhatItIsGiven(std::string_view name) {
  return innerNameIn(name, {"prlimit", "setpriv", "unshare", "fakeroot", "fakechroot", "chroot", "sudo", "sudoedit",
                            "runuser", "systemd-run", "nsenter", "firejail", "bwrap", "proot", "capsh", "sg",
                            "newgrp", "pkexec", "dbus-run-session", "dbus-launch", "ssh-agent", "sshpass", "strace",
                            "ltrace", "valgrind", "perf", "gdb", "lldb", "catchsegv", "setarch", "linux32", "linux64",
                            "faketime", "torsocks", "proxychains", "proxychains4", "numactl", "cgexec", "chpst",
                            "entr", "at", "batch", "crontab", "tmux", "screen", "dtach", "expect", "parallel",
                            "busybox", "toybox", "xvfb-run", "nocache", "chronic", "vim", "vi", "nvim", "view",
                            "vimdiff", "rvim", "gvim", "ex", "ed", "red", "emacs", "emacsclient", "hash", "enable",
                            "fc", "irb", "ghci", "ipython", "bpython", "ptpython", "R", "jrunscript", "jjs",
                            "npx", "bunx", "pnpx", "uvx", "dc", "m4", "ftp", "lftp", "sftp", "tftp", "telnet",
                            // Shells whose language this reader does not follow.
                            "fish", "csh", "tcsh", "nu", "elvish", "xonsh", "pwsh", "powershell", "osh", "ysh"});
}

// Container runners put the working directory in reach of what they run;
// package runners fetch and run a named program.
bool runsInContainerOrPackage(std::string_view name, std::span<const std::string> words) {
  size_t i = 1;
  while (i < words.size() && words[i].starts_with("-")) ++i;
  if (i >= words.size()) return false;
  const std::string& sub = words[i];
  if (innerNameIn(name, {"docker", "podman", "nerdctl"})) return innerNameIn(sub, {"run", "exec", "create", "compose"});
  if (innerNameIn(name, {"npm", "pnpm", "yarn", "bun"})) return innerNameIn(sub, {"exec", "x", "dlx"});
  return false;
}

// xargs puts what it reads where its replacement string stands: a command
// built from standard input.
InnerCommands xargsReplacement(std::span<const std::string> words) {
  InnerCommands out;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    std::optional<std::string> token;
    if (w == "-i" || w == "--replace") token = "{}";
    if (auto v = optionValueAt(words, i, {"-I", "-J"}, {"--replace"})) token = v->empty() ? "{}" : *v;
    if (w.starts_with("-i") && w.size() > 2) token = w.substr(2);
    if (!token) continue;
    // The input in the command's name (or before it), or in the text a
    // shell or another launcher runs.
    size_t name = i + 1;
    while (name < words.size() && (words[name].starts_with("-") ||
                                   words[name].find_first_not_of("0123456789") == std::string::npos)) {
      ++name;
    }
    for (size_t k = i + 1; k < words.size(); ++k) {
      if (words[k].find(*token) == std::string::npos) continue;
      if (k <= name) out.Opaque = true;
      for (size_t m = name; m < k && !out.Opaque; ++m) out.Opaque = !innerCommandTexts(words.subspan(m)).empty();
    }
    return out;
  }
  return out;
}

// A shell's "-c" whose script is not on the command line (xargs or a
// caller adds it), or a shell with no script: unreadable.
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
  if (section == "sendemail") return innerNameIn(name, {"smtpserver", "tocmd", "cccmd", "sendmailcmd"});
  if (section == "imap") return name == "tunnel";
  if (section == "interactive") return name == "difffilter";
  if (section == "submodule") return sub && name == "update" && platform::TrimSpaceView(value).starts_with("!");
  if (section == "trailer") return sub && innerNameIn(name, {"command", "cmd"});
  if (section == "guitool") return sub && name == "cmd";
  // A file of settings, or a transport that runs a command line (ext::).
  if (section == "include" || section == "includeif") return name == "path";
  if (section == "protocol") return name == "allow";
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
  if (name == "eval" && words.size() > 1) return InnerCommands{{joinShellWords(words.subspan(1))}, false, {}};
  if (name == "trap" && words.size() > 2 && !words[1].starts_with("-")) return InnerCommands{{words[1]}, false, {}};
  if (name == "xargs") return xargsReplacement(words);
  if (name == "mapfile" || name == "readarray") {
    InnerCommands out;
    for (size_t i = 1; i < words.size(); ++i) {
      if (auto v = optionValueAt(words, i, {"-C"}, {})) out.Scripts.push_back(*v);
    }
    return out;
  }
  if (name == "source" || name == ".") {
    InnerCommands out;
    if (words.size() < 2 || words[1] == "-" || words[1].starts_with("/dev/") || words[1].starts_with("/proc/")) {
      out.Opaque = true;
    } else {
      out.ScriptFiles.push_back(words[1]);
    }
    return out;
  }
  if (name == "make" || name == "gmake" || name == "bmake" || name == "pmake" || name == "remake") {
    return makeProgram(words);
  }
  if (const InterpreterRow* row = interpreterRowFor(name)) return interpreterProgram(words, *row);
  if (runsWhatItIsGiven(name) || runsProgramFromOption(name, words) || runsInContainerOrPackage(name, words)) {
    return InnerCommands{{}, true, {}};
  }
  return {};
}

std::vector<size_t> commandStartPositions(std::span<const std::string> words) {
  static constexpr std::array<std::string_view, 23> kLaunchers = {
      "command", "builtin", "exec",   "eval",    "xargs",  "sudo",   "doas",    "env",
      "nohup",   "nice",    "time",   "timeout", "stdbuf", "setsid", "chrt",    "ionice",
      "taskset", "flock",   "unbuffer", "parallel", "su", "watch", "sshpass"};
  // Project tools run the command after their run subcommand ("poetry
  // run", "bundle exec", "cmake -E").
  static constexpr std::array<std::string_view, 11> kRunners = {
      "poetry", "pipenv", "uv", "pdm", "hatch", "rye", "bundle", "conda", "mamba", "direnv", "cmake"};
  std::vector<size_t> starts{0};
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t i = starts[k];
    if (i >= words.size()) continue;
    const std::string name = platform::Base(words[i]);
    bool launcher = false;
    for (auto l : kLaunchers) launcher = launcher || l == name;
    for (auto r : kRunners) {
      if (r != name) continue;
      size_t sub = i + 1;
      while (sub < words.size() && words[sub].starts_with("-") && words[sub] != "-E") ++sub;
      if (sub < words.size() && innerNameIn(words[sub], {"run", "exec", "-E"})) {
        launcher = true;
        i = sub;
      }
    }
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
