/*
 * Works out which paths a Bash command may read, write or remove, and refuses the ones its rules
 * do not allow. The validators walk the command's pieces, get path words from per-command tables,
 * resolve those words against the working directory and return the first rule broken as an error.
 * The collectors, commandReadPaths and commandWritePaths, refuse nothing: they fill lists of
 * files, trees and glob patterns, and set Dynamic where the text alone cannot tell. They work from
 * the parsed programs where those are readable and otherwise fall back to plainer splits of the
 * text. No state is kept between calls.
 */
#include "tool/builtin/bash/safety/path_validation.h"

#include <fmt/format.h>
#include <glob.h>
#include <sys/stat.h>

#include <array>
#include <optional>
#include <span>

#include "config/config.h"
#include "environment/git/locate.h"
#include "platform/path/path.h"
#include "platform/regex/regex.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/safety/command_parse.h"
#include "tool/builtin/bash/safety/command_parse_internal.h"
#include "tool/builtin/bash/safety/inner_commands.h"
#include "tool/builtin/bash/safety/inner_commands_internal.h"
#include "tool/builtin/bash/safety/known_programs_internal.h"
#include "tool/builtin/bash/safety/path_validation_internal.h"
#include "tool/builtin/bash/safety/security.h"
#include "quarn/permission/permission.h"
#include "tool/builtin/bash/safety/path_words.h"
#include "tool/builtin/bash/safety/permissions.h"
#include "tool/builtin/bash/safety/read_only_internal.h"
#include "tool/builtin/bash/shellenv/shellenv.h"

namespace quarn::bash {

// The first shell word of the trimmed text, quotes removed; none when it has
// none.
std::optional<std::string> firstShellField(std::string_view text);

namespace {

using Words = std::vector<std::string>;
using Args = std::span<const std::string>;

// Reasons carried in the returned error. Validation stops at the first rule broken, so the order
// of the checks decides which of these a command with several problems gets.
constexpr std::string_view kMultipleCd = "Multiple directory changes in one command require approval for clarity";
constexpr std::string_view kCdAndGit =
    "Compound commands with cd and git require approval to prevent bare repository attacks";
constexpr std::string_view kGitInternal = "Compound commands that create Git internal files and run Git require approval";
constexpr std::string_view kCdAndWrite =
    "Commands that change directories and perform write operations require explicit approval";
constexpr std::string_view kExpansion = "Shell expansion syntax in paths requires manual approval";
constexpr std::string_view kTraversal = "Parent traversal in paths requires manual approval";
constexpr std::string_view kCdAndRedirect =
    "Commands that change directories and write via output redirection require explicit approval";
constexpr std::string_view kMissingTarget = "Output redirection missing target";

// Success is an empty Result, so each check either returns {} or ends its caller with this error.
platform::Result<void> pathFailure(std::string message) { return std::unexpected(platform::Error(std::move(message))); }

bool oneOf(std::string_view w, std::initializer_list<std::string_view> set) {
  for (auto s : set) {
    if (s == w) return true;
  }
  return false;
}

bool hasAnyArg(Args args, std::initializer_list<std::string_view> set) {
  for (const auto& a : args) {
    if (oneOf(a, set)) return true;
  }
  return false;
}

// Operands in order, with options dropped. A "--" is dropped too, and after it words starting with
// "-" count as operands: {"-r", "a", "--", "-b"} gives {"a", "-b"}. Values of options are not
// known here, so "-n 5" leaves "5" among the operands.
Words filterOutShellFlags(Args args) {
  Words out;
  bool rest = false;
  for (const auto& a : args) {
    if (rest) {
      out.push_back(a);
    } else if (a == "--") {
      rest = true;
    } else if (!a.starts_with("-")) {
      out.push_back(a);
    }
  }
  return out;
}

// Options before a pattern operand; the second and later operands are paths.
Words parsePatternCommandPaths(Args args, std::initializer_list<std::string_view> valueOptions,
                               std::initializer_list<std::string_view> patternOptions, bool emptyIsOperand) {
  // |pattern| turns true once the pattern has been seen, either as the first operand or through an
  // option. "grep foo a.txt" uses up foo and returns {a.txt}; in "grep -e foo a.txt" the option
  // sets the flag, foo is skipped as its value, and a.txt is again the path.
  Words paths;
  bool pattern = false;
  bool rest = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    // Depends on the caller: an empty word either fills the pattern slot like any other operand or
    // is passed over.
    if (w.empty() && !emptyIsOperand) continue;
    if (!rest && w == "--") {
      // Ends the options only. The next operand still fills the pattern slot if no pattern was
      // given, so "grep -- -x f" returns {f}.
      rest = true;
      continue;
    }
    if (!rest && w.starts_with("-")) {
      const std::string_view name = std::string_view(w).substr(0, w.find('='));
      if (oneOf(name, patternOptions)) pattern = true;
      // A value written with "=" is part of the same word; otherwise the following word is the
      // value and must not be taken for an operand.
      if (w.find('=') == std::string::npos && oneOf(name, valueOptions)) ++i;
      continue;
    }
    if (!pattern) {
      pattern = true;
    } else {
      paths.push_back(w);
    }
  }
  return paths;
}

// Starting points stand before the first expression word; later plain words are arguments of tests
// and are left out, except those of tests that take a file or path. "find src -newer ref -name x"
// gives {src, ref}: src comes before the expression, ref follows -newer, and x is ignored.
Words findCommandPaths(Args args) {
  // Static, so the expression is compiled once, on the first call.
  static const platform::Regex newerXY = platform::Regex::MustCompile(R"(^-newer[acmBt][acmtB]$)");
  Words paths;
  bool expression = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w.empty()) continue;
    if (w == "--") {
      for (++i; i < args.size(); ++i) {
        if (!args[i].empty()) paths.push_back(args[i]);
      }
      break;
    }
    // These may precede the starting points, so they must not mark the start of the expression;
    // otherwise "find -L src" would lose src.
    if (w == "-H" || w == "-L" || w == "-P") continue;
    if (w.starts_with("-")) {
      expression = true;
      if (oneOf(w, {"-newer", "-anewer", "-cnewer", "-mnewer", "-samefile", "-path", "-wholename", "-ilname",
                    "-lname", "-ipath", "-iwholename"}) ||
          newerXY.Match(w)) {
        if (i + 1 < args.size()) paths.push_back(args[++i]);
      }
      continue;
    }
    if (!expression) paths.push_back(w);
  }
  // With nothing collected the current directory stands in, which is where find searches by
  // default.
  if (paths.empty()) paths.push_back(".");
  return paths;
}

// Some seds take the backup suffix of -i as a separate word, empty or like ".bak". A script does
// not look like that, so in "sed -i s/a/b/ f" the word after -i stays the script.
bool isSedInPlaceSuffixWord(std::string_view w) { return w.empty() || w.starts_with("."); }

// The first plain word is the script unless -e or -f has supplied one, and the later ones are
// files. "sed -n 5p log.txt" gives {log.txt}, and so does "sed -e 5p log.txt". The result does not
// depend on whether the files are edited in place.
Words sedFileArgs(Args args) {
  Words files;
  bool script = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--") {
      for (++i; i < args.size(); ++i) files.push_back(args[i]);
      break;
    }
    if (w == "-e" || w == "--expression") {
      script = true;
      ++i;
    } else if (w == "-f" || w == "--file") {
      // The script file is itself read, so it is listed with the files.
      if (i + 1 < args.size()) files.push_back(args[++i]);
      script = true;
    } else if (w.starts_with("--expression=") || w.starts_with("-e=")) {
      script = true;
    } else if (w == "-i" || w == "--in-place") {
      // Looks one word ahead and skips it only if it can be a suffix: "sed -i '' s/a/b/ f" skips
      // the empty word, takes s/a/b/ as the script and returns {f}.
      if (i + 1 < args.size() && isSedInPlaceSuffixWord(args[i + 1])) ++i;
    } else if (w.starts_with("-")) {
      continue;
    } else if (script) {
      files.push_back(w);
    } else {
      script = true;
    }
  }
  return files;
}

// The operands left after the character sets: two sets normally, one when deleting. "tr a-z A-Z"
// gives nothing, and "tr -d x f" gives {f}.
Words trCommandPaths(Args args) {
  bool del = false;
  for (const auto& a : args) {
    // A "d" in any option word counts as deletion. Taking too many words that way only lowers
    // |skip|, which makes one more operand count as a path.
    if (a == "-d" || a == "--delete" || (a.starts_with("-") && a.find('d') != std::string::npos)) del = true;
  }
  Words operands = filterOutShellFlags(args);
  const size_t skip = del ? 1 : 2;
  if (operands.size() <= skip) return {};
  return Words(operands.begin() + static_cast<ptrdiff_t>(skip), operands.end());
}

