// Whether one command segment is a read-only invocation: its row, then a
// walk of its argument words against the row's flags.

#include <string>

#include "tool/builtin/bash/safety/read_only_internal.h"

namespace quarn::bash {
namespace {

// True for an empty text as well, so each caller first makes sure that at least one character is
// left to test.
bool readOnlyAllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A descending git sort key such as "-committerdate".
bool isGitDescendingSortKey(std::string_view value) {
  // A lone "-" is too short to be a key. Digits and any other sign end the match, so
  // "-version:refname" passes and "-5" does not.
  if (value.size() < 2 || value[0] != '-') return false;
  for (char c : value.substr(1)) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && c != '-' && c != '.' && c != ':' && c != '_') return false;
  }
  return true;
}

ReadOnlyResolvedSpec readOnlyFoundInTable(const readOnlySpecTable& table, const std::string& name) {
  const auto it = table.find(name);
  if (it == table.end()) return {};
  return ReadOnlyResolvedSpec{.spec = it->second, .commandWordCount = 1, .found = true};
}

}  // namespace

// The tables are keyed by the first word alone and report one command word, whereas git and docker
// hand all their words to resolvers of their own. A name in both tables would take its simple row,
// as that one is searched first.
ReadOnlyResolvedSpec resolveReadOnlySpec(std::span<const std::string> words) {
  if (words.empty()) return {};
  if (words[0] == "git") return resolveGitSpecExact(words);
  if (words[0] == "docker") return resolveDockerSpec(words);
  if (auto r = readOnlyFoundInTable(readOnlySimpleSpecs(), words[0]); r.found) return r;
  return readOnlyFoundInTable(commonReadOnlySpecs(), words[0]);
}

// Splits "-A5" into the flag "-A" and the digits "5". The flag must take a string or a number;
// after a switch the digits would have no meaning.
bool validateAttachedNumericFlag(std::string_view word, const readOnlyFlagMap& flags) {
  if (word.size() < 3 || word[0] != '-' || word[1] == '-') return false;
  const auto it = flags.find(word.substr(0, 2));
  if (it == flags.end()) return false;
  if (it->second != readOnlyFlagType::readOnlyFlagString && it->second != readOnlyFlagType::readOnlyFlagNumber) {
    return false;
  }
  return readOnlyAllDigits(word.substr(2));
}

bool validateReadOnlyFlags(std::span<const std::string> words, size_t first, const readOnlyFlagMap& flags,
                           bool allowPositionals, bool respectsDoubleDash, std::string_view commandName) {
  const bool git = commandName == "git";
  for (size_t i = first; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word.empty()) continue;
    // Whatever follows "--" is an operand and is not looked at again. A row without operands
    // accepts "--" only as the last word.
    if (word == "--" && respectsDoubleDash) return allowPositionals || i + 1 == words.size();
    if (commandName == "echo" && allowPositionals) continue;
    if (!word.starts_with("-") || word == "-") {
      if (!allowPositionals) return false;
      continue;
    }
    const size_t eq = word.find('=');
    const bool attached = eq != std::string::npos;
    const std::string_view name = std::string_view(word).substr(0, eq);
    const auto it = flags.find(name);
    if (it == flags.end()) {
      // "-5" for git, head and tail: a count of lines or commits.
      if ((git || commandName == "head" || commandName == "tail") && word.size() > 1 &&
          readOnlyAllDigits(std::string_view(word).substr(1))) {
        continue;
      }
      if ((commandName == "grep" || commandName == "rg") && validateAttachedNumericFlag(word, flags)) continue;
      // What is left may be a bundle of one-letter switches: "-rn" is accepted if "-r" and "-n"
      // are both switches. A letter that takes a value refuses the word, because its value would
      // go unchecked.
      if (name.starts_with("--") || name.size() <= 2 || attached) return false;
      for (size_t c = 1; c < name.size(); ++c) {
        const auto sw = flags.find(std::string{'-', name[c]});
        if (sw == flags.end() || sw->second != readOnlyFlagType::readOnlyFlagSwitch) return false;
      }
      continue;
    }
    if (it->second == readOnlyFlagType::readOnlyFlagSwitch) {
      if (attached) return false;
      continue;
    }
    const bool sortKey = git && name == "--sort";
    std::string_view value;
    if (attached) {
      // Only long flags may carry a value after "=", so "--lines=5" goes on and "-n=5" is refused.
      if (!word.starts_with("--")) return false;
      value = std::string_view(word).substr(eq + 1);
    } else {
      if (i + 1 >= words.size()) return false;
      // Moving i here consumes the value, so it is not judged again as an operand or a flag.
      value = words[++i];
      if (value.starts_with("-") && value != "-" && !(sortKey && isGitDescendingSortKey(value))) return false;
    }
    // Repeats the dash test for attached values, which skipped the one above:
    // "--sort=-committerdate" passes for git, "--sort=-size" for ls does not. A lone "-" is
    // refused here too for the string kind.
    if (it->second == readOnlyFlagType::readOnlyFlagString && value.starts_with("-") &&
        !(sortKey && isGitDescendingSortKey(value))) {
      return false;
    }
    if (!validateReadOnlyFlagValue(value, it->second)) return false;
  }
  return true;
}

