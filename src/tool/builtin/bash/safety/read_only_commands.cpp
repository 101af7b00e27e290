// The last look at the arguments of read-only commands that read only
// without certain arguments, the docker registry, and the xargs check.

#include <array>
#include <memory>
#include <string>

#include "platform/regex/regex.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/safety/read_only_internal.h"

namespace quarn::bash {
namespace {

template <size_t N>
bool readOnlyArgIn(std::string_view word, const std::array<std::string_view, N>& set) {
  for (auto s : set) {
    if (s == word) return true;
  }
  return false;
}

// Equal to one of |names|, or one of them followed by "=".
template <size_t N>
bool readOnlyArgIsOption(std::string_view word, const std::array<std::string_view, N>& names) {
  for (auto n : names) {
    if (word == n || (word.starts_with(n) && word.size() > n.size() && word[n.size()] == '=')) return true;
  }
  return false;
}

bool readOnlyAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool readOnlyAsciiDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view readOnlyArgFlagName(std::string_view word) { return word.substr(0, word.find('=')); }

constexpr std::array<std::string_view, 6> kXargsTargets = {"wc", "echo", "grep", "head", "tail", "printf"};

}  // namespace

bool echoIsDangerous(std::string_view segment, std::span<const std::string>) {
  bool single = false;
  bool dbl = false;
  for (size_t i = 0; i < segment.size();) {
    size_t size = 1;
    const char32_t r = platform::DecodeRune(segment, i, &size);
    i += size == 0 ? 1 : size;
    if (r == U'\\' && !single) return true;
    if (r == U'\'' && !dbl) {
      single = !single;
      continue;
    }
    if (r == U'"') {
      if (!single) dbl = !dbl;
      continue;
    }
    if (single || dbl) continue;
    switch (r) {
      case U'\n': case U'\r': case U'!': case U'#': case U'$': case U'&': case U'(': case U')':
      case U';': case U'<': case U'>': case U'`': case U'{': case U'|': case U'}':
        return true;
      default:
        break;
    }
  }
  return single || dbl;
}

bool dateIsDangerous(std::string_view, std::span<const std::string> args) {
  static constexpr std::array<std::string_view, 6> kValueFlags = {"-d", "--date", "-r", "--reference",
                                                                  "--iso-8601", "--rfc-3339"};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w.starts_with("-")) {
      if (readOnlyArgIn(readOnlyArgFlagName(w), kValueFlags) && w.find('=') == std::string::npos) ++i;
      continue;
    }
    if (!w.starts_with("+")) return true;
  }
  return false;
}

bool jqIsDangerous(std::string_view, std::span<const std::string> args) {
  static constexpr std::array<std::string_view, 7> kFileFlags = {
      "-f", "--from-file", "--rawfile", "--slurpfile", "--run-tests", "-l", "--library-path"};
  static const platform::Regex envWord = platform::Regex::MustCompile(R"((?i)\benv\b)");
  for (const auto& arg : args) {
    const std::string w = platform::ToLower(arg);
    if (readOnlyArgIsOption(w, kFileFlags)) return true;
    if (w.find("system(") != std::string::npos || w.find("$env") != std::string::npos) return true;
    if (envWord.Match(w)) return true;
    // "import" loads data files from the search path as "include" does.
    for (std::string_view word : {"include", "module", "import"}) {
      if (w.find(word) != std::string::npos) return true;
    }
  }
  return false;
}

bool findIsDangerous(std::string_view, std::span<const std::string> args) {
  static constexpr std::array<std::string_view, 9> kActions = {
      "-exec", "-execdir", "-ok", "-okdir", "-delete", "-fls", "-fprint", "-fprint0", "-fprintf"};
  for (const auto& w : args) {
    if (readOnlyArgIsOption(w, kActions)) return true;
  }
  return false;
}

bool tputIsDangerous(std::string_view, std::span<const std::string> args) {
  static constexpr std::array<std::string_view, 24> kCapabilities = {
      "init", "reset", "rs1", "rs2", "rs3", "is1", "is2", "is3", "iprog", "if", "rf", "clear",
      "flash", "mc0", "mc4", "mc5", "mc5i", "mc5p", "pfkey", "pfloc", "pfx", "pfxl", "smcup", "rmcup"};
  for (const auto& w : args) {
    if (w == "-S") return true;
    if (w.size() > 2 && w.starts_with("-") && !w.starts_with("--") && w.find('S', 1) != std::string::npos) {
      return true;
    }
    if (readOnlyArgIn(w, kCapabilities)) return true;
  }
  return false;
}