// The values of |options| (as "-o v", "--opt v" or "--opt=v").
Words optionValues(Args args, std::initializer_list<std::string_view> options) {
  Words out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    const size_t eq = w.find('=');
    // The "=" form is accepted for long options only, and the name before "=" must match exactly:
    // with {"-o", "--output"}, the words "-o a --output=b" give {a, b}.
    if (eq != std::string::npos && w.starts_with("--") && oneOf(std::string_view(w).substr(0, eq), options)) {
      out.push_back(w.substr(eq + 1));
    } else if (oneOf(w, options) && i + 1 < args.size()) {
      // Moves past the value, so a value that looks like an option is not examined as one.
      out.push_back(args[++i]);
    }
  }
  return out;
}

// The values of the options of |name| that name a file it reads or writes
// (a pattern file, an ignore list, a list of names): paths like operands.
Words fileOptionValues(std::string_view name, Args args) {
  if (name == "grep") return optionValues(args, {"-f", "--file", "--exclude-from", "--include-from"});
  if (name == "rg") {
    return optionValues(args, {"-f", "--file", "--ignore-file", "--ignore-file-case-insensitive", "--pre"});
  }
  if (name == "fd" || name == "fdfind") return optionValues(args, {"--ignore-file"});
  if (name == "file") return optionValues(args, {"-f", "--files-from", "-m", "--magic-file"});
  if (name == "base64") return optionValues(args, {"-i", "--input"});
  if (name == "hexdump") return optionValues(args, {"-f"});
  if (name == "date") return optionValues(args, {"-r", "--reference"});
  if (name == "sort") return optionValues(args, {"-T", "--temporary-directory", "--files0-from", "-o", "--output"});
  if (name == "wc" || name == "du") return optionValues(args, {"--files0-from", "-X", "--exclude-from"});
  if (name == "tar") return optionValues(args, {"-T", "--files-from", "-X", "--exclude-from", "-f", "--file"});
  if (name == "pyright") return optionValues(args, {"-p", "--project"});
  if (name == "git") {
    return optionValues(args, {"--ignore-revs-file", "--exclude-from", "-X", "-O", "--output", "--contents"});
  }
  return {};
}

// The operands of |words| by its read-only row (values of its flags left
// out), or every word that is not an option without a row.
Words rowOperands(const Words& words) {
  if (auto operands = readOnlyRowOperands(words)) return std::move(*operands);
  // Needs at least the command name in |words|, since subspan(1) of an empty span is undefined.
  return filterOutShellFlags(Args(words).subspan(1));
}

// Appends files named by options to the operands, so both go through the same checks. |words| must
// hold the command name; a path may come up twice, which only repeats its check.
Words withFileOptions(Words paths, const Words& words) {
  for (auto& p : fileOptionValues(words[0], Args(words).subspan(1))) paths.push_back(std::move(p));
  return paths;
}

// Commands the Git-internal check passes over. Of those writeCommandPaths knows, this leaves cp,
// mv, mkdir and touch.
bool isNonCreatingWriteCommand(std::string_view name) { return oneOf(name, {"rm", "rmdir", "sed"}); }

// ---- pieces

bool usablePiece(const CommandPiece& p) { return p.Ok && !p.Words.empty(); }

// Judges by the parsed words, or by the stripped text when the piece has no usable words. For
// xargs any later word "git" counts, so "xargs -n 1 git log" is found without knowing which
// options of xargs take values; "xargs echo git" counts as well.
bool isNormalizedGitCommand(const CommandPiece& piece) {
  const std::string& s = piece.Stripped;
  const Words& words = piece.Words;
  if (!usablePiece(piece)) return s == "git" || s.starts_with("git ");
  if (words[0] == "git") return true;
  if (words[0] != "xargs") return false;
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "git") return true;
  }
  return false;
}

// True for the names that make a directory look like a bare repository to git, taken relative to
// the working directory. With "/w" as that directory, "/w/hooks/pre-commit" becomes
// "hooks/pre-commit" and matches, while "/w/src/hooks" becomes "src/hooks" and does not.
bool isGitInternalPath(std::string_view path, std::string_view workingDirectory) {
  std::string p = platform::Clean(platform::TrimSpace(path));
  const std::string cwd = platform::TrimSpace(workingDirectory);
  if (platform::IsAbs(p) && !cwd.empty()) {
    // An absolute path below the working directory has to be made relative first, or its spelling
    // would hide the match.
    if (auto rel = platform::Rel(platform::Clean(cwd), p); rel && !platform::IsAbs(*rel)) p = *rel;
  }
  std::string_view v = p;
  if (v.starts_with("./")) v.remove_prefix(2);
  if (v.starts_with("/")) v.remove_prefix(1);
  return oneOf(v, {"HEAD", "objects", "refs", "hooks"}) || v.starts_with("objects/") || v.starts_with("refs/") ||
         v.starts_with("hooks/");
}

// Looks at the operands of creating commands and at output redirections alike, since "echo x >
// HEAD" makes such a file just as "touch HEAD" does.
bool commandWritesToGitInternalPaths(const ParsedCommand& parsed, std::string_view workingDirectory) {
  const std::string_view command = parsed.Text();
  for (const CommandPiece& piece : parsed.Pieces()) {
    if (!usablePiece(piece) || isNonCreatingWriteCommand(piece.Words[0])) continue;
    for (const std::string& p : writeCommandPaths(piece.Words)) {
      if (isGitInternalPath(p, workingDirectory)) return true;
    }
  }
  auto targets = outputRedirectionTargets(command);
  // Targets that cannot be read count as a write to Git's files, so the caller refuses the
  // command.
  if (!targets) return true;
  for (const std::string& t : *targets) {
    if (isGitInternalPath(t, workingDirectory)) return true;
  }
  return false;
}

// ---- resolution

std::optional<std::string> canonicalOf(std::string_view path) {
  // The reason for a failure is dropped; callers take none as "cannot be resolved" and must not
  // treat it as inside anything.
  auto r = shellenv::CanonicalPathWithExistingParent(path);
  if (!r) return std::nullopt;
  return *r;
}

// Both resolve and the first lies within the second.
bool resolvesInside(std::string_view resolved, std::string_view workingDirectory) {
  // Both sides are resolved, because the working directory may itself be reached through a link
  // and would then not be a prefix of the resolved path. If either fails to resolve, the answer is
  // false and the path counts as outside.
  auto p = canonicalOf(resolved);
  auto cwd = canonicalOf(workingDirectory);
  return p && cwd && shellenv::PathWithinDirectory(*p, *cwd);
}

// Used in messages; an empty directory stays empty there.
std::string cleanedDirectory(std::string_view workingDirectory) {
  return workingDirectory.empty() ? std::string() : platform::Clean(workingDirectory);
}

// Commands that, given a link without a trailing "/", read the link
// itself (its name, size, times, target text) and never what it points to.
bool readsLinkItself(const Words& words) {
  const std::string& name = words[0];
  const Args args = Args(words).subspan(1);
  // Finds a letter inside bundled short options: "l" is found in "-la", and long options are not
  // searched.
  auto hasLetter = [&](std::string_view letters) {
    for (const auto& a : args) {
      if (a.starts_with("-") && !a.starts_with("--") && a.find_first_of(letters) != std::string::npos) return true;
    }
    return false;
  };
  // Compares prefixes, so "--dereference" also catches "--dereference-command-line", and
  // "--format=long" must be written with its value.
  auto hasLong = [&](std::string_view prefix) {
    for (const auto& a : args) {
      if (a.starts_with(prefix)) return true;
    }
    return false;
  };
  if (name == "ls") {
    // Plain "ls link" lists what a link to a directory points to. The long formats and -d show the
    // entry itself, unless an option that follows links is given too.
    return (hasLetter("ldgno") || hasLong("--directory") || hasLong("--format=long") || hasLong("--format=verbose")) &&
           !hasLetter("LH") && !hasLong("--dereference");
  }
  if (name == "stat" || name == "find") return !hasLetter("LH") && !hasLong("--dereference") && !hasLong("-follow");
  if (name == "du") return !hasLetter("LDH") && !hasLong("--dereference");
  return name == "readlink";
}

// Uses lstat, which does not follow the link; a path that does not exist is not a link.
bool isSymlink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Checks one path word of |name|. The two tests of the raw word come first: resolving would fold
// away a ".." and cannot give an expansion its value. After that the path must lie inside the
// working directory with its links resolved, so a link there that leads elsewhere is refused.
platform::Result<void> validateAutoAllowPath(std::string_view name, std::string_view word,
                                             std::string_view workingDirectory, bool linkItself = false) {
  if (hasDynamicShellPath(word)) return pathFailure(std::string(kExpansion));
  if (hasParentTraversal(word)) return pathFailure(std::string(kTraversal));
  const std::string p = resolveShellPath(word, workingDirectory);
  if (resolvesInside(p, workingDirectory)) return {};
  // The link itself lies where its directory does.
  if (linkItself && !word.ends_with("/") && isSymlink(p) && resolvesInside(platform::Dir(p), workingDirectory)) {
    // With "/w" as working directory and "/w/out" linking to "/etc", "ls -l out" shows just the
    // entry of the link, whose directory is "/w". Written "out/" the link would be followed, which
    // is why the trailing slash is tested on the word and not on the resolved path.
    return {};
  }
  return pathFailure(fmt::format(
      "{} in '{}' was blocked. For security, Bash may only access paths inside the working directory: {}", name, p,
      cleanedDirectory(workingDirectory)));
}

