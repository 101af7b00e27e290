/*
 * Quotes words for a shell, finds executables against a caller's environment map, and edits
 * NAME=value lists and string lists. The functions keep no state between calls and return fresh
 * values, so no order of calls matters. An executable lookup reads PATH through the map lookup,
 * splits it and tests the candidates with the same file check that a name containing a slash gets.
 * When the map has no PATH, the platform's own lookup takes over.
 */
#include <sys/stat.h>

#include <set>

#include "platform/path/path.h"
#include "platform/process/process.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/shellenv/shellenv.h"

namespace quarn::shellenv {

std::string ShellSingleQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // A single-quoted string cannot hold its own quote, so this closes the string, adds an
      // escaped quote and reopens it: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}


std::string ShellQuoteArgs(std::span<const std::string> words) {
  static constexpr std::string_view kSpecial = "\"'\\ \t\n$`;|&<>(){}*?[]~#";
  std::string out;
  bool first = true;
  for (const auto& word : words) {
    if (!first) out += ' ';
    first = false;
    // An empty word must be quoted as well, or it would vanish from the command line and shift the
    // arguments after it.
    if (!word.empty() && word.find_first_of(kSpecial) == std::string::npos) {
      out += word;
      continue;
    }
    out += ShellSingleQuote(word);
  }
  return out;
}

bool IsExecutableFile(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::optional<std::string> EnvironmentMapValue(const env::Map* environment, std::string_view name) {
  if (environment == nullptr) return std::nullopt;
  // An exact key wins over one padded with spaces, even when the padded one comes first in the
  // map.
  if (auto it = environment->find(name); it != environment->end()) return it->second;
  for (const auto& [key, value] : *environment) {
    if (platform::TrimSpaceView(key) == name) return value;
  }
  return std::nullopt;
}

platform::Result<std::string> LookPathWithEnvironment(std::string_view name,
                                                      const env::Map* environment) {
  if (name.find_first_of("/\\") != std::string_view::npos) {
    if (IsExecutableFile(name)) return std::string(name);
    return platform::Fail("executable " + platform::Quote(name) + " is not available");
  }
  auto path = EnvironmentMapValue(environment, "PATH");
  if (!path) return platform::LookPath(name);
  // Only absolute elements count: an empty or relative one would find a
  // program planted in the project the command works in.
  for (const auto& dir : platform::SplitList(*path)) {
    if (!platform::IsAbs(dir)) continue;
    const std::string candidate = platform::Join(dir, name);
    if (IsExecutableFile(candidate)) return candidate;
  }
  return platform::Fail("executable " + platform::Quote(name) + " was not found in PATH");
}

std::vector<std::string> WithEnvVar(std::span<const std::string> entries, std::string_view name,
                                    std::string_view value) {
  std::vector<std::string> out;
  out.reserve(entries.size() + 1);
  bool replaced = false;
  for (const auto& entry : entries) {
    const auto eq = entry.find('=');
    if (eq != std::string::npos && std::string_view(entry).substr(0, eq) == name) {
      // Setting A to 9 in A=1, B=2, A=3 gives A=9, B=2: the first match keeps its place and the
      // second is dropped.
      if (!replaced) out.push_back(std::string(name) + "=" + std::string(value));
      replaced = true;
      continue;
    }
    out.push_back(entry);
  }
  if (!replaced) out.push_back(std::string(name) + "=" + std::string(value));
  return out;
}

std::vector<std::string> DedupeStrings(std::span<const std::string> values) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& v : values) {
    std::string trimmed = platform::TrimSpace(v);
    // insert reports false for a value already seen, so the first occurrence fixes the position.
    if (trimmed.empty() || !seen.insert(trimmed).second) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

}  // namespace quarn::shellenv
