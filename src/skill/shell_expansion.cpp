/*
 * Finds the shell snippets in a skill's prompt, runs them through the caller's runner and puts
 * their output in their place. shellCommandMatches gathers fenced blocks first, then inline
 * snippets outside them, and sorts both by position. ExpandShellSnippets walks that list once from
 * left to right, keeping the prompt's own text and the printed output in separate lists.
 * RenderInvocationContent relies on that split: it fills arguments into the text pieces alone and
 * joins the two lists last.
 */
#include "skill/shell_expansion.h"

#include <algorithm>

#include "platform/regex/regex.h"
#include "platform/text/text.h"
#include "skill/arguments.h"
#include "skill/internal.h"
#include "skill/local_skill.h"

namespace quarn::skill {

namespace {

// The (?s) flag lets the dot cross line ends, and the lazy group stops at the first closing fence.
// A fence around "ls -l" on its own line captures just "ls -l", without the line breaks next to
// the fences. The pattern is compiled once, on first use.
const platform::Regex& blockPattern() {
  static const platform::Regex re = platform::Regex::MustCompile("(?s)```!\\s*\\n?(.*?)\\n?```");
  return re;
}

// Ranges are half-open: a position equal to a block's end lies outside it.
bool inAnyRange(size_t pos, const std::vector<ShellPromptMatch>& blocks) {
  for (const auto& b : blocks) {
    if (pos >= b.start && pos < b.end) return true;
  }
  return false;
}

// The rune that ends just before |pos| is valid UTF-8 and white space.
bool inlineShellPrefixOK(std::string_view prompt, size_t pos) {
  if (pos == 0) return true;
  size_t begin = pos;
  // Steps back over continuation bytes (10xxxxxx) to the byte that leads the rune, four bytes at
  // most. The three-byte space U+3000 takes three steps.
  for (int n = 0; n < 4 && begin > 0; ++n) {
    --begin;
    if ((static_cast<unsigned char>(prompt[begin]) & 0xC0) != 0x80) break;
  }
  size_t size = 0;
  char32_t r = platform::DecodeRune(prompt, begin, &size);
  // A rune that does not end exactly at |pos| means stray or cut-off bytes in front of the "!", so
  // the snippet is not accepted.
  if (begin + size != pos) return false;
  if (r == U'\uFFFD' && !platform::ValidUTF8(prompt.substr(begin, size))) return false;
  return platform::IsSpace(r);
}

std::vector<ShellPromptMatch> inlineShellCommandMatches(std::string_view prompt,
                                                        const std::vector<ShellPromptMatch>& blocks) {
  std::vector<ShellPromptMatch> out;
  if (prompt.find("!`") == std::string_view::npos) return out;
  size_t i = 0;
  while (i + 1 < prompt.size()) {
    // In "run !`ls`" the "!" is at 4 with a space before it, and the closing backtick is at 8.
    // That gives the command "ls", the pattern "!`ls`" and the end 9. In "run!`ls`" the "n" before
    // the mark rules it out.
    if (prompt[i] != '!' || prompt[i + 1] != '`' || inAnyRange(i, blocks) || !inlineShellPrefixOK(prompt, i)) {
      ++i;
      continue;
    }
    size_t close = prompt.find('`', i + 2);
    if (close == std::string_view::npos) {
      ++i;
      continue;
    }
    out.push_back(ShellPromptMatch{std::string(prompt.substr(i + 2, close - i - 2)), close + 1,
                                   std::string(prompt.substr(i, close + 1 - i)), i});
    // The scan resumes behind the closing backtick, so the inside of one snippet is not searched
    // for another.
    i = close + 1;
  }
  return out;
}

std::string quoted(std::string_view pattern) { return platform::Quote(pattern); }

platform::Result<std::string> executePromptShellMatch(const platform::Context& ctx, const ShellPromptMatch& match,
                                                      const ShellCommandRunner& runner, const LocalSkill& skill) {
  std::string command = platform::TrimSpace(match.command);
  // A blank command never reaches the runner; its source text is handed back for the caller to
  // keep.
  if (command.empty()) return match.pattern;
  // A repository's skill cannot allow its own commands: they take the
  // session's rules and questions like any other shell command.
  const std::vector<std::string> allowed = GrantsAllowedTools(skill) ? skill.AllowedTools : std::vector<std::string>{};
  auto ran = runner(ctx, allowed, command, skill.Shell, skill.Name);
  // A refusal is looked at before the other flags, so it is reported as a permission failure even
  // if the result also has IsError set.
  if (ran && ran->PermissionDenied) {
    std::string message = platform::TrimSpace(ran->PermissionMessage);
    if (message.empty()) message = "Permission denied";
    return platform::Fail("Shell command permission check failed for pattern " + quoted(match.pattern) + ": " +
                          message);
  }
  if (!ran) return platform::Fail("[Error]\n" + ran.error().message());
  if (ran->IsError && ran->Interrupted) {
    return platform::Fail("Shell command interrupted for pattern " + quoted(match.pattern) +
                          ": [Command interrupted]");
  }
  // Formatted ahead of the error test because a failed command's message carries the same text
  // that a successful one returns.
  std::string output = formatPromptShellOutput(ran->Stdout, ran->Stderr);
  if (ran->IsError) {
    return platform::Fail("Shell command failed for pattern " + quoted(match.pattern) + ": " + output);
  }
  return output;
}

}  // namespace

std::vector<ShellPromptMatch> shellCommandMatches(std::string_view prompt) {
  std::vector<ShellPromptMatch> blocks;
  for (const auto& m : blockPattern().FindAllStringSubmatchIndex(prompt)) {
    // Indexes 0 and 1 bound the whole fence, 2 and 3 the captured command.
    blocks.push_back(ShellPromptMatch{std::string(prompt.substr(m[2], m[3] - m[2])), static_cast<size_t>(m[1]),
                                      std::string(prompt.substr(m[0], m[1] - m[0])), static_cast<size_t>(m[0])});
  }
  std::vector<ShellPromptMatch> all = inlineShellCommandMatches(prompt, blocks);
  all.insert(all.end(), blocks.begin(), blocks.end());
  // ExpandShellSnippets moves its cursor only forward, so it needs the matches by start; in the
  // order they were gathered, a block would come after inline snippets that follow it in the
  // prompt.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  return all;
}

std::string formatPromptShellOutput(std::string_view stdoutText, std::string_view stderrText) {
  std::string out = platform::TrimSpace(stdoutText);
  std::string err = platform::TrimSpace(stderrText);
  // With "ok" on stdout and "warn" on stderr the result is three lines: "ok", "[stderr]", "warn".
  // Without stderr text the label is left out.
  if (!err.empty()) {
    if (!out.empty()) out += '\n';
    out += "[stderr]\n" + err;
  }
  return out;
}

std::string ExpandedPrompt::Join() const {
  std::string out;
  for (size_t i = 0; i < Literals.size(); ++i) {
    out += Literals[i];
    if (i < Outputs.size()) out += Outputs[i];
  }
  return out;
}

platform::Result<ExpandedPrompt> ExpandShellSnippets(const platform::Context& ctx, std::string_view prompt,
                                                     const ShellCommandRunner& runner, const LocalSkill& skill) {
  ExpandedPrompt out;
  std::vector<ShellPromptMatch> matches = shellCommandMatches(prompt);
  if (matches.empty()) {
    out.Literals.emplace_back(prompt);
    return out;
  }
  // Checked only once a snippet has been found, so a prompt without snippets expands even with an
  // empty runner.
  if (!runner) {
    return platform::Fail("Shell command permission check failed for pattern " + quoted(matches[0].pattern) +
                          ": Permission denied");
  }
  size_t cursor = 0;
  for (const auto& match : matches) {
    // An inline snippet can close on the first backtick of a fence. In "!`a ```!b```" it covers 0
    // to 5 while the block starts at 4, so the block is skipped and the rest of its text stays
    // literal.
    if (match.start < cursor) continue;
    std::string literal(prompt.substr(cursor, match.start - cursor));
    auto output = executePromptShellMatch(ctx, match, runner, skill);
    // Outputs gathered so far are dropped with the error, but commands that already ran are not
    // undone.
    if (!output) return std::unexpected(output.error());
    cursor = match.end;
    // A blank snippet stays as written, as part of the literal text.
    if (platform::IsBlank(match.command)) {
      if (out.Literals.empty()) out.Literals.emplace_back();
      out.Literals.back() += literal + *output;
      continue;
    }
    if (out.Literals.empty()) {
      out.Literals.push_back(std::move(literal));
    } else {
      // The last entry is the empty one opened after the previous output, so the text between two
      // snippets goes there.
      out.Literals.back() += literal;
    }
    out.Outputs.push_back(std::move(*output));
    // Opening the next literal at once keeps Literals one longer than Outputs, which Join depends
    // on, even when a snippet ends the prompt.
    out.Literals.emplace_back();
  }
  if (out.Literals.empty()) out.Literals.emplace_back();
  out.Literals.back().append(prompt.substr(cursor));
  return out;
}

platform::Result<std::string> ExpandShellCommandsInPrompt(const platform::Context& ctx, std::string_view prompt,
                                                          const ShellCommandRunner& runner,
                                                          const LocalSkill& skill) {
  auto expanded = ExpandShellSnippets(ctx, prompt, runner, skill);
  if (!expanded) return std::unexpected(expanded.error());
  return expanded->Join();
}

platform::Result<std::string> RenderInvocationContent(const platform::Context& ctx, const LocalSkill& skill,
                                                      std::string_view args, std::string_view sessionID,
                                                      bool expand, const ShellCommandRunner& runner) {
  if (!expand) return skill.RenderContent(args, sessionID);
  auto expanded = ExpandShellSnippets(ctx, skill.RenderTemplate(sessionID), runner, skill);
  if (!expanded) return std::unexpected(expanded.error());
  // Only the literals are passed, so a placeholder that a command happened to print stays as
  // printed.
  substituteArgumentsInPieces(expanded->Literals, args, skill.ArgumentNames);
  return expanded->Join();
}

}  // namespace quarn::skill