// The working directory itself and each of its ancestors, lexically or
// with links resolved.
bool isWorkingDirectoryOrAncestor(std::string_view resolved, std::string_view workingDirectory) {
  // Without both paths nothing can be compared, and the answer is false.
  if (resolved.empty() || workingDirectory.empty()) return false;
  const std::string cwd = platform::Clean(workingDirectory);
  // The arguments are turned round on purpose: the working directory lying within |resolved| is
  // what makes |resolved| an ancestor. For "/home/u/w" both "/home/u/w" and "/home/u" match.
  if (shellenv::PathWithinDirectory(cwd, resolved)) return true;
  // A second try with links resolved catches an ancestor reached by another spelling.
  auto p = canonicalOf(resolved);
  auto c = canonicalOf(cwd);
  return p && c && shellenv::PathWithinDirectory(*c, *p);
}

// Applies to rm and rmdir whatever their options, and accepts other commands untouched. Each
// operand is resolved first, so "rm -r ." is judged as the working directory itself and refused.
platform::Result<void> validateRemoval(const Words& words, std::string_view workingDirectory) {
  const std::string& name = words[0];
  if (name != "rm" && name != "rmdir") return {};
  for (const std::string& operand : filterOutShellFlags(Args(words).subspan(1))) {
    const std::string p = resolveShellPath(operand, workingDirectory);
    if (isDangerousRemovalPath(p) || isWorkingDirectoryOrAncestor(p, workingDirectory)) {
      return pathFailure(fmt::format("Dangerous {} operation detected: '{}'", name, p));
    }
  }
  return {};
}

// Targets of "<" words: the next word, or the rest of "<file". Here
// documents and strings ("<<", "<<<") read no file.
Words inputRedirectionTargets(const Words& words) {
  // Starts past the command name. "sort < in.txt" and "sort <in.txt" both give {in.txt}.
  Words out;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.starts_with("<<")) continue;
    if (w == "<") {
      if (i + 1 < words.size()) out.push_back(words[++i]);
    } else if (w.starts_with("<")) {
      // The word starts with a single "<" and has more after it, as "<" alone and "<<" were
      // handled above, so a character other than "<" is there to be found.
      out.push_back(w.substr(w.find_first_not_of('<')));
    }
  }
  return out;
}

// |within| asks that targets lie inside the working directory; |cd| says the command changes
// directory. Dangerous targets are refused whatever |within| says.
platform::Result<void> validateOutputRedirectionPaths(std::string_view command, std::string_view workingDirectory,
                                                      bool within, bool cd) {
  auto targets = outputRedirectionTargets(command);
  // A redirection without a readable target fails the whole check with the parser's own message.
  if (!targets) return std::unexpected(targets.error());
  // After a directory change a relative target would no longer be resolved where the shell
  // resolves it, so a command with both is refused before any target is looked at.
  if (!targets->empty() && cd) return pathFailure(std::string(kCdAndRedirect));
  for (const std::string& target : *targets) {
    // Discards its input, and would otherwise fail the |within| test for lying outside the working
    // directory.
    if (target == "/dev/null") continue;
    if (hasDynamicShellPath(target)) return pathFailure(std::string(kExpansion));
    if (hasParentTraversal(target)) return pathFailure(std::string(kTraversal));
    const std::string p = resolveShellPath(target, workingDirectory);
    auto canonical = canonicalOf(p);
    auto cwd = canonicalOf(workingDirectory);
    if (!canonical || !cwd) {
      return pathFailure(fmt::format("Output redirection path {} could not be safely resolved", platform::Quote(target)));
    }
    // Tests the path with links resolved, so a harmless looking name that links to a dangerous
    // place is judged by where the output would land. The message shows the path before links were
    // resolved.
    if (isDangerousRemovalPath(*canonical)) {
      return pathFailure(fmt::format("Output redirection to dangerous path '{}' was blocked", p));
    }
    if (within && !shellenv::PathWithinDirectory(*canonical, *cwd)) {
      return pathFailure(fmt::format(
          "Output redirection to '{}' was blocked. For security, Bash may only write inside the working directory: {}",
          p, cleanedDirectory(workingDirectory)));
    }
  }
  return {};
}

// Blanks and operator characters, which end a redirection target when they are unquoted.
bool isTargetBreak(char c) { return std::string_view(" \t\r\n;&|<>()").find(c) != std::string_view::npos; }

// The first word of |rest| up to an unquoted blank or operator, quotes removed.
std::optional<std::string> firstRedirectionWord(std::string_view rest) {
  rest = platform::TrimSpaceView(rest);
  QuoteState st;
  size_t end = 0;
  for (; end < rest.size(); ++end) {
    // The state is tested before the character updates it, so a break inside quotes does not end
    // the word. For "a b"&&c with its quotes, the scan passes the quoted blank, stops at the first
    // "&" and yields the word a b.
    if (!st.InSingle && !st.InDouble && !st.Escaped && isTargetBreak(rest[end])) break;
    updateQuoteState(st, rest[end]);
  }
  return firstShellField(rest.substr(0, end));
}

}  // namespace

// ---- exported

std::optional<std::string> firstShellField(std::string_view text) {
  auto words = shellFields(platform::TrimSpaceView(text));
  // None also covers text that shellFields cannot split, so callers cannot tell that from empty
  // text.
  if (!words || words->empty()) return std::nullopt;
  return std::move(words->front());
}

bool isDangerousRemovalPath(std::string_view path) {
  std::string p(path);
  // Removes one slash at a time until no pair is left: "///tmp" becomes "//tmp" and then "/tmp".
  // Without this, repeated slashes would hide the comparisons below.
  for (size_t at = p.find("//"); at != std::string::npos; at = p.find("//")) p.erase(at, 1);
  if (p == "*" || p.ends_with("/*")) return true;
  while (p.size() > 1 && p.ends_with("/")) p.pop_back();
  if (p == "/") return true;
  std::string home = config::ExpandHome("~");
  // ExpandHome leaving "~" as it is means no home is known, and the comparison is skipped.
  if (home != "~" && !home.empty()) {
    while (home.size() > 1 && home.ends_with("/")) home.pop_back();
    if (p == home) return true;
  }
  return platform::Dir(p) == "/";
}

// The operands of the file-changing commands the validators know; empty means the command is not
// one of them or names no operand. For cp and mv the sources are included, so both ends of a copy
// must pass the path checks.
Words writeCommandPaths(const Words& words) {
  if (words.empty()) return {};
  const std::string& name = words[0];
  const Args args = Args(words).subspan(1);
  if (name == "cp" || name == "mv") {
    for (const auto& a : args) {
      // Options such as -t change which operand is the destination. Instead of interpreting them,
      // this returns the root, which lies outside a working directory other than "/" and so makes
      // the validators refuse the command.
      if (a.starts_with("-") && a != "--") return {"/"};
    }
    return filterOutShellFlags(args);
  }
  if (oneOf(name, {"rm", "rmdir", "mkdir", "touch"})) return filterOutShellFlags(args);
  // Counts the files of sed with or without -i, so a sed that merely prints is held to the write
  // rules as well.
  if (name == "sed") return sedFileArgs(args);
  return {};
}