bool sedIsDangerous(std::string_view segment, std::span<const std::string>) { return !readOnlySedAllowed(segment); }

bool psIsDangerous(std::string_view, std::span<const std::string> args) {
  for (const auto& w : args) {
    if (w.empty() || w.starts_with("-") || w.find('e') == std::string::npos) continue;
    bool letters = true;
    for (char c : w) letters = letters && readOnlyAsciiLetter(c);
    if (letters) return true;
  }
  return false;
}

bool lsofIsDangerous(std::string_view, std::span<const std::string> args) {
  for (const auto& w : args) {
    if (w.starts_with("+m") || w == "--help" || w == "--version") return true;
  }
  return false;
}

bool pyrightIsDangerous(std::string_view, std::span<const std::string> args) {
  for (const auto& w : args) {
    if (w == "--watch" || w == "-w") return true;
  }
  return false;
}

bool ipIsDangerous(std::string_view, std::span<const std::string> args) {
  return !(args.size() == 1 && args[0] == "addr");
}

bool ifconfigIsDangerous(std::string_view, std::span<const std::string> args) {
  if (args.empty()) return false;
  if (args.size() > 1) return true;
  const std::string& w = args[0];
  if (w.empty()) return false;
  if (!readOnlyAsciiLetter(w[0])) return true;
  for (size_t i = 1; i < w.size(); ++i) {
    const char c = w[i];
    if (!readOnlyAsciiLetter(c) && !readOnlyAsciiDigit(c) && c != '-' && c != '_') return true;
  }
  return false;
}

bool historyIsDangerous(std::string_view, std::span<const std::string> args) {
  if (args.empty()) return false;
  if (args.size() > 1 || args[0].empty()) return true;
  for (char c : args[0]) {
    if (!readOnlyAsciiDigit(c)) return true;
  }
  return false;
}

bool uniqIsDangerous(std::string_view, std::span<const std::string> args) {
  static constexpr std::array<std::string_view, 6> kValueFlags = {"-f", "--skip-fields", "-s",
                                                                  "--skip-chars", "-w", "--check-chars"};
  size_t operands = 0;
  bool flagsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (!flagsEnded && w == "--") {
      flagsEnded = true;
      continue;
    }
    if (!flagsEnded && w.size() > 1 && w.starts_with("-")) {
      if (readOnlyArgIn(w, kValueFlags)) ++i;
      continue;
    }
    if (!w.empty()) ++operands;
  }
  return operands > 1;
}

bool gitReflogIsDangerous(std::string_view, std::span<const std::string> args) {
  for (const auto& w : args) {
    if (w == "expire" || w == "delete" || w == "exists") return true;
  }
  return false;
}

bool gitRemoteIsDangerous(std::string_view, std::span<const std::string> args) {
  for (const auto& w : args) {
    if (w != "-v" && w != "--verbose") return true;
  }
  return false;
}

bool gitRemoteShowIsDangerous(std::string_view, std::span<const std::string> args) {
  const std::string* name = nullptr;
  size_t left = 0;
  for (const auto& w : args) {
    if (w == "-n") continue;
    ++left;
    name = &w;
  }
  if (left != 1) return true;
  for (char c : *name) {
    if (!readOnlyAsciiLetter(c) && !readOnlyAsciiDigit(c) && c != '_' && c != '-') return true;
  }
  return false;
}

bool gitLsRemoteIsDangerous(std::string_view, std::span<const std::string> args) {
  for (const auto& w : args) {
    if (w.starts_with("-")) continue;
    if (w.find("://") != std::string::npos || w.find_first_of("@:$") != std::string::npos) return true;
  }
  return false;
}

bool branchOrTagIsDangerous(std::span<const std::string> args, bool branch) {
  static constexpr std::array<std::string_view, 4> kBranchValueFlags = {"--contains", "--no-contains",
                                                                        "--points-at", "--sort"};
  static constexpr std::array<std::string_view, 6> kTagValueFlags = {"--contains", "--no-contains", "--points-at",
                                                                     "--sort", "--format", "-n"};
  static constexpr std::array<std::string_view, 11> kBranchChanges = {
      "--edit-description", "--delete", "--move", "--copy", "--set-upstream-to", "-d", "-D", "-m", "-M", "-c", "-C"};
  static constexpr std::array<std::string_view, 7> kTagChanges = {"--delete", "--annotate", "--sign", "-a",
                                                                  "-s", "-u", "-d"};
  bool list = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--") {
      for (size_t j = i + 1; j < args.size(); ++j) {
        if (!args[j].empty()) return !list;
      }
      return false;
    }
    if (!w.starts_with("-")) {
      if (!list) return true;
      continue;
    }
    if (w == "-l" || w == "--list" || (!w.starts_with("--") && w.size() > 2 && w.find('l', 1) != std::string::npos)) {
      list = true;
    }
    const std::string_view name = readOnlyArgFlagName(w);
    const bool attached = w.find('=') != std::string::npos;
    const bool valueFlag = branch ? readOnlyArgIn(name, kBranchValueFlags) : readOnlyArgIn(name, kTagValueFlags);
    if (valueFlag && !attached) {
      if (i + 1 >= args.size()) return true;
      ++i;
    } else if ((name == "--merged" || name == "--no-merged") && !attached) {
      if (i + 1 < args.size() && !args[i + 1].starts_with("-")) ++i;
    }
    if (branch ? readOnlyArgIn(name, kBranchChanges) : readOnlyArgIn(name, kTagChanges)) return true;
  }
  return false;
}

