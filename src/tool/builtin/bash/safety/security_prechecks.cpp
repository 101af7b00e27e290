/*
 * Screens the raw text of a bash command before it is parsed and stops at the first refusal.
 * `validateASTPrechecks` is the entry point: it runs the character scan, the backslash scan and
 * the quoted-newline scan, then looks for zsh-only syntax and for braces mixed with quotes. Each
 * refusal carries the shared preflight prefix and a short reason, while an empty result lets the
 * command go on to the next step. The scans keep no state between calls; quoting is followed
 * afresh from the start of the text.
 */
#include <string>
#include <string_view>

#include "platform/regex/regex.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/safety/command_parse.h"
#include "tool/builtin/bash/safety/command_parse_internal.h"
#include "tool/builtin/bash/safety/security.h"
#include "tool/builtin/bash/safety/security_internal.h"

namespace quarn::bash {
namespace {

bool isHiddenWhitespace(char32_t r) {
  return r == 0x200B || r == 0xFEFF || r == 0x0085 || r == 0x00A0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) ||
         r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

// Tab (9) and newline (10) are the control characters that pass; carriage return (13) falls in the
// refused 11 to 31 range. The index moves by the decoded rune's byte size, so a multi-byte
// character is judged once as a whole.
platform::Result<void> validateASTCharacters(std::string_view command) {
  for (size_t i = 0; i < command.size();) {
    size_t size = 1;
    const char32_t r = platform::DecodeRune(command, i, &size);
    if (size == 0) break;
    if (r <= 8 || (r >= 11 && r <= 31) || r == 127) return std::unexpected(preflightRejection("control character"));
    if (r >= 128 && isHiddenWhitespace(r)) return std::unexpected(preflightRejection("unicode whitespace"));
    i += size;
  }
  return {};
}

}  // namespace

platform::Error preflightRejection(std::string_view reason) {
  return platform::Error(std::string(kPreflightRejectPrefix) + std::string(reason));
}

platform::Result<void> validateASTBackslashWhitespace(std::string_view command) {
  for (size_t i = 0; i + 1 < command.size(); ++i) {
    if (command[i] != '\\') continue;
    const char n = command[i + 1];
    if (n == ' ' || n == '\t') return std::unexpected(preflightRejection("backslash-escaped whitespace"));
    // The shell deletes a backslash-newline pair, so `r\`, newline, `m` becomes the single word
    // `rm`. After a blank, as in `ls \` and a newline, the pair merely continues the line and
    // passes.
    if (n == '\n' && i > 0) {
      const char b = command[i - 1];
      if (b != ' ' && b != '\t' && b != '\n' && b != '\\') {
        return std::unexpected(preflightRejection("backslash-newline word join"));
      }
    }
  }
  return {};
}

// `st` is the quote state at the start of the line, taken by value so the caller's copy stays
// untouched. Quoted and escaped characters only advance that state; operators count once the
// quotes are closed.
bool quotedHashLineContinuesWithCommandSeparator(std::string_view line, QuoteState st) {
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (st.Escaped || st.InSingle || st.InDouble || c == '\\' || c == '\'' || c == '"') {
      updateQuoteState(st, c);
      continue;
    }
    const auto [op, width] = commandOperatorAt(line, i);
    if (op.empty()) continue;
    if (op == ">" || op == "&>" || op == ">&" || op == ">>" || op == ">|" || op == "&>>") {
      // Redirections are not separators. The loop's own increment steps over the operator's last
      // character, hence `width - 1`.
      i += width - 1;
      continue;
    }
    return true;
  }
  return false;
}

platform::Result<void> validateQuotedNewlineHash(std::string_view command) {
  if (command.find('\n') == std::string_view::npos || command.find('#') == std::string_view::npos) return {};
  QuoteState st;
  for (size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    // The newline is tested before it updates the state, so `st` says whether the next line begins
    // inside quotes. For `"a`, newline, `# b" ; ls`, the next line starts with `#`, its quote
    // closes after `b`, and the `;` causes the refusal.
    if (c == '\n' && (st.InSingle || st.InDouble)) {
      size_t end = command.find('\n', i + 1);
      if (end == std::string_view::npos) end = command.size();
      const std::string_view next = command.substr(i + 1, end - i - 1);
      if (platform::TrimSpaceView(next).starts_with("#") && quotedHashLineContinuesWithCommandSeparator(next, st)) {
        return platform::Fail(std::string(kPreflightRejectPrefix) + "quoted newline followed by #-prefixed line");
      }
    }
    updateQuoteState(st, c);
  }
  return {};
}

// Overwrites each `{` inside quotes with a blank and leaves the length unchanged. Thus `echo
// '{"a"}'` becomes `echo ' "a"}'`, which the brace-and-quote pattern no longer matches, while an
// unquoted `{` stays visible to it.
std::string maskASTQuotedBraces(std::string_view command) {
  std::string out(command);
  if (command.find('{') == std::string_view::npos) return out;
  enum { outside, single, dbl } state = outside;
  for (size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (state == single) {
      if (c == '{') out[i] = ' ';
      if (c == '\'') state = outside;
    } else if (state == dbl) {
      // Within double quotes only an escaped quote or backslash is skipped as a pair; skipping
      // `\"` keeps it from ending the quoted state early.
      if (c == '\\' && i + 1 < command.size() && (command[i + 1] == '"' || command[i + 1] == '\\')) {
        ++i;
      } else if (c == '{') {
        out[i] = ' ';
      } else if (c == '"') {
        state = outside;
      }
    } else if (c == '\\' && i + 1 < command.size()) {
      ++i;
    } else if (c == '\'') {
      state = single;
    } else if (c == '"') {
      state = dbl;
    }
  }
  return out;
}

platform::Result<void> validateASTPrechecks(std::string_view command) {
  // The `=` must open a word: `=ls` matches, which zsh replaces with the path of `ls`, while
  // `A=ls` does not.
  static const platform::Regex equalsExpansion = platform::Regex::MustCompile(R"((?:^|[\s;&|])=[A-Za-z_])");
  static const platform::Regex braceQuote = platform::Regex::MustCompile(R"(\{[^}]*['"])");
  if (auto r = validateASTCharacters(command); !r) return r;
  if (auto r = validateASTBackslashWhitespace(command); !r) return r;
  if (auto r = validateQuotedNewlineHash(command); !r) return r;
  if (command.find("~[") != std::string_view::npos) {
    return std::unexpected(preflightRejection("zsh ~[ dynamic directory syntax"));
  }
  if (equalsExpansion.Match(command)) return std::unexpected(preflightRejection("zsh =cmd equals expansion"));
  if (braceQuote.Match(maskASTQuotedBraces(command))) {
    return std::unexpected(preflightRejection("brace with quote character"));
  }
  return {};
}

}  // namespace quarn::bash