// The path words a command reads, including the current directory where the command falls back to
// it. |words| starts with the bare command name; an unknown name gives an empty list, not an
// error.
Words readCommandPaths(const Words& words) {
  if (words.empty()) return {};
  const std::string& name = words[0];
  const Args args = Args(words).subspan(1);
  if (oneOf(name, {"cat", "head", "tail", "wc", "od", "nl", "awk", "cut", "sort", "uniq", "stat", "diff", "file",
                   "paste", "base64", "column", "md5sum", "hexdump", "sha1sum", "strings", "sha256sum",
                   // Read-only commands that read the files they name.
                   "tac", "rev", "fold", "expand", "unexpand", "fmt", "comm", "cmp", "readlink", "realpath", "du"})) {
    return withFileOptions(rowOperands(words), words);
  }
  if (oneOf(name, {"ls", "tree", "fd", "fdfind"})) {
    Words out = rowOperands(words);
    // Without operands these list the current directory, which then has to be checked like a named
    // one.
    if (out.empty()) out.push_back(".");
    return withFileOptions(std::move(out), words);
  }
  if (name == "cd" || name == "pushd") {
    // A cd without operand goes to the home directory, so that is the path to judge.
    if (args.empty()) return {"~"};
    std::string joined;
    // The words are joined with blanks into a single path: "cd my dir" is judged as "my dir".
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    return {joined};
  }
  if (name == "tr") return trCommandPaths(args);
  if (name == "grep") {
    Words out = parsePatternCommandPaths(args,
                                         {"-e", "--regexp", "-f", "--file", "--exclude", "--include", "--exclude-dir",
                                          "--include-dir", "-m", "--max-count", "-A", "--after-context", "-B",
                                          "--before-context", "-C", "--context"},
                                         {"-e", "--regexp", "-f", "--file"}, false);
    // Without files grep reads standard input, except when recursive: then it searches the current
    // directory.
    if (out.empty() && hasAnyArg(args, {"-r", "-R", "--recursive", "--dereference-recursive"})) out.push_back(".");
    return withFileOptions(std::move(out), words);
  }
  if (name == "rg") {
    Words out = parsePatternCommandPaths(
        args,
        {"-e", "--regexp", "-f", "--file", "-t", "--type", "-T", "--type-not", "-g", "--glob", "-m", "--max-count",
         "--max-depth", "-r", "--replace", "-A", "--after-context", "-B", "--before-context", "-C", "--context"},
        {"-e", "--regexp", "-f", "--file"}, false);
    // rg searches the current directory when given no path.
    if (out.empty()) out.push_back(".");
    return withFileOptions(std::move(out), words);
  }
  if (name == "find") return findCommandPaths(args);
  if (name == "jq") {
    // An empty word counts here, because an empty filter is valid: in "jq '' f" it fills the
    // filter slot and f is the path. Were it dropped, f would be taken for the filter and go
    // unchecked.
    return parsePatternCommandPaths(args,
                                    {"-e", "--expression", "-f", "--from-file", "--arg", "--argjson", "--slurpfile",
                                     "--rawfile", "--args", "--jsonargs", "-L", "--library-path", "--indent", "--tab"},
                                    {"-e", "--expression"}, true);
  }
  if (name == "git") {
    // With --no-index, git diff compares two plain files that need not belong to a repository, so
    // its operands are paths. For other uses just the files named by options are returned.
    if (args.empty() || args[0] != "diff" || !hasAnyArg(args, {"--no-index"})) return fileOptionValues(name, args);
    Words operands = filterOutShellFlags(args.subspan(1));
    if (operands.size() > 2) operands.resize(2);
    return operands;
  }
  if (name == "sed") return sedFileArgs(args);
  if (name == "man") {
    // man takes page names unless -l tells it to read its operands as files.
    if (!hasAnyArg(args, {"-l", "--local-file"})) return {};
    return filterOutShellFlags(args);
  }
  if (name == "info") return optionValues(args, {"-f", "--file"});
  // The paths xargs reads come from standard input: none can be resolved.
  if (name == "xargs") return {""};
  // Names without a branch above still get the files their options name: "date -r f" gives {f}.
  return fileOptionValues(name, args);
}

namespace {

// Bounds how many matches of one pattern are listed as files. The pattern itself is kept in any
// case, so it still stands for the rest.
constexpr size_t kMaxGlobMatches = 256;
// Bounds how deep collectReadPaths follows shell texts inside shell texts.
constexpr int kMaxReadDepth = 4;

// The path texts one word may name: itself without a leading redirection
// operator, and the value of an "--option=value" or "if=value".
std::vector<std::string_view> pathTextsOfWord(std::string_view w) {
  // The results are views into |w|, which must outlive them. One word can give several candidates:
  // "if=disk.img" gives itself and "disk.img", and "2>>out.log" gives "out.log".
  std::vector<std::string_view> out;
  size_t lead = 0;
  while (lead < w.size() && (w[lead] >= '0' && w[lead] <= '9')) ++lead;
  // Leading digits are removed only when an operator follows them, so a file called "2024" keeps
  // its name.
  if (lead < w.size() && (w[lead] == '<' || w[lead] == '>')) {
    while (lead < w.size() && (w[lead] == '<' || w[lead] == '>' || w[lead] == '&' || w[lead] == '|')) ++lead;
    w = w.substr(lead);
  }
  if (!w.starts_with("-")) out.push_back(w);
  if (const size_t eq = w.find('='); eq != std::string_view::npos) out.push_back(w.substr(eq + 1));
  // A revision and a path ("HEAD:secret/key.txt"), as git reads them.
  if (const size_t colon = w.find(':'); colon != std::string_view::npos && !w.starts_with("-")) {
    out.push_back(w.substr(colon + 1));
  }
  return out;
}

// "$HOME" and "${HOME}" at the start read as the home directory; any other
// expansion names nothing that can be told here.
std::optional<std::string> staticPathText(std::string_view text) {
  for (std::string_view home : {"${HOME}", "$HOME"}) {
    // The name must end there or be followed by "/": "$HOME/x" becomes "~/x", while "$HOMEDIR/x"
    // goes on to the test below and yields none.
    if (text.starts_with(home) && (text.size() == home.size() || text[home.size()] == '/')) {
      return "~" + std::string(text.substr(home.size()));
    }
  }
  if (text.empty() || text.find_first_of("$`") != std::string_view::npos) return std::nullopt;
  return std::string(text);
}

// |resolved| names files through a glob: the pattern is kept, and what it
// matches now is listed.
void addPatternPaths(const std::string& resolved, std::vector<std::string>& files, std::vector<std::string>& patterns) {
  glob_t g{};
  // Uses the file system as it is now. Matches beyond the limit are left to the pattern, and
  // globfree runs after a failed call too, which the zeroed |g| allows.
  if (::glob(resolved.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc && i < kMaxGlobMatches; ++i) files.push_back(platform::Clean(g.gl_pathv[i]));
  }
  ::globfree(&g);
  // Kept even when nothing matches yet, since a file made before the command runs may match it
  // then.
  patterns.push_back(resolved);
}

// |letters| are the short options that mean recursion for the command at hand; they are also found
// in a bundle, such as "r" in "-xr".
bool hasRecursionOption(std::span<const std::string> args, std::string_view letters) {
  for (const auto& a : args) {
    if (a == "--recursive" || a == "--archive" || a == "--dereference-recursive" || a == "--directories=recurse") {
      return true;
    }
    if (a.starts_with("-") && !a.starts_with("--") && a.find_first_of(letters) != std::string::npos) return true;
  }
  return false;
}

// Whether the command |words| (first word its name) reads whole trees
// below its directory operands, and whether with none it reads ".".
std::pair<bool, bool> readsTrees(std::span<const std::string> words) {
  // Works on the base name, so "/usr/bin/tar" is treated as "tar".
  const std::string name = platform::Base(words[0]);
  const auto args = words.subspan(1);
  if (oneOf(name, {"tar", "gtar", "bsdtar", "7z", "7za", "7zr", "pax", "rg", "ag", "ack", "ack-grep"})) {
    return {true, oneOf(name, {"rg", "ag", "ack", "ack-grep"})};
  }
  if (oneOf(name, {"cp", "scp", "rsync", "zip", "diff", "md5deep", "sha256deep", "hashdeep", "gzip", "bzip2", "xz",
                   "zstd"})) {
    // The letters differ by command: -a implies recursion for rsync and cp, and -R is a spelling
    // of it for cp.
    return {hasRecursionOption(args, name == "rsync" ? "ra" : name == "cp" ? "rRa" : "r"), false};
  }
  // The second value matters only together with the first: the caller falls back to "." once the
  // command is known to read trees.
  if (oneOf(name, {"grep", "egrep", "fgrep"})) return {hasRecursionOption(args, "rR"), true};
  if (name == "find") {
    for (const auto& a : args) {
      // By itself find handles names. With one of these actions it hands the files it finds to
      // another program, which may read their content.
      if (oneOf(a, {"-exec", "-execdir", "-ok", "-okdir"})) return {true, true};
    }
  }
  // What xargs runs reads the names it is handed, any file below.
  if (name == "xargs") return {true, true};
  return {false, false};
}

// ---- git's readers of content

bool gitHasAnyOption(Args args, std::initializer_list<std::string_view> names) {
  for (const auto& a : args) {
    // What follows "--" are pathspecs, and one that looks like an option must not count.
    if (a == "--") break;
    // Compares the part before "=", so "--word-diff=color" matches "--word-diff". A word starting
    // with "-L" counts whatever |names| holds, as it asks for the content of a line range.
    if (oneOf(std::string_view(a).substr(0, a.find('=')), names) || a.starts_with("-L")) return true;
  }
  return false;
}

// The subcommand of a git invocation and its arguments, past git's own
// options; the directories "-C" moves to.
struct GitInvocation {
  std::string Sub;
  // A view into the words given to gitInvocationOf, which must outlive this struct.
  Args Rest;
  // Receives one entry, the directory reached after the whole run of "-C" options.
  std::vector<std::string> Directories;
};

// Walks git's own options from the word after "git" up to the first word without a dash, the
// subcommand. Without a subcommand Sub stays empty, and gitPrintsContent is then false.
GitInvocation gitInvocationOf(Args words, std::string_view workingDirectory) {
  GitInvocation out;
  std::string dir(workingDirectory);
  size_t i = 1;
  for (; i < words.size() && words[i].starts_with("-"); ++i) {
    const std::string& w = words[i];
    if (w == "-C" && i + 1 < words.size()) {
      // Each "-C" is relative to the one before: from "/w", "-C a -C b" ends in "/w/a/b".
      dir = resolveShellPath(words[++i], dir);
    } else if (oneOf(w, {"-c", "--git-dir", "--work-tree", "--namespace", "--super-prefix", "--config-env"})) {
      // These take their value as the next word, which would otherwise be mistaken for the
      // subcommand. In the "--git-dir=x" form the value is part of the word and nothing more is
      // skipped.
      ++i;
    }
  }
  out.Directories.push_back(dir);
  if (i < words.size()) {
    out.Sub = words[i];
    out.Rest = words.subspan(i + 1);
  }
  return out;
}

// Whether the git invocation can print the content of tracked files: the
// diff family, show, log with a patch or -L, format-patch, stash show,
// cat-file, archive, grep, blame and the plumbing that prints objects.
bool gitPrintsContent(const GitInvocation& g) {
  const std::string& sub = g.Sub;
  if (oneOf(sub, {"diff", "diff-tree", "diff-index", "diff-files", "show", "format-patch", "cat-file", "archive",
                  "grep", "blame", "annotate", "pickaxe", "range-diff", "request-pull", "fast-export", "bundle",
                  "merge-tree", "unpack-file", "difftool", "send-email", "imap-send", "whatchanged", "checkout-index",
                  "show-branch"})) {
    return sub != "show-branch" || gitHasAnyOption(g.Rest, {"--sha1-name"});
  }
  if (oneOf(sub, {"log", "reflog", "shortlog"}) || (sub == "stash" && !g.Rest.empty() && g.Rest[0] == "list")) {
    // The log family prints messages by default, and content once an option asks for a patch.
    return gitHasAnyOption(g.Rest, {"-p", "-u", "--patch", "--patch-with-stat", "--patch-with-raw", "--cc", "-c",
                                    "--word-diff", "--color-words", "-m", "--diff-merges", "--remerge-diff"});
  }
  if (sub == "stash") return !g.Rest.empty() && g.Rest[0] == "show";
  if (oneOf(sub, {"add", "checkout", "reset", "restore", "commit", "stage"})) {
    // Their interactive and verbose forms show the changed lines, which is content too.
    return gitHasAnyOption(g.Rest, {"-p", "--patch", "-i", "--interactive", "-v", "--verbose"});
  }
  return false;
}

// The top of the work tree around |directory|, or |directory| itself.
std::string gitTopOf(const std::string& directory) {
  // Outside a repository there is no top, and the directory itself has to serve.
  auto location = git::Locate(directory);
  return location ? location->Top : directory;
}

// What a git reader of content reads: the pathspecs after "--" (a magic or
// glob pathspec, or none, reads the whole work tree).
void addGitContentReads(Args words, std::string_view workingDirectory, CommandReadPaths& out) {
  // Ends in one of three ways: nothing is added for a subcommand that prints no content, single
  // files or directories when the words pin them down, and the whole work tree otherwise.
  const GitInvocation g = gitInvocationOf(words, workingDirectory);
  if (!gitPrintsContent(g)) return;
  const std::string& dir = g.Directories.back();
  // "show REV:PATH" prints that one file: git reads the path from the top of
  // the work tree, or from where it stands when it starts with "./" or "../".
  if (oneOf(g.Sub, {"show", "cat-file"})) {
    bool blobsOnly = false;
    std::vector<std::string> blobs;
    for (const std::string& a : g.Rest) {
      if (a.starts_with("-")) continue;
      // Stays true only when each operand has the form REV:PATH. "show HEAD:a.txt" yields a.txt,
      // while in "show HEAD:a.txt main" the second operand clears the flag and the general case
      // below decides. A leading ":" is not split here.
      blobsOnly = a.find(':') != std::string::npos && !a.starts_with(":");
      if (!blobsOnly) break;
      blobs.push_back(a.substr(a.find(':') + 1));
    }
    if (blobsOnly) {
      for (const std::string& path : blobs) {
        // With the top at "/w" and git standing in "/w/sub", "HEAD:a.txt" is "/w/a.txt" and
        // "HEAD:./a.txt" is "/w/sub/a.txt".
        const bool here = path.starts_with("./") || path.starts_with("../") || path == "." || path == "..";
        out.Files.push_back(resolveShellPath(path, here ? dir : gitTopOf(dir)));
      }
      return;
    }
  }
  std::vector<std::string> specs;
  bool limited = false;
  for (size_t i = 0; i < g.Rest.size(); ++i) {
    if (g.Rest[i] != "--") continue;
    // A "--" with nothing after it limits nothing, so the whole tree is read.
    limited = i + 1 < g.Rest.size();
    specs.assign(g.Rest.begin() + static_cast<ptrdiff_t>(i + 1), g.Rest.end());
    break;
  }
  for (const std::string& spec : specs) {
    // One pathspec that is magic, a glob, an expansion or empty is enough to give up on naming
    // files: its reach cannot be told from the word, so the whole tree is assumed.
    if (spec.empty() || spec.starts_with(":") || spec.find_first_of("*?[") != std::string::npos ||
        spec.find_first_of("$`") != std::string::npos) {
      limited = false;
      break;
    }
  }
  if (!limited) {
    out.Trees.push_back(gitTopOf(dir));
    return;
  }
  for (const std::string& spec : specs) {
    const std::string p = resolveShellPath(spec, dir);
    struct stat st {};
    // A path that no longer exists is recorded as a file, because git can still print it from its
    // history.
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      out.Trees.push_back(p);
    } else {
      out.Files.push_back(p);
    }
  }
}