// Collects operands without judging the flags; nullopt means no row, an empty list means no
// operands. Text values stay in, so "grep -f list x" gives both list and x.
std::optional<std::vector<std::string>> readOnlyRowOperands(std::span<const std::string> words) {
  const ReadOnlyResolvedSpec r = resolveReadOnlySpec(words);
  if (!r.found) return std::nullopt;
  std::vector<std::string> out;
  for (size_t i = r.commandWordCount; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--" && r.spec.respectsDoubleDash) {
      out.insert(out.end(), words.begin() + static_cast<ptrdiff_t>(i + 1), words.end());
      break;
    }
    if (!w.starts_with("-") || w == "-") {
      if (!w.empty()) out.push_back(w);
      continue;
    }
    // A number is never a path; of the texts only a format is known not to
    // be one (a row's kind cannot tell a file name from other text).
    const std::string_view name = std::string_view(w).substr(0, w.find('='));
    const auto it = r.spec.flags->find(name);
    const bool format = name == "--format" || name == "--printf" || (words[0] == "stat" && name == "-c");
    // A value after "=" sits in the same word, so only a detached one is skipped: "head -n 5 a"
    // gives just a.
    if (it != r.spec.flags->end() && w.find('=') == std::string::npos &&
        (it->second == readOnlyFlagType::readOnlyFlagNumber || (format && it->second == readOnlyFlagType::readOnlyFlagString))) {
      ++i;
    }
  }
  return out;
}

bool validateReadOnlyInvocation(std::string_view segment, std::span<const std::string> words) {
  if (words.empty()) return false;
  if ((words[0] == "grep" || words[0] == "rg") && segment.find_first_of("\r\n") != std::string_view::npos) {
    return false;
  }
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    // The shell would replace such a word at run time, so its text here proves nothing. Likewise
    // "{a,b}" or "{1..3}" becomes several words, while "{}" stays as it is and passes.
    if (w.find('$') != std::string::npos) return false;
    if (w.find('{') != std::string::npos &&
        (w.find(',') != std::string::npos || w.find("..") != std::string::npos)) {
      return false;
    }
  }
  const ReadOnlyResolvedSpec r = resolveReadOnlySpec(words);
  if (!r.found) return false;
  // The xargs row takes no operands, so the general walk would refuse the command that xargs is
  // given to run.
  if (words[0] == "xargs") return validateXargsInvocation(words, *r.spec.flags, r.commandWordCount);
  if (!validateReadOnlyFlags(words, r.commandWordCount, *r.spec.flags, r.spec.allowPositionals,
                             r.spec.respectsDoubleDash, words[0])) {
    return false;
  }
  if (r.spec.dangerousCallback == nullptr) return true;
  // The callback answers true for a refusal, hence the negation, and sees only words whose flags
  // have already passed.
  return !r.spec.dangerousCallback(segment, words.subspan(r.commandWordCount));
}

}  // namespace quarn::bash
