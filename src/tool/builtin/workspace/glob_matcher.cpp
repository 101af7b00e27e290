/*
 * Turns gitignore-like pattern texts into two forms: compiled matchers that test a path in
 * process, and exclusion globs that ripgrep takes as text. CompileGlobIgnoreMatchers normalizes,
 * parses and compiles each text, and GlobMatchIgnored walks the result in sequence, so the
 * matchers must stay in the order of their patterns. The two ripgrep functions work from the raw
 * texts and directories and share no state with the matchers.
 */
#include "tool/builtin/workspace/glob_matcher.h"

#include <algorithm>

#include <optional>

#include "config/config.h"
#include "platform/path/path.h"
#include "platform/regex/glob.h"
#include "platform/text/text.h"

namespace quarn::workspace {

namespace {

// Trimmed, "~" expanded, and "//x" (exactly two slashes) read as "/x".
std::string normalizeGlobIgnorePattern(std::string_view text) {
  std::string p = config::ExpandHome(platform::TrimSpace(text));
  // "//srv/x" becomes "/srv/x" and a bare "//" becomes "/", while "///x" stays as it is.
  if (p.size() >= 2 && p[0] == '/' && p[1] == '/' && (p.size() == 2 || p[2] != '/')) p.erase(0, 1);
  return p;
}

struct IgnoreLine {
  std::string text;
  bool negate = false;
};

std::optional<IgnoreLine> parseIgnoreFilePattern(std::string_view text) {
  std::string p = platform::TrimSpace(text);
  if (p.empty() || p[0] == '#') return std::nullopt;
  IgnoreLine line;
  if (p[0] == '!') {
    line.negate = true;
    p = platform::TrimSpace(std::string_view(p).substr(1));
    if (p.empty()) return std::nullopt;
  }
  if (p[0] == '/') p.erase(0, 1);
  if (!p.empty() && p.back() == '/') {
    p.pop_back();
    p += "/**";
  }
  line.text = std::move(p);
  return line;
}

}  // namespace

std::string GlobPatternToRegex(std::string_view pattern) {
  return platform::GlobToRegex(pattern, {.Braces = true});
}

platform::Result<platform::Regex> CompileGlobMatcher(std::string_view pattern) {
  std::string p = platform::TrimSpace(pattern);
  if (p.empty()) return std::unexpected(platform::Error("empty pattern"));
  return platform::Regex::Compile("^" + GlobPatternToRegex(p) + "$");
}

std::vector<GlobIgnoreMatcher> CompileGlobIgnoreMatchers(const std::vector<std::string>& patterns) {
  std::vector<GlobIgnoreMatcher> out;
  for (const auto& raw : patterns) {
    std::string text = normalizeGlobIgnorePattern(raw);
    if (text.empty()) continue;
    bool negate = false;
    // A leading slash marks an absolute pattern, which skips the ignore-line rules and so keeps
    // its slashes as written.
    if (text[0] != '/') {
      auto line = parseIgnoreFilePattern(text);
      if (!line) continue;
      text = std::move(line->text);
      negate = line->negate;
    }
    auto re = CompileGlobMatcher(text);
    // Also drops a bare "!/", whose text is empty by now and fails as an empty pattern.
    if (!re) continue;
    GlobIgnoreMatcher m{.Matcher = std::move(*re)};
    m.Absolute = !text.empty() && text[0] == '/';
    m.BasenameOnly = !m.Absolute && text.find('/') == std::string::npos;
    m.Negate = negate;
    out.push_back(std::move(m));
  }
  return out;
}

bool GlobMatchIgnored(std::string_view absolutePath, std::string_view path,
                      std::string_view displayPath, const std::vector<GlobIgnoreMatcher>& matchers) {
  if (matchers.empty()) return false;
  std::string cleaned = platform::Clean(absolutePath);
  std::string base = platform::Base(path);
  bool ignored = false;
  for (const auto& m : matchers) {
    bool hit = m.Absolute ? m.Matcher.Match(cleaned)
                          : m.Matcher.Match(path) || m.Matcher.Match(displayPath) ||
                                (m.BasenameOnly && m.Matcher.Match(base));
    // No early exit: with "*.log" then "!keep.log", the path keep.log is first ignored and then
    // taken out again; in the reverse order it stays ignored.
    if (hit) ignored = !m.Negate;
  }
  return ignored;
}

std::vector<std::string> RipgrepIgnorePatterns(const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  for (const auto& raw : patterns) {
    std::string_view text = platform::TrimSpaceView(raw);
    if (text.empty()) continue;
    if (text.front() == '!') text.remove_prefix(1);
    out.push_back(!text.empty() && text.front() == '/' ? "!" + std::string(text) : "!**/" + std::string(text));
  }
  return out;
}

std::vector<std::string> RipgrepExcludedDirectoryGlobs(const std::vector<std::string>& directories,
                                                       std::string_view searchDirectory) {
  std::vector<std::string> out;
  if (directories.empty()) return out;
  std::vector<std::string> bases{platform::Clean(searchDirectory)};
  // A directory may be given by its real path while the search path is a link, so both spellings
  // serve as a base.
  if (auto real = platform::EvalSymlinks(searchDirectory); real && *real != bases.front()) bases.push_back(*real);
  for (const auto& dir : directories) {
    for (const auto& base : bases) {
      auto rel = platform::Rel(base, platform::Clean(dir));
      // Skips the search directory itself and whatever lies outside this base.
      if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../") || platform::IsAbs(*rel)) continue;
      // ripgrep prints (and matches) the paths below an absolute search path
      // absolutely, where a glob anchored with "/" never matches; "**" and
      // the whole printed path name the one directory.
      const std::string printed = platform::Join(bases.front(), *rel);
      // These characters would be read as glob syntax, so such a directory gets no glob and
      // callers cannot count on one per directory.
      if (printed.find_first_of("*?[]{}\\!") != std::string::npos) continue;
      std::string glob = "!**" + printed;
      if (std::find(out.begin(), out.end(), glob) == out.end()) out.push_back(std::move(glob));
    }
  }
  return out;
}

}  // namespace quarn::workspace