// ---- words whose text the shell decides

Words blankSeparatedWords(std::string_view text) {
  // The last resort for text shellFields cannot split: quotes stay in the words, and blanks inside
  // quotes separate too.
  Words out;
  for (size_t i = 0; i < text.size();) {
    const size_t start = text.find_first_not_of(" \t\n", i);
    if (start == std::string_view::npos) break;
    // Without a further blank the search gives npos, and the minimum turns that into the end of
    // the text.
    const size_t end = std::min(text.find_first_of(" \t\n", start), text.size());
    out.emplace_back(text.substr(start, end - start));
    i = end;
  }
  return out;
}

// Commands whose operands are never read as files.
bool operandsNameNoFiles(std::string_view name) {
  return oneOf(name, {"echo", "printf", "true", "false", ":", "export", "declare", "local", "readonly", "typeset",
                      "unset", "set", "shift", "exit", "return", "test", "[", "sleep", "kill", "wait", "type",
                      "which", "seq", "expr", "basename", "dirname", "read", "command", "getopts", "umask"});
}

// Commands whose read operands readCommandPaths tells.
bool readPathsTold(std::string_view name) {
  // Has to agree with readCommandPaths: a name listed here without a branch there would have its
  // dynamic operands overlooked. For names in neither list, callReadsDynamicPath counts any
  // dynamic operand.
  return oneOf(name, {"cat", "head", "tail", "wc", "od", "nl", "awk", "cut", "sort", "uniq", "stat", "diff", "file",
                      "paste", "base64", "column", "md5sum", "hexdump", "sha1sum", "strings", "sha256sum", "tac",
                      "rev", "fold", "expand", "unexpand", "fmt", "comm", "cmp", "readlink", "realpath", "du", "ls",
                      "tree", "fd", "fdfind", "tr", "grep", "rg", "find", "jq", "sed", "man", "info"});
}

// Takes the place of a dynamic word before the words are handed to the path tables. It is not
// empty and does not start with "-", so they treat it as an ordinary operand.
constexpr std::string_view kDynamicWord = "\x01";

// A word of |call| that may name a path holds an expansion the judge
// cannot resolve: as if it named any path.
bool callReadsDynamicPath(const ProgramCall& call) {
  // Each start is a position in the words where a command may begin; the words from there on are
  // judged as a command of their own.
  for (size_t start : commandStartPositions(call.Words)) {
    if (start >= call.Words.size()) continue;
    Words words;
    for (size_t i = start; i < call.Words.size(); ++i) {
      words.push_back(call.Kinds[i] == ProgramWordKind::Dynamic ? std::string(kDynamicWord) : call.Words[i]);
    }
    words[0] = platform::Base(words[0]);
    if (operandsNameNoFiles(words[0])) continue;
    if (readPathsTold(words[0])) {
      // Lets the table tell paths from other operands: in "grep $p a.txt" the marker fills the
      // pattern slot and only a.txt comes back, while in "grep x $f" the marker itself is returned
      // as a path.
      for (const std::string& p : readCommandPaths(words)) {
        if (p.find(kDynamicWord) != std::string::npos) return true;
      }
      for (const std::string& w : words) {
        // An option's value ("--file=$x") or an input redirection.
        if (w.find(kDynamicWord) != std::string::npos && (w.starts_with("-") || w.starts_with("<"))) return true;
      }
      continue;
    }
    for (size_t i = 1; i < words.size(); ++i) {
      // For a command not in the tables, any dynamic operand may be a path. The marker replaces
      // whole words, so comparing for equality is enough.
      if (words[i] == kDynamicWord) return true;
    }
  }
  return false;
}

