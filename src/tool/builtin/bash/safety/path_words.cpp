/*
 * Resolves one word of a command to a cleaned path, and tells from a word's text alone whether it
 * needs the shell's expansion or climbs with "..".
 */
#include "tool/builtin/bash/safety/path_words.h"

#include "config/config.h"
#include "platform/path/path.h"
#include "platform/text/text.h"

namespace quarn::bash {

std::string resolveShellPath(std::string_view word, std::string_view workingDirectory) {
  while (!word.empty() && (word.front() == '\'' || word.front() == '"')) word.remove_prefix(1);
  while (!word.empty() && (word.back() == '\'' || word.back() == '"')) word.remove_suffix(1);
  const std::string expanded = config::ExpandHome(word);
  // A word of nothing but quotes gives an empty result; joined onto the base it would name the
  // working directory itself.
  if (expanded.empty()) return {};
  if (expanded.starts_with("/")) return platform::Clean(expanded);
  std::string base(workingDirectory);
  if (base.empty()) base = platform::Abs(".").value_or(".");
  return platform::Clean(platform::Join(base, expanded));
}

bool hasDynamicShellPath(std::string_view raw) {
  const std::string_view word = platform::TrimSpaceView(raw);
  if (word.find_first_of("$`%") != std::string_view::npos) return true;
  if (word.starts_with("=")) return true;
  return word.starts_with("~") && word != "~" && !word.starts_with("~/");
}

// Ask this of the raw word, since cleaning folds ".." away. Whole components are compared:
// "a/../b" matches, "a..b" does not.
bool hasParentTraversal(std::string_view word) {
  size_t start = 0;
  while (start <= word.size()) {
    size_t end = word.find('/', start);
    if (end == std::string_view::npos) end = word.size();
    if (word.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace quarn::bash