bool gitBranchIsDangerous(std::string_view, std::span<const std::string> args) {
  return branchOrTagIsDangerous(args, true);
}

bool gitTagIsDangerous(std::string_view, std::span<const std::string> args) {
  return branchOrTagIsDangerous(args, false);
}

bool dockerIsDangerous(std::string_view, std::span<const std::string> args) {
  static constexpr std::array<std::string_view, 2> kWriting = {"--format-file", "--output"};
  for (const auto& w : args) {
    if (readOnlyArgIsOption(w, kWriting)) return true;
  }
  return false;
}

ReadOnlyResolvedSpec resolveDockerSpec(std::span<const std::string> words) {
  struct DockerRow {
    std::string_view name, switches, strings;
  };
  static constexpr std::array<DockerRow, 4> kRows = {{
      {"ps", "-a --all -q --quiet -s --size --no-trunc --latest -l", "--filter --format --last -n"},
      {"logs", "-f --follow -t --timestamps --details", "--tail -n --since --until"},
      {"images", "-a --all -q --quiet --no-trunc --digests", "--filter --format --tree"},
      {"inspect", "-s --size", "--format -f --type"},
  }};
  static const readOnlySpecTable table = [] {
    readOnlySpecTable t;
    for (const auto& row : kRows) {
      auto map = std::make_shared<readOnlyFlagMap>();
      for (auto [list, kind] : {std::pair{row.switches, readOnlyFlagType::readOnlyFlagSwitch},
                                std::pair{row.strings, readOnlyFlagType::readOnlyFlagString}}) {
        addReadOnlyFlags(*map, list, kind);
      }
      t.emplace(std::string(row.name), ReadOnlyCommandSpec{.flags = std::move(map),
                                                           .allowPositionals = true,
                                                           .respectsDoubleDash = true,
                                                           .dangerousCallback = dockerIsDangerous});
    }
    return t;
  }();
  if (words.size() < 2 || words[0] != "docker") return {};
  const auto it = table.find(words[1]);
  if (it == table.end()) return {};
  return ReadOnlyResolvedSpec{.spec = it->second, .commandWordCount = 2, .found = true};
}

bool validateOneXargsFlag(std::span<const std::string> words, size_t& index, const readOnlyFlagMap& flags) {
  const std::string& w = words[index];
  const bool attached = w.find('=') != std::string::npos;
  const std::string_view name = readOnlyArgFlagName(w);
  if (const auto it = flags.find(name); it != flags.end()) {
    if (it->second == readOnlyFlagType::readOnlyFlagSwitch) return !attached;
    if (attached) {
      return w.starts_with("--") && validateReadOnlyFlagValue(w.substr(w.find('=') + 1), it->second);
    }
    if (index + 1 >= words.size()) return false;
    const std::string& value = words[index + 1];
    if (value.starts_with("-") || !validateReadOnlyFlagValue(value, it->second)) return false;
    ++index;
    return true;
  }
  if (name.starts_with("--") || name.size() <= 2 || attached) return false;
  for (size_t i = 1; i < name.size(); ++i) {
    const auto it = flags.find(std::string{'-', name[i]});
    if (it == flags.end() || it->second != readOnlyFlagType::readOnlyFlagSwitch) return false;
  }
  return true;
}

bool validateXargsInvocation(std::span<const std::string> words, const readOnlyFlagMap& flags, size_t first) {
  for (size_t i = first; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") return i + 1 < words.size() && readOnlyArgIn(words[i + 1], kXargsTargets);
    if (!w.starts_with("-") || w == "-") return readOnlyArgIn(w, kXargsTargets);
    if (!validateOneXargsFlag(words, i, flags)) return false;
  }
  return false;
}

}  // namespace quarn::bash