void collectReadPaths(const ParsedCommand& command, std::string_view workingDirectory, int depth,
                      CommandReadPaths& out) {
  // Fills |out| in two passes: first the command is brought into pieces of words with their kinds,
  // then each piece is searched for paths, trees and inner scripts. |out| is only added to, so the
  // recursive calls can share it.
  const CommandPrograms& programs = command.Programs();
  // Each piece: its words, and how the shell gives each its text.
  std::vector<std::pair<Words, std::vector<ProgramWordKind>>> pieces;
  if (programs.Readable) {
    for (const ProgramCall& call : programs.Calls) {
      pieces.emplace_back(call.Words, call.Kinds);
      if (callReadsDynamicPath(call)) out.Dynamic = true;
    }
    for (const ProgramRedirect& r : programs.Redirects) {
      if (r.Kind == ProgramWordKind::Dynamic) out.Dynamic = true;
      // A redirection target becomes a piece of its own, so it goes through the same path search
      // as an operand.
      pieces.emplace_back(Words{r.Target}, std::vector<ProgramWordKind>{r.Kind});
    }
  } else {
    // What cannot be walked may read anything; its plain words still count.
    out.Dynamic = true;
    std::vector<Words> plain;
    // The preflight's resolved words are preferred; if it has none, the raw tokens are split
    // instead.
    if (const auto& parsed = command.Preflight()) {
      for (const ParsedShellCommand& c : *parsed) {
        plain.push_back(c.Argv);
        Words targets;
        for (const auto& r : c.Redirects) targets.push_back(r.Target);
        if (!targets.empty()) plain.push_back(std::move(targets));
      }
    } else {
      for (const std::string& token : command.Tokens()) {
        std::optional<Words> fields = shellFields(token);
        plain.push_back(fields ? std::move(*fields) : blankSeparatedWords(token));
      }
    }
    for (auto& words : plain) {
      // The kinds are not known on this way, so the words count as Literal. Dynamic is already set
      // and stands for what that leaves undecided.
      std::vector<ProgramWordKind> kinds(words.size(), ProgramWordKind::Literal);
      pieces.emplace_back(std::move(words), std::move(kinds));
    }
  }
  for (const auto& [words, kinds] : pieces) {
    // Each word is a candidate, the command name and subcommands included: "cat a.txt" adds both
    // names, resolved in the working directory. Listing a file that is not read is accepted in
    // exchange for needing no table of operands.
    for (size_t i = 0; i < words.size(); ++i) {
      const std::string& w = words[i];
      // It has no text to resolve; whether it matters was decided by callReadsDynamicPath or the
      // redirection loop above.
      if (kinds[i] == ProgramWordKind::Dynamic) continue;
      for (std::string_view text : pathTextsOfWord(w)) {
        if (kinds[i] != ProgramWordKind::Pattern) {
          // Quoted glob characters name themselves.
          auto stat = staticPathText(text);
          if (!stat) continue;
          const std::string resolved = resolveShellPath(*stat, workingDirectory);
          if (!resolved.empty()) out.Files.push_back(resolved);
        } else if (auto stat = staticPathText(text)) {
          const std::string resolved = resolveShellPath(*stat, workingDirectory);
          if (!resolved.empty()) addPatternPaths(resolved, out.Files, out.Patterns);
        }
      }
    }
    if (words.empty()) continue;
    for (size_t start : commandStartPositions(words)) {
      const auto tail = std::span(words).subspan(start);
      if (tail.empty()) continue;
      // git gets a pass of its own because it can print tracked files that no word names.
      if (platform::Base(tail[0]) == "git") {
        std::vector<std::string> named(tail.begin(), tail.end());
        named[0] = "git";
        addGitContentReads(named, workingDirectory, out);
      }
      const auto [trees, defaultsToHere] = readsTrees(tail);
      if (trees) {
        bool any = false;
        for (const auto& w : tail.subspan(1)) {
          if (w.starts_with("-")) continue;
          auto stat = staticPathText(w);
          if (!stat) continue;
          const std::string p = resolveShellPath(*stat, workingDirectory);
          struct stat st {};
          // Only words that are directories now count as trees. In "grep -r x src" the pattern x
          // is normally no directory, so the tree is src; with "grep -r x" none is found and the
          // current directory is used.
          if (!p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            out.Trees.push_back(p);
            any = true;
          }
        }
        if (!any && defaultsToHere) out.Trees.push_back(resolveShellPath(".", workingDirectory));
      }
      // The paths of this text are already recorded at this point; the bound just stops opening
      // further scripts, so nesting cannot recurse without end.
      if (depth >= kMaxReadDepth) continue;
      for (const std::string& script : innerCommandTexts(tail).Scripts) {
        // The inner text is read with the same scope and working directory as the outer one, and
        // adds to the same lists.
        collectReadPaths(ParsedCommand(script, command.Scope()), workingDirectory, depth + 1, out);
      }
    }
  }
}

// ---- what a command writes

Words lastOperandOrTarget(Args args) {
  // The destination of a copying command: the value of -t if given, else the last operand. "cp a b
  // c" gives {c}. With a single operand the new name is its base name in the current directory, so
  // "ln -s /opt/tool" gives {tool}.
  const Words target = optionValues(args, {"-t", "--target-directory"});
  if (!target.empty()) return target;
  Words operands = filterOutShellFlags(args);
  if (operands.size() < 2) return operands.size() == 1 ? Words{platform::Base(operands[0])} : Words{};
  return {operands.back()};
}

// The operands of the command |words| (first word its base name) that name
// files it creates, changes or removes.
// The work-tree files git's writers of named paths change: the operands of
// checkout, restore, rm, mv and clean (a branch name among them names no
// file of the tree), below the directories "-C" moves to; "reset --hard",
// "stash" and "clean" without paths write the whole tree.
Words gitWrittenOperands(Args words) {
  // Paths are joined as text and not resolved, because the caller may have to resolve the result
  // in several directories. "git -C lib rm a.c" gives {lib/a.c}.
  std::string dir;
  size_t i = 1;
  for (; i < words.size() && words[i].starts_with("-"); ++i) {
    if (words[i] == "-C" && i + 1 < words.size()) {
      const std::string& d = words[++i];
      // An absolute directory replaces what came before, a relative one is appended: "-C a -C b"
      // gives "a/b".
      dir = d.starts_with("/") || dir.empty() ? d : dir + "/" + d;
    } else if (oneOf(words[i], {"-c", "--git-dir", "--work-tree", "--namespace", "--config-env"})) {
      ++i;
    }
  }
  if (i >= words.size()) return {};
  const std::string& sub = words[i];
  const Args rest = words.subspan(i + 1);
  Words out;
  if (oneOf(sub, {"checkout", "restore", "rm", "mv", "clean"})) {
    for (const auto& o : filterOutShellFlags(rest)) {
      if (o != "--") out.push_back(o);
    }
  }
  // These forms change files without naming them, so "." stands for the tree; with "-C lib" it
  // becomes "lib/." below.
  const bool wholeTree = (sub == "clean" && out.empty()) ||
                         (sub == "reset" && std::find(rest.begin(), rest.end(), "--hard") != rest.end()) ||
                         (sub == "stash" && (rest.empty() || oneOf(rest[0], {"push", "pop", "apply", "save", "-u"})));
  if (wholeTree) out.emplace_back(".");
  if (dir.empty()) return out;
  for (auto& o : out) {
    if (!o.starts_with("/")) o = dir + "/" + o;
  }
  return out;
}

// Returns the words as written, without resolving them; |words| must start with a base name. It
// knows more commands than writeCommandPaths and prefers too much to too little: "chmod 644 f"
// gives {644, f}.
Words writtenOperands(Args words) {
  const std::string& name = words[0];
  const Args args = words.subspan(1);
  if (oneOf(name, {"mv", "rm", "rmdir", "unlink", "shred", "touch", "mkdir", "tee", "truncate", "chmod", "chown",
                   "chgrp", "chattr", "setfacl", "mkfifo", "mknod"})) {
    return filterOutShellFlags(args);
  }
  if (oneOf(name, {"cp", "install", "ln", "rsync", "scp"})) {
    // Copying leaves its sources unchanged, so the destination alone counts; mv stands in the list
    // above because it removes its sources.
    Words out = lastOperandOrTarget(args);
    if (name == "ln") {
      // A link to a file is a second name to write it by.
      for (auto& o : filterOutShellFlags(args)) out.push_back(std::move(o));
    }
    return out;
  }
  if (name == "git") return gitWrittenOperands(words);
  // In-place editors write the files they are given.
  if (oneOf(name, {"ed", "red", "ex", "vi", "vim", "nvim", "nano"})) return filterOutShellFlags(args);
  if (oneOf(name, {"perl", "ruby"})) {
    bool inPlace = false;
    for (const auto& a : args) {
      // Looks for "i" in any short option word, so "-pi" and "-i.bak" both count as editing in
      // place.
      inPlace = inPlace || (a.starts_with("-") && !a.starts_with("--") && a.find('i') != std::string::npos);
    }
    // Operands are not told apart from the script, so "perl -pi -e s/a/b/ f" gives the script text
    // as well as f.
    return inPlace ? filterOutShellFlags(args) : Words{};
  }
  if (name == "dd") {
    Words out;
    for (const auto& a : args) {
      if (a.starts_with("of=")) out.push_back(a.substr(3));
    }
    return out;
  }
  if (name == "sed" || name == "gsed") {
    bool inPlace = false;
    // Here sed counts as a writer only when it edits in place, unlike in writeCommandPaths.
    for (const auto& a : args) inPlace = inPlace || a == "--in-place" || a.starts_with("--in-place=") ||
                                         (a.starts_with("-") && !a.starts_with("--") && a.find('i') != std::string::npos);
    return inPlace ? sedFileArgs(args) : Words{};
  }
  if (name == "curl") return optionValues(args, {"-o", "--output"});
  if (name == "wget") return optionValues(args, {"-O", "--output-document"});
  if (name == "sort") return optionValues(args, {"-o", "--output"});
  if (name == "patch") {
    Words out = optionValues(args, {"-o", "--output"});
    // Both the file to change and the patch file may be operands, and both are listed.
    for (auto& o : filterOutShellFlags(args)) out.push_back(std::move(o));
    return out;
  }
  return {};
}

bool isOutputRedirection(std::string_view op, std::string_view target) {
  // "<>" opens its target for reading and writing, so it counts as output.
  if (oneOf(op, {">", ">>", ">|", "&>", "&>>", "<>"})) return true;
  // ">&" either copies a descriptor or names a file. A target of digits and "-", as in "2>&1" or
  // "2>&-", is a descriptor or a close; ">&log" writes the file log.
  return op == ">&" && !target.empty() && target.find_first_not_of("0123456789-") != std::string_view::npos;
}

void addWrittenPath(std::string_view word, ProgramWordKind kind, std::string_view workingDirectory,
                    CommandWritePaths& out) {
  // An unresolved word cannot be listed, so it sets the flag that the command may write elsewhere
  // too.
  if (kind == ProgramWordKind::Dynamic) {
    out.Dynamic = true;
    return;
  }
  if (word.empty() || word == "/dev/null") return;
  const std::string resolved = resolveShellPath(word, workingDirectory);
  if (resolved.empty()) return;
  if (kind == ProgramWordKind::Pattern) {
    // Both the present matches and the pattern are recorded, so a file that appears later is still
    // covered by the pattern.
    addPatternPaths(resolved, out.Files, out.Patterns);
  } else {
    out.Files.push_back(resolved);
  }
}

}  // namespace

CommandReadPaths commandReadPaths(const ParsedCommand& command, std::string_view workingDirectory) {
  CommandReadPaths out;
  collectReadPaths(command, workingDirectory, 0, out);
  return out;
}

namespace {

// The directories a relative write target may be resolved in: where the
// command starts and every place its cd and pushd calls may lead to, in any
// order. Empty when a directory change goes where no word says.
std::vector<std::string> writeDirectories(const CommandPrograms& programs, std::string_view workingDirectory) {
  // The starting directory stays in the list whatever follows, as a cd may fail or stand in a
  // branch that does not run.
  std::vector<std::string> dirs{std::string(workingDirectory)};
  if (!programs.ChangesDirectory) return dirs;
  for (const ProgramCall& call : programs.Calls) {
    if (call.Words.empty() || !oneOf(call.Words[0], {"cd", "pushd", "popd"})) continue;
    // popd goes to an entry of the shell's directory stack, which no word of the command names.
    if (call.Words[0] == "popd") return {};
    std::optional<size_t> operand;
    for (size_t i = 1; i < call.Words.size(); ++i) {
      // The operand is the first word without a dash, or the word after "--". For "cd -" none is
      // found, and the result is empty like that of a bare "cd".
      if (call.Words[i] == "--" || !call.Words[i].starts_with("-")) {
        operand = call.Words[i] == "--" ? i + 1 : i;
        break;
      }
    }
    if (!operand || *operand >= call.Words.size() || call.Kinds[*operand] == ProgramWordKind::Dynamic ||
        call.Kinds[*operand] == ProgramWordKind::Pattern || call.Words[*operand] == "-") {
      return {};
    }
    // The size is fixed before the loop, because the loop appends to the same list. From "/w", "cd
    // a" and "cd b" give "/w", "/w/a", "/w/b" and "/w/a/b": each call extends the places known
    // before it.
    const size_t known = dirs.size();
    for (size_t d = 0; d < known; ++d) dirs.push_back(resolveShellPath(call.Words[*operand], dirs[d]));
  }
  return dirs;
}

// The operands of |words| (its name a base name) that it writes whole with
// everything below: a recursive removal or change, the sources of a move,
// git's writers of the work tree.
Words writtenTrees(Args words) {
  const std::string& name = words[0];
  const Args args = words.subspan(1);
  // |letters| differ by command, since -r means recursion for rm, while chmod and its like use -R.
  auto recursive = [&](std::string_view letters) {
    for (const auto& a : args) {
      if (a == "--recursive") return true;
      if (a.starts_with("-") && !a.starts_with("--") && a.find_first_of(letters) != std::string::npos) return true;
    }
    return false;
  };
  if ((name == "rm" && recursive("rR")) || (oneOf(name, {"chmod", "chown", "chgrp", "setfacl"}) && recursive("R")) ||
      name == "shred" || name == "git") {
    return writtenOperands(words);
  }
  if (name == "mv") {
    Words operands = filterOutShellFlags(args);
    // Drops the destination and keeps the sources: "mv a b dst" gives {a, b}. A moved directory
    // takes everything below it along.
    if (!operands.empty()) operands.pop_back();
    return operands;
  }
  return {};
}

// |word| as written wherever the command may stand when it runs.
void addWrittenPathFrom(std::string_view word, ProgramWordKind kind, const std::vector<std::string>& dirs,
                        CommandWritePaths& out) {
  if (dirs.empty() && kind != ProgramWordKind::Dynamic && !word.starts_with("/") && !word.starts_with("~")) {
    // Without known directories a relative word could be anywhere, so the flag is set instead of
    // naming a wrong file.
    if (!word.empty() && word != "/dev/null") out.Dynamic = true;
    return;
  }
  for (const std::string& dir : dirs) {
    addWrittenPath(word, kind, dir, out);
    // Such a word means the same file from any directory, so one round is enough.
    if (word.starts_with("/") || word.starts_with("~")) break;
  }
}

}  // namespace

CommandWritePaths commandWritePaths(const ParsedCommand& command, std::string_view workingDirectory) {
  CommandWritePaths out;
  const CommandPrograms& programs = command.Programs();
  // Worked out before any target is added, because even a redirection ahead of the cd in the text
  // is resolved in each of these places.
  const std::vector<std::string> dirs = writeDirectories(programs, workingDirectory);
  for (const ProgramRedirect& r : programs.Redirects) {
    if (isOutputRedirection(r.Op, r.Target)) addWrittenPathFrom(r.Target, r.Kind, dirs, out);
  }
  for (const ProgramCall& call : programs.Calls) {
    for (size_t start : commandStartPositions(call.Words)) {
      if (start >= call.Words.size()) continue;
      // A copy, so that the name can be cut to its base name without changing the parsed call.
      std::vector<std::string> tail(call.Words.begin() + static_cast<ptrdiff_t>(start), call.Words.end());
      tail[0] = platform::Base(tail[0]);
      for (const std::string& operand : writtenOperands(tail)) {
        // The word's own kind, found by its place among the call's words.
        ProgramWordKind kind = ProgramWordKind::Literal;
        for (size_t i = start + 1; i < call.Words.size(); ++i) {
          // writtenOperands returns texts without positions, so the word is looked up again to
          // learn its kind. The "=" form finds operands cut out of a longer word: for "of=$x" the
          // operand is "$x".
          if (call.Words[i] == operand || call.Words[i].ends_with("=" + operand)) {
            kind = call.Kinds[i];
            break;
          }
        }
        addWrittenPathFrom(operand, kind, dirs, out);
      }
      for (const std::string& tree : writtenTrees(tail)) {
        if (tree.find_first_of("$`*?[") != std::string::npos) continue;  // counted above
        for (const std::string& dir : dirs) out.Trees.push_back(resolveShellPath(tree, dir));
      }
    }
  }
  if (programs.Readable) return out;
  // What cannot be walked may write anything; its plain targets still count.
  out.Dynamic = true;
  if (auto targets = outputRedirectionTargets(command.Text())) {
    // Only the text is left to go by here, so hasDynamicShellPath decides the kind. An error from
    // outputRedirectionTargets adds no target, and Dynamic is already set.
    for (const std::string& t : *targets) {
      addWrittenPath(t, hasDynamicShellPath(t) ? ProgramWordKind::Dynamic : ProgramWordKind::Literal,
                     workingDirectory, out);
    }
  }
  for (const CommandPiece& piece : command.Pieces()) {
    if (!usablePiece(piece)) continue;
    for (size_t start : commandStartPositions(piece.Words)) {
      if (start >= piece.Words.size()) continue;
      std::vector<std::string> tail(piece.Words.begin() + static_cast<ptrdiff_t>(start), piece.Words.end());
      tail[0] = platform::Base(tail[0]);
      for (const std::string& operand : writtenOperands(tail)) {
        addWrittenPath(operand, hasDynamicShellPath(operand) ? ProgramWordKind::Dynamic : ProgramWordKind::Literal,
                       workingDirectory, out);
      }
    }
  }
  return out;
}

// A flat view of commandWritePaths, with glob patterns standing among the files. Trees and the
// Dynamic flag are dropped, so an empty result does not mean that nothing is written.
std::vector<std::string> commandWrittenFiles(const ParsedCommand& command, std::string_view workingDirectory) {
  CommandWritePaths written = commandWritePaths(command, workingDirectory);
  for (auto& p : written.Patterns) written.Files.push_back(std::move(p));
  return std::move(written.Files);
}

// Counts pieces whose first word is one of the three names. The count, not just its presence,
// matters to ValidateLocalAutoAllowCommand, which treats one change differently from several.
int normalizedCdCommandCount(const ParsedCommand& command) {
  int n = 0;
  for (const CommandPiece& piece : command.Pieces()) {
    if (usablePiece(piece) && oneOf(piece.Words[0], {"cd", "pushd", "popd"})) ++n;
  }
  return n;
}

bool commandHasAnyCd(const ParsedCommand& command) { return normalizedCdCommandCount(command) > 0; }

bool commandHasNormalizedGit(std::string_view command) { return commandHasNormalizedGit(ParsedCommand(command)); }

bool commandHasNormalizedGit(const ParsedCommand& command) {
  for (const CommandPiece& piece : command.Pieces()) {
    if (isNormalizedGitCommand(piece)) return true;
  }
  return false;
}

// Scans the text with its quote state, so an operator inside quotes is not a redirection. For "ls
// >out 2>&1" the result is {out}, as the second target is a descriptor. One operator without a
// target fails the whole scan, and the targets found before it are not returned.
platform::Result<std::vector<std::string>> outputRedirectionTargets(std::string_view command) {
  std::vector<std::string> targets;
  QuoteState st;
  for (size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    const bool plain = !st.InSingle && !st.InDouble && !st.Escaped;
    // "#" starts a comment only at the beginning of a word: "a#b >f" is still scanned to its end.
    if (plain && c == '#' && (i == 0 || std::string_view(" \t\n\r&;|").find(command[i - 1]) != std::string_view::npos)) {
      const size_t nl = command.find('\n', i);
      if (nl == std::string_view::npos) break;
      // The loop's own increment then moves past the newline, so redirections on the next line are
      // found.
      i = nl;
      continue;
    }
    if (plain) {
      const auto [op, length] = commandOperatorAt(command, i);
      if (oneOf(op, {">", ">>", ">|", ">&", "&>", "&>>"}) && length > 0) {
        const std::string_view rest = command.substr(i + length);
        const std::optional<std::string> word = firstRedirectionWord(rest);
        // Together with the loop's increment this lands just after the operator. The target is
        // scanned again as ordinary text, so its quotes keep the state right.
        i += length - 1;
        if (op == ">&" && word && !word->empty() && word->find_first_not_of("0123456789") == std::string::npos) {
          continue;
        }
        if (!word) return std::unexpected(platform::Error(std::string(kMissingTarget)));
        targets.push_back(*word);
        continue;
      }
    }
    updateQuoteState(st, c);
  }
  return targets;
}

// The stricter of the two validators: reads, writes and redirections must all stay inside the
// working directory. The checks across the whole command come first, as the later ones resolve
// each path against a single directory.
platform::Result<void> ValidateLocalAutoAllowCommand(const ParsedCommand& parsed, std::string_view workingDirectory) {
  const std::string_view command = parsed.Text();
  const int n = normalizedCdCommandCount(parsed);
  const bool git = commandHasNormalizedGit(parsed);
  if (n > 1) return pathFailure(std::string(kMultipleCd));
  // The directory entered may itself look like a repository, and git would then take its
  // configuration and hooks from there.
  if (n == 1 && git) return pathFailure(std::string(kCdAndGit));
  // Files made by the command could turn the working directory into such a repository before git
  // runs in it.
  if (n == 0 && git && commandWritesToGitInternalPaths(parsed, workingDirectory)) {
    return pathFailure(std::string(kGitInternal));
  }
  if (auto r = validateOutputRedirectionPaths(command, workingDirectory, true, n > 0); !r) return r;
  for (const CommandPiece& piece : parsed.Pieces()) {
    if (!usablePiece(piece)) continue;
    const Words& words = piece.Words;
    if (auto r = validateRemoval(words, workingDirectory); !r) return r;
    const Words writes = writeCommandPaths(words);
    if (!writes.empty() && n > 0) return pathFailure(std::string(kCdAndWrite));
    // Only a pure read can be satisfied by the link itself; a write is held to where the link
    // leads.
    const bool linkItself = writes.empty() && readsLinkItself(words);
    // A command with write paths is checked by those, and others by what they read. The target of
    // a single cd comes from readCommandPaths, so it has to lie inside the working directory as
    // well.
    for (const std::string& p : writes.empty() ? readCommandPaths(words) : writes) {
      if (auto r = validateAutoAllowPath(words[0], p, workingDirectory, linkItself); !r) return r;
    }
    for (const std::string& p : inputRedirectionTargets(words)) {
      // A redirection opens the file a link leads to, so the exception for links is not passed on
      // here.
      if (auto r = validateAutoAllowPath(words[0], p, workingDirectory); !r) return r;
    }
  }
  return {};
}

// The milder validator: it does not look at what a command reads. Dangerous removals and
// redirections are refused in either mode, and with |acceptEdits| writes must also stay inside the
// working directory.
platform::Result<void> validatePathConstraints(const ParsedCommand& parsed, std::string_view workingDirectory,
                                               bool acceptEdits) {
  const std::string_view command = parsed.Text();
  const bool cd = commandHasAnyCd(parsed);
  if (auto r = validateOutputRedirectionPaths(command, workingDirectory, acceptEdits, cd); !r) return r;
  for (const CommandPiece& piece : parsed.Pieces()) {
    if (!usablePiece(piece)) continue;
    const Words& words = piece.Words;
    if (auto r = validateRemoval(words, workingDirectory); !r) return r;
    // Without |acceptEdits| the write operands are not confined here.
    if (!acceptEdits) continue;
    const Words writes = writeCommandPaths(words);
    if (writes.empty()) continue;
    // The operands would be resolved against the starting directory, while the shell resolves them
    // where the cd leads.
    if (cd) return pathFailure(std::string(kCdAndWrite));
    for (const std::string& w : writes) {
      if (hasDynamicShellPath(w)) return pathFailure(std::string(kExpansion));
      if (hasParentTraversal(w)) return pathFailure(std::string(kTraversal));
      const std::string p = resolveShellPath(w, workingDirectory);
      // An unresolvable path counts as outside and is refused with the same message.
      if (!resolvesInside(p, workingDirectory)) {
        return pathFailure(fmt::format(
            "{} in '{}' was blocked. For security, Bash may only write inside the working directory: {}", words[0], p,
            cleanedDirectory(workingDirectory)));
      }
    }
  }
  return {};
}

// True when the mode accepts edits and each non-empty segment starts with one of the listed file
// commands: "mkdir a && touch a/b" passes, "mkdir a && make" does not. It judges names alone; the
// paths are checked in validatePathConstraints.
bool PermissionModeAllowsCommand(const ParsedCommand& command, std::string_view mode) {
  if (mode != permission::kModeAcceptEdits) return false;
  bool any = false;
  for (const std::string& segment : command.Segments()) {
    const std::string first = firstShellWord(segment);
    if (first.empty()) continue;
    if (!oneOf(first, {"mkdir", "touch", "rm", "rmdir", "mv", "cp", "sed"})) return false;
    any = true;
  }
  // Still false when no segment had a first word, so an empty command is not allowed by default.
  return any;
}

}  // namespace quarn::bash
